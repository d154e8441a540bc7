// The sweep of the records that processes which are gone left in the file,
// run by the allocator when the region has no free block left
// (db/BlockReclaimer.h), before any call answers XantMemErr.
//
// A dead process's sessions and locks are freed by the next walk of their
// file's lists; a file that nobody opens again is never walked, so after a
// process that held many files dies, its records can fill the region for
// good. The sweep walks every hash chain under the database lock and, for
// each file record whose mutex it can have at once, frees the sessions and
// locks whose owners the liveness rules judge gone (ListCursor::Live: a pid
// is taken for gone only on the system's answer), then the file record
// itself when no session or lock is left, as the last close would.
//
// Bounds: one pass over the hash table and its chains, each walk bounded by
// the region's blocks. A pass that frees nothing remembers the owners it
// found alive (SweepMemory): for a tenth of a second after it, this process
// sweeps again only when one of them has died since, asked of the system
// for each. A file full of live records then costs a failing call a few
// probes, not a walk of the whole file under the database lock, while the
// death of a process that holds records is acted on at once. (A newcomer
// that makes records after that pass and dies within the tenth, or the
// owner of records in a file whose mutex was busy during it, is found by
// the pass after the pause.)
//
// The sweep is the one walk of record lists under the database lock, and
// may ask the system about owners the cache of live pids does not know
// there: it runs only on the way to answering that the file is full.
//
// Lock order: the sweep holds the database lock and tries (never waits for)
// each record mutex, as the index does. The calling thread may hold one
// record mutex, whose lists it is in the middle of changing: a record whose
// mutex names this process is left alone (it is that thread's, or another
// thread's of this process, which TryGrab would refuse anyway).
#include "db/Liveness.h"
#include "filestore/NLMDB.h"
#include "host/HostSys.h"
#include "records/ListCursor.h"

namespace {

// How long a sweep that freed nothing keeps this process from sweeping
// again; chosen somewhat arbitrarily, as a tenth of a second.
constexpr uint64_t kFruitlessPauseNanoseconds = 100 * 1000 * 1000;

// Unlinks and frees the records of owners found gone; the number freed.
// The owners found alive go to memory.
template <typename Record>
uint32_t FreeDeadRecords(DB& db, uint32_t* head, SweepMemory* memory,
                         uint32_t* spare = nullptr) noexcept {
  uint32_t freed = 0;
  ListCursor<Record> cursor(db, head, spare);
  while (Record* record = cursor.Get()) {
    if (cursor.Live()) {
      memory->Note(record->OwnerPID());
      cursor.Next();
    } else {
      cursor.Unlink();
      ++freed;
    }
  }
  return freed;
}

// Whether a sweep now may free something that the fruitless one before it
// could not: always once the pause is over, or when an owner it found
// alive is gone now.
bool WorthSweeping(const SweepMemory& memory, uint64_t now) noexcept {
  if (memory.fruitlessAt == 0 || now - memory.fruitlessAt >= kFruitlessPauseNanoseconds) {
    return true;
  }
  if (memory.tooMany) return false;
  for (uint32_t i = 0; i < memory.ownerCount; ++i) {
    if (memory.owners[i] != gPID && liveness::ProcessGoneNow(memory.owners[i])) return true;
  }
  return false;
}

// Whether the record mutex names this process as its holder.
bool HeldByThisProcess(const DBMutex& mutex) noexcept {
  return __atomic_load_n(&mutex.ownerPID, __ATOMIC_ACQUIRE) == gPID;
}

}  // namespace

bool NLMDB::Reclaim() noexcept { return SweepDeadRecords() != 0; }

// The file record's removal is RemoveFileRecFromDB's (UnlinkFileRecord),
// made through the cursor that stands on it, so that the walk goes on.
uint32_t NLMDB::SweepDeadRecords() noexcept {
  DB& db = *fDatabase;
  // The owners are probed without the database lock, from a copy.
  SweepMemory last;
  {
    DBMutexLock hold(DatabaseLock());
    last = fSweepMemory;
  }
  const uint64_t now = host::CoarseMonotonicNanoseconds();
  if (!WorthSweeping(last, now)) return 0;
  DBMutexLock hold(DatabaseLock());
  SweepMemory seen;
  uint32_t freed = 0;
  for (uint32_t slot = 0; slot < db.fHashTableMax; ++slot) {
    uint32_t* head = db.HashSlot(slot);
    if (head == nullptr) break;
    ListCursor<NLMDBFileRec> files(db, head);
    while (NLMDBFileRec* file = files.Get()) {
      if (HeldByThisProcess(file->recordMutex)) {
        files.Next();
        continue;
      }
      if (!file->recordMutex.TryGrab()) {
        files.Next();
        continue;
      }
      freed += FreeDeadRecords<NLMDBProcRec>(db, &file->sessionList, &seen);
      freed += FreeDeadRecords<NLMDBBRLRec>(db, &file->brlList, &seen, &file->spareBlock);
      if (file->sessionList != 0 || file->brlList != 0) {
        (void)file->recordMutex.Release();
        files.Next();
        continue;
      }
      // No session is left: nobody uses the file, and it goes as at the
      // last close.
      UnlinkFileRecord(&files, file);
      ++freed;
    }
  }
  if (freed == 0) {
    fSweepMemory = seen;
    fSweepMemory.fruitlessAt = now == 0 ? 1 : now;
  } else {
    fSweepMemory.Forget();
  }
  return freed;
}
