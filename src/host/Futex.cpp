#include "host/Futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

namespace host {

void FutexWait(const uint32_t* word, uint32_t expected, uint32_t timeoutMilliseconds) noexcept {
  // A relative timeout: FUTEX_WAIT measures it on the monotonic clock.
  timespec timeout;
  timeout.tv_sec = static_cast<time_t>(timeoutMilliseconds / 1000);
  timeout.tv_nsec = static_cast<long>(timeoutMilliseconds % 1000) * 1000000L;
  // EINTR, EAGAIN and ETIMEDOUT all send the caller back to look at the
  // word, so the result is not needed; no retry here on EINTR, since the
  // caller's loop is the retry.
  (void)syscall(SYS_futex, word, FUTEX_WAIT, expected, &timeout, nullptr, 0);
}

void FutexWakeOne(const uint32_t* word) noexcept {
  (void)syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

void FutexWakeAll(const uint32_t* word) noexcept {
  (void)syscall(SYS_futex, word, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

}  // namespace host
