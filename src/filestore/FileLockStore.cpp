// The file store's opens and closes (FileLockStore.h).
#include "filestore/FileLockStore.h"

#include <new>

#include "filestore/LockedFileRecord.h"
#include "filestore/NLMDB.h"
#include "filestore/RefWaits.h"
#include "host/HostPathIdentity.h"
#include "records/WakeList.h"
#include "session/NLMData.h"

XantStatus FileLockStore::NamePath(const std::string& path, uint32_t forkType,
                                   std::string* out) noexcept {
  (void)forkType;
  uint64_t device = 0, inode = 0;
  if (host::PathIdentity(path.c_str(), &device, &inode) != 0) return XantSysErr;
  out->clear();
  return XantNoErr;
}

// The database lock is held only while the index finds or makes the record
// and while the allocator hands out the session's block: the system calls
// of the step (open(2), flock(2), fstat(2)) run with the record mutex
// alone.
XantStatus FileLockStore::OpenSession(const BackendOpenRequest& request, BackendOpenStep* step,
                                      NLMData** outRef) noexcept {
  *outRef = nullptr;
  XantStatus status = XantNoErr;
  LockedFileRecord record(fManager, request.file.local, &status);
  if (!record) return status;
  DB& db = record.Database();
  status = record->CheckPermissions(db, request.permissions);
  if (status != XantNoErr) return status;
  status = step->Open(request.file.local, record.Offset(), outRef);
  if (status == XantNoErr) {
    status = record->AddSessionReference(db, request.key, request.permissions);
    if (status != XantNoErr) step->Undo(outRef);
  }
  if (status != XantNoErr) {
    // The record may have been made for this open: it goes with it.
    (void)record.ReleaseAndClean();
    return status;
  }
  record.Release();
  return XantNoErr;
}

// A thread waiting through the reference uses it until it leaves: the
// waits end first, before anything is held.
XantStatus FileLockStore::CloseSession(NLMData* ref) noexcept {
  EndWaitsForClose(&fManager, ref);
  XantStatus found = XantNoErr;
  LockedFileRecord record(fManager, *ref, &found);
  if (!record) return XantDBInvalidRefErr;
  DB& db = record.Database();
  NLMSessionKey key{gPID, ref->sessionID};
  (void)record->RemoveSessionReference(db, key, ref->sessionPermissions);
  XantStatus status = record->RemoveAllBRLsForSession(db, key);
  // The wakes follow the record's release (the handle's).
  if (record->waitList != 0) record->WakeGrantable(db, record.Wakes());
  // The last session's close removes the record.
  (void)record.ReleaseAndClean();
  return status;
}
