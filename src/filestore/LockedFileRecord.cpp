// The handle of a held file record: the one place that gives back what the
// index took.
#include "filestore/LockedFileRecord.h"

#include "records/NLMDBFileRec.h"

LockedFileRecord::LockedFileRecord(LockedFileRecord&& other) noexcept
    : fDatabase(other.fDatabase), fRecord(other.fRecord), fOffset(other.fOffset) {
  other.fDatabase = nullptr;
  other.fRecord = nullptr;
  other.fOffset = 0;
}

LockedFileRecord& LockedFileRecord::operator=(LockedFileRecord&& other) noexcept {
  if (this != &other) {
    Release();
    fDatabase = other.fDatabase;
    fRecord = other.fRecord;
    fOffset = other.fOffset;
    other.fDatabase = nullptr;
    other.fRecord = nullptr;
    other.fOffset = 0;
  }
  return *this;
}

DB& LockedFileRecord::Database() const noexcept { return *fDatabase; }

// The record mutex is the handle's to give back, which the analysis cannot
// name.
void LockedFileRecord::ReleaseRecordMutex() noexcept XANT_NO_THREAD_SAFETY_ANALYSIS {
  (void)fRecord->recordMutex.Release();
}

void LockedFileRecord::Release() noexcept {
  if (fRecord == nullptr) return;
  ReleaseRecordMutex();
  fDatabase = nullptr;
  fRecord = nullptr;
  fOffset = 0;
}

NLMDBFileRec* LockedFileRecord::Detach() noexcept {
  NLMDBFileRec* record = fRecord;
  fDatabase = nullptr;
  fRecord = nullptr;
  fOffset = 0;
  return record;
}
