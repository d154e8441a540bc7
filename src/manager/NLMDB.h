// NLMDB: the lock manager, one per client process: it owns the process's
// view of the database file, the list of the process's open references, and
// the index that finds a file fork's record.
//
// Lock order, outer to inner:
//
//   fMutex (ThreadMutex, one grab per exported call)
//     -> the record mutex of one file record (never two at once;
//        LockedFileRecord holds it and gives it back)
//       -> database mutex (DBHeader::dbMutex; NLMDB::LockDB): briefly, for
//          the allocator, the hash chains and the process table only
//         -> init lock (record lock on bytes 0-3; only inside
//            DBMutex::ForceRelease, with nothing taken under it)
//
// The one way against the order: the index (FindFileRecord, the removal of
// earlier lives' records, the checker's and status reader's walks) holds
// the database mutex and then wants a record mutex. It only ever tries
// (TryGrab), and gives the database mutex up before it waits and tries
// again, so that a holder of the record mutex that waits for the database
// mutex always gets it.
//
// DB::Open is the exception: it holds the init lock while it takes the
// process table's mutex and, when it initialises the file, the database
// mutex it has just cleared.
//
// Concurrency: gNLMDB is read without synchronisation; a client starts the
// library before its threads use it and shuts it down after the last use.
// The reference list belongs to the process and is changed only under
// fMutex (GUARDED_BY below). A file record's session list, lock list and
// spare block change only under its record mutex; the database mutex guards
// the hash chains, the allocator and the process table, and is held for a
// handful of stores at a time, never across a system call or a walk of a
// record's lists. FindFileRecord and FindElseCreateFileRecord find the
// record under the database mutex, take its record mutex, let the database
// mutex go and hand the record over in a LockedFileRecord; HoldRecordOf
// goes to a reference's record directly. AddFileRecToDB,
// RemoveFileRecFromDB and TryClean are called with the database mutex held
// (REQUIRES below). The database and record mutexes belong to the process,
// not to a thread: fMutex is what keeps a second thread of the process away
// while one holds them.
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
  // that holds its record mutex (not the database lock) until it is
  // released; an empty handle when there is none. It never waits for a
  // record mutex while it holds the database lock.
  [[nodiscard]] LockedFileRecord FindFileRecord(const NLMFileKey& key,
                                                uint32_t* outOffset = nullptr) noexcept;
  // Empty when there is no record and none can be made; then *outStatus says
  // why: XantMemErr when the region has no free block (the allocator's own
  // answer), XantDBHashIndexErr or XantDBBoundsError when the chain is
  // damaged. XantNoErr with a record.
  [[nodiscard]] LockedFileRecord FindElseCreateFileRecord(const NLMFileKey& key,
                                                          uint32_t* outOffset = nullptr,
                                                          XantStatus* outStatus = nullptr) noexcept;
  // The record of a reference, held, without the database lock or the
  // index: the block at ref->recordOffset, which must still carry the
  // reference's key before and after its mutex is taken. Empty when it does
  // not; then *outStatus is XantDBBoundsError for an offset that is no block
  // of the region, XantFileRecNotFound for a block that holds another
  // record (a damaged file).
  [[nodiscard]] LockedFileRecord HoldRecordOf(const NLMData& ref, XantStatus* outStatus) noexcept;
  [[nodiscard]] XantStatus AddFileRecToDB(NLMDBFileRec* record, uint32_t offset) noexcept
      XANT_REQUIRES(DatabaseLock());
  [[nodiscard]] XantStatus RemoveFileRecFromDB(NLMDBFileRec* record) noexcept
      XANT_REQUIRES(DatabaseLock());
  // Removes the record when it has no session and its mutex can be had at
  // once (free, or held by this process already). True when it was removed.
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
  // Puts the record mutex just taken into the handle that gives it back.
  static LockedFileRecord HandOver(NLMDB* index, NLMDBFileRec* record, uint32_t offset) noexcept
      XANT_RELEASE(record->recordMutex);
  // The hash slot of an identity's chain; none when the table has no slot.
  uint32_t* ChainHead(const NLMDBID& id) const noexcept;
};

#endif  // XANT_MANAGER_NLMDB_H_
