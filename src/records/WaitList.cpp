// The wait list of a file record: the sessions waiting for ranges of the
// fork, in order of arrival (a new wait goes to the end). A wait ahead of
// another on a conflicting range is granted first: a request that conflicts
// with an earlier wait queues behind it even when no lock is in its way, so
// that a stream of read locks cannot starve a waiting write lock.
//
// Every change of the list is made with the record mutex and the database
// mutex held (the second taken here, inside the first): the deadlock walk
// (WaitGraph.cpp) reads the lists of every file under the database mutex
// alone. The waits of processes that are gone are removed by whichever walk
// of the list meets them, as the other lists do.
#include "db/CrashPoint.h"
#include "db/DB.h"
#include "records/ListCursor.h"
#include "records/NLMDBFileRec.h"
#include "records/WakeList.h"

namespace {

// Each change of a wait list holds the database mutex for its stores (a
// DBMutexLock); the thread may hold it already (it is recursive).
void UnlinkWait(DB& db, ListCursor<NLMDBWaitRec>& cursor) noexcept {
  DBMutexLock hold(db.fHeader->dbMutex);
  cursor.Unlink();
}

// How many waits before the one at `stop` in the list at head conflict with
// rec, counted up to cap; the owner of the first goes to *outOwner. Live or not: a dead one is
// removed by the caller's walk when it comes to it, and until then it holds nothing up for long
// (its waiters look again on their own).
uint32_t EarlierConflicts(const DB& db, uint32_t head, uint32_t stop, const NLMDBWaitRec& rec,
                          uint32_t cap, NLMSessionKey* outOwner) noexcept {
  uint32_t bound = db.BlockCount();
  uint32_t offset = head;
  uint32_t count = 0;
  for (uint32_t steps = 0; offset != 0 && offset != stop && steps <= bound; ++steps) {
    auto* earlier = static_cast<const NLMDBWaitRec*>(db.GetBlock(offset, NLMDBWaitRec::kLength));
    if (earlier == nullptr) break;
    if (earlier->HasConflict(rec.sessionKey, rec.brl)) {
      if (count == 0) *outOwner = earlier->sessionKey;
      if (++count == cap) break;
    }
    offset = earlier->nextWait;
  }
  return count;
}

// Whether the wait's thread has marked its word asleep.
bool Asleep(const NLMDBWaitRec& rec) noexcept {
  return (__atomic_load_n(&rec.wakeSeq, __ATOMIC_RELAXED) & NLMDBWaitRec::kAsleep) != 0;
}

// Whether two ranges share a byte, whatever their types.
bool RangesOverlap(const NLMBRL& a, const NLMBRL& b) noexcept {
  return a.Start() <= b.End() && b.Start() <= a.End();
}

}  // namespace

bool NLMDBFileRec::WaitAhead(DB& db, const NLMSessionKey& key, const NLMBRL& lock, uint32_t mine,
                             NLMSessionKey* outOwner, uint32_t* outAhead, const PassedWaits& passed,
                             uint32_t* outOffset) noexcept {
  uint32_t ahead = 0;
  ListCursor<NLMDBWaitRec> cursor(db, &waitList);
  while (NLMDBWaitRec* rec = cursor.Get()) {
    if (mine != 0 && cursor.Offset() == mine) break;
    if (!cursor.Live()) {
      UnlinkWait(db, cursor);
      continue;
    }
    if (rec->HasConflict(key, lock) && !passed.Has(cursor.Offset())) {
      if (ahead == 0) {
        *outOwner = rec->sessionKey;
        if (outOffset != nullptr) *outOffset = cursor.Offset();
      }
      ++ahead;
      if (outAhead == nullptr || ahead == kSpinningWaits) break;
    }
    cursor.Next();
  }
  if (outAhead == nullptr) return ahead != 0;
  // The waits behind count too: a line longer than the zone spins nobody.
  uint32_t line = ahead;
  const uint32_t bound = db.BlockCount();
  uint32_t offset = 0;
  if (mine != 0 && ahead < kSpinningWaits) {
    auto* own = static_cast<const NLMDBWaitRec*>(db.GetBlock(mine, NLMDBWaitRec::kLength));
    offset = own != nullptr ? own->nextWait : 0;
  }
  for (uint32_t steps = 0; offset != 0 && line < kSpinningWaits && ++steps <= bound;) {
    auto* later = static_cast<const NLMDBWaitRec*>(db.GetBlock(offset, NLMDBWaitRec::kLength));
    if (later == nullptr) break;
    if (later->HasConflict(key, lock)) ++line;
    offset = later->nextWait;
  }
  *outAhead = line < kSpinningWaits ? ahead : kSpinningWaits;
  return ahead != 0;
}

bool NLMDBFileRec::WaitFree(const DB& db, uint32_t offset,
                            const PassedWaits& passed) const noexcept {
  auto* rec = static_cast<const NLMDBWaitRec*>(db.GetBlock(offset, NLMDBWaitRec::kLength));
  if (rec == nullptr) return false;
  const uint32_t bound = db.BlockCount();
  uint32_t steps = 0;
  for (uint32_t at = waitList; at != 0 && at != offset && ++steps <= bound;) {
    auto* earlier = static_cast<const NLMDBWaitRec*>(db.GetBlock(at, NLMDBWaitRec::kLength));
    if (earlier == nullptr) return false;
    if (earlier->HasConflict(rec->sessionKey, rec->brl) && !passed.Has(at)) return false;
    at = earlier->nextWait;
  }
  return !LockInTheWay(db, rec->sessionKey, rec->brl, nullptr);
}

bool NLMDBFileRec::LockInTheWay(const DB& db, const NLMSessionKey& key, const NLMBRL& lock,
                                NLMSessionKey* outOwner) const noexcept {
  uint32_t bound = db.BlockCount();
  const uint64_t last = lock.End();
  uint32_t steps = 0;
  for (const NLMDBBRLRec* rec = GetBRLListHead(db, nullptr); rec != nullptr && ++steps <= bound;
       rec = rec->GetNextRecord(db, nullptr)) {
    if (rec->brl.Start() > last) break;
    if (rec->HasConflict(key, lock)) {
      if (outOwner != nullptr) *outOwner = rec->sessionKey;
      return true;
    }
  }
  return false;
}

uint32_t NLMDBFileRec::SessionsInTheWay(const DB& db, const NLMSessionKey& key, const NLMBRL& lock,
                                        uint32_t mine, NLMSessionKey* out,
                                        uint32_t max) const noexcept {
  const uint32_t bound = db.BlockCount();
  uint32_t count = 0;
  uint32_t steps = 0;
  for (uint32_t offset = waitList;
       offset != 0 && offset != mine && count < max && ++steps <= bound;) {
    auto* wait = static_cast<const NLMDBWaitRec*>(db.GetBlock(offset, NLMDBWaitRec::kLength));
    if (wait == nullptr) break;
    if (wait->HasConflict(key, lock)) out[count++] = wait->sessionKey;
    offset = wait->nextWait;
  }
  steps = 0;
  const uint64_t last = lock.End();
  for (const NLMDBBRLRec* rec = GetBRLListHead(db, nullptr);
       rec != nullptr && count < max && ++steps <= bound; rec = rec->GetNextRecord(db, nullptr)) {
    if (rec->brl.Start() > last) break;
    if (rec->HasConflict(key, lock)) out[count++] = rec->sessionKey;
  }
  return count;
}

XantStatus NLMDBFileRec::AddWait(DB& db, uint32_t selfOffset, const NLMSessionKey& key,
                                 const NLMBRL& lock, const NLMSessionKey& blocker,
                                 uint32_t* outOffset) noexcept {
  // The caller holds the database mutex (so that the wait and its deadlock
  // walk are one step for every other waiter).
  uint32_t offset = 0;
  auto* rec = static_cast<NLMDBWaitRec*>(db.Allocate(WaitRec, NLMDBWaitRec::kLength, &offset));
  if (rec == nullptr) return XantMemErr;
  rec->sessionKey = key;
  rec->brl = lock;
  rec->fileRec = selfOffset;
  rec->blockedBy = blocker;
  CrashPoint("NLMDBFileRec::AddWait:filled");
  ListCursor<NLMDBWaitRec> cursor(db, &waitList);
  while (cursor.Get() != nullptr) cursor.Next();
  if (cursor.Damaged()) {
    (void)db.Deallocate(WaitRec, offset, NLMDBWaitRec::kLength);
    return XantDBBoundsError;
  }
  ListCursor<NLMDBWaitRec>::LinkAt(cursor.Link(), rec, offset);
  *outOffset = offset;
  return XantNoErr;
}

bool NLMDBFileRec::RemoveWait(DB& db, uint32_t waitOffset, WakeList* wakes) noexcept {
  bool found = false;
  NLMBRL left{};  // a copy: the block is freed by the unlink
  {
    ListCursor<NLMDBWaitRec> cursor(db, &waitList);
    while (NLMDBWaitRec* rec = cursor.Get()) {
      if (cursor.Offset() == waitOffset) {
        left = rec->brl;
        UnlinkWait(db, cursor);
        found = true;
        break;
      }
      cursor.Next();
    }
  }
  CrashPoint("NLMDBFileRec::RemoveWait:unlinked");
  if (waitList != 0 && found) WakeGrantable(db, wakes, &left);
  return found;
}

void NLMDBFileRec::WakeGrantable(DB& db, WakeList* wakes, const NLMBRL* changed) noexcept {
  // No sleeper is woken to spin in a line longer than the zone, whose
  // waiters do not spin (WaitAhead): the waits that the change touched are
  // counted first, up to one more than the zone.
  bool spinnerWoken = changed == nullptr;
  if (!spinnerWoken) {
    const uint32_t bound = db.BlockCount();
    uint32_t touched = 0;
    uint32_t steps = 0;
    for (uint32_t offset = waitList;
         offset != 0 && touched <= kSpinningWaits && ++steps <= bound;) {
      auto* rec = static_cast<const NLMDBWaitRec*>(db.GetBlock(offset, NLMDBWaitRec::kLength));
      if (rec == nullptr) break;
      if (RangesOverlap(rec->brl, *changed)) ++touched;
      offset = rec->nextWait;
    }
    spinnerWoken = touched > kSpinningWaits;
  }
  ListCursor<NLMDBWaitRec> cursor(db, &waitList);
  while (NLMDBWaitRec* rec = cursor.Get()) {
    if (!cursor.Live()) {
      UnlinkWait(db, cursor);
      continue;
    }
    if (changed != nullptr && !RangesOverlap(rec->brl, *changed)) {
      cursor.Next();
      continue;
    }
    // The earlier waits are looked at first: behind a conflicting one the
    // answer is known without the lock list.
    NLMSessionKey blocker{};
    // Counted only as far as an answer needs: once no sleeper is to be
    // woken to spin, the first conflict decides (a long line then costs
    // the pass what it cost before the zone).
    const uint32_t ahead = EarlierConflicts(db, waitList, cursor.Offset(), *rec,
                                            spinnerWoken ? 1 : kSpinningWaits, &blocker);
    bool blocked = ahead != 0 || LockInTheWay(db, rec->sessionKey, rec->brl, &blocker);
    // The wait's blocker is brought up to date, so that the deadlock walk
    // follows who holds it up now: a wait about to be granted names nobody
    // (its old blocker, waiting again behind it, must not find a cycle).
    if (!SessionKeyMatch(rec->blockedBy, blocker)) {
      DBMutexLock hold(db.fHeader->dbMutex);
      rec->SetBlockedBy(blocker);
    }
    // A sleeper that has come into the spinning zone is woken to spin: its
    // wake-up then overlaps the holds ahead of it rather than following them.
    // One a change, the earliest: a line whose holds outlast the spins (its
    // zone all asleep) would otherwise pay a wake-up and an attempt of every
    // waiter of the zone for each grant, which cut the rate of 60 processes
    // on one range by a third.
    if (!blocked) {
      wakes->Add(*rec);
    } else if (!spinnerWoken && ahead < kSpinningWaits && Asleep(*rec)) {
      spinnerWoken = true;
      wakes->Add(*rec);
    }
    cursor.Next();
  }
}

void NLMDBFileRec::FreeWaits(DB& db) noexcept {
  ListCursor<NLMDBWaitRec> cursor(db, &waitList);
  while (cursor.Get() != nullptr) UnlinkWait(db, cursor);
}
