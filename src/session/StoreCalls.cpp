#include "session/StoreCalls.h"

#include <string>

#include "db/LastError.h"
#include "db/WordMutex.h"
#include "session/NLMData.h"
#include "session/RefWaits.h"

namespace store_calls {

XantStatus Noted(LockBackend& store, XantStatus status) noexcept {
  switch (status) {
    case XantNoErr:
    case XantLockConflict:
    case XantOpenDenied:
    case XantBRLRecNotFound:
    case XantWaitCanceled:
    case XantDeadlockErr:
      return status;
    default:
      break;
  }
  try {
    std::string why = store.LastError();
    if (!why.empty()) SetLastError("%s", why.c_str());
  } catch (...) {
  }
  return status;
}

XantStatus AddLockUnderCallMutex(LockBackend& store, NLMData* ref, const NLMBRL& lock) noexcept {
  WordMutexLock call(&ref->callMutex);
  return Noted(store, store.AddLock(ref, lock));
}

XantStatus RemoveLockUnderCallMutex(LockBackend& store, NLMData* ref, const NLMBRL& lock) noexcept {
  WordMutexLock call(&ref->callMutex);
  return Noted(store, store.RemoveLock(ref, lock));
}

XantStatus CheckAccessUnderCallMutex(LockBackend& store, NLMData* ref,
                                     const NLMBRL& range) noexcept {
  WordMutexLock call(&ref->callMutex);
  return Noted(store, store.CheckAccess(ref, range));
}

XantStatus WaitLockWithoutCallMutex(LockBackend& store, NLMData* ref, const NLMBRL& lock,
                                    int64_t timeoutMs) noexcept {
  // Present before the look at `closing` (session/RefWaits.h).
  RefWaitPresence presence(ref);
  if (presence.Closing()) return XantDBInvalidRefErr;
  // Not on the reference's turn: the store serialises its attempts with
  // the other calls on the session itself and holds nothing across the
  // watch, so the other threads' calls through ref go on meanwhile.
  return Noted(store, store.WaitLock(ref, lock, timeoutMs));
}

XantStatus CloseSessionUnderCallMutex(LockBackend& store, NLMData* ref) noexcept {
  // The waits through the reference end first: the store's session must
  // outlive every call inside it.
  EndRefWaitsForClose(store, ref);
  WordMutexLock call(&ref->callMutex);
  return Noted(store, store.CloseSession(ref));
}

}  // namespace store_calls
