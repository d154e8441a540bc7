#include "db/HoldRegistry.h"

#include <atomic>
#include <cstdint>

#include "XantNLM.h"

namespace {

constexpr uint32_t kSlotEntries = 10;
// The retractions a slot remembers (the last few mutexes it took off).
constexpr uint32_t kRing = 4;
// Threads listed at once; chosen somewhat arbitrarily (64 KiB of table, of
// which only the slots ever claimed are touched).
constexpr uint32_t kSlots = 512;
// The pid word of a slot while a thread resets it for itself.
constexpr int32_t kClaiming = -1;

// One thread's list. pid: 0 free, kClaiming while being claimed, else the
// pid of the process whose thread claimed it (a slot inherited by a forked
// child keeps the parent's pid: free to claim there, and listing nothing).
// Entries [0, used) may name a mutex (null: a gap that the next take
// fills); used and untracked are written by the owning thread only,
// entries also cleared by ForgetIn. retractions counts every entry taken
// off (never reset: it belongs to the slot, whoever owns it), and
// retracted[n % kRing] names the mutex of the n-th; both are written before
// the entry is cleared, so that whoever sees the entry gone also sees the
// count that says so (NoThreadTook).
struct HoldList {
  std::atomic<int32_t> pid;
  std::atomic<uint32_t> used;
  std::atomic<uint32_t> untracked;  // holds past the list's room
  std::atomic<uint32_t> retractions;
  std::atomic<const DBMutex*> retracted[kRing];
  std::atomic<const DBMutex*> mutex[kSlotEntries];
};
// A slot of the table: a list on cache lines of its own.
struct alignas(128) HoldSlot : HoldList {};
static_assert(sizeof(HoldSlot) == 128);

HoldSlot gSlots[kSlots];
// One past the highest slot ever claimed: the scans stop there.
std::atomic<uint32_t> gSlotsSeen{0};
// The holds of threads that found the table full: the pid that counted
// them (bits 32-63) and their number (bits 0-31). A count under another
// pid (the parent's, in a forked child) is none.
std::atomic<uint64_t> gUnlisted{0};
// The retractions of those threads, counted as the slots' are.
std::atomic<uint32_t> gUnlistedRetractions{0};

// The calling thread's list: in a claimed slot of the table (listed), or
// in spare, which only this thread sees. pid is the process the list is
// for; another value than gPID means it lists nothing (a forked child's
// copy of its parent's thread, or a thread that has taken nothing yet).
struct ThreadHolds {
  int32_t pid;
  bool listed;
  HoldList* slot;
  HoldList spare;
};
// Reached without a call into the dynamic linker on every take and
// release (the initial-exec model; the library's whole thread-local state
// is this and one flag, well within what the C library keeps for libraries
// loaded after start-up).
thread_local ThreadHolds tHolds __attribute__((tls_model("initial-exec")));

// Whether t is the calling thread's list for this process.
bool Current(const ThreadHolds& t) noexcept { return t.slot != nullptr && t.pid == gPID; }

// Gives the thread's slot back when the thread ends. Kept apart from
// tHolds, which has no destructor, so that the takes and releases reach
// their list without the check that a destructor's registration adds to a
// thread_local; it is touched once per thread, when the list is made.
struct SlotReturn {
  bool armed = false;
  ~SlotReturn();
};
thread_local SlotReturn tSlotReturn;

void ClearSlot(HoldList& slot) noexcept {
  for (auto& entry : slot.mutex) entry.store(nullptr, std::memory_order_relaxed);
  slot.used.store(0, std::memory_order_relaxed);
  slot.untracked.store(0, std::memory_order_relaxed);
}

void CountUnlisted(int32_t delta) noexcept {
  uint64_t seen = gUnlisted.load(std::memory_order_relaxed);
  for (;;) {
    uint32_t count = static_cast<int32_t>(seen >> 32) == gPID ? static_cast<uint32_t>(seen) : 0;
    if (delta < 0 && count == 0) return;
    count += static_cast<uint32_t>(delta);
    uint64_t next = (uint64_t{static_cast<uint32_t>(gPID)} << 32) | count;
    if (gUnlisted.compare_exchange_weak(seen, next, std::memory_order_release,
                                        std::memory_order_relaxed)) {
      return;
    }
  }
}

bool AnyUnlisted() noexcept {
  uint64_t seen = gUnlisted.load(std::memory_order_acquire);
  return static_cast<int32_t>(seen >> 32) == gPID && static_cast<uint32_t>(seen) != 0;
}

// Makes the calling thread's list for this pid: a free slot of the table
// (or one that a forked child inherited), else the thread's spare.
void MakeList(ThreadHolds& t) noexcept {
  tSlotReturn.armed = true;
  t.pid = gPID;
  // Before the start-up names the process (gPID 0) no slot can say whose
  // it is.
  for (uint32_t i = 0; i < kSlots && gPID > 0; ++i) {
    HoldList& slot = gSlots[i];
    int32_t seen = slot.pid.load(std::memory_order_relaxed);
    if (seen == gPID || seen == kClaiming) continue;
    if (!slot.pid.compare_exchange_strong(seen, kClaiming, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
      continue;
    }
    // A slot of the parent may still list the parent's holds: cleared
    // before the pid says whose it is, so that no scan reads them as ours.
    ClearSlot(slot);
    slot.pid.store(gPID, std::memory_order_release);
    uint32_t seenCount = gSlotsSeen.load(std::memory_order_relaxed);
    while (seenCount < i + 1 &&
           !gSlotsSeen.compare_exchange_weak(seenCount, i + 1, std::memory_order_release,
                                             std::memory_order_relaxed)) {
    }
    t.listed = true;
    t.slot = &slot;
    return;
  }
  ClearSlot(t.spare);
  t.listed = false;
  t.slot = &t.spare;
}

ThreadHolds& OwnList() noexcept {
  ThreadHolds& t = tHolds;
  if (!Current(t)) MakeList(t);
  return t;
}

// A thread that ends holding a mutex leaves it to the orphan rule: no
// thread of the process will let it go, and the next one to meet it breaks
// it, as it would a dead process's hold.
SlotReturn::~SlotReturn() {
  ThreadHolds& t = tHolds;
  if (!armed || !Current(t)) return;
  if (!t.listed) {
    gUnlistedRetractions.fetch_add(1, std::memory_order_release);
    for (uint32_t i = 0; i < t.spare.used.load(std::memory_order_relaxed); ++i) {
      if (t.spare.mutex[i].load(std::memory_order_relaxed) != nullptr) CountUnlisted(-1);
    }
    for (uint32_t i = 0; i < t.spare.untracked.load(std::memory_order_relaxed); ++i) {
      CountUnlisted(-1);
    }
    return;
  }
  // Every entry goes at once: counted as more retractions than the ring
  // remembers, so a judgement that spans this trusts nothing it saw.
  t.slot->retractions.store(t.slot->retractions.load(std::memory_order_relaxed) + kRing,
                            std::memory_order_release);
  ClearSlot(*t.slot);
  t.slot->pid.store(0, std::memory_order_release);
  t.slot = nullptr;
}

// Notes, before the entry goes, that m was taken off slot (by its owner).
void NoteRetraction(HoldList& slot, const DBMutex* m) noexcept {
  uint32_t n = slot.retractions.load(std::memory_order_relaxed) + 1;
  slot.retracted[n % kRing].store(m, std::memory_order_release);
  slot.retractions.store(n, std::memory_order_release);
}

bool Lists(const HoldList& slot, const DBMutex* m) noexcept {
  uint32_t used = slot.used.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < used && i < kSlotEntries; ++i) {
    if (slot.mutex[i].load(std::memory_order_acquire) == m) return true;
  }
  return false;
}

}  // namespace

namespace holds {

bool HeldByThisThread(const DBMutex& m) noexcept { return FindOwn(m) != kNotHeld; }

void Announce(const DBMutex& m) noexcept {
  ThreadHolds& t = OwnList();
  HoldList& slot = *t.slot;
  uint32_t used = slot.used.load(std::memory_order_relaxed);
  // The common take: a listed thread that holds nothing yet.
  if (used == 0 && t.listed) {
    slot.mutex[0].store(&m, std::memory_order_release);
    slot.used.store(1, std::memory_order_release);
    return;
  }
  if (!t.listed) CountUnlisted(1);
  for (uint32_t i = 0; i < used; ++i) {
    if (slot.mutex[i].load(std::memory_order_relaxed) == nullptr) {
      slot.mutex[i].store(&m, std::memory_order_release);
      return;
    }
  }
  if (used < kSlotEntries) {
    slot.mutex[used].store(&m, std::memory_order_release);
    slot.used.store(used + 1, std::memory_order_release);
    return;
  }
  slot.untracked.store(slot.untracked.load(std::memory_order_relaxed) + 1,
                       std::memory_order_release);
}

int32_t FindOwn(const DBMutex& m) noexcept {
  ThreadHolds& t = tHolds;
  if (!Current(t)) return kNotHeld;
  const HoldList& slot = *t.slot;
  uint32_t used = slot.used.load(std::memory_order_relaxed);
  // The latest take is usually the first let go: searched from the end.
  for (uint32_t i = used < kSlotEntries ? used : kSlotEntries; i-- > 0;) {
    if (slot.mutex[i].load(std::memory_order_relaxed) == &m) return static_cast<int32_t>(i);
  }
  return slot.untracked.load(std::memory_order_relaxed) > 0 ? kUntracked : kNotHeld;
}

void RetractAt(const DBMutex& m, int32_t at) noexcept {
  if (at == kNotHeld) return;
  ThreadHolds& t = tHolds;
  HoldList& slot = *t.slot;
  uint32_t used = slot.used.load(std::memory_order_relaxed);
  if (at >= 0) {
    NoteRetraction(slot, &m);
    slot.mutex[at].store(nullptr, std::memory_order_release);
  } else {
    uint32_t untracked = slot.untracked.load(std::memory_order_relaxed);
    if (untracked == 0) return;
    NoteRetraction(slot, &m);
    slot.untracked.store(untracked - 1, std::memory_order_release);
  }
  if (!t.listed) {
    gUnlistedRetractions.fetch_add(1, std::memory_order_release);
    CountUnlisted(-1);
  }
  while (used > 0 && slot.mutex[used - 1].load(std::memory_order_relaxed) == nullptr) --used;
  slot.used.store(used, std::memory_order_release);
}

void Retract(const DBMutex& m) noexcept { RetractAt(m, FindOwn(m)); }

bool HeldInProcess(const DBMutex& m) noexcept {
  if (AnyUnlisted()) return true;
  ThreadHolds& t = tHolds;
  if (Current(t) && !t.listed && Lists(t.spare, &m)) return true;
  uint32_t seen = gSlotsSeen.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < seen; ++i) {
    const HoldList& slot = gSlots[i];
    if (slot.pid.load(std::memory_order_acquire) != gPID) continue;
    if (Lists(slot, &m) || slot.untracked.load(std::memory_order_acquire) > 0) return true;
  }
  return false;
}

// The judgement of an orphan under this pid. A live hold's entry is listed
// from before its compare-and-swap until after its release, but the word
// does not tell one hold of this pid from the next: a look at the word
// followed by a scan may see a hold that was let go (and its entry taken
// off) in between, and a third hold may be taken before the caller acts.
// So the scan is bracketed by the retraction counts: a hold that the word
// showed and the scan missed was taken off meanwhile, which some count
// shows, and the ring says whether it was m (others' retractions of other
// mutexes do not spoil the judgement). Anything it cannot tell (more
// retractions than the ring keeps, a slot claimed meanwhile) is "taken":
// the caller asks again later.
bool NoThreadTook(const DBMutex& m, bool (*namesThisPid)(const DBMutex&)) noexcept {
  uint32_t seen = gSlotsSeen.load(std::memory_order_acquire);
  uint32_t before[kSlots];
  for (uint32_t i = 0; i < seen; ++i) {
    before[i] = gSlots[i].retractions.load(std::memory_order_acquire);
  }
  uint32_t unlistedBefore = gUnlistedRetractions.load(std::memory_order_acquire);
  if (!namesThisPid(m) || HeldInProcess(m)) return false;
  if (gUnlistedRetractions.load(std::memory_order_acquire) != unlistedBefore) return false;
  if (gSlotsSeen.load(std::memory_order_acquire) != seen) return false;
  for (uint32_t i = 0; i < seen; ++i) {
    const HoldList& slot = gSlots[i];
    uint32_t now = slot.retractions.load(std::memory_order_acquire);
    if (now == before[i]) continue;
    if (now - before[i] >= kRing) return false;
    for (uint32_t n = before[i] + 1; n != now + 1; ++n) {
      if (slot.retracted[n % kRing].load(std::memory_order_acquire) == &m) return false;
    }
    // The ring entries read are still those of the counts asked about.
    if (slot.retractions.load(std::memory_order_acquire) - before[i] >= kRing) return false;
  }
  return true;
}

void ForgetIn(const void* begin, const void* end) noexcept {
  auto* first = static_cast<const unsigned char*>(begin);
  auto* last = static_cast<const unsigned char*>(end);
  auto inside = [&](const DBMutex* m) {
    auto* at = reinterpret_cast<const unsigned char*>(m);
    return m != nullptr && at >= first && at < last;
  };
  // The caller's own list, through Retract, which keeps its counts right.
  ThreadHolds& t = tHolds;
  if (Current(t)) {
    for (uint32_t i = t.slot->used.load(std::memory_order_relaxed); i-- > 0;) {
      const DBMutex* m = t.slot->mutex[i].load(std::memory_order_relaxed);
      if (inside(m)) Retract(*m);
    }
  }
  // The other threads' lists: an entry is cleared only while it still
  // names the same mutex, so a take that its owner makes meanwhile stays.
  uint32_t seen = gSlotsSeen.load(std::memory_order_acquire);
  for (uint32_t s = 0; s < seen; ++s) {
    HoldList& slot = gSlots[s];
    if (&slot == t.slot || slot.pid.load(std::memory_order_acquire) != gPID) continue;
    uint32_t used = slot.used.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < used && i < kSlotEntries; ++i) {
      const DBMutex* m = slot.mutex[i].load(std::memory_order_acquire);
      if (inside(m)) {
        slot.mutex[i].compare_exchange_strong(m, nullptr, std::memory_order_release,
                                              std::memory_order_relaxed);
      }
    }
  }
}

}  // namespace holds
