#include "session/StoreCalls.h"

#include "db/LastError.h"
#include "db/WordMutex.h"
#include "host/Futex.h"
#include "session/NLMData.h"

namespace store_calls {

namespace {

// How long a close sleeps between two cancellations of the waits still
// inside its reference (a wait that had not reached the store at the first
// one finds the next).
constexpr uint32_t kCloseLookMilliseconds = 20;

uint32_t LoadSeq(const uint32_t* word) noexcept { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }

}  // namespace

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

XantStatus WaitLock(LockBackend& store, NLMData* ref, const NLMBRL& lock,
                    int64_t timeoutMs) noexcept {
  // Present before the look at `closing`, as the close stores `closing`
  // before it looks at the count (FileLockStoreWait.cpp explains the
  // pairing).
  (void)__atomic_add_fetch(&ref->waitsInside, 1u, __ATOMIC_SEQ_CST);
  XantStatus status = XantNoErr;
  if (LoadSeq(&ref->closing) != 0) {
    status = XantDBInvalidRefErr;
  } else {
    // Not on the reference's turn: the store serialises its attempts with
    // the other calls on the session itself and holds nothing across the
    // watch, so the other threads' calls through ref go on meanwhile.
    status = Noted(store, store.WaitLock(ref, lock, timeoutMs));
  }
  bool closing = LoadSeq(&ref->closing) != 0;
  (void)__atomic_sub_fetch(&ref->waitsInside, 1u, __ATOMIC_SEQ_CST);
  if (closing) host::FutexWakeOne(&ref->waitsInside);
  return status;
}

XantStatus CloseSession(LockBackend& store, NLMData* ref) noexcept {
  // The waits through the reference end first: the store's session must
  // outlive every call inside it.
  __atomic_store_n(&ref->closing, 1u, __ATOMIC_SEQ_CST);
  store.CancelWaits(ref);
  for (uint32_t inside; (inside = LoadSeq(&ref->waitsInside)) != 0;) {
    host::FutexWait(&ref->waitsInside, inside, kCloseLookMilliseconds);
    store.CancelWaits(ref);
  }
  return OnTurn(store, ref, [&] { return store.CloseSession(ref); });
}

}  // namespace store_calls
