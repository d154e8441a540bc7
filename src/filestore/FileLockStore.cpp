// The file store's opens and closes (FileLockStore.h).
#include "filestore/FileLockStore.h"

#include <new>

#include "filestore/LockedFileRecord.h"
#include "filestore/NLMDB.h"
#include "host/HostFileRef.h"
#include "records/WakeList.h"
#include "session/NLMData.h"
#include "session/RefWaits.h"

namespace {

// The key of the fork's file record.
NLMFileKey KeyOf(const BackendFileID& file) noexcept {
  const host::FileIdentity identity = host::IdentityOf(file.device, file.inode);
  return NLMFileKey{{identity.nodeID, file.forkType}, identity.check};
}

}  // namespace

// The database lock is held only while the index finds or makes the record
// and while the allocator hands out the session's block: the system calls
// of the step (open(2), flock(2), fstat(2)) run with the record mutex
// alone.
XantStatus FileLockStore::OpenSession(const BackendOpenRequest& request, BackendOpenStep* step,
                                      NLMData** outRef) noexcept {
  *outRef = nullptr;
  XantStatus status = XantNoErr;
  const NLMFileKey key = KeyOf(request.file);
  LockedFileRecord record(fManager.FindElseCreateFileRecord(key, nullptr, &status),
                          LockedFileRecord::kHeld);
  if (!record) return status;
  DB& db = record.Database();
  status = record->CheckPermissions(db, request.permissions);
  if (status != XantNoErr) return status;
  status = step->Open(outRef);
  if (status == XantNoErr) {
    // The file store's part of the reference: its calls go to the record
    // directly, by its offset, and check the key found there.
    NLMData* ref = *outRef;
    ref->file.fileID = key.fileID;
    ref->file.identityCheck = key.identityCheck;
    ref->file.recordOffset = record.Offset();
    status = record->AddSessionReference(db, request.key, request.permissions);
    if (status != XantNoErr) step->Undo(outRef);
  }
  if (status != XantNoErr) {
    // The record may have been made for this open: it goes with it.
    (void)fManager.ReleaseAndClean(&record);
    return status;
  }
  record.Release();
  return XantNoErr;
}

namespace {

// The close's change under the record mutex; the wakes of the waits it
// lets through go into *wakes, made by the caller once the record mutex is
// let go.
XantStatus CloseUnderRecordMutex(NLMDB& manager, NLMData* ref, WakeList* wakes) noexcept {
  XantStatus found = XantNoErr;
  LockedFileRecord record(manager.HoldRecordOf(*ref, &found), LockedFileRecord::kHeld);
  if (!record) return XantDBInvalidRefErr;
  DB& db = record.Database();
  NLMSessionKey key{gPID, ref->sessionID};
  (void)record->RemoveSessionReference(db, key, ref->sessionPermissions);
  XantStatus status = record->RemoveAllBRLsForSession(db, key);
  if (record->waitList != 0) record->WakeGrantable(db, wakes);
  // The last session's close removes the record.
  (void)manager.ReleaseAndClean(&record);
  return status;
}

}  // namespace

// A thread waiting through the reference uses it until it leaves: the
// waits end first, before anything is held.
XantStatus FileLockStore::CloseSession(NLMData* ref) noexcept {
  EndRefWaitsForClose(*this, ref);
  // Its wakes are made when it goes, after the record mutex.
  WakeList wakes;
  return CloseUnderRecordMutex(fManager, ref, &wakes);
}
