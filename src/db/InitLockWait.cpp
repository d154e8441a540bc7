// DB::WaitForInitLock: the wait of a start-up, and of the repair of a dead
// holder's mutex, for the init lock (a write record lock on bytes 0 to 3).
//
// The wait is bounded: the lock is a record lock on the file, and any
// process that may read the file can hold a read lock there for as long as
// it likes, which no write lock can pass; a start-up or a repair that is
// stopped (SIGSTOP, a debugger) holds it as long. Unbounded, either kept
// every later start-up waiting for ever. A start-up that cannot have it
// within its bound fails and names the holder (F_GETLK); see DB::Open.
//
// The wait follows the library's one policy for a mutex that is held
// (MutexBackoff.h): a short spin, a while of yields, then sleeps. The
// release of a record lock wakes nobody who only tries it (F_SETLKW would be
// woken, but nothing but a signal ends its wait early, and a library sends
// none), so a sleeper looks again by itself, as a mutex's sleeper does.
//
// Concurrency: as TryTakeInitLock, whose count of holds a thread of the
// process changes only under the rules of DB.h (the start-up runs alone; the
// repairs are one at a time per process, DBMutex.cpp).
#include <algorithm>

#include "XantNLM.h"
#include "db/DB.h"
#include "host/HostSys.h"

DB::InitLock DB::WaitForInitLock(uint32_t milliseconds, host::RangeHolder* holder) noexcept {
  // In nanoseconds, so that the wait never ends before its bound (two
  // readings in whole milliseconds may differ by the bound after less).
  const uint64_t deadline = host::MonotonicTicks() + uint64_t{milliseconds} * 1000000u;
  InitLockBackOff backOff;
  bool lastLook = false;
  for (;;) {
    InitLock result = TryTakeInitLock();
    if (result != InitLock::kBusy) return result;
    uint64_t now = host::MonotonicTicks();
    if (now >= deadline) {
      *holder = host::AnyLockHolder(fFileDesc, layout::kInitLockStart, layout::kInitLockLength);
      // Let go just now: one more attempt, so that a holder that let go as
      // the time ran out is no failure.
      if (holder->kind == host::RangeHolder::Kind::kNone && !lastLook) {
        lastLook = true;
        continue;
      }
      return InitLock::kTimedOut;
    }
    backOff.Pause((deadline - now + 999999u) / 1000000u);
  }
}
