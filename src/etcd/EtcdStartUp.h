// EtcdStartUp: the start-up of the etcd back end from the preferences, for
// XantInit and for xantctl: the preferences' keys (manager/Config.h) turned
// into an EtcdConfig, the store connected and its lease taken. Declared
// without gRPC's headers, so that the manager that calls it needs none.
//
// Concurrency: plain functions; the store made belongs to the caller.
#ifndef XANT_ETCD_ETCDSTARTUP_H_
#define XANT_ETCD_ETCDSTARTUP_H_

#include <cstddef>
#include <cstdint>

#include "XantNLM.h"
#include "manager/Config.h"

class LockBackend;

// A started store in *out (the caller deletes it), or the failure with its
// reason in reason (cut to reasonSize bytes): XantParamErr for settings the
// client refuses (a bad URL, a certificate or password file that cannot be
// read), XantDBOpenErr when no member answered or the cluster refused us.
[[nodiscard]] XantStatus StartEtcdStore(const DBConfig& config, int32_t pid, LockBackend** out,
                                        char* reason, size_t reasonSize) noexcept;

#endif  // XANT_ETCD_ETCDSTARTUP_H_
