// The entry points of libxantnlm-etcd.so, the module that holds the etcd back
// end for the shared library (EtcdStartUp.h). They are the module's only
// exported names (cmake/xantnlm-etcd.map): everything else in it, the
// library's own code that the back end builds on included, is local, so that
// nothing of the module stands in for a name of libxantnlm.so or of the
// program.
#include "etcd/EtcdStartUp.h"

extern "C" {

XANT_EXPORT uint32_t xant_etcd_module_abi(void) noexcept { return kEtcdModuleABI; }

XANT_EXPORT XantStatus xant_etcd_module_start(const DBConfig& config, int32_t pid,
                                              LockBackend** out, EtcdInspector** inspector,
                                              char* reason, size_t reasonSize) noexcept {
  return StartEtcdStore(config, pid, out, inspector, reason, reasonSize);
}

}  // extern "C"
