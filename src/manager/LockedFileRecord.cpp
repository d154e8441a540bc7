// The handle of a held file record: the one place that gives back what the
// index took, in the lock order.
#include "manager/LockedFileRecord.h"

#include "manager/NLMDB.h"
#include "records/NLMDBFileRec.h"

// The holds come from the index's hand-over (the move below), which the
// analysis cannot follow.
LockedFileRecord::LockedFileRecord(NLMDB& index,
                                   const NLMFileKey& key) noexcept XANT_NO_THREAD_SAFETY_ANALYSIS
    : LockedFileRecord(index.FindFileRecord(key)) {}

LockedFileRecord::LockedFileRecord(NLMDB& index, const NLMFileKey& key,
                                   XantStatus* outStatus) noexcept XANT_NO_THREAD_SAFETY_ANALYSIS
    : LockedFileRecord(index.FindElseCreateFileRecord(key, nullptr, outStatus)) {}

LockedFileRecord::LockedFileRecord(LockedFileRecord&& other) noexcept
    : fIndex(other.fIndex), fRecord(other.fRecord), fOffset(other.fOffset) {
  other.fIndex = nullptr;
  other.fRecord = nullptr;
  other.fOffset = 0;
}

// Gives back what this handle held, which is known at run time only.
LockedFileRecord& LockedFileRecord::operator=(LockedFileRecord&& other) noexcept
    XANT_NO_THREAD_SAFETY_ANALYSIS {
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

// The record mutex is the handle's to give back; the analysis knows only
// the database lock as the handle's capability.
void LockedFileRecord::ReleaseRecordMutex() noexcept XANT_NO_THREAD_SAFETY_ANALYSIS {
  (void)fRecord->recordMutex.Release();
}

// Whether the handle holds anything is known at run time only.
void LockedFileRecord::Release() noexcept XANT_NO_THREAD_SAFETY_ANALYSIS {
  if (fRecord == nullptr) return;
  ReleaseRecordMutex();
  fIndex->UnlockDB();
  fIndex = nullptr;
  fRecord = nullptr;
  fOffset = 0;
}

// The holds leave the analysis with the handle.
NLMDBFileRec* LockedFileRecord::Detach() noexcept XANT_NO_THREAD_SAFETY_ANALYSIS {
  NLMDBFileRec* record = fRecord;
  fIndex = nullptr;
  fRecord = nullptr;
  fOffset = 0;
  return record;
}

// As Release: the holds are known at run time only.
bool LockedFileRecord::ReleaseAndClean() noexcept XANT_NO_THREAD_SAFETY_ANALYSIS {
  if (fRecord == nullptr) return false;
  ReleaseRecordMutex();
  // TryClean takes the record mutex again, and only when no other process
  // has taken it in between; a record with a session left stays.
  bool removed = fIndex->TryClean(fRecord);
  fIndex->UnlockDB();
  fIndex = nullptr;
  fRecord = nullptr;
  fOffset = 0;
  return removed;
}
