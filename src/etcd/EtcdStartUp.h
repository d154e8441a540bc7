// EtcdStartUp: the start-up of the etcd back end from the preferences, for
// XantInit and for xantctl: the preferences' keys (config/Config.h) turned
// into an EtcdConfig, the store connected and its lease taken. Declared
// without gRPC's headers, so that the manager that calls it needs none.
//
// The shared library does not contain the back end: it lives in a module,
// libxantnlm-etcd.so, with gRPC and protobuf behind it, loaded at the first
// etcd start-up (EtcdModuleLoader.cpp), so that a program on the file back
// end loads none of them. The archives that tests and benchmarks link hold
// the back end itself (EtcdLinkedStart.cpp). Both are reached the same way:
// FindEtcdStart gives the start-up function, and the caller calls it.
//
// The module and the library hand C++ objects across (DBConfig, LockBackend,
// the NLMData references its calls take and what they return), so they
// must come from one build: the module's
// xant_etcd_module_abi() gives kEtcdModuleABI as it was built, and the
// library refuses a module whose stamp differs from its own.
//
// Concurrency: plain functions; the store made belongs to the caller.
#ifndef XANT_ETCD_ETCDSTARTUP_H_
#define XANT_ETCD_ETCDSTARTUP_H_

#include <cstddef>
#include <cstdint>

#include "XantNLM.h"
#include "config/Config.h"
#include "etcd/EtcdInspector.h"
#include "session/LockBackend.h"
#include "session/NLMData.h"

// A started store in *out (the caller deletes it), or the failure with its
// reason in reason (cut to reasonSize bytes): XantParamErr for settings the
// client refuses (a bad URL, a certificate or password file that cannot be
// read), XantDBOpenErr when no member answered or the cluster refused us.
// *inspector is the same store seen by the tool (deleted with *out).
[[nodiscard]] XantStatus StartEtcdStore(const DBConfig& config, int32_t pid, LockBackend** out,
                                        EtcdInspector** inspector, char* reason,
                                        size_t reasonSize) noexcept;

// The signature of StartEtcdStore, as the module exports it.
using EtcdStartFunction = XantStatus (*)(const DBConfig& config, int32_t pid, LockBackend** out,
                                         EtcdInspector** inspector, char* reason,
                                         size_t reasonSize) noexcept;

// The module's file name, and its two exported names (cmake/xantnlm-etcd.map).
constexpr const char kEtcdModuleFile[] = "libxantnlm-etcd.so";
constexpr const char kEtcdModuleStartName[] = "xant_etcd_module_start";
constexpr const char kEtcdModuleABIName[] = "xant_etcd_module_abi";

// FNV-1a over a revision and the sizes of the structs handed across. The
// revision is raised when a meaning changes at an unchanged size, above all
// when LockBackend's virtual functions change (their order is the vtable's).
constexpr uint32_t kEtcdModuleABI = [] {
  uint32_t stamp = 2166136261u ^ 4u;
  for (size_t size : {sizeof(DBConfig), sizeof(BackendFileID), sizeof(BackendOpenRequest),
                      sizeof(BackendStatusEntry), sizeof(BackendCheckReport),
                      sizeof(ClusterCheckScope), sizeof(NLMData)}) {
    stamp = (stamp ^ static_cast<uint32_t>(size)) * 16777619u;
  }
  return stamp;
}();

// The start-up function of the back end: linked in, or found in the module
// (loaded on the first call, and kept). nullptr with the reason, cut to
// reasonSize bytes, when the back end cannot be had: the module is not
// installed, or is of another build.
[[nodiscard]] EtcdStartFunction FindEtcdStart(char* reason, size_t reasonSize) noexcept;

#endif  // XANT_ETCD_ETCDSTARTUP_H_
