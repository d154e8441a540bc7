// The handle of a held file record: the one place that gives back what the
// index took.
#include "filestore/LockedFileRecord.h"

#include "filestore/NLMDB.h"
#include "records/NLMDBFileRec.h"

LockedFileRecord& LockedFileRecord::operator=(LockedFileRecord&& other) noexcept {
  if (this != &other) {
    Drop();
    fIndex = other.fIndex;
    fRecord = other.fRecord;
    fOffset = other.fOffset;
    other.Forget();
  }
  return *this;
}

DB& LockedFileRecord::Database() const noexcept { return *fIndex->fDatabase; }

NLMDBFileRec* LockedFileRecord::Detach() noexcept {
  NLMDBFileRec* record = fRecord;
  Forget();
  return record;
}

bool LockedFileRecord::ReleaseAndClean() noexcept {
  if (fRecord == nullptr) return false;
  fRecord->recordMutex.AssertHeld();  // the handle's own hold
  bool removed = false;
  // Only a record without sessions can go; one with a session left is
  // given back without the database lock. Under the record mutex the
  // session list cannot change, so the test below holds for TryClean's,
  // which takes a second level of the record mutex.
  if (fRecord->sessionList == 0) {
    NLMDB& index = *fIndex;
    DBMutexLock hold(index.DatabaseLock());
    removed = index.TryClean(fRecord);
  }
  // A removed record's mutex ended with its block (TryClean).
  if (!removed) (void)fRecord->recordMutex.Release();
  Forget();
  return removed;
}
