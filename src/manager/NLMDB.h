// NLMDB: the lock manager, one per client process: it owns the process's
// view of the database file, the list of the process's open references, and
// the index that finds a file fork's record.
//
// Lock order, outer to inner:
//
//   fMutex (ThreadMutex, one grab per exported call)
//     -> database mutex (DBHeader::dbMutex; NLMDB::LockDB)
//       -> the record mutex of one file record (taken only under the
//          database mutex, released before it; never two at once)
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
// fMutex. Index operations need the database lock: FindFileRecord and
// FindElseCreateFileRecord take it and hand it to the caller together with
// the record mutex; AddFileRecToDB, RemoveFileRecFromDB and TryClean are
// called with it held.
#ifndef XANT_MANAGER_NLMDB_H_
#define XANT_MANAGER_NLMDB_H_

#include <cstdint>

#include "XantNLM.h"
#include "db/DB.h"
#include "db/ThreadMutex.h"
#include "records/NLMDBFileRec.h"
#include "records/NLMKeys.h"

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
  bool ValidRef(const NLMData* ref) const noexcept;
  [[nodiscard]] XantStatus InitializeVerdaNLMRef(const NLMFileKey& key, int16_t forkRefNum,
                                                 uint32_t forkType, int32_t permissions,
                                                 uint32_t sessionID, NLMData** outRef) noexcept;
  [[nodiscard]] XantStatus InitializePosixNLMRef(const NLMFileKey& key, uint32_t forkType,
                                                 int32_t permissions, uint32_t sessionID,
                                                 int descriptor, NLMData** outRef) noexcept;
  void DeleteNLMRef(NLMData* ref) noexcept;

  // The file record index. A record is found by the whole key (node ID,
  // fork type and identity check): records of two files that share a node ID
  // lie side by side on one chain. A record returned is locked: the database
  // lock and its record mutex are held until ReleaseFileRec and UnlockDB.
  NLMDBFileRec* FindFileRecord(const NLMFileKey& key, uint32_t* outOffset = nullptr) noexcept;
  // Null when there is no record and none can be made; then *outStatus says
  // why: XantMemErr when the region has no free block (the allocator's own
  // answer), XantDBHashIndexErr or XantDBBoundsError when the chain is
  // damaged. XantNoErr with a record.
  NLMDBFileRec* FindElseCreateFileRecord(const NLMFileKey& key, uint32_t* outOffset = nullptr,
                                         XantStatus* outStatus = nullptr) noexcept;
  // Requires the database lock.
  [[nodiscard]] XantStatus AddFileRecToDB(NLMDBFileRec* record, uint32_t offset) noexcept;
  // Requires the database lock.
  [[nodiscard]] XantStatus RemoveFileRecFromDB(NLMDBFileRec* record) noexcept;
  void ReleaseFileRec(NLMDBFileRec* record) noexcept;
  // Requires the database lock (the record mutex released).
  bool TryClean(NLMDBFileRec* record) noexcept;
  bool MatchNLMDBBRLRec(uint32_t offset, const NLMDBBRLRec& lock) const noexcept;
  static uint32_t GetKeyFromID(const NLMDBID& id) noexcept { return id.nodeID; }

  // The database lock.
  void LockDB() noexcept;
  [[nodiscard]] bool TryLockDB() noexcept;
  void UnlockDB() noexcept;

  // Diagnostics.
  void PrintDetails() noexcept;
  XantStatus PrintAllFileRecs() noexcept;

  ThreadMutex fMutex;
  NLMData* fRefList;
  DB* fDatabase;
  // Held-lock nodes given back by unlocks, kept (under fMutex) for the next
  // locks so that a lock and unlock pair makes no call to the allocator.
  // At most kMaxSpareHeld; freed with the manager.
  static constexpr uint32_t kMaxSpareHeld = 64;
  NLMHeldBRL* fSpareHeld;
  uint32_t fSpareHeldCount;

 private:
  // The hash slot of an identity's chain; none when the table has no slot.
  uint32_t* ChainHead(const NLMDBID& id) const noexcept;
};

// The database of the installed manager (callers check NLMDB::Ready first).
inline DB& ManagerDB() noexcept { return *NLMDB::gNLMDB->fDatabase; }

#endif  // XANT_MANAGER_NLMDB_H_
