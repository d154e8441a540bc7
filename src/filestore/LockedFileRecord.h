// LockedFileRecord: a file record found through the index or through a
// reference, together with the hold that makes it safe to use: the record's
// own mutex. The handle owns it and gives it back when it is released or
// goes out of scope; no caller lets go of it by hand. The database lock is
// not part of it: the index lets it go before it hands a record over, and
// the removal of a record without sessions (NLMDB::ReleaseAndClean) takes
// it inside, briefly, as the lock order of NLMDB.h has it.
//
// An empty handle (no record: none was found, or it was released) holds
// nothing. The handle can be moved, never copied: exactly one owner gives
// the hold back. It knows the database its record lives in, not the index
// that found it.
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
// The index hands a hold over by value, which the analysis cannot follow,
// so the handle that takes it states it (the kHeld constructor, through
// AssertHeld); an empty handle holds nothing at run time, and every caller
// tests the handle before it touches the record.
//
// The wakes of the waits that a change under the handle makes grantable
// (WakeList.h) must follow the release. So every change that may make
// some runs in a function of its own that holds the handle and fills a
// WakeList of its caller's: the list is woken by the caller once that
// function has returned, which is after the release whichever way the
// function ends.
#ifndef XANT_FILESTORE_LOCKEDFILERECORD_H_
#define XANT_FILESTORE_LOCKEDFILERECORD_H_

#include <cstdint>

#include "XantNLM.h"
#include "db/ThreadAnnotations.h"
#include "records/NLMDBFileRec.h"
#include "session/NLMKeys.h"

class DB;
class NLMDB;

class XANT_SCOPED_CAPABILITY LockedFileRecord {
 public:
  // An empty handle.
  LockedFileRecord() noexcept : fDatabase(nullptr), fRecord(nullptr), fOffset(0) {}
  // Takes over the hold that the index handed out by value (FindFileRecord,
  // FindElseCreateFileRecord, HoldRecordOf), stating it for the analysis:
  //   LockedFileRecord record(manager.HoldRecordOf(*ref, &status), LockedFileRecord::kHeld);
  struct Held {};
  static constexpr Held kHeld{};
  LockedFileRecord(LockedFileRecord&& held, Held) noexcept XANT_ACQUIRE((*this)->recordMutex)
      : LockedFileRecord(static_cast<LockedFileRecord&&>(held)) {
    AssertHeld();
  }
  ~LockedFileRecord() XANT_RELEASE() { Drop(); }

  // A move hands the hold over; the moved-from handle is empty.
  LockedFileRecord(LockedFileRecord&& other) noexcept
      : fDatabase(other.fDatabase), fRecord(other.fRecord), fOffset(other.fOffset) {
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
  DB& Database() const noexcept { return *fDatabase; }

  // Gives the record mutex back; the handle is empty after it. Nothing
  // happens to an empty handle.
  void Release() noexcept XANT_RELEASE() { Drop(); }
  // Hands the record mutex to the caller, who gives it back by hand; the
  // handle is empty after it. For the tests of the index's states; the
  // library itself does not use it.
  NLMDBFileRec* Detach() noexcept XANT_RELEASE();

 private:
  friend class NLMDB;
  // Takes over the record mutex that the index has just taken.
  LockedFileRecord(DB* database, NLMDBFileRec* record, uint32_t offset) noexcept
      XANT_REQUIRES(record->recordMutex)
      : fDatabase(database), fRecord(record), fOffset(offset) {}
  // The hold that came by value, for the analysis (see above).
  void AssertHeld() const noexcept XANT_ASSERT_CAPABILITY((*this)->recordMutex) {}
  // Release's work: the record mutex given back, the handle emptied.
  void Drop() noexcept {
    if (fRecord != nullptr) {
      GiveBack();
      Forget();
    }
  }
  // The record mutex given back: out of line, one place that releases
  // every handle's hold.
  void GiveBack() noexcept;
  void Forget() noexcept {
    fDatabase = nullptr;
    fRecord = nullptr;
    fOffset = 0;
  }

  DB* fDatabase;
  NLMDBFileRec* fRecord;
  uint32_t fOffset;
};

#endif  // XANT_FILESTORE_LOCKEDFILERECORD_H_
