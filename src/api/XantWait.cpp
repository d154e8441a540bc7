// Waiting for a range lock. A first form: it tries again every millisecond
// until the lock is had or the time runs out.
#include "XantNLM.h"

extern "C" XantStatus XantByteRangeLockWait(NLMData* ref, XantLockType type, uint64_t offset,
                                            uint64_t length,
                                            int32_t timeoutMilliseconds) noexcept {
  uint64_t start = GetElapsedMilliSeconds();
  for (;;) {
    XantStatus status = XantByteRangeLock(ref, type, offset, length);
    if (status != XantLockConflict || timeoutMilliseconds == 0) return status;
    if (timeoutMilliseconds > 0 &&
        GetElapsedMilliSeconds() - start >= static_cast<uint64_t>(timeoutMilliseconds)) {
      return XantLockConflict;
    }
    nlm_sleep(1);
  }
}

extern "C" XantStatus XantCancelWait(NLMData* ref) noexcept {
  return ref == nullptr ? XantDBInvalidRefErr : XantNoErr;
}
