// EtcdInspector: the etcd store's inspector (diag/BackendInspector.h), with
// its one addition: a check that also says what its view of the cluster
// covered. Declared without gRPC's headers, for the start-up and the tool.
//
// Concurrency: as BackendInspector.
#ifndef XANT_ETCD_ETCDINSPECTOR_H_
#define XANT_ETCD_ETCDINSPECTOR_H_

#include <cstdint>

#include "XantNLM.h"
#include "diag/BackendInspector.h"

// What the view of a check covered beside BackendCheckReport's counts: the
// revision it was read at, and the leases, files and machines met in it.
struct ClusterCheckScope {
  int64_t revision = 0;
  uint64_t leases = 0, files = 0, machines = 0;
};

class EtcdInspector : public BackendInspector {
 public:
  // Check, and what its view covered.
  [[nodiscard]] virtual XantStatus CheckWithScope(BackendCheckReport* out,
                                                  ClusterCheckScope* scope) noexcept = 0;

 protected:
  ~EtcdInspector() = default;
};

#endif  // XANT_ETCD_ETCDINSPECTOR_H_
