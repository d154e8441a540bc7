// NLMDB: the lock manager, one per client process: it owns the process's
// view of the database file, the list of the process's open references, and
// the index that finds a file fork's record.
//
// Lock order, outer to inner:
//
//   a reference's callMutex (NLMData.h; in process memory; the lock, the
//   unlock and the access checks do not take it)
//     -> the record mutex of one file record (never two at once;
//        LockedFileRecord holds it and gives it back)
//       -> database mutex (DBHeader::dbMutex; NLMDB::LockDB): briefly, for
//          the allocator, the hash chains and the process table, and for
//          the stores of a wait list (records/NLMDBWaitRec.h; the deadlock
//          walk reads every wait list under it alone, WaitGraph.h)
//         -> init lock (record lock on bytes 0-3; only inside
//            DBMutex::ForceRelease, with nothing taken under it)
//   fMutex (ThreadMutex): a leaf, held for a few stores on the reference
//     list; an open takes it while it holds the record mutex, and nothing
//     is taken under it.
//
// The one way against the order: the index (FindFileRecord, the removal of
// earlier lives' records, the checker's and status reader's walks) holds
// the database mutex and then wants a record mutex. It only ever tries
// (TryGrab), and gives the database mutex up before it waits and tries
// again, so that a holder of the record mutex that waits for the database
// mutex always gets it. Its wait is every mutex waiter's (a short spin on
// the word, then sleeps on it; db/MutexBackoff.h). The deadlock walk
// (records/WaitGraph.h) tries, under the database mutex and the record
// mutex of its own file, another file's record mutex to read its locks,
// and never waits for it.
//
// DB::Open is the exception: it holds the init lock while it takes the
// process table's mutex and, when it initialises the file, the database
// mutex it has just cleared.
//
// Concurrency: gNLMDB is read without synchronisation; a client starts the
// library before its threads use it and shuts it down after the last use.
// The reference list belongs to the process and is changed only under
// fMutex (GUARDED_BY below): an open adds to it, a close removes from it,
// each for a few stores. No call takes fMutex for its run: a call tests its
// handle with ValidRef, without any lock (the reference table keeps every
// slot readable, NLMRefTable.h), and then works under the mutex of that
// reference's file record, so threads on different references never wait
// for one another in this process unless their files are the same. A file record's session list,
// lock list and spare block change only under its record mutex; the database mutex guards the hash
// chains, the allocator and the process table, and is held for a handful of stores at a time, never
// across a system call or a walk of a record's lists. FindFileRecord and FindElseCreateFileRecord
// find the record under the database mutex, take its record mutex, let the database mutex go and
// hand the record over in a LockedFileRecord; HoldRecordOf goes to a reference's record directly.
// AddFileRecToDB, RemoveFileRecFromDB and TryClean are called with the database mutex held
// (REQUIRES below). The database and record mutexes are held by one thread
// (DBMutex.h): a second thread of the process waits for them as another
// process would.
#ifndef XANT_FILESTORE_NLMDB_H_
#define XANT_FILESTORE_NLMDB_H_

#include <cstdint>

#include "XantNLM.h"
#include "db/DB.h"
#include "db/DBMutex.h"
#include "db/ThreadAnnotations.h"
#include "db/ThreadMutex.h"
#include "filestore/FileLockStore.h"
#include "filestore/FileStoreInspector.h"
#include "filestore/SweepMemory.h"
#include "records/NLMDBFileRec.h"
#include "session/NLMKeys.h"
#include "session/NLMRefTable.h"

template <typename Record>
class ListCursor;

class BackendInspector;
class LockBackend;
struct DBConfig;
class LockedFileRecord;
struct NLMData;
struct NLMHeldBRL;

// The manager is the allocator's reclaimer (db/BlockReclaimer.h): it knows
// the records, and sweeps those of processes that are gone before the file
// is called full (DeadRecordSweep.cpp).
class NLMDB final : public BlockReclaimer {
 public:
  explicit NLMDB(DB* db) noexcept;
  // A manager of references whose state lives in a lock store (DB_Backend
  // "etcd"): it has no database, and owns the store; inspector is the
  // store's (the same object, or one it owns).
  NLMDB(LockBackend* store, BackendInspector* inspector) noexcept;
  ~NLMDB();
  NLMDB(const NLMDB&) = delete;
  NLMDB& operator=(const NLMDB&) = delete;

  // The installed manager; null before XantInit and after XantClose.
  static NLMDB* gNLMDB;

  // The start-up and the shut-down (startup/StartUp.cpp).
  [[nodiscard]] static XantStatus NLMDBInit() noexcept;
  static XantStatus NLMDBClose() noexcept;

  // True when a manager is installed and its database file is mapped: the
  // condition for every call that reaches the file. A start-up that failed
  // leaves a manager without a mapping. False with a lock store: each
  // exported call tries the store (InstalledStore) only where Ready is
  // false, so the file's calls pay nothing for it.
  static bool Ready() noexcept;
  // The installed manager when its state lives in a lock store, else null.
  static NLMDB* InstalledStore() noexcept;

  // XantSessionLostFD of the database file's back end: a descriptor that
  // never becomes readable (a process's sessions there end only with the
  // process), made at the first call and closed with the manager; -1 when
  // none can be made.
  int QuietSessionLostFD() noexcept;

  // The back end over this manager's database file: the one the api calls
  // while Ready() is true (api/BackendRoute.h).
  FileLockStore& FileStore() noexcept { return fFileStore; }
  // What the back end in use holds, for the tool and the tests
  // (diag/BackendInspector.h).
  BackendInspector& Inspector() noexcept {
    return fStoreInspector != nullptr ? *fStoreInspector : fFileInspector;
  }

  // The reference list. ValidRef takes no lock: true for a reference that
  // an open of this manager handed out and no close has ended; it reads
  // nothing through any other address. The two initialisers make a live
  // reference of the record at recordOffset and put it on the list (each
  // takes fMutex for that); DeleteNLMRef ends one and frees what it owns.
  bool ValidRef(const NLMData* ref) const noexcept;
  [[nodiscard]] XantStatus InitializeVerdaNLMRef(int16_t forkRefNum, uint32_t forkType,
                                                 int32_t permissions, uint32_t sessionID,
                                                 NLMData** outRef) noexcept XANT_EXCLUDES(fMutex);
  [[nodiscard]] XantStatus InitializePosixNLMRef(uint32_t forkType, int32_t permissions,
                                                 int32_t sessionPermissions, uint32_t sessionID,
                                                 int descriptor, NLMData** outRef) noexcept
      XANT_EXCLUDES(fMutex);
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
  // index: the block at ref->file.recordOffset, which must still carry the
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
  // The end of a call that may have left the held record without sessions
  // (a close, or an open that failed after the record was had): with the
  // record mutex still held, takes the database lock and removes the record
  // if no session is left (TryClean; the record mutex ends with the block),
  // then lets go of the database lock, and of the record mutex when the
  // record stays. True when the record was removed. *held is empty after
  // it.
  bool ReleaseAndClean(LockedFileRecord* held) noexcept;
  // The removal itself, of the record the cursor stands on (record, whose
  // mutex the calling thread holds): its spare block and dead waits freed,
  // the record unlinked and freed, lookups asleep on its mutex woken; the
  // mutex ends with the block. The cursor goes on from its place. Shared by
  // RemoveFileRecFromDB and the sweep of dead records.
  void UnlinkFileRecord(ListCursor<NLMDBFileRec>* cursor, NLMDBFileRec* record) noexcept
      XANT_REQUIRES(DatabaseLock()) XANT_RELEASE(record->recordMutex);
  // Frees the records of processes that are gone throughout the file (see
  // DeadRecordSweep.cpp); the number of blocks freed. Takes the database
  // lock; the caller may hold it, and one record mutex, which is left
  // alone.
  uint32_t SweepDeadRecords() noexcept;
  bool Reclaim() noexcept override;
  bool MatchNLMDBBRLRec(uint32_t offset, const NLMDBBRLRec& lock) const noexcept;
  static uint32_t GetKeyFromID(const NLMDBID& id) noexcept { return id.nodeID; }

  // The database lock: the database mutex in the file's header. It is
  // recursive within the process; the analysis counts one level at a time.
  DBMutex& DatabaseLock() const noexcept XANT_RETURN_CAPABILITY(fDatabase->fHeader->dbMutex) {
    return fDatabase->fHeader->dbMutex;
  }
  void LockDB() noexcept XANT_ACQUIRE(DatabaseLock());
  void UnlockDB() noexcept XANT_RELEASE(DatabaseLock());

  // Diagnostics.
  void PrintDetails() noexcept;

  // Guards the reference list and the reference table's free slots.
  ThreadMutex fMutex;
  NLMData* fRefList XANT_GUARDED_BY(fMutex);
  DB* fDatabase;
  // The lock store, when the preferences chose one; then fDatabase is null.
  // Set before the manager is installed, and gone with it.
  LockBackend* fStore = nullptr;
  NLMRefTable fRefTable;
  // The store's inspector beside fStore.
  BackendInspector* fStoreInspector = nullptr;
  // Work on fDatabase; used only while it is open.
  FileLockStore fFileStore{*this};
  FileStoreInspector fFileInspector{*this};
  // What the last sweep found (SweepMemory.h); under the database lock.
  SweepMemory fSweepMemory;

 private:
  // QuietSessionLostFD's descriptor, -1 until made: read and set atomically
  // (two threads' first calls may race; one descriptor wins).
  int fQuietLostFD = -1;
  // Fills a slot of the reference table, puts it on the list and publishes
  // it, under fMutex.
  [[nodiscard]] XantStatus AddNLMRef(uint32_t refKind, uint32_t forkType, int32_t permissions,
                                     int32_t sessionPermissions, uint32_t sessionID,
                                     const NLMFileRef& opened, NLMData** outRef) noexcept
      XANT_EXCLUDES(fMutex);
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

#endif  // XANT_FILESTORE_NLMDB_H_
