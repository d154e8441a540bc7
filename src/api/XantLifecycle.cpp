// Start-up and shut-down of the library in a process.
#include "XantNLM.h"
#include "db/LastError.h"
#include "filestore/NLMDB.h"
#include "session/LockBackend.h"

// Every failure leaves a sentence for XantLastError (the start-up records
// the particular reason where it finds it; a failure without one still
// names its status), and a success leaves none.
extern "C" XantStatus XantInit(void) noexcept {
  ClearLastError();
  XantStatus status = NLMDB::NLMDBInit();
  if (status == XantNoErr) {
    ClearLastError();
  } else if (LastErrorText()[0] == '\0') {
    SetLastError("XantInit failed: %s", XantStatusName(status));
  }
  return status;
}

// Every reference still open is closed as XantCloseRef closes it, on either
// back end, then the manager goes (a lock store's lease is revoked). fMutex
// is a leaf of the lock order: the head is read under it, and closed without
// it. Every close takes its reference off the list.
extern "C" XantStatus XantClose(void) noexcept {
  NLMDB* manager = NLMDB::gNLMDB;
  if (manager == nullptr) return XantNotInitializedErr;
  while (NLMDB::Ready() || NLMDB::InstalledStore() != nullptr) {
    NLMData* head = nullptr;
    {
      ThreadMutexGuard guard(&manager->fMutex);
      head = manager->fRefList;
    }
    if (head == nullptr) break;
    (void)XantCloseRef(head);
  }
  return NLMDB::NLMDBClose();
}

// The store's descriptor, or, on the database file, one that never becomes
// readable: a host's loop treats both back ends alike.
extern "C" int XantSessionLostFD(void) noexcept {
  NLMDB* manager = NLMDB::gNLMDB;
  if (manager == nullptr) return -1;
  if (manager->fStore != nullptr) return manager->fStore->SessionLostFD();
  return NLMDB::Ready() ? manager->QuietSessionLostFD() : -1;
}
