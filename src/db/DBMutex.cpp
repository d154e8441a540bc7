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

}  // namespace

void DBMutex::Take() noexcept {
  host::StoreWord(&lockCount, 1u);
  host::StoreWord(&lastOwnerPID, 0);
  host::StoreWord(&ownerPID, gPID);
}

void DBMutex::Grab() noexcept {
  if (host::LoadWord(&ownerPID) == gPID) {
    host::StoreWord(&lockCount, lockCount + 1);
    return;
  }
  for (;;) {
    if (host::SpinLockTry(&spinLock, SpinValue())) {
      Take();
      return;
    }
    int32_t blocker = Blocker(*this);
    if (blocker != 0 && liveness::ProcessGone(blocker)) ForceRelease();
    nlm_yield();
  }
}

bool DBMutex::TryGrab() noexcept {
  if (host::LoadWord(&ownerPID) == gPID) {
    host::StoreWord(&lockCount, lockCount + 1);
    return true;
  }
  if (host::SpinLockTry(&spinLock, SpinValue())) {
    Take();
    return true;
  }
  int32_t blocker = Blocker(*this);
  if (blocker == 0 || !liveness::ProcessGone(blocker)) return false;
  ForceRelease();
  if (!host::SpinLockTry(&spinLock, SpinValue())) return false;
  Take();
  return true;
}

bool DBMutex::Release() noexcept {
  if (host::LoadWord(&ownerPID) != gPID) return false;
  host::StoreWord(&lastOwnerPID, gPID);
  // A depth of 0 under a named holder only comes from a damaged file; it is
  // taken as the last level rather than wrapped round.
  uint32_t depth = lockCount;
  depth = depth > 0 ? depth - 1 : 0;
  host::StoreWord(&lockCount, depth);
  if (depth == 0) {
    host::StoreWord(&ownerPID, 0);
    host::SpinUnlock(&spinLock);
  }
  return true;
}

bool DBMutex::ReleaseAll() noexcept {
  if (host::LoadWord(&ownerPID) != gPID) return false;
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
// compare-and-swap and the store of its id). Either is set Free: lockCount,
// then ownerPID, and last the lock word; lastOwnerPID is kept for the dumps.
//
// Re-checks, under the init lock, who blocks the mutex: two processes that
// met the same dead holder clear it once, since the second finds the mutex
// free or held by a live process that took it in between.
//
// Cannot defend against: a holder that is alive but never releases (a
// process stopped in a debugger holds the machine's file service until it
// goes on), and a damaged file whose words name a live process.
void DBMutex::ForceRelease() noexcept {
  // The mutex tests stop a process here, after it judged the blocker gone
  // and before it re-checks under the init lock, and again after it let go.
  CrashPoint("DBMutex::ForceRelease:enter");
  DB::LockDBMutexBytes();
  int32_t owner = host::LoadWord(&ownerPID);
  int32_t blocker = owner != 0 ? owner : static_cast<int32_t>(host::LoadWord(&spinLock));
  if (blocker != 0 && liveness::ProcessGone(blocker)) {
    host::StoreWord(&lockCount, 0u);
    host::StoreWord(&ownerPID, 0);
    host::SpinUnlock(&spinLock);
  }
  DB::UnockDBMutexBytes();
  CrashPoint("DBMutex::ForceRelease:exit");
}
