// Start-up and shut-down of the library in a process.
#include "XantNLM.h"
#include "manager/NLMDB.h"

extern "C" XantStatus XantInit(void) noexcept { return NLMDB::NLMDBInit(); }

extern "C" XantStatus XantClose(void) noexcept {
  NLMDB* manager = NLMDB::gNLMDB;
  if (manager == nullptr) return XantNotInitializedErr;
  // fMutex is a leaf of the lock order: the head is read under it, and
  // closed without it. Every close takes its reference off the list.
  while (NLMDB::Ready()) {
    NLMData* head = nullptr;
    {
      ThreadMutexGuard guard(&manager->fMutex);
      guard.Grab();
      head = manager->fRefList;
    }
    if (head == nullptr) break;
    (void)XantCloseRef(head);
  }
  (void)NLMDB::NLMDBClose();
  return XantNoErr;
}
