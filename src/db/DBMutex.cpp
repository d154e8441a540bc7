#include "db/DBMutex.h"

#include "XantNLM.h"
#include "db/CrashPoint.h"
#include "db/DB.h"
#include "db/Liveness.h"
#include "host/SpinWord.h"

namespace {

uint32_t SpinValue() noexcept { return static_cast<uint32_t>(gPID); }

// The process that blocks the mutex: its holder, or, in the short window
// after SpinLockTry and before the holder stored its id, the taker named by
// spinLock. 0 when the mutex is free.
int32_t Blocker(const DBMutex& m) noexcept {
  int32_t owner = host::LoadWord(&m.ownerPID);
  if (owner != 0) return owner;
  return static_cast<int32_t>(host::LoadWord(&m.spinLock));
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

}  // namespace

void DBMutex::Take() noexcept {
  host::StoreWord(&lockCount, 1u);
  host::StoreWord(&lastOwnerPID, 0);
  host::StoreWord(&ownerPID, gPID);
  NoteHeld(*this);
}

void DBMutex::Grab() noexcept {
  if (HeldHere(*this)) {
    host::StoreWord(&lockCount, lockCount + 1);
    return;
  }
  int32_t asked = 0;  // the blocker last asked about, and when
  uint64_t askedAt = 0;
  for (;;) {
    if (host::SpinLockTry(&spinLock, SpinValue())) {
      Take();
      return;
    }
    int32_t blocker = Blocker(*this);
    if (blocker != 0) {
      uint64_t now = GetElapsedMilliSeconds();
      if (blocker != asked || now - askedAt >= kReaskMilliseconds) {
        asked = blocker;
        askedAt = now;
        if (BlockerOrphans(*this, blocker)) ForceRelease();
      }
    }
    nlm_yield();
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
    host::SpinUnlock(&spinLock);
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
  host::SpinUnlock(&spinLock);
  return true;
}

// The recovery of a dead holder's mutex.
//
// Repairs: a mutex whose ownerPID names a process that is gone (it died
// holding the mutex at any depth), and a mutex whose ownerPID is still 0 but
// whose spinLock names a process that is gone (it died between its
// compare-and-swap and the store of its id), or whose ownerPID is 0 and
// whose spinLock names this process, which is not taking it (Orphaned).
// Each is set Free: lockCount, then ownerPID, and last the lock word;
// lastOwnerPID is kept for the dumps.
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
    host::SpinUnlock(&spinLock);
  }
  DB::UnockDBMutexBytes();
  CrashPoint("DBMutex::ForceRelease:exit");
}
