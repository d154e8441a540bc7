// Start-up and shut-down of the library in a process.
#include "XantNLM.h"
#include "manager/NLMDB.h"

extern "C" XantStatus XantInit(void) noexcept { return NLMDB::NLMDBInit(); }

extern "C" XantStatus XantClose(void) noexcept {
  NLMDB* manager = NLMDB::gNLMDB;
  if (manager == nullptr) return XantNotInitializedErr;
  {
    // The grab ends before the manager, and its fMutex with it, is destroyed.
    ThreadMutexGuard guard(&manager->fMutex);
    guard.Grab();
    while (manager->fRefList != nullptr && NLMDB::Ready()) {
      (void)XantCloseRef(manager->fRefList);
    }
  }
  (void)NLMDB::NLMDBClose();
  return XantNoErr;
}
