// FindEtcdStart in the shared library: the back end is in the module
// libxantnlm-etcd.so, loaded at the first etcd start-up of the process
// (host/ModuleLoader.h says from where: beside libxantnlm.so, in its
// subfolder xantnlm/, in the configured LIBDIR/xantnlm) and never unloaded.
#include <cstdio>
#include <mutex>

#include "etcd/EtcdStartUp.h"
#include "host/ModuleLoader.h"

#ifndef XANT_ETCD_MODULE_DIR
#error "XANT_ETCD_MODULE_DIR names the installed folder of libxantnlm-etcd.so"
#endif

EtcdStartFunction FindEtcdStart(char* reason, size_t reasonSize) noexcept {
  if (reasonSize > 0) reason[0] = '\0';
  static std::mutex loadMutex;
  static EtcdStartFunction found = nullptr;  // guarded by loadMutex; set once, kept
  std::lock_guard<std::mutex> hold(loadMutex);
  if (found != nullptr) return found;
  // A failed load leaves nothing behind, so the next start-up tries again
  // (a package installed meanwhile is found without a restart).
  char error[512];
  void* module =
      host::LoadModule(kEtcdModuleFile, "xantnlm", XANT_ETCD_MODULE_DIR, error, sizeof error);
  if (module == nullptr) {
    std::snprintf(reason, reasonSize, "the etcd back end is not installed (%s: %s)",
                  kEtcdModuleFile, error);
    return nullptr;
  }
  using ABIFunction = uint32_t (*)() noexcept;
  auto abi = reinterpret_cast<ABIFunction>(host::ModuleSymbol(module, kEtcdModuleABIName));
  auto start =
      reinterpret_cast<EtcdStartFunction>(host::ModuleSymbol(module, kEtcdModuleStartName));
  if (abi == nullptr || start == nullptr) {
    std::snprintf(reason, reasonSize, "%s is not the etcd back end's module (it lacks %s)",
                  kEtcdModuleFile, abi == nullptr ? kEtcdModuleABIName : kEtcdModuleStartName);
    return nullptr;
  }
  uint32_t stamp = abi();
  if (stamp != kEtcdModuleABI) {
    std::snprintf(reason, reasonSize,
                  "%s is of another build of the library (its stamp %08x, the library's %08x): "
                  "install the xantnlm-etcd package of this version",
                  kEtcdModuleFile, static_cast<unsigned>(stamp),
                  static_cast<unsigned>(kEtcdModuleABI));
    return nullptr;
  }
  found = start;
  return found;
}
