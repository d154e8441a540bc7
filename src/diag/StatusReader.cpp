#include "diag/StatusReader.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <unordered_map>
#include <utility>

#include "db/DB.h"
#include "db/Liveness.h"
#include "db/MutexBackoff.h"
#include "host/Futex.h"
#include "host/HostSys.h"
#include "host/InspectFile.h"
#include "host/SpinWord.h"
#include "records/NLMDBBRLRec.h"
#include "records/NLMDBFileRec.h"
#include "records/NLMDBProcRec.h"
#include "records/NLMDBWaitRec.h"

namespace {

// How many times a reading tries a busy record mutex while it holds the
// database mutex before it lets that go. A holder that needs no allocator
// lets go within a few tries; one that waits for the database mutex never
// does while the reader holds it. Chosen somewhat arbitrarily.
constexpr uint32_t kRecordTries = 16;

// The record mutexes a reading has had to wait for, kept until its end, so
// that the next pass finds them held (a second level, by the same process)
// and busy writers cannot keep the reading from ever completing a pass.
class KeptRecords {
 public:
  KeptRecords() = default;
  ~KeptRecords() { ReleaseAll(); }
  KeptRecords(const KeptRecords&) = delete;
  KeptRecords& operator=(const KeptRecords&) = delete;

  // Takes over the hold of rec's mutex, which the caller has just had. The
  // hold leaves the caller's scope for this keeper's, which the analysis
  // cannot follow: left out of it.
  void Keep(NLMDBFileRec* rec) XANT_RELEASE(rec->recordMutex) XANT_NO_THREAD_SAFETY_ANALYSIS {
    fRecords.push_back(rec);
  }
  void ReleaseAll() noexcept {
    for (NLMDBFileRec* rec : fRecords) {
      rec->recordMutex.AssertHeld();  // by Keep
      (void)rec->recordMutex.Release();
    }
    fRecords.clear();
  }

 private:
  std::vector<NLMDBFileRec*> fRecords;
};

// Takes the record mutex of rec, with a try (never a wait: the database
// mutex is held, and the lock order puts it inside the record mutex).
bool TryRecord(NLMDBFileRec* rec) noexcept XANT_TRY_ACQUIRE(true, rec->recordMutex) {
  for (uint32_t i = 0; i < kRecordTries; ++i) {
    if (rec->recordMutex.TryGrab()) return true;
    nlm_yield();
  }
  return false;
}

// The time limit of one reading; none for a negative limit.
class Limit {
 public:
  explicit Limit(int waitMilliseconds) noexcept
      : fLimited(waitMilliseconds >= 0),
        fDeadline(fLimited ? GetElapsedMilliSeconds() + static_cast<uint64_t>(waitMilliseconds)
                           : 0) {}
  bool Up() const noexcept { return fLimited && GetElapsedMilliSeconds() >= fDeadline; }
  // A sleep of ms, shortened to the time left (at least 1 ms).
  uint32_t Cap(uint32_t ms) const noexcept {
    if (!fLimited) return ms;
    uint64_t now = GetElapsedMilliSeconds();
    uint64_t left = now < fDeadline ? fDeadline - now : 1;
    return static_cast<uint32_t>(left < ms ? left : ms);
  }

 private:
  bool fLimited;
  uint64_t fDeadline;
};

// The pause of a reading between two tries of a mutex it could not have, as
// every waiter for a mutex of the file passes it (db/MutexBackoff.h): it
// looks at the word until it changes while the looks last, then sleeps on
// it, never past the limit. marked: the word as MarkSleeper left it, taken
// while the mutex's block was sure to stay (0: none); seen: the word as the
// failed try left it.
void PauseOn(MutexBackoff* backoff, const uint32_t* word, uint32_t seen, uint32_t marked,
             const Limit& limit) noexcept {
  if (backoff->Spent()) {
    if (marked != 0) host::FutexWait(word, marked, limit.Cap(backoff->NextSleepMilliseconds()));
    return;
  }
  while (seen != 0 && host::LoadWord(word) == seen && backoff->Pause() && !limit.Up()) {
  }
}

// Takes the database mutex (whose block, the header, always stays) with
// tries until the limit: false once it has passed.
bool TakeDatabaseMutex(DBMutex& mutex, const Limit& limit) noexcept XANT_TRY_ACQUIRE(true, mutex) {
  MutexBackoff backoff;
  for (;;) {
    if (mutex.TryGrabAfterWait(backoff.Slept())) return true;
    if (limit.Up()) return false;
    const uint32_t marked = backoff.Spent() ? mutex.MarkSleeper() : 0;
    PauseOn(&backoff, &mutex.spinLock, host::LoadWord(&mutex.spinLock), marked, limit);
  }
}

// The file record at offset, when a chain still links it; none when it is
// gone. Bounded by the block count on every chain.
NLMDBFileRec* LinkedRecord(DB& db, uint32_t wanted) noexcept XANT_REQUIRES(db.fHeader->dbMutex) {
  uint32_t bound = db.BlockCount();
  for (uint32_t slot = 0; slot < db.fHashTableMax; ++slot) {
    const uint32_t* head = db.HashSlot(slot);
    uint32_t offset = head != nullptr ? *head : 0;
    for (uint32_t steps = 0; offset != 0 && steps <= bound; ++steps) {
      auto* rec = static_cast<NLMDBFileRec*>(db.GetBlock(offset, NLMDBFileRec::kLength));
      if (rec == nullptr) break;
      if (offset == wanted) return rec;
      offset = rec->nextFileRec;
    }
  }
  return nullptr;
}

// One look, under the database mutex, at the record mutex of the record at
// offset that a pass found busy: had (and kept in *kept), or the record is
// gone (nothing to wait for), or still busy: then *word is its word to
// pause on once the database mutex is let go (the holder may need it to
// finish), with the word as seen and as marked for a sleep (the mark only
// while the database mutex keeps the record).
struct BusyRecord {
  const uint32_t* word = nullptr;
  uint32_t seen = 0;
  uint32_t marked = 0;
};
bool HadOrGone(DB& db, uint32_t offset, const MutexBackoff& backoff, KeptRecords* kept,
               BusyRecord* busy) noexcept XANT_REQUIRES(db.fHeader->dbMutex) {
  NLMDBFileRec* rec = LinkedRecord(db, offset);
  if (rec == nullptr) return true;
  if (rec->recordMutex.TryGrabAfterWait(backoff.Slept())) {
    kept->Keep(rec);
    return true;
  }
  busy->marked = backoff.Spent() ? rec->recordMutex.MarkSleeper() : 0;
  busy->seen = host::LoadWord(&rec->recordMutex.spinLock);
  busy->word = &rec->recordMutex.spinLock;
  return false;
}

// A reading of db: pass.Run(db) under the database mutex, again and again
// until it completes (returns 0). Every record mutex that a pass could not
// have (Run returns that record's offset) is waited for as any (looks at
// its word, then sleeps on it), the record tried only while a chain still
// links it, with the database mutex let go between tries; once had, it is
// kept to the end of the reading, and the pass runs anew. One time limit
// bounds the whole: XantLockConflict once it has passed, for either mutex.
template <typename Pass>
XantStatus ReadUnderMutexes(DB& db, int waitMilliseconds, Pass* pass) {
  const Limit limit(waitMilliseconds);
  KeptRecords kept;
  MutexBackoff backoff;  // of the wait for the current busy record
  uint32_t waitingFor = 0;
  for (;;) {
    if (!TakeDatabaseMutex(db.fHeader->dbMutex, limit)) return XantLockConflict;
    BusyRecord busy;
    {
      DBMutexLock held(db.fHeader->dbMutex, DBMutexLock::Adopt{});
      for (;;) {
        if (waitingFor == 0) {
          waitingFor = pass->Run(db);
          if (waitingFor == 0) return XantNoErr;
          backoff = MutexBackoff();
        }
        if (!HadOrGone(db, waitingFor, backoff, &kept, &busy)) break;
        waitingFor = 0;
      }
    }
    if (limit.Up()) return XantLockConflict;
    PauseOn(&backoff, busy.word, busy.seen, busy.marked, limit);
  }
}

// Calls visit(offset, record) for every file record of the chains, each with
// its record mutex held, all under the database mutex (which the caller
// holds): the chains, the allocator and so every block's owner stay as they
// are for the whole walk, and each record's lists are whole while they are
// read. Returns 0 when every record was visited; else the offset of a
// record whose mutex could not be had, and the caller waits for it
// (WaitForRecord) and walks anew. A damaged chain ends its walk with
// *damaged set.
template <typename Visitor>
uint32_t ForEachRecordHeld(DB& db, bool* damaged, Visitor* visitor)
    XANT_REQUIRES(db.fHeader->dbMutex) {
  uint32_t bound = db.BlockCount();
  for (uint32_t slot = 0; slot < db.fHashTableMax; ++slot) {
    const uint32_t* head = db.HashSlot(slot);
    uint32_t offset = head != nullptr ? *head : 0;
    for (uint32_t steps = 0; offset != 0; ++steps) {
      auto* rec = static_cast<NLMDBFileRec*>(db.GetBlock(offset, NLMDBFileRec::kLength));
      if (rec == nullptr || steps > bound) {
        *damaged = true;
        break;
      }
      if (!TryRecord(rec)) return offset;
      DBMutexLock held(rec->recordMutex, DBMutexLock::Adopt{});
      visitor->Visit(offset, *rec);
      offset = rec->nextFileRec;
    }
  }
  return 0;
}

// Marks blocks as visited, so that every walk together visits each block
// at most once.
class Visited {
 public:
  bool Reserve(uint32_t blocks) {
    fSeen.assign(blocks, 0);
    return true;
  }
  // False when the block was visited before.
  bool Visit(const DB& db, uint32_t offset) noexcept {
    uint32_t index = (offset - db.fDataStart) / db.fBlockSize;
    if (index >= fSeen.size() || fSeen[index] != 0) return false;
    fSeen[index] = 1;
    return true;
  }

 private:
  std::vector<uint8_t> fSeen;
};

template <typename Record>
const Record* Block(const DB& db, uint32_t offset) noexcept {
  return static_cast<const Record*>(db.GetBlock(offset, Record::kLength));
}

// The state of each pid as this one inspection shows it: asked of the
// system at its first appearance (never of the cache of live pids, which may
// hold a process that has died a moment ago), and the same on every row
// after, so that one dump never shows a pid both alive and gone.
class PidStates {
 public:
  // May throw std::bad_alloc.
  bool Alive(int32_t pid) {
    auto found = fAlive.find(pid);
    if (found != fAlive.end()) return found->second;
    bool alive = !liveness::ProcessGoneNow(pid);
    fAlive.emplace(pid, alive);
    return alive;
  }

 private:
  std::unordered_map<int32_t, bool> fAlive;
};

// The status of every file record, each read with its record mutex held
// (ForEachRecordHeld). May throw std::bad_alloc.
class StatusVisitor {
 public:
  StatusVisitor(DB& db, DBStatus* out, PidStates* states) : fDB(db), fOut(out), fStates(states) {
    fVisited.Reserve(db.fDataLength / db.fBlockSize);
  }
  void Visit(uint32_t offset, const NLMDBFileRec& rec) XANT_REQUIRES(rec.recordMutex) {
    DB& db = fDB;
    DBStatus* out = fOut;
    PidStates& states = *fStates;
    Visited& visited = fVisited;
    if (!visited.Visit(db, offset)) {
      out->damaged = true;
      return;
    }
    StatusFile file;
    file.offset = offset;
    file.nodeID = rec.fileID.nodeID;
    file.forkType = rec.fileID.forkType;
    file.identityCheck = rec.identityCheck;
    file.spareBlock = rec.spareBlock;
    for (uint32_t s = rec.sessionList; s != 0;) {
      const NLMDBProcRec* session = Block<NLMDBProcRec>(db, s);
      if (session == nullptr || !visited.Visit(db, s)) {
        out->damaged = true;
        break;
      }
      int32_t pid = session->sessionKey.pid;
      file.sessions.push_back(StatusSession{s, pid, session->sessionKey.sessionID,
                                            session->permissions, states.Alive(pid)});
      s = session->nextSession;
    }
    for (uint32_t l = rec.brlList; l != 0;) {
      const NLMDBBRLRec* lock = Block<NLMDBBRLRec>(db, l);
      if (lock == nullptr || !visited.Visit(db, l)) {
        out->damaged = true;
        break;
      }
      int32_t pid = lock->sessionKey.pid;
      file.locks.push_back(StatusLock{l, pid, lock->sessionKey.sessionID, lock->brl.lockType,
                                      lock->brl.Start(), lock->brl.End(), lock->fileRef.refKind,
                                      lock->fileRef.forkType, lock->fileRef.descriptor,
                                      lock->fileRef.forkRefNum, states.Alive(pid)});
      l = lock->nextBRL;
    }
    for (uint32_t w = rec.waitList; w != 0;) {
      const NLMDBWaitRec* wait = Block<NLMDBWaitRec>(db, w);
      if (wait == nullptr || !visited.Visit(db, w)) {
        out->damaged = true;
        break;
      }
      int32_t pid = wait->sessionKey.pid;
      file.waits.push_back(StatusWait{w, pid, wait->sessionKey.sessionID, wait->brl.lockType,
                                      wait->brl.Start(), wait->brl.End(), wait->blockedBy.pid,
                                      wait->blockedBy.sessionID, states.Alive(pid)});
      w = wait->nextWait;
    }
    out->files.push_back(std::move(file));
  }

 private:
  DB& fDB;
  DBStatus* fOut;
  PidStates* fStates;
  Visited fVisited;
};

// One pass of a status reading (ReadUnderMutexes): *out made anew from
// fresh, then filled. May throw std::bad_alloc; the caller turns it into
// XantMemErr. Not 0 when a record mutex could not be had
// (ForEachRecordHeld): *out is then partly filled, and is made anew by the
// next pass.
class StatusPass {
 public:
  StatusPass(DBStatus* out, const DBStatus& fresh) : fOut(out), fFresh(fresh) {}
  uint32_t Run(DB& db) XANT_REQUIRES(db.fHeader->dbMutex) {
    DBStatus* out = fOut;
    *out = fFresh;
    PidStates states;
    const DBPIDTable* table = db.fPIDTable;
    out->capacity = table->capacity;
    uint32_t entries = table->EntryCount(db.fProcTableMax);
    for (uint32_t i = 0; i < entries; ++i) {
      const DBPIDEntry* entry = table->Entry(i);
      if (entry == nullptr || entry->pid == 0) continue;
      out->processes.push_back(
          StatusProcess{i, entry->pid, states.Alive(entry->pid), entry->SyncedAt()});
    }
    StatusVisitor visitor(db, out, &states);
    return ForEachRecordHeld(db, &out->damaged, &visitor);
  }

 private:
  DBStatus* fOut;
  const DBStatus& fFresh;
};

// Copies, over the image taken of the whole file, a record's own block, its
// spare block and the blocks of its lists as they are under its mutex. A
// walk is bounded by the block count and ends at an offset off the grid.
void CopyRecord(const DB& db, uint32_t offset, const NLMDBFileRec& rec, uint8_t* image) noexcept
    XANT_REQUIRES(rec.recordMutex) {
  auto copy = [&](uint32_t block) {
    if (db.GetBlock(block, db.fBlockSize) == nullptr) return false;
    std::memcpy(image + block, db.fBase + block, db.fBlockSize);
    return true;
  };
  (void)copy(offset);
  if (rec.spareBlock != 0) (void)copy(rec.spareBlock);
  uint32_t bound = db.BlockCount();
  uint32_t steps = 0;
  for (uint32_t s = rec.sessionList; s != 0 && ++steps <= bound && copy(s);) {
    s = Block<NLMDBProcRec>(db, s)->nextSession;
  }
  steps = 0;
  for (uint32_t l = rec.brlList; l != 0 && ++steps <= bound && copy(l);) {
    l = Block<NLMDBBRLRec>(db, l)->nextBRL;
  }
  steps = 0;
  for (uint32_t w = rec.waitList; w != 0 && ++steps <= bound && copy(w);) {
    w = Block<NLMDBWaitRec>(db, w)->nextWait;
  }
}

class CopyVisitor {
 public:
  CopyVisitor(const DB& db, uint8_t* image) noexcept : fDB(db), fImage(image) {}
  void Visit(uint32_t offset, const NLMDBFileRec& rec) noexcept XANT_REQUIRES(rec.recordMutex) {
    CopyRecord(fDB, offset, rec, fImage);
  }

 private:
  const DB& fDB;
  uint8_t* fImage;
};

// One pass of a copy (ReadUnderMutexes): the whole file, then each record
// again under its record mutex. Not 0 when a record mutex could not be had.
class CopyPass {
 public:
  explicit CopyPass(std::vector<uint8_t>* image) noexcept : fImage(image) {}
  uint32_t Run(DB& db) noexcept XANT_REQUIRES(db.fHeader->dbMutex) {
    std::memcpy(fImage->data(), db.fBase, fImage->size());
    bool damaged = false;
    CopyVisitor visitor(db, fImage->data());
    return ForEachRecordHeld(db, &damaged, &visitor);
  }

 private:
  std::vector<uint8_t>* fImage;
};

// One inspection of a database file: opened, liveness byte taken and
// mapped in the layout its header records (else the caller's) from Begin
// to the destructor, which gives it all back in the reverse order. The
// readings take the database mutex themselves (ReadUnderMutexes).
class Inspection {
 public:
  explicit Inspection(const DBGeometry& g) noexcept
      : fDatabase(g.dbSize, g.hashTableMax, g.procTableMax) {}

  ~Inspection() {
    fDatabase.Unmap();
    if (fDatabase.fFileDesc >= 0) liveness::CloseDatabaseDescriptor(fDatabase.fFileDesc);
    fDatabase.fFileDesc = -1;
  }

  Inspection(const Inspection&) = delete;
  Inspection& operator=(const Inspection&) = delete;

  // *fromFile tells whether the layout is the one the header records.
  [[nodiscard]] XantStatus Begin(const char* path, int* sysError, bool* fromFile) noexcept {
    *sysError = 0;
    *fromFile = false;
    // The pid under which this process takes the mutex and its liveness
    // byte; the library sets the same value at its start-up.
    gPID = host::CurrentProcessID();
    fDatabase.fFileDesc = host::OpenExistingDatabaseFile(path);
    if (fDatabase.fFileDesc < 0) {
      *sysError = errno;
      return XantDBOpenErr;
    }
    if (liveness::TakeLivenessLock(fDatabase.fFileDesc).outcome !=
        liveness::LivenessTake::Outcome::kTaken) {
      *sysError = errno;
      return XantDBOpenErr;
    }
    int64_t size = host::FileSize(fDatabase.fFileDesc);
    if (size < 0) {
      *sysError = errno;
      return XantDBOpenErr;
    }
    // The file's own numbers, not the reader's: a file made with other
    // ones is read as its users read it. The header is read under the
    // liveness byte; its layout words change only when the file is made
    // anew, which no opener does while this reader holds the byte.
    uint8_t header[sizeof(DBHeader)];
    DBGeometry recorded;
    if (host::ReadAt(fDatabase.fFileDesc, header, sizeof header, 0) &&
        RecordedGeometry(header, sizeof header, &recorded)) {
      fDatabase.SetLayout(recorded.dbSize, recorded.hashTableMax, recorded.procTableMax);
      *fromFile = true;
    }
    // A shorter file would fault on the first access past its end.
    if (size < fDatabase.fDBSize) return XantDBInvalidErr;
    if (!fDatabase.MapAndInit(0)) {
      *sysError = errno;
      return XantDBOpenErr;
    }
    return XantNoErr;
  }

  DB& Database() noexcept { return fDatabase; }
  // The layout of the reading: the file's, or the caller's.
  DBGeometry Geometry() const noexcept {
    return DBGeometry{fDatabase.fDBSize, fDatabase.fHashTableMax, fDatabase.fProcTableMax};
  }

 private:
  DB fDatabase;
};

// A status reading of db into *out, each pass starting from fresh.
XantStatus ReadStatus(DB& db, int waitMilliseconds, const DBStatus& fresh, DBStatus* out) noexcept {
  try {
    StatusPass pass(out, fresh);
    XantStatus status = ReadUnderMutexes(db, waitMilliseconds, &pass);
    if (status != XantNoErr) *out = fresh;
    return status;
  } catch (const std::bad_alloc&) {
    *out = DBStatus();
    return XantMemErr;
  }
}

// A copy of db into *image (resized to the file); cleared on failure.
XantStatus CopyImage(DB& db, int waitMilliseconds, std::vector<uint8_t>* image) noexcept {
  try {
    image->resize(db.fDBSize);
  } catch (const std::bad_alloc&) {
    return XantMemErr;
  }
  CopyPass pass(image);
  XantStatus status = ReadUnderMutexes(db, waitMilliseconds, &pass);
  if (status != XantNoErr) image->clear();
  return status;
}

}  // namespace

XantStatus ReadDatabaseStatus(const char* path, const DBGeometry& geometry, int waitMilliseconds,
                              DBStatus* out) noexcept {
  *out = DBStatus();
  if (path == nullptr || !GeometryUsable(geometry)) return XantParamErr;
  Inspection inspection(geometry);
  bool fromFile = false;
  XantStatus status = inspection.Begin(path, &out->sysError, &fromFile);
  out->geometry = inspection.Geometry();
  out->geometryRecorded = fromFile;
  if (status != XantNoErr) return status;
  DBStatus fresh;
  fresh.geometry = out->geometry;
  fresh.geometryRecorded = fromFile;
  return ReadStatus(inspection.Database(), waitMilliseconds, fresh, out);
}

XantStatus CopyDatabaseImage(const char* path, const DBGeometry& geometry, int waitMilliseconds,
                             std::vector<uint8_t>* image, int* sysError,
                             DBGeometry* used) noexcept {
  int unused = 0;
  if (sysError == nullptr) sysError = &unused;
  *sysError = 0;
  image->clear();
  if (used != nullptr) *used = geometry;
  if (path == nullptr || !GeometryUsable(geometry)) return XantParamErr;
  Inspection inspection(geometry);
  bool fromFile = false;
  XantStatus status = inspection.Begin(path, sysError, &fromFile);
  if (used != nullptr) *used = inspection.Geometry();
  if (status != XantNoErr) return status;
  return CopyImage(inspection.Database(), waitMilliseconds, image);
}

XantStatus OpenDatabaseStatus(DB& db, int waitMilliseconds, DBStatus* out) noexcept {
  *out = DBStatus();
  if (db.fBase == nullptr || db.fHeader == nullptr) return XantNotInitializedErr;
  return ReadStatus(db, waitMilliseconds, DBStatus(), out);
}

XantStatus CopyOpenDatabaseImage(DB& db, int waitMilliseconds,
                                 std::vector<uint8_t>* image) noexcept {
  image->clear();
  if (db.fBase == nullptr || db.fHeader == nullptr) return XantNotInitializedErr;
  return CopyImage(db, waitMilliseconds, image);
}
