// LockedFileRecord: a file record found through the index, together with the
// holds that make it safe to use: a level of the database mutex and the
// record's own mutex. The handle owns them and gives them back, in the lock
// order of NLMDB.h (record mutex first, then the database mutex), when it is
// released or goes out of scope; no caller lets go of either by hand.
//
// An empty handle (no record: none was found, or it was released) holds
// nothing. The handle can be moved, never copied: exactly one owner gives
// the holds back.
//
// Concurrency: a handle belongs to the thread that took it, under the
// manager's fMutex (the mutexes in the file belong to the process, so
// another thread of it must not use them meanwhile). While it holds a
// record, the record's lists are this thread's to read and change. If the
// process dies holding one, both mutexes stay held in the file under its
// pid until another process breaks them (DBMutex::ForceRelease).
//
// For the thread-safety analysis the handle is a scoped capability over the
// manager's database lock: the two constructors that take a key stand for
// "taken here", Release, ReleaseAndClean and the destructor for "given
// back". The analysis cannot follow a handle returned by value, so code
// that the analysis checks takes its handle with those constructors. An
// empty one holds nothing whatever the analysis assumes; every caller tests
// the handle before it touches the record.
#ifndef XANT_MANAGER_LOCKEDFILERECORD_H_
#define XANT_MANAGER_LOCKEDFILERECORD_H_

#include <cstdint>

#include "XantNLM.h"
#include "db/ThreadAnnotations.h"
#include "manager/NLMDB.h"
#include "records/NLMKeys.h"

class DB;
struct NLMDBFileRec;

class XANT_SCOPED_CAPABILITY LockedFileRecord {
 public:
  // An empty handle.
  LockedFileRecord() noexcept : fIndex(nullptr), fRecord(nullptr), fOffset(0) {}
  // The record of key, held (NLMDB::FindFileRecord); empty when there is
  // none.
  LockedFileRecord(NLMDB& index, const NLMFileKey& key) noexcept XANT_ACQUIRE(index.DatabaseLock());
  // The record of key, held, made when there is none
  // (NLMDB::FindElseCreateFileRecord); empty when none can be made, and then
  // *outStatus says why. outStatus may be null.
  LockedFileRecord(NLMDB& index, const NLMFileKey& key, XantStatus* outStatus) noexcept
      XANT_ACQUIRE(index.DatabaseLock());
  ~LockedFileRecord() XANT_RELEASE() { Release(); }

  LockedFileRecord(LockedFileRecord&& other) noexcept;
  LockedFileRecord& operator=(LockedFileRecord&& other) noexcept;
  LockedFileRecord(const LockedFileRecord&) = delete;
  LockedFileRecord& operator=(const LockedFileRecord&) = delete;

  explicit operator bool() const noexcept { return fRecord != nullptr; }
  NLMDBFileRec* Get() const noexcept { return fRecord; }
  NLMDBFileRec* operator->() const noexcept { return fRecord; }
  // The record's file offset; 0 when empty.
  uint32_t Offset() const noexcept { return fOffset; }
  // The database the record lives in, for the record operations. Only with
  // a record.
  DB& Database() const noexcept;

  // Gives the holds back, record mutex first; the handle is empty after it.
  // Nothing happens to an empty handle.
  void Release() noexcept XANT_RELEASE();
  // The end of a call that may have left the record without sessions (a
  // close, or an open that failed after the record was had): lets go of the
  // record mutex, removes the record if no session is left and nobody else
  // holds it (NLMDB::TryClean), then lets go of the database lock. True when
  // the record was removed. The handle is empty after it.
  bool ReleaseAndClean() noexcept XANT_RELEASE();
  // Hands both holds to the caller, who gives them back by hand (the record
  // mutex, then NLMDB::UnlockDB); the handle is empty after it. For code
  // that must keep the two apart (the tests of the index's states); the
  // library itself does not use it.
  NLMDBFileRec* Detach() noexcept XANT_RELEASE();

 private:
  friend class NLMDB;
  // Takes over holds that the index has just taken: a level of index's
  // database lock and record's mutex.
  LockedFileRecord(NLMDB* index, NLMDBFileRec* record, uint32_t offset) noexcept
      : fIndex(index), fRecord(record), fOffset(offset) {}
  // Lets go of the record mutex only; the database lock stays for the
  // caller to end.
  void ReleaseRecordMutex() noexcept;

  NLMDB* fIndex;
  NLMDBFileRec* fRecord;
  uint32_t fOffset;
};

#endif  // XANT_MANAGER_LOCKEDFILERECORD_H_
