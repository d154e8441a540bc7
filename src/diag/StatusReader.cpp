#include "diag/StatusReader.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <unordered_map>
#include <utility>

#include "db/DB.h"
#include "db/Liveness.h"
#include "host/HostSys.h"
#include "records/NLMDBBRLRec.h"
#include "records/NLMDBFileRec.h"
#include "records/NLMDBProcRec.h"

namespace {

// One inspection of a database file: opened, liveness byte taken, mapped
// and the database mutex held from Begin to the destructor, which gives it
// all back in the reverse order.
class Inspection {
 public:
  explicit Inspection(const DBGeometry& g) noexcept
      : fSavedDB(fDB), fDatabase(g.dbSize, g.hashTableMax, g.procTableMax) {}

  ~Inspection() {
    if (fMutexHeld) (void)fDatabase.fHeader->dbMutex.Release();
    if (fDatabase.fBase != nullptr) host::Unmap(fDatabase.fBase, fDatabase.fDBSize);
    fDatabase.fBase = nullptr;
    fDatabase.fHeader = nullptr;
    if (fDatabase.fFileDesc >= 0) liveness::CloseDatabaseDescriptor(fDatabase.fFileDesc);
    fDatabase.fFileDesc = -1;
    // The DB object's destructor clears fDB when it names it; the value
    // found at the start comes back.
    ::fDB = fSavedDB;
  }

  Inspection(const Inspection&) = delete;
  Inspection& operator=(const Inspection&) = delete;

  // The database mutex taken here is kept, by fMutexHeld, until the
  // destructor: a hold kept in an object, which the analysis cannot follow.
  XantStatus Begin(const char* path, int waitMilliseconds, int* sysError) noexcept
      XANT_NO_THREAD_SAFETY_ANALYSIS {
    *sysError = 0;
    // The pid under which this process takes the mutex and its liveness
    // byte; the library sets the same value at its start-up.
    gPID = host::CurrentProcessID();
    fDatabase.fFileDesc = host::OpenExistingDatabaseFile(path);
    if (fDatabase.fFileDesc < 0) {
      *sysError = errno;
      return XantDBOpenErr;
    }
    if (!liveness::TakeLivenessLock(fDatabase.fFileDesc)) {
      *sysError = errno;
      return XantDBOpenErr;
    }
    int64_t size = host::FileSize(fDatabase.fFileDesc);
    if (size < 0) {
      *sysError = errno;
      return XantDBOpenErr;
    }
    // A shorter file would fault on the first access past its end.
    if (size < fDatabase.fDBSize) return XantDBInvalidErr;
    if (!fDatabase.MapAndInit(0)) {
      *sysError = errno;
      return XantDBOpenErr;
    }
    bool limited = waitMilliseconds >= 0;
    uint64_t deadline =
        limited ? GetElapsedMilliSeconds() + static_cast<uint64_t>(waitMilliseconds) : 0;
    while (!fDatabase.fHeader->dbMutex.TryGrab()) {
      if (limited && GetElapsedMilliSeconds() >= deadline) return XantLockConflict;
      nlm_yield();
    }
    fMutexHeld = true;
    return XantNoErr;
  }

  DB& Database() noexcept { return fDatabase; }

 private:
  DB* fSavedDB;
  DB fDatabase;
  bool fMutexHeld = false;
};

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

// May throw std::bad_alloc; the caller turns it into XantMemErr.
void Collect(DB& db, DBStatus* out) {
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

  Visited visited;
  visited.Reserve(db.fDataLength / db.fBlockSize);
  for (uint32_t slot = 0; slot < db.fHashTableMax; ++slot) {
    const uint32_t* head = db.HashSlot(slot);
    uint32_t offset = head != nullptr ? *head : 0;
    while (offset != 0) {
      const NLMDBFileRec* rec = Block<NLMDBFileRec>(db, offset);
      if (rec == nullptr || !visited.Visit(db, offset)) {
        out->damaged = true;
        break;
      }
      StatusFile file;
      file.offset = offset;
      file.nodeID = rec->fileID.nodeID;
      file.forkType = rec->fileID.forkType;
      file.identityCheck = rec->identityCheck;
      file.spareBlock = rec->spareBlock;
      for (uint32_t s = rec->sessionList; s != 0;) {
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
      for (uint32_t l = rec->brlList; l != 0;) {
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
      out->files.push_back(std::move(file));
      offset = rec->nextFileRec;
    }
  }
}

}  // namespace

XantStatus ReadDatabaseStatus(const char* path, const DBGeometry& geometry, int waitMilliseconds,
                              DBStatus* out) noexcept {
  *out = DBStatus();
  if (path == nullptr || !GeometryUsable(geometry)) return XantParamErr;
  Inspection inspection(geometry);
  XantStatus status = inspection.Begin(path, waitMilliseconds, &out->sysError);
  if (status != XantNoErr) return status;
  try {
    Collect(inspection.Database(), out);
  } catch (const std::bad_alloc&) {
    *out = DBStatus();
    return XantMemErr;
  }
  return XantNoErr;
}

XantStatus CopyDatabaseImage(const char* path, const DBGeometry& geometry, int waitMilliseconds,
                             std::vector<uint8_t>* image, int* sysError) noexcept {
  int unused = 0;
  if (sysError == nullptr) sysError = &unused;
  *sysError = 0;
  image->clear();
  if (path == nullptr || !GeometryUsable(geometry)) return XantParamErr;
  Inspection inspection(geometry);
  XantStatus status = inspection.Begin(path, waitMilliseconds, sysError);
  if (status != XantNoErr) return status;
  try {
    image->resize(geometry.dbSize);
  } catch (const std::bad_alloc&) {
    return XantMemErr;
  }
  std::memcpy(image->data(), inspection.Database().fBase, geometry.dbSize);
  return XantNoErr;
}
