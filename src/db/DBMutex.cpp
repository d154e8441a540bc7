#include "db/DBMutex.h"

#include "XantNLM.h"
#include "db/CrashPoint.h"
#include "db/DB.h"
#include "db/Liveness.h"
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
  return static_cast<int32_t>(SpinHolder(host::LoadWord(&m.spinLock)));
}

// The mutexes this process holds, as only this process knows them. Its pid
// in ownerPID is no proof: pids are reused, and a process that died holding
// a mutex leaves its pid there for the next process given that number,
// which would take the dead hold for a level of its own, never let it go,
// and make every other process wait for it. The list holds the addresses,
// in this process's mapping, of the mutexes that its pid took (a forked
// child inherits the list, not the holds). One thread at a time works on
// the file's mutexes (see Orphaned), so plain words do. A process holds at
// most three at once (database, table, one record); the capacity is chosen
// somewhat arbitrarily, and past it the pid alone is trusted again.
struct HoldList {
  int32_t pid;         // the process whose holds these are
  uint32_t count;      // entries in use, from the front
  uint32_t untracked;  // holds taken while the list was full
  const DBMutex* mutex[16];
};
HoldList gHolds = {};

// This process's list: a forked child (another pid) starts with none of its
// parent's holds. Kept compact, so that the usual scan is of one or two
// entries on every take and release.
HoldList& Holds() noexcept {
  if (gHolds.pid != gPID) {
    gHolds.pid = gPID;
    gHolds.count = 0;
    gHolds.untracked = 0;
  }
  return gHolds;
}

bool HeldHere(const DBMutex& m) noexcept {
  if (host::LoadWord(&m.ownerPID) != gPID) return false;
  HoldList& holds = Holds();
  for (uint32_t i = 0; i < holds.count; ++i) {
    if (holds.mutex[i] == &m) return true;
  }
  return holds.untracked > 0;
}

void NoteHeld(const DBMutex& m) noexcept {
  HoldList& holds = Holds();
  if (holds.count < sizeof holds.mutex / sizeof holds.mutex[0]) {
    holds.mutex[holds.count++] = &m;
  } else {
    ++holds.untracked;
  }
}

void NoteReleased(const DBMutex& m) noexcept {
  HoldList& holds = Holds();
  for (uint32_t i = 0; i < holds.count; ++i) {
    if (holds.mutex[i] == &m) {
      holds.mutex[i] = holds.mutex[--holds.count];
      return;
    }
  }
  if (holds.untracked > 0) --holds.untracked;
}

// Whether blocker, the process that blocks the mutex, can never let it go:
// a process that is gone, or this very pid (in spinLock, or in ownerPID too)
// on a mutex that this process did not take (HeldHere). Only one thread of a
// process works on the file's mutexes at a time (the manager's fMutex;
// DB::Open runs before threads use the library), so this process is never
// between its own compare-and-swap and Take when it looks: the words were
// left by an earlier process with the same pid that died taking or holding
// the mutex (pids are reused), or by damage. Left alone, this process would
// wait for itself for ever, and every other process for it.
//
// Another pid is asked of the system each time, never of the cache of live
// pids: a holder that has just died would be taken for alive for as long as
// the cache trusts an answer, and every contender would wait for nothing.
bool BlockerOrphans(const DBMutex& m, int32_t blocker) noexcept {
  if (blocker == 0) return false;
  // This pid as holder or taker, but not by this process's own take.
  if (blocker == gPID) return !HeldHere(m);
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

// How long a sleeper sleeps before it looks again by itself: the longest a
// dead holder (or a releaser killed between its release and its wake) keeps
// a sleeping waiter from the mutex. The 50 wakes a second of a waiter cost
// it a few microseconds of CPU each. Chosen somewhat arbitrarily.
constexpr uint32_t kSleepMilliseconds = 20;

// The waiting before a waiter sleeps: it looks at the word, and while the
// word stays held pauses 1, 2, 4, ... up to kMaxPauses times between looks,
// for kSpinLooks looks (a few microseconds: the database mutex is held for
// about one); then it gives its processor away (sched_yield) between looks,
// kYieldLooks times, for a holder that was preempted. Only then does it
// sleep. Sleeping sooner makes a busy mutex's hand-overs wake-ups (a
// system call for the releaser and a scheduling round for the sleeper,
// which cut the rate of separate files at 15 processes to a quarter in the
// contention benchmark); a holder that truly does not go on costs each
// waiter this much once, and then nothing but its periodic looks. Chosen by
// the contention benchmark.
constexpr uint32_t kSpinLooks = 4;
constexpr uint32_t kMaxPauses = 4;
constexpr uint32_t kYieldLooks = 2000;

// Lets the mutex go: clears the word and, when a waiter marked that it may
// sleep, wakes one. The mark is the releaser's only sign of sleepers, so an
// uncontended release is one exchange and no system call.
void Unlock(DBMutex& m) noexcept {
  uint32_t was = host::SpinUnlockExchange(&m.spinLock);
  if ((was & kSpinSleepers) == 0) return;
  // A releaser killed here leaves the word free with sleepers in the
  // kernel: each wakes by itself within kSleepMilliseconds and takes it.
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
  NoteHeld(*this);
}

// The wait, in three phases (the last after Drepper, "Futexes are tricky",
// mutex 2):
//  1. spin: look at the word (a plain load keeps the cache line shared
//     among the waiters; only a free word is worth a compare-and-swap),
//     with exponentially longer pauses between looks, kSpinLooks times;
//  2. yield: the same looks with sched_yield between them, kYieldLooks
//     times;
//  3. sleep: mark the held word with kSpinSleepers and sleep on it while it
//     stays as marked; a free word is taken with the mark already set,
//     since other sleepers may remain and only the mark makes the next
//     release wake one of them.
// In both, a blocker that is gone is broken (ForceRelease); a sleeper asks
// at least every kSleepMilliseconds.
void DBMutex::Grab() noexcept {
  if (HeldHere(*this)) {
    host::StoreWord(&lockCount, lockCount + 1);
    return;
  }
  if (host::SpinLockTry(&spinLock, SpinValue())) {
    Take();
    return;
  }
  BlockerWatch watch;
  uint32_t pauses = 1;
  for (uint32_t look = 0; look < kSpinLooks; ++look) {
    uint32_t word = host::LoadWord(&spinLock);
    if (word == 0) {
      if (host::SpinLockTry(&spinLock, SpinValue())) {
        Take();
        return;
      }
      continue;
    }
    if (watch.Orphans(*this)) {
      ForceRelease();
      continue;
    }
    for (uint32_t i = 0; i < pauses; ++i) host::SpinPause();
    if (pauses < kMaxPauses) pauses *= 2;
  }
  for (uint32_t look = 0; look < kYieldLooks; ++look) {
    uint32_t word = host::LoadWord(&spinLock);
    if (word == 0) {
      if (host::SpinLockTry(&spinLock, SpinValue())) {
        Take();
        return;
      }
      continue;
    }
    if (watch.Orphans(*this)) {
      ForceRelease();
      continue;
    }
    nlm_yield();
  }
  for (;;) {
    uint32_t word = host::LoadWord(&spinLock);
    if (word == 0) {
      if (host::SpinSwap(&spinLock, 0, SpinValue() | kSpinSleepers)) {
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
    host::FutexWait(&spinLock, word, kSleepMilliseconds);
    if (watch.Orphans(*this)) ForceRelease();
  }
}

bool DBMutex::TryGrab() noexcept {
  if (HeldHere(*this)) {
    host::StoreWord(&lockCount, lockCount + 1);
    return true;
  }
  if (host::SpinLockTry(&spinLock, SpinValue())) {
    Take();
    return true;
  }
  if (!Orphaned(*this)) return false;
  ForceRelease();
  if (!host::SpinLockTry(&spinLock, SpinValue())) return false;
  Take();
  return true;
}

bool DBMutex::Release() noexcept {
  if (!HeldHere(*this)) return false;
  host::StoreWord(&lastOwnerPID, gPID);
  // A depth of 0 under a named holder only comes from a damaged file; it is
  // taken as the last level rather than wrapped round.
  uint32_t depth = lockCount;
  depth = depth > 0 ? depth - 1 : 0;
  host::StoreWord(&lockCount, depth);
  if (depth == 0) {
    NoteReleased(*this);
    host::StoreWord(&ownerPID, 0);
    Unlock(*this);
  }
  return true;
}

void DBMutex::Abandon() noexcept {
  if (HeldHere(*this)) NoteReleased(*this);
}

void DBMutex::ForgetHoldsIn(const void* begin, const void* end) noexcept {
  auto* first = static_cast<const unsigned char*>(begin);
  auto* last = static_cast<const unsigned char*>(end);
  HoldList& holds = Holds();
  for (uint32_t i = 0; i < holds.count;) {
    auto* at = reinterpret_cast<const unsigned char*>(holds.mutex[i]);
    if (at >= first && at < last) {
      holds.mutex[i] = holds.mutex[--holds.count];
    } else {
      ++i;
    }
  }
}

bool DBMutex::ReleaseAll() noexcept {
  if (!HeldHere(*this)) return false;
  NoteReleased(*this);
  host::StoreWord(&lockCount, 0u);
  host::StoreWord(&ownerPID, 0);
  Unlock(*this);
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
// Re-checks, under the init lock, who blocks the mutex, asking the system
// again whether that process is gone: two processes that met the same dead
// holder clear it once, since the second finds the mutex free or held by a
// live process that took it in between.
//
// Cannot defend against: a holder that is alive but never releases (a
// process stopped in a debugger holds the machine's file service until it
// goes on), and a damaged file whose words name a live process.
void DBMutex::ForceRelease() noexcept {
  // The mutex tests stop a process here, after it judged the blocker gone
  // and before it re-checks under the init lock, and again after it let go.
  CrashPoint("DBMutex::ForceRelease:enter");
  DB::LockDBMutexBytes();
  if (Orphaned(*this)) {
    host::StoreWord(&lockCount, 0u);
    host::StoreWord(&ownerPID, 0);
    // Wakes a sleeper when the dead holder had any, so that the waiters
    // do not each wait out their sleep.
    Unlock(*this);
  }
  DB::UnockDBMutexBytes();
  CrashPoint("DBMutex::ForceRelease:exit");
}
