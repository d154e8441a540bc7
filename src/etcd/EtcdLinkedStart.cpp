// FindEtcdStart where the back end is linked into the program (the archives
// of the tests and benchmarks): the start-up is StartEtcdStore itself.
#include "etcd/EtcdStartUp.h"

EtcdStartFunction FindEtcdStart(char* reason, size_t reasonSize) noexcept {
  if (reasonSize > 0) reason[0] = '\0';
  return &StartEtcdStore;
}
