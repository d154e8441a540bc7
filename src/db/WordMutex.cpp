#include "db/WordMutex.h"

#include "host/Futex.h"

namespace {

// A sleeper wakes by itself after this long and looks again (chosen
// somewhat arbitrarily; a wake is never lost, so this only bounds the cost
// of a surprise).
constexpr uint32_t kSleepMilliseconds = 1000;

}  // namespace

// The word is marked 2 before each sleep and taken as 2: the taker cannot
// know whether another thread still sleeps, so its release wakes one.
void WordMutex::Wait() noexcept {
  while (__atomic_exchange_n(&word, 2u, __ATOMIC_ACQUIRE) != 0) {
    host::FutexWait(&word, 2u, kSleepMilliseconds);
  }
}

void WordMutex::Wake() noexcept { host::FutexWakeOne(&word); }
