// The handle of a held file record: the one place that gives back what the
// index took.
#include "filestore/LockedFileRecord.h"

LockedFileRecord& LockedFileRecord::operator=(LockedFileRecord&& other) noexcept {
  if (this != &other) {
    Drop();
    fDatabase = other.fDatabase;
    fRecord = other.fRecord;
    fOffset = other.fOffset;
    other.Forget();
  }
  return *this;
}

void LockedFileRecord::GiveBack() noexcept {
  fRecord->recordMutex.AssertHeld();  // the handle's own hold
  (void)fRecord->recordMutex.Release();
}

NLMDBFileRec* LockedFileRecord::Detach() noexcept {
  NLMDBFileRec* record = fRecord;
  Forget();
  return record;
}
