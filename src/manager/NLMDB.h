// NLMDB: the lock manager, one per client process: it owns the process's
// view of the database file, the list of the process's open references, and
// the index that finds a file fork's record.
//
// Lock order, outer to inner:
//
//   fMutex (ThreadMutex, one grab per exported call)
//     -> database mutex (DBHeader::dbMutex; NLMDB::LockDB)
//       -> the record mutex of one file record (taken only under the
//          database mutex, released before it; never two at once;
//          LockedFileRecord holds the pair and gives it back so)
//         -> init lock (record lock on bytes 0-3; only inside
//            DBMutex::ForceRelease, with nothing taken under it)
//
// DB::Open is the exception: it holds the init lock while it takes the
// process table's mutex and, when it initialises the file, the database
// mutex it has just cleared.
//
// Concurrency: gNLMDB is read without synchronisation; a client starts the
// library before its threads use it and shuts it down after the last use.
// The reference list belongs to the process and is changed only under
// fMutex (GUARDED_BY below). Index operations need the database lock:
// FindFileRecord and FindElseCreateFileRecord take it and hand it to the
// caller together with the record mutex, in a LockedFileRecord;
// AddFileRecToDB, RemoveFileRecFromDB and TryClean are called with it held
// (REQUIRES below). The database mutex belongs to the process, not to a
// thread: fMutex is what keeps a second thread of the process away while one
// holds it.
#ifndef XANT_MANAGER_NLMDB_H_
#define XANT_MANAGER_NLMDB_H_

#include <cstdint>

#include "XantNLM.h"
#include "db/DB.h"
#include "db/DBMutex.h"
#include "db/ThreadAnnotations.h"
#include "db/ThreadMutex.h"
#include "records/NLMDBFileRec.h"
#include "records/NLMKeys.h"

class LockedFileRecord;
struct NLMData;
struct NLMHeldBRL;

class NLMDB {
 public:
  explicit NLMDB(DB* db) noexcept;
  virtual ~NLMDB();
  NLMDB(const NLMDB&) = delete;
  NLMDB& operator=(const NLMDB&) = delete;

  // The installed manager; null before XantInit and after XantClose.
  XANT_EXPORT static NLMDB* gNLMDB;

  [[nodiscard]] static XantStatus NLMDBInit() noexcept;
  static XantStatus NLMDBClose() noexcept;

  // True when a manager is installed and its database file is mapped: the
  // condition for every call that reaches the file. A start-up that failed
  // leaves a manager without a mapping.
  static bool Ready() noexcept;

  // The reference list.
  bool ValidRef(const NLMData* ref) const noexcept XANT_REQUIRES(fMutex);
  [[nodiscard]] XantStatus InitializeVerdaNLMRef(const NLMFileKey& key, int16_t forkRefNum,
                                                 uint32_t forkType, int32_t permissions,
                                                 uint32_t sessionID, NLMData** outRef) noexcept
      XANT_REQUIRES(fMutex);
  [[nodiscard]] XantStatus InitializePosixNLMRef(const NLMFileKey& key, uint32_t forkType,
                                                 int32_t permissions, uint32_t sessionID,
                                                 int descriptor, NLMData** outRef) noexcept
      XANT_REQUIRES(fMutex);
  void DeleteNLMRef(NLMData* ref) noexcept XANT_REQUIRES(fMutex);

  // The file record index. A record is found by the whole key (node ID,
  // fork type and identity check): records of two files that share a node ID
  // lie side by side on one chain. A record found comes locked, in a handle
  // that holds the database lock and its record mutex until it is released;
  // an empty handle when there is none. It never waits for a record mutex
  // while it holds the database lock.
  [[nodiscard]] LockedFileRecord FindFileRecord(const NLMFileKey& key,
                                                uint32_t* outOffset = nullptr) noexcept;
  // Empty when there is no record and none can be made; then *outStatus says
  // why: XantMemErr when the region has no free block (the allocator's own
  // answer), XantDBHashIndexErr or XantDBBoundsError when the chain is
  // damaged. XantNoErr with a record.
  [[nodiscard]] LockedFileRecord FindElseCreateFileRecord(const NLMFileKey& key,
                                                          uint32_t* outOffset = nullptr,
                                                          XantStatus* outStatus = nullptr) noexcept;
  [[nodiscard]] XantStatus AddFileRecToDB(NLMDBFileRec* record, uint32_t offset) noexcept
      XANT_REQUIRES(DatabaseLock());
  [[nodiscard]] XantStatus RemoveFileRecFromDB(NLMDBFileRec* record) noexcept
      XANT_REQUIRES(DatabaseLock());
  // Removes the record when it has no session and its mutex can be had at
  // once (this process does not hold it). True when it was removed.
  bool TryClean(NLMDBFileRec* record) noexcept XANT_REQUIRES(DatabaseLock());
  bool MatchNLMDBBRLRec(uint32_t offset, const NLMDBBRLRec& lock) const noexcept;
  static uint32_t GetKeyFromID(const NLMDBID& id) noexcept { return id.nodeID; }

  // The database lock: the database mutex in the file's header. It is
  // recursive within the process; the analysis counts one level at a time.
  DBMutex& DatabaseLock() const noexcept XANT_RETURN_CAPABILITY(fDatabase->fHeader->dbMutex) {
    return fDatabase->fHeader->dbMutex;
  }
  void LockDB() noexcept XANT_ACQUIRE(DatabaseLock());
  [[nodiscard]] bool TryLockDB() noexcept XANT_TRY_ACQUIRE(true, DatabaseLock());
  void UnlockDB() noexcept XANT_RELEASE(DatabaseLock());

  // Diagnostics.
  void PrintDetails() noexcept;
  XantStatus PrintAllFileRecs() noexcept;

  ThreadMutex fMutex;
  NLMData* fRefList XANT_GUARDED_BY(fMutex);
  DB* fDatabase;
  // Held-lock nodes given back by unlocks, kept (under fMutex) for the next
  // locks so that a lock and unlock pair makes no call to the allocator.
  // At most kMaxSpareHeld; freed with the manager.
  static constexpr uint32_t kMaxSpareHeld = 64;
  NLMHeldBRL* fSpareHeld XANT_GUARDED_BY(fMutex);
  uint32_t fSpareHeldCount XANT_GUARDED_BY(fMutex);

 private:
  // One attempt to make the record of key (none was found): held on
  // success; otherwise empty, with *outStatus XantFileRecAlreadyExists when
  // another process made it meanwhile, or the failure.
  LockedFileRecord TryCreateFileRecord(const NLMFileKey& key, uint32_t* outOffset,
                                       XantStatus* outStatus) noexcept;
  // Puts holds just taken (a level of the database lock and record's mutex)
  // into the handle that gives them back.
  static LockedFileRecord HandOver(NLMDB* index, NLMDBFileRec* record, uint32_t offset) noexcept
      XANT_RELEASE(index->DatabaseLock(), record->recordMutex);
  // The hash slot of an identity's chain; none when the table has no slot.
  uint32_t* ChainHead(const NLMDBID& id) const noexcept;
};

#endif  // XANT_MANAGER_NLMDB_H_
