// MutexBackoff: the one way a waiter for a mutex in the database file
// passes the time between two looks at the mutex's word: a short spin, then
// a while of giving the processor away, then sleeps in the kernel on the
// word that end by themselves so that a dead holder is noticed. Both the
// waiter that may take the mutex where it finds it (DBMutex::Grab) and the
// waiter that may look at it only under another lock (the index's lookup
// of a file record, which must let the database mutex go while it waits)
// follow it, so that no wait for a mutex burns a processor behind a holder
// that does not go on.
//
// Phases of one wait:
//
//   spin (kSpinLooks looks, 1, 2, 4 ... kMaxPauses pauses between them)
//     --> yield (kYieldLooks looks, sched_yield between them)
//       --> sleep (Pause answers false; each sleep SleepMilliseconds long)
//
// Concurrency: one waiter's; never shared.
#ifndef XANT_DB_MUTEXBACKOFF_H_
#define XANT_DB_MUTEXBACKOFF_H_

#include <cstdint>

#include "XantNLM.h"
#include "host/SpinWord.h"

class MutexBackoff {
 public:
  // How long a sleeper sleeps before it looks again by itself: the longest a
  // dead holder (or a releaser killed between its release and its wake) keeps
  // a sleeping waiter from the mutex. For its first kShortSleeps sleeps a
  // waiter looks every kSleepMilliseconds; a holder that has kept it waiting
  // that long (a fifth of a second) is most likely stopped or dead, and from
  // then on it looks half as often. A look is cheap in instructions (a futex
  // return and one F_GETLK) but not in time: on a virtual machine the timer's
  // wake-up and the two context switches cost 45-70 us each, and 15 sleepers
  // of a stopped holder looking 50 times a second used 5.6 % of a processor.
  // Chosen somewhat arbitrarily.
  static constexpr uint32_t kSleepMilliseconds = 20;
  static constexpr uint32_t kLongSleepMilliseconds = 40;
  static constexpr uint32_t kShortSleeps = 10;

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
  static constexpr uint32_t kSpinLooks = 4;
  static constexpr uint32_t kMaxPauses = 4;
  static constexpr uint32_t kYieldLooks = 2000;

  // The pause after a look that found the mutex held: true when the waiter
  // is to look again, false once the looks are spent and it is to sleep
  // (and from then on).
  bool Pause() noexcept {
    if (fLooks < kSpinLooks) {
      ++fLooks;
      for (uint32_t p = 0; p < fPauses; ++p) host::SpinPause();
      if (fPauses < kMaxPauses) fPauses *= 2;
      return true;
    }
    if (fLooks < kSpinLooks + kYieldLooks) {
      ++fLooks;
      nlm_yield();
      return true;
    }
    fSpent = true;
    return false;
  }
  // Whether Pause has answered false: the waiter is to sleep.
  bool Spent() const noexcept { return fSpent; }

  // The length of the next sleep; counts it.
  uint32_t NextSleepMilliseconds() noexcept {
    return fSleeps++ < kShortSleeps ? kSleepMilliseconds : kLongSleepMilliseconds;
  }
  // Whether the waiter has slept at least once.
  bool Slept() const noexcept { return fSleeps != 0; }

 private:
  uint32_t fLooks = 0;
  uint32_t fPauses = 1;
  uint32_t fSleeps = 0;
  bool fSpent = false;
};

#endif  // XANT_DB_MUTEXBACKOFF_H_
