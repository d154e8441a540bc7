// LockedFileRecord: a file record found through the index or through a
// reference, together with the hold that makes it safe to use: the record's
// own mutex. The handle owns it and gives it back when it is released or
// goes out of scope; no caller lets go of it by hand. The database lock is
// not part of it: the index lets it go before it hands a record over, and
// the removal of a record without sessions (ReleaseAndClean) takes it
// inside, briefly, as the lock order of NLMDB.h has it.
//
// An empty handle (no record: none was found, or it was released) holds
// nothing. The handle can be moved, never copied: exactly one owner gives
// the hold back.
//
// Concurrency: a handle belongs to the thread that took it (the record
// mutex is held by one thread; another thread of the process waits for it
// as another process would). While it holds a
// record, the record's lists and spare block are this thread's to read and
// change. If the process dies holding one, the mutex stays held in the file
// under its pid until another process breaks it (DBMutex::ForceRelease).
//
// For the thread-safety analysis the handle is a scoped capability: from
// its construction to its release it holds record->recordMutex, the mutex
// that the record's list operations REQUIRE and that guards the list heads.
// The hold comes from the index by value, which the analysis cannot follow,
// so each constructor states it (AssertHeld); an empty handle holds nothing
// at run time, and every caller tests the handle before it touches the
// record.
//
// The wakes of the waits that a change under the handle makes grantable
// (WakeList.h) must follow the release. So every change that may make
// some runs in a function of its own that holds the handle and fills a
// WakeList of its caller's: the list is woken by the caller once that
// function has returned, which is after the release whichever way the
// function ends.
#ifndef XANT_MANAGER_LOCKEDFILERECORD_H_
#define XANT_MANAGER_LOCKEDFILERECORD_H_

#include <cstdint>

#include "XantNLM.h"
#include "db/ThreadAnnotations.h"
#include "filestore/NLMDB.h"
#include "records/NLMDBFileRec.h"
#include "session/NLMKeys.h"

class DB;

class XANT_SCOPED_CAPABILITY LockedFileRecord {
 public:
  // An empty handle.
  LockedFileRecord() noexcept : fIndex(nullptr), fRecord(nullptr), fOffset(0) {}
  // The record of key, held (NLMDB::FindFileRecord); empty when there is
  // none.
  LockedFileRecord(NLMDB& index, const NLMFileKey& key) noexcept XANT_ACQUIRE((*this)->recordMutex)
      : LockedFileRecord(index.FindFileRecord(key), ByValue{}) {}
  // The record of key, held, made when there is none
  // (NLMDB::FindElseCreateFileRecord); empty when none can be made, and then
  // *outStatus says why. outStatus may be null.
  LockedFileRecord(NLMDB& index, const NLMFileKey& key, XantStatus* outStatus) noexcept
      XANT_ACQUIRE((*this)->recordMutex)
      : LockedFileRecord(index.FindElseCreateFileRecord(key, nullptr, outStatus), ByValue{}) {}
  // The record of a reference, held (NLMDB::HoldRecordOf); empty when the
  // reference's block no longer carries its key, and then *outStatus says
  // why.
  LockedFileRecord(NLMDB& index, const NLMData& ref, XantStatus* outStatus) noexcept
      XANT_ACQUIRE((*this)->recordMutex)
      : LockedFileRecord(index.HoldRecordOf(ref, outStatus), ByValue{}) {}
  ~LockedFileRecord() XANT_RELEASE() { Drop(); }

  // A move hands the hold over; the moved-from handle is empty.
  LockedFileRecord(LockedFileRecord&& other) noexcept
      : fIndex(other.fIndex), fRecord(other.fRecord), fOffset(other.fOffset) {
    other.Forget();
  }
  LockedFileRecord& operator=(LockedFileRecord&& other) noexcept;
  LockedFileRecord(const LockedFileRecord&) = delete;
  LockedFileRecord& operator=(const LockedFileRecord&) = delete;

  explicit operator bool() const noexcept { return fRecord != nullptr; }
  NLMDBFileRec* Get() const noexcept { return fRecord; }
  NLMDBFileRec* operator->() const noexcept { return fRecord; }
  // The record, for a function that REQUIRES its mutex (the analysis knows
  // *handle and handle-> as the handle's record).
  NLMDBFileRec& operator*() const noexcept { return *fRecord; }
  // The record's file offset; 0 when empty.
  uint32_t Offset() const noexcept { return fOffset; }
  // The database the record lives in, for the record operations. Only with
  // a record.
  DB& Database() const noexcept;

  // Gives the record mutex back; the handle is empty after it. Nothing
  // happens to an empty handle.
  void Release() noexcept XANT_RELEASE() { Drop(); }
  // The end of a call that may have left the record without sessions (a
  // close, or an open that failed after the record was had): with the
  // record mutex still held, takes the database lock and removes the record
  // if no session is left (NLMDB::TryClean; the record mutex ends with the
  // block), then lets go of the database lock, and of the record mutex when
  // the record stays. True when the record was removed. The handle is empty
  // after it.
  bool ReleaseAndClean() noexcept XANT_RELEASE();
  // Hands the record mutex to the caller, who gives it back by hand; the
  // handle is empty after it. For the tests of the index's states; the
  // library itself does not use it.
  NLMDBFileRec* Detach() noexcept XANT_RELEASE();

 private:
  friend class NLMDB;
  // Takes over the record mutex that the index has just taken.
  LockedFileRecord(NLMDB* index, NLMDBFileRec* record, uint32_t offset) noexcept
      XANT_REQUIRES(record->recordMutex)
      : fIndex(index), fRecord(record), fOffset(offset) {}
  // Takes over a hold that came by value from the index, stating it for the
  // analysis (see above).
  struct ByValue {};
  LockedFileRecord(LockedFileRecord&& held, ByValue) noexcept XANT_ACQUIRE((*this)->recordMutex)
      : LockedFileRecord(static_cast<LockedFileRecord&&>(held)) {
    AssertHeld();
  }
  // The hold that came by value, for the analysis (see above).
  void AssertHeld() const noexcept XANT_ASSERT_CAPABILITY((*this)->recordMutex) {}
  // Release's work: the record mutex given back, the handle emptied.
  void Drop() noexcept {
    if (fRecord != nullptr) {
      fRecord->recordMutex.AssertHeld();  // the handle's own hold
      (void)fRecord->recordMutex.Release();
      Forget();
    }
  }
  void Forget() noexcept {
    fIndex = nullptr;
    fRecord = nullptr;
    fOffset = 0;
  }

  NLMDB* fIndex;
  NLMDBFileRec* fRecord;
  uint32_t fOffset;
};

#endif  // XANT_MANAGER_LOCKEDFILERECORD_H_
