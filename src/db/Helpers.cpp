// The exported helpers of the database layer: the plain liveness probe, the
// millisecond clock, and the two ways in which the library gives up the
// processor.
#include "XantNLM.h"
#include "host/HostSys.h"

extern "C" {

bool InvalidPID(int pid) noexcept { return pid != 0 && host::ProcessMissing(pid); }

uint64_t GetElapsedMilliSeconds(void) noexcept {
  uint32_t numer = 1;
  uint32_t denom = 1;
  host::TickTimebase(&numer, &denom);
  uint64_t ticks = host::MonotonicTicks();
  double ms = static_cast<double>(ticks) * numer / denom / 1000000.0;
  return static_cast<uint64_t>(ms);
}

void nlm_yield(void) noexcept { host::Yield(); }

void nlm_sleep(uint32_t milliseconds) noexcept { host::SleepMilliseconds(milliseconds); }

}  // extern "C"
