// StatusReader: what an existing database file holds at one moment, read by
// a process that is not a user of it (`xantctl status` and `xantctl check`).
//
// The reader never creates, rebuilds or registers in the file: it opens an
// existing file, takes this process's liveness byte (so that, while it holds
// the database mutex, other processes see the holder alive and never break
// it), takes the database mutex, reads, and gives everything back:
//
//   DBStatus status;
//   XantStatus result = ReadDatabaseStatus(path, geometry, 5000, &status);
//
// The liveness of every pid shown is judged through the reader's own
// descriptor, asked of the system once per pid in each reading
// (liveness::ProcessGoneNow), exactly as the library judges a refusal.
//
// Concurrency: the database mutex is held from the first read to the last,
// so the hash chains, the free list and the process table are shown as of
// one moment; it is waited for with attempts up to a time limit, breaking
// the hold of a dead holder as any user would. A file record's lists are
// guarded by its own mutex, not by the database mutex: each record is read
// with its mutex held, taken with a try (a wait, under the database mutex,
// would go against the lock order of filestore/NLMDB.h). A record whose mutex
// stays busy for a few tries makes the reader let the database mutex go,
// wait for that record mutex (looks at its word, then sleeps on it, as every
// waiter for a mutex of the file does) and read everything again. One time
// limit bounds the whole reading: a record mutex held by a process that does
// not go on (stopped) ends it with XantLockConflict, as a held database
// mutex does. The view is consistent per
// record: each record's sessions, locks, waits and spare block as they stood under
// its mutex. Blocks cannot pass from one record to another without the
// database mutex, which the reader holds throughout, so no block is shown
// twice. The reader's DB object is its own, and so is the gate of its
// mapping (db/InitLockGate.h): a forced release of a dead holder's mutex
// takes the init lock through the reader's descriptor. fDB is not touched,
// so a process may read a file while its library runs.
//
// Every walk is bounded: each block is visited at most once, and an offset
// off the block grid ends the walk of its list with `damaged` set.
#ifndef XANT_DIAG_STATUSREADER_H_
#define XANT_DIAG_STATUSREADER_H_

#include <cstdint>
#include <vector>

#include "XantNLM.h"
#include "diag/Checker.h"

struct StatusProcess {
  uint32_t entry;  // index in the process table
  int32_t pid;
  bool alive;
  uint64_t syncedAt;  // GetElapsedMilliSeconds() of the registering process
};

struct StatusSession {
  uint32_t offset;
  int32_t pid;
  uint32_t sessionID;
  int32_t permissions;  // XantRead | XantWrite | XantDenyRead | XantDenyWrite
  bool alive;
};

struct StatusLock {
  uint32_t offset;
  int32_t pid;
  uint32_t sessionID;
  uint32_t lockType;  // XantReadLock or XantWriteLock
  uint64_t start;
  uint64_t end;        // inclusive
  uint32_t refKind;    // 1 host file manager open, 2 path open
  uint32_t forkType;   // of the open
  int32_t descriptor;  // path opens
  int16_t forkRefNum;  // host file manager opens
  bool alive;
};

// A session waiting for a range (XantByteRangeLockWait), in the order of
// arrival on its file.
struct StatusWait {
  uint32_t offset;
  int32_t pid;
  uint32_t sessionID;
  uint32_t lockType;  // XantReadLock or XantWriteLock, as asked for
  uint64_t start;
  uint64_t end;  // inclusive
  // The session in its way at its last look (the holder of a conflicting
  // lock, or an earlier waiter it queues behind); pid 0 when not yet known.
  int32_t blockedByPID;
  uint32_t blockedBySession;
  bool alive;
};

struct StatusFile {
  uint32_t offset;
  uint32_t nodeID;
  uint32_t forkType;       // XantDataFork; any other value is the resource fork
  uint32_t identityCheck;  // tells apart two files that share the node ID
  uint32_t spareBlock;     // offset of its spare lock block; 0 when none
  std::vector<StatusSession> sessions;
  std::vector<StatusLock> locks;
  std::vector<StatusWait> waits;
};

struct DBStatus {
  // The layout the file was read in: the one its header records
  // (geometryRecorded), or the caller's for a file of an older format.
  DBGeometry geometry = {};
  bool geometryRecorded = false;
  uint32_t capacity = 0;  // the process table's capacity as the file says
  std::vector<StatusProcess> processes;
  std::vector<StatusFile> files;
  bool damaged = false;  // some walk met a bad offset and stopped
  int sysError = 0;      // errno of a failed open, map or read
};

// The default time limit of a reading, for the database mutex and the
// record mutexes together. A negative limit waits without one.
constexpr int kStatusMutexWaitMilliseconds = 10000;

// Reads the whole state, in the layout the file's header records
// (RecordedGeometry in Checker.h): the geometry given is the configuration's,
// used only for a file of an older format, which records none. The layout
// used is in out->geometry, also after a failure once the header was read.
// Results:
//   XantNoErr         *out filled
//   XantParamErr      the geometry given is unusable (as DB::Open refuses it)
//   XantDBOpenErr     the file cannot be opened or mapped (out->sysError)
//   XantDBInvalidErr  the file is shorter than the size of its layout
//   XantLockConflict  the database mutex, or a record mutex, stayed held past
//                     the time limit
//   XantMemErr        no memory for the answer
XantStatus ReadDatabaseStatus(const char* path, const DBGeometry& geometry, int waitMilliseconds,
                              DBStatus* out) noexcept;

// A copy of the file in its layout (as above: the one its header records,
// else geometry), taken under the database mutex, with each file record's
// own block, spare block and list blocks copied again under its record mutex
// (for the checker): consistent per record, as above. The same results as
// above; *sysError receives an errno value where one applies, and *used,
// when given, the layout of the copy.
XantStatus CopyDatabaseImage(const char* path, const DBGeometry& geometry, int waitMilliseconds,
                             std::vector<uint8_t>* image, int* sysError,
                             DBGeometry* used = nullptr) noexcept;

// The same two readings of the database that this process's running library
// has open (the file back end's ListStatus and Check), through its own
// mapping and with its own liveness byte: no second descriptor, so other
// threads may use the library meanwhile. Neither
// may be called by a thread that holds a record mutex or the database
// mutex. XantNotInitializedErr when db is not mapped.
class DB;
XantStatus OpenDatabaseStatus(DB& db, int waitMilliseconds, DBStatus* out) noexcept;
XantStatus CopyOpenDatabaseImage(DB& db, int waitMilliseconds,
                                 std::vector<uint8_t>* image) noexcept;

#endif  // XANT_DIAG_STATUSREADER_H_
