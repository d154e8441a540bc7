// The handle of a held file record: the one place that gives back what the
// index took.
#include "filestore/LockedFileRecord.h"

#include "filestore/NLMDB.h"
#include "records/NLMDBFileRec.h"

LockedFileRecord::LockedFileRecord(NLMDB& index, const NLMFileKey& key) noexcept
    : LockedFileRecord(index.FindFileRecord(key)) {}

LockedFileRecord::LockedFileRecord(NLMDB& index, const NLMFileKey& key,
                                   XantStatus* outStatus) noexcept
    : LockedFileRecord(index.FindElseCreateFileRecord(key, nullptr, outStatus)) {}

LockedFileRecord::LockedFileRecord(LockedFileRecord&& other) noexcept
    : fIndex(other.fIndex), fRecord(other.fRecord), fOffset(other.fOffset) {
  other.fIndex = nullptr;
  other.fRecord = nullptr;
  other.fOffset = 0;
}

LockedFileRecord& LockedFileRecord::operator=(LockedFileRecord&& other) noexcept {
  if (this != &other) {
    Release();
    fIndex = other.fIndex;
    fRecord = other.fRecord;
    fOffset = other.fOffset;
    other.fIndex = nullptr;
    other.fRecord = nullptr;
    other.fOffset = 0;
  }
  return *this;
}

DB& LockedFileRecord::Database() const noexcept { return *fIndex->fDatabase; }

// The record mutex is the handle's to give back, which the analysis cannot
// name.
void LockedFileRecord::ReleaseRecordMutex() noexcept XANT_NO_THREAD_SAFETY_ANALYSIS {
  (void)fRecord->recordMutex.Release();
}

void LockedFileRecord::Release() noexcept {
  if (fRecord == nullptr) return;
  ReleaseRecordMutex();
  fIndex = nullptr;
  fRecord = nullptr;
  fOffset = 0;
}

NLMDBFileRec* LockedFileRecord::Detach() noexcept {
  NLMDBFileRec* record = fRecord;
  fIndex = nullptr;
  fRecord = nullptr;
  fOffset = 0;
  return record;
}

bool LockedFileRecord::ReleaseAndClean() noexcept {
  if (fRecord == nullptr) return false;
  bool removed = false;
  // Only a record without sessions can go; one with a session left is
  // given back without the database lock. Under the record mutex the
  // session list cannot change, so the test below holds for TryClean's,
  // which takes a second level of the record mutex.
  if (fRecord->sessionList == 0) {
    NLMDB& index = *fIndex;
    index.LockDB();
    removed = index.TryClean(fRecord);
    index.UnlockDB();
  }
  if (!removed) ReleaseRecordMutex();
  fIndex = nullptr;
  fRecord = nullptr;
  fOffset = 0;
  return removed;
}
