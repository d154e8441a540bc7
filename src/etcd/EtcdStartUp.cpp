#include "etcd/EtcdStartUp.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "etcd/EtcdLockStore.h"

XantStatus StartEtcdStore(const DBConfig& config, int32_t pid, LockBackend** out,
                          EtcdInspector** inspector, char* reason, size_t reasonSize) noexcept {
  *out = nullptr;
  *inspector = nullptr;
  try {
    EtcdConfig etcd;
    etcd.endpoints = EtcdConfig::SplitEndpoints(config.endpoints);
    etcd.leaseSeconds = config.leaseSeconds;
    etcd.prefix = config.prefix;
    etcd.caFile = config.caFile;
    etcd.certFile = config.certFile;
    etcd.keyFile = config.keyFile;
    etcd.user = config.user;
    etcd.passwordFile = config.passwordFile;
    etcd.fileSystemName = config.fileSystemName;
    // A call that finds no member gives up within half a lease (and at most
    // the client's own limit), so that a process cut off from the cluster
    // hears of it before its lease would have let its locks go.
    etcd.totalTimeoutMs = std::clamp<int64_t>(int64_t{config.leaseSeconds} * 500,
                                              etcd.callTimeoutMs, etcd.totalTimeoutMs);
    auto store = std::make_unique<EtcdLockStore>();
    XantStatus status = store->Start(etcd, pid);
    if (status != XantNoErr) {
      std::snprintf(reason, reasonSize, "the etcd back end (DB_Endpoints %s) did not start: %s",
                    config.endpoints, store->LastError().c_str());
      return status;
    }
    *inspector = store.get();
    *out = store.release();
    return XantNoErr;
  } catch (...) {
    std::snprintf(reason, reasonSize, "no memory for the etcd back end");
    return XantMemErr;
  }
}
