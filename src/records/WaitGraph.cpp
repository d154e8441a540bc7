#include "records/WaitGraph.h"

#include <algorithm>
#include <cstdlib>

#include "db/DB.h"
#include "db/Layout.h"
#include "db/ThreadAnnotations.h"
#include "records/NLMDBFileRec.h"
#include "records/NLMDBWaitRec.h"
#include "session/ConflictRules.h"

namespace {

uint64_t KeyValue(const NLMSessionKey& key) noexcept {
  return (uint64_t{static_cast<uint32_t>(key.pid)} << 32) | key.sessionID;
}

// One wait: its owner held up by blocker. Sorted by owner, so that the waits
// of one session stand together.
struct Edge {
  uint64_t owner;
  uint64_t blocker;
};

// The table of every wait in the file, in process memory.
class EdgeTable {
 public:
  ~EdgeTable() {
    std::free(fEdges);
    std::free(fParent);
  }
  bool Add(uint64_t owner, uint64_t blocker) noexcept {
    if (fCount == fCapacity) {
      uint32_t capacity = fCapacity == 0 ? 64 : fCapacity * 2;
      auto* grown = static_cast<Edge*>(std::realloc(fEdges, sizeof(Edge) * capacity));
      if (grown == nullptr) return false;
      fEdges = grown;
      fCapacity = capacity;
    }
    fEdges[fCount++] = Edge{owner, blocker};
    return true;
  }
  // Sorts and makes the table of where each session was reached from.
  bool Seal() noexcept {
    std::sort(fEdges, fEdges + fCount,
              [](const Edge& a, const Edge& b) { return a.owner < b.owner; });
    fParent = static_cast<int64_t*>(std::malloc(sizeof(int64_t) * (fCount + 1)));
    if (fParent == nullptr) return false;
    std::fill(fParent, fParent + fCount + 1, kUnvisited);
    return true;
  }
  // The first edge of session s; fCount when it waits for nothing.
  uint32_t First(uint64_t s) const noexcept {
    const Edge* it = std::lower_bound(fEdges, fEdges + fCount, s,
                                      [](const Edge& e, uint64_t v) { return e.owner < v; });
    return it != fEdges + fCount && it->owner == s ? static_cast<uint32_t>(it - fEdges) : fCount;
  }
  uint32_t Count() const noexcept { return fCount; }
  const Edge& At(uint32_t i) const noexcept { return fEdges[i]; }
  // The first edge of a session marks it visited, naming the edge (of the
  // session before it) through which it was reached; -1 for the start.
  static constexpr int64_t kUnvisited = -2;
  int64_t& ParentOf(uint32_t first) noexcept { return fParent[first]; }

 private:
  Edge* fEdges = nullptr;
  int64_t* fParent = nullptr;
  uint32_t fCount = 0;
  uint32_t fCapacity = 0;
};

// Whether me holds a lock in file that conflicts with the request of wait,
// read with the file's record mutex held.
bool HoldsInTheWay(const DB& db, const NLMDBFileRec& file, const NLMSessionKey& me,
                   const NLMDBWaitRec& wait) noexcept XANT_REQUIRES(file.recordMutex) {
  const uint32_t bound = db.BlockCount();
  uint32_t steps = 0;
  for (const NLMDBBRLRec* lock = file.GetBRLListHead(db, nullptr);
       lock != nullptr && ++steps <= bound; lock = lock->GetNextRecord(db, nullptr)) {
    if (SessionKeyMatch(lock->sessionKey, me) && RangesConflict(lock->brl, wait.brl)) return true;
  }
  return false;
}

// HoldsInTheWay under the file's record mutex: the asker's own (held), or
// one taken with a try (never a wait: the database mutex is held, and the
// lock order puts it inside the record mutex); a mutex that cannot be had
// leaves the answer open, and it is "yes".
bool MayHoldInTheWay(DB& db, NLMDBFileRec* file, bool held, const NLMSessionKey& me,
                     const NLMDBWaitRec& wait) noexcept {
  if (held) {
    // The asker's own record, which its caller holds.
    file->recordMutex.AssertHeld();
    return HoldsInTheWay(db, *file, me, wait);
  }
  if (!file->recordMutex.TryGrab()) return true;
  bool found = HoldsInTheWay(db, *file, me, wait);
  (void)file->recordMutex.Release();
  return found;
}

// Whether the wait of another session that names me as its blocker is held
// up by me only through a wait of mine that it queues behind (the first
// earlier wait of its list that conflicts with it is mine), and not by a
// lock of mine. Such a wait waits for my wait to be granted and let go,
// which is the business of that wait's own chain, not of the asker's: a
// cycle is made of held ranges, and a session's queued waits must not close
// one with a later wait of the same session.
bool QueuedBehindMine(DB& db, NLMDBFileRec* file, bool held, uint32_t offset,
                      const NLMDBWaitRec& wait, const NLMSessionKey& me) noexcept {
  const uint32_t bound = db.BlockCount();
  uint32_t steps = 0;
  for (uint32_t at = file->waitList; at != 0 && at != offset && ++steps <= bound;) {
    auto* earlier = static_cast<const NLMDBWaitRec*>(db.GetBlock(at, NLMDBWaitRec::kLength));
    if (earlier == nullptr) return false;
    if (earlier->HasConflict(wait.sessionKey, wait.brl)) {
      return SessionKeyMatch(earlier->sessionKey, me) && !MayHoldInTheWay(db, file, held, me, wait);
    }
    at = earlier->nextWait;
  }
  return false;
}

// Every wait of every file, read along the hash chains (which the database
// mutex keeps still), but for the waits that name me only because they queue
// behind a wait of mine (QueuedBehindMine). False when the table could not
// grow.
//
// The table of chain heads is fetched as one span (one bounds check) and
// its empty slots are stepped over with a load each: the walk runs under
// the database mutex for every new waiter, and a slot at a time through
// the accessor cost most of a walk on a file with few records (4096 slots
// by default).
bool ReadWaits(DB& db, const NLMSessionKey& me, uint32_t heldFile, EdgeTable* table) noexcept {
  const uint32_t bound = db.BlockCount();
  const uint32_t slots = db.fHashMask + 1;
  const auto* heads = slots == 0 ? nullptr
                                 : static_cast<const uint32_t*>(db.GetDataAtIndex(
                                       db.fHashTableOffset, layout::kHashSlotSize * slots));
  for (uint32_t slot = 0; slot < slots; ++slot) {
    const uint32_t* head = heads != nullptr ? &heads[slot] : db.HashSlot(slot);
    if (head == nullptr) break;
    if (*head == 0) continue;
    uint32_t steps = 0;
    uint32_t fileOffset = *head;
    for (auto* file = static_cast<NLMDBFileRec*>(db.GetBlock(fileOffset, NLMDBFileRec::kLength));
         file != nullptr && ++steps <= bound; file = file->GetNextRecord(db, &fileOffset)) {
      uint32_t offset = file->waitList;
      for (uint32_t waits = 0; offset != 0 && waits <= bound; ++waits) {
        auto* wait = static_cast<const NLMDBWaitRec*>(db.GetBlock(offset, NLMDBWaitRec::kLength));
        if (wait == nullptr) break;
        if (wait->blockedBy.pid != 0 &&
            !(SessionKeyMatch(wait->blockedBy, me) &&
              QueuedBehindMine(db, file, fileOffset == heldFile, offset, *wait, me)) &&
            !table->Add(KeyValue(wait->sessionKey), KeyValue(wait->blockedBy))) {
          return false;
        }
        offset = wait->nextWait;
      }
    }
  }
  return true;
}

}  // namespace

WaitCycle FindWaitCycle(DB& db, const NLMSessionKey& me, uint32_t heldFile,
                        const NLMSessionKey* blockers, uint32_t count) noexcept {
  WaitCycle cycle;
  const uint64_t self = KeyValue(me);
  if (count == 0) return cycle;
  EdgeTable table;
  if (!ReadWaits(db, me, heldFile, &table) || !table.Seal()) return cycle;
  const uint32_t edges = table.Count();

  // A walk in depth over the sessions, each visited once; the stack holds
  // the first edges of sessions to visit, with the edge they came by (-1
  // for a start). Each edge pushes at most once, so the starts and the
  // edges bound its depth.
  struct Step {
    uint64_t session;
    int64_t via;
  };
  const uint32_t room = edges + count;
  auto* stack = static_cast<Step*>(std::malloc(sizeof(Step) * room));
  if (stack == nullptr) return cycle;
  uint32_t depth = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // A session of the asker's own in its way holds nothing up (its locks
    // do not conflict with the asker's).
    if (KeyValue(blockers[i]) != self) stack[depth++] = Step{KeyValue(blockers[i]), -1};
  }
  int64_t closing = -1;  // the edge that leads back to me
  bool found = false;
  while (depth > 0 && !found) {
    Step step = stack[--depth];
    uint32_t first = table.First(step.session);
    if (first == edges || table.ParentOf(first) != EdgeTable::kUnvisited) continue;
    table.ParentOf(first) = step.via;
    for (uint32_t i = first; i < edges && table.At(i).owner == step.session; ++i) {
      uint64_t next = table.At(i).blocker;
      if (next == self) {
        found = true;
        closing = i;
        break;
      }
      uint32_t nextFirst = table.First(next);
      // A session that waits for nothing ends the chain; one visited
      // already has been followed.
      if (nextFirst != edges && table.ParentOf(nextFirst) == EdgeTable::kUnvisited &&
          depth < room) {
        stack[depth++] = Step{next, static_cast<int64_t>(i)};
      }
    }
  }
  std::free(stack);
  if (!found) return cycle;
  cycle.found = true;
  // Back along the edges the walk came by, to the start.
  for (int64_t edge = closing; edge >= 0 && cycle.pidCount < WaitCycle::kMaxPIDs;) {
    uint64_t owner = table.At(static_cast<uint32_t>(edge)).owner;
    cycle.pids[cycle.pidCount++] = static_cast<int32_t>(owner >> 32);
    edge = table.ParentOf(table.First(owner));
  }
  return cycle;
}
