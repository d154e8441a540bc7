#include "db/DBMutex.h"

#include <atomic>

#include "XantNLM.h"
#include "db/CrashPoint.h"
#include "db/HoldRegistry.h"
#include "db/InitLockGate.h"
#include "db/Liveness.h"
#include "db/MutexBackoff.h"
#include "host/Futex.h"
#include "host/SpinWord.h"

namespace {

uint32_t SpinValue() noexcept { return static_cast<uint32_t>(gPID); }

// The process that blocks the mutex: its holder, or, in the short window
// after SpinLockTry and before the holder stored its id, the taker named by
// spinLock. 0 when the mutex is free.
int32_t Blocker(const DBMutex& m) noexcept {
  int32_t owner = host::LoadWord(&m.ownerPID);
  if (owner != 0) return owner;
  uint32_t word = host::LoadWord(&m.spinLock);
  // The sleepers' flag with no pid: no take can ever succeed on such a word,
  // and no process holds it (only damage leaves it; a free word never
  // carries the flag). It is blocked by nobody alive: -1, which is always
  // gone, so that the first contender breaks it.
  if (word != 0 && SpinHolder(word) == 0) return -1;
  return static_cast<int32_t>(SpinHolder(word));
}

// Whether the calling thread holds m: this pid in ownerPID and the thread's
// own list naming it (HoldRegistry.h). The pid alone is no proof: another
// thread of this process may hold m, or an earlier process with this pid
// died holding it.
bool HeldHere(const DBMutex& m) noexcept {
  return host::LoadWord(&m.ownerPID) == gPID && holds::HeldByThisThread(m);
}

// One attempt to take m: from a free word to value. The thread's entry is
// published first, so that a thread of this process that sees this pid in
// the word also finds who took it; an attempt that fails takes it back.
bool TryTake(DBMutex& m, uint32_t from, uint32_t value) noexcept {
  holds::Announce(m);
  if (host::SpinSwap(&m.spinLock, from, value)) return true;
  holds::Retract(m);
  return false;
}

// The threads of this process that are in ForceRelease, one at a time: the
// re-check and the clearing must not interleave with another thread's (the
// init lock, a record lock of the process, does not exclude its threads,
// nor is its count of holds in DB safe for two of them). The word holds
// this pid while a thread is inside; any other value is free (0, or the
// parent's pid, inherited by a child that was forked while a thread of the
// parent was inside).
std::atomic<int32_t> gForcing{0};

// The thread inside may wait for the init lock up to its bound (seconds,
// behind a process that keeps it): the others wait for it as the init
// lock's own waiters do.
void EnterForce() noexcept {
  InitLockBackOff backOff;
  for (;;) {
    int32_t seen = gForcing.load(std::memory_order_relaxed);
    if (seen != gPID && gForcing.compare_exchange_weak(seen, gPID, std::memory_order_acquire,
                                                       std::memory_order_relaxed)) {
      return;
    }
    backOff.Pause();
  }
}

void LeaveForce() noexcept { gForcing.store(0, std::memory_order_release); }

bool NamesThisPid(const DBMutex& m) noexcept { return Blocker(m) == gPID; }

// Whether blocker, the process that blocks the mutex, can never let it go:
// a process that is gone, or this very pid (in spinLock, or in ownerPID too)
// on a mutex that no thread of this process lists (holds::NoThreadTook). A
// thread of this process between its compare-and-swap and Take is listed
// already (TryTake), and a release takes its entry back only after the word
// is let go: so the words were left by an earlier process with the same pid
// that died taking or holding the mutex (pids are reused), or by a thread of
// this process that ended holding it, or by damage. Left alone, this process
// would wait for itself for ever, and every other process for it. Since one
// hold of this pid looks like the next, the judgement brackets its look at
// the word and its scan of the registry (holds::NoThreadTook): a hold let go
// and taken again meanwhile is never judged an orphan, and a true orphan
// stays as it is (no thread can take a word that is not free) until the
// one thread at a time in ForceRelease clears it.
//
// Another pid is asked of the system each time, never of the cache of live
// pids: a holder that has just died would be taken for alive for as long as
// the cache trusts an answer, and every contender would wait for nothing.
bool BlockerOrphans(const DBMutex& m, int32_t blocker) noexcept {
  if (blocker == 0) return false;
  // This pid as holder or taker, but not by this process's own take.
  if (blocker == gPID) return holds::NoThreadTook(m, NamesThisPid);
  return liveness::ProcessGoneNow(blocker);
}

bool Orphaned(const DBMutex& m) noexcept { return BlockerOrphans(m, Blocker(m)); }

// How long a waiter trusts its last answer "alive" about the blocker it
// still meets. A blocker met for the first time, or one that differs from
// the last one asked about, is asked about at once; a holder that dies while
// others wait for it is noticed within about this time. Asking on every turn
// of the wait would add an F_GETLK (which takes the kernel's lock list of the
// database file, shared by every process) to each sched_yield of every
// waiter; once a millisecond costs a waiter well under one percent of its
// turns. Chosen somewhat arbitrarily.
constexpr uint64_t kReaskMilliseconds = 1;

// The spin, yield and sleep phases of a wait, and their constants, are
// MutexBackoff's (db/MutexBackoff.h), shared with the index's lookup.

// Lets the mutex go: clears the word and, when a waiter marked that it may
// sleep, wakes one. The mark is the releaser's only sign of sleepers.
//
// A word without the mark is cleared by a plain releasing store, not an
// exchange: the locked exchange cost an uncontended lock and unlock pair a
// fifth of its time. A waiter that sets the mark in the instant between the
// look and the store has it wiped by the store; it then sleeps only if the
// kernel still reads its marked value (the store not yet visible when its
// system call compares), and wakes by itself within its sleep period (20 or
// 40 ms, below), as it does after a releaser killed before its wake. Only the sleep phase
// marks the word, after the spin and yield phases, so the cost of that
// instant is one late waiter in a wait that was long already. Against a
// release that always exchanges, on one record contended by 15, 30 and 60
// processes (15 cores), the contention benchmark showed no difference in
// rate, in the slowest-to-fastest ratio or in the longest pair beyond the
// spread from run to run (the longest pairs, 5 to 70 ms at 2 and 4 times
// the cores, are the scheduler's in both), while the exchange added 5 to
// 20 ns to an uncontended pair.
void Unlock(DBMutex& m) noexcept {
  uint32_t was = host::LoadWord(&m.spinLock);
  if ((was & kSpinSleepers) == 0) {
    // The mutex tests let a waiter mark the word here, after the look; a
    // releaser killed here leaves its pid in a word with ownerPID 0, which
    // the next contender breaks as a dead taker's.
    CrashPoint("DBMutex::Unlock:looked");
    host::SpinUnlock(&m.spinLock);
    return;
  }
  was = host::SpinUnlockExchange(&m.spinLock);
  if ((was & kSpinSleepers) == 0) return;
  // A releaser killed here leaves the word free with sleepers in the
  // kernel: each wakes by itself within its sleep period and takes it.
  CrashPoint("DBMutex::Unlock:wake");
  host::FutexWakeOne(&m.spinLock);
}

// A waiter's memory of the blocker it last asked the system about.
struct BlockerWatch {
  int32_t asked = 0;
  uint64_t askedAt = 0;

  // Whether m should be broken now: its blocker is gone (asked when it
  // changed or kReaskMilliseconds after the last answer).
  bool Orphans(const DBMutex& m) noexcept {
    int32_t blocker = Blocker(m);
    if (blocker == 0) return false;
    uint64_t now = GetElapsedMilliSeconds();
    if (blocker == asked && now - askedAt < kReaskMilliseconds) return false;
    asked = blocker;
    askedAt = now;
    return BlockerOrphans(m, blocker);
  }
};

}  // namespace

void DBMutex::Take() noexcept {
  host::StoreWord(&lockCount, 1u);
  host::StoreWord(&lastOwnerPID, 0);
  host::StoreWord(&ownerPID, gPID);
}

// The wait, in three phases (the last after Drepper, "Futexes are tricky",
// mutex 2):
//  1. spin: look at the word (a plain load keeps the cache line shared
//     among the waiters; only a free word is worth a compare-and-swap),
//     with exponentially longer pauses between looks;
//  2. yield: the same looks with sched_yield between them (the counts are
//     MutexBackoff's);
//  3. sleep: mark the held word with kSpinSleepers and sleep on it while it
//     stays as marked; a free word is taken with the mark already set,
//     since other sleepers may remain and only the mark makes the next
//     release wake one of them.
// In both, a blocker that is gone is broken (ForceRelease); a sleeper asks
// at least every MutexBackoff::kSleepMilliseconds, or
// kLongSleepMilliseconds once it has slept kShortSleeps times.
//
// There is no order among the waiters: whoever finds the word free takes
// it, and a process that lets the mutex go and asks again at once (its next
// call) often does. Keeping a released word for a waiter that has waited
// long (a mark of its own on the held word, a free value that only such a
// waiter may take, any long waiter and no named heir, so that a dead or
// stopped one costs nothing) was tried: with "long" after a few yields it
// left the word idle while the long waiters were off their processors and
// cut the rate of 60 processes on one record to a fifth; after many yields,
// or for sleepers only, it cut one shared range's rate by a quarter to a
// half at and past the core count. Neither raised the slowest-to-fastest
// ratio beyond the spread between runs: past the core count it is set by
// which processes the scheduler keeps on a processor (a few do most of the
// pairs while the rest sleep), and on one shared range by a holder of the
// range that is preempted while every other attempt is refused.
void DBMutex::Grab() noexcept {
  if (HeldHere(*this)) {
    host::StoreWord(&lockCount, lockCount + 1);
    return;
  }
  if (TryTake(*this, 0, SpinValue())) {
    Take();
    return;
  }
  Wait();
}

// Kept out of Grab, so that the uncontended take does not pay for the
// registers and the frame of the wait.
__attribute__((noinline)) void DBMutex::Wait() noexcept {
  BlockerWatch watch;
  // Phases 1 and 2: a look at the word, a compare-and-swap only when it is
  // free, a dead blocker broken; else the phase's own pause between looks.
  // True once the mutex is taken.
  auto look = [&]() noexcept -> bool {
    if (host::LoadWord(&spinLock) == 0) return TryTake(*this, 0, SpinValue());
    if (watch.Orphans(*this)) ForceRelease();
    return false;
  };
  MutexBackoff backoff;
  do {
    if (look()) return Take();
  } while (backoff.Pause());
  for (;;) {
    uint32_t word = host::LoadWord(&spinLock);
    if (word == 0) {
      if (TryTake(*this, 0, SpinValue() | kSpinSleepers)) {
        Take();
        return;
      }
      continue;
    }
    if ((word & kSpinSleepers) == 0) {
      if (!host::SpinSwap(&spinLock, word, word | kSpinSleepers)) continue;
      word |= kSpinSleepers;
      // A waiter killed here leaves the mark on a held word: the holder's
      // release makes one wake call for nobody.
      CrashPoint("DBMutex::Grab:marked");
    }
    host::FutexWait(&spinLock, word, backoff.NextSleepMilliseconds());
    if (watch.Orphans(*this)) ForceRelease();
  }
}

bool DBMutex::TryGrab() noexcept { return TryGrabWith(SpinValue()); }

bool DBMutex::TryGrabAfterWait(bool slept) noexcept {
  return TryGrabWith(slept ? SpinValue() | kSpinSleepers : SpinValue());
}

bool DBMutex::TryGrabWith(uint32_t value) noexcept {
  if (HeldHere(*this)) {
    host::StoreWord(&lockCount, lockCount + 1);
    return true;
  }
  if (TryTake(*this, 0, value)) {
    Take();
    return true;
  }
  if (!Orphaned(*this)) return false;
  ForceRelease();
  if (!TryTake(*this, 0, value)) return false;
  Take();
  return true;
}

uint32_t DBMutex::MarkSleeper() noexcept {
  for (;;) {
    uint32_t word = host::LoadWord(&spinLock);
    if (word == 0) return 0;
    if ((word & kSpinSleepers) != 0) return word;
    if (host::SpinSwap(&spinLock, word, word | kSpinSleepers)) return word | kSpinSleepers;
  }
}

bool DBMutex::Release() noexcept {
  if (host::LoadWord(&ownerPID) != gPID) return false;
  const int32_t entry = holds::FindOwn(*this);
  if (entry == holds::kNotHeld) return false;
  host::StoreWord(&lastOwnerPID, gPID);
  // A depth of 0 under a named holder only comes from a damaged file; it is
  // taken as the last level rather than wrapped round.
  uint32_t depth = lockCount;
  depth = depth > 0 ? depth - 1 : 0;
  host::StoreWord(&lockCount, depth);
  if (depth == 0) {
    host::StoreWord(&ownerPID, 0);
    Unlock(*this);
    // Only now: see BlockerOrphans.
    holds::RetractAt(*this, entry);
  }
  return true;
}

void DBMutex::Abandon() noexcept {
  if (HeldHere(*this)) holds::Retract(*this);
}

void DBMutex::ForgetHoldsIn(const void* begin, const void* end) noexcept {
  holds::ForgetIn(begin, end);
}

bool DBMutex::ReleaseAll() noexcept {
  if (!HeldHere(*this)) return false;
  host::StoreWord(&lockCount, 0u);
  host::StoreWord(&ownerPID, 0);
  Unlock(*this);
  holds::Retract(*this);
  return true;
}

// The recovery of a dead holder's mutex.
//
// Repairs: a mutex whose ownerPID names a process that is gone (it died
// holding the mutex at any depth), and a mutex whose ownerPID is still 0 but
// whose spinLock names a process that is gone (it died between its
// compare-and-swap and the store of its id), or whose ownerPID is 0 and
// whose spinLock names this process, which is not taking it (Orphaned).
// Each is set Free: lockCount, then ownerPID, and last the lock word
// (waking one sleeper when the word was marked); lastOwnerPID is kept for
// the dumps.
//
// Re-checks, under the init lock (and, among the threads of this process,
// one at a time: EnterForce), who blocks the mutex, asking the system again
// whether that process is gone: two processes, or two threads, that met the
// same dead holder clear it once, since the second finds the mutex free or
// held by a live process that took it in between. A thread that took this
// pid's word for an orphan while another thread of the process was letting
// it go finds it let go here.
//
// Cannot defend against: a holder that is alive but never releases (a
// process stopped in a debugger holds the machine's file service until it
// goes on), and a damaged file whose words name a live process.
void DBMutex::ForceRelease() noexcept {
  // The mutex tests stop a process here, after it judged the blocker gone
  // and before it re-checks under the init lock, and again after it let go.
  CrashPoint("DBMutex::ForceRelease:enter");
  EnterForce();
  // Without the init lock (held past its bound by a process that does not
  // let go) nothing is cleared: the caller waits on and comes back.
  // The init lock is that of the file this mutex lies in (InitLockGate.h);
  // a mutex in no mapping of a file is repaired without one.
  InitLockGate* gate = initlock::GateOf(this);
  if (gate == nullptr || gate->TakeInitLock()) {
    if (Orphaned(*this)) {
      host::StoreWord(&lockCount, 0u);
      host::StoreWord(&ownerPID, 0);
      // Wakes a sleeper when the dead holder had any, so that the waiters
      // do not each wait out their sleep.
      Unlock(*this);
    }
    if (gate != nullptr) gate->GiveInitLock();
  }
  LeaveForce();
  CrashPoint("DBMutex::ForceRelease:exit");
}
