// The exported range-lock calls: XantByteRangeLock, XantByteRangeUnlock,
// XantCanRead, XantCanWrite, XantByteRangeLockWait and XantCancelWait. Each
// tests its reference and checks its arguments alike for every back end,
// then hands the call to the back end in use (api/StoreDispatch.h): the
// file store's locks and checks are in manager/FileLockStoreLocks.cpp, its
// waits in manager/FileLockStoreWait.cpp.
//
// No process-wide lock is taken on the file back end: the handle is tested
// against the reference table without reading through it
// (NLMDB::ValidRef), and the call's work is serialised by its record's
// mutex alone.
#include "XantNLM.h"
#include "filestore/LockCall.h"
#include "session/NLMData.h"
#include "api/StoreDispatch.h"

bool MakeRange(uint32_t type, uint64_t offset, uint64_t length, NLMBRL* out) noexcept {
  uint64_t last = offset + (length - 1);
  if (last < offset) return false;
  *out = NLMBRL::Make(type, offset, last);
  return true;
}

bool StorableLockType(uint32_t type) noexcept {
  return type == XantReadLock || type == XantWriteLock;
}

namespace {

// An unlock also takes 0, the pattern that matches a lock of either type.
bool UnlockType(uint32_t type) noexcept { return type == 0 || StorableLockType(type); }

// A lock (Add) or an unlock of [offset, offset + length - 1].
template <bool Add>
XantStatus ChangeLock(NLMData* ref, uint32_t type, uint64_t offset, uint64_t length) noexcept {
  return WithStore(ref, [&](auto& store) -> XantStatus {
    const bool typeAccepted = Add ? StorableLockType(type) : UnlockType(type);
    NLMBRL range;
    if (!typeAccepted || length == 0 || !MakeRange(type, offset, length, &range)) {
      return XantParamErr;
    }
    return OnTurn(store, ref,
                  [&] { return Add ? store.AddLock(ref, range) : store.RemoveLock(ref, range); });
  });
}

// XantCanRead (access XantRead) and XantCanWrite (XantWrite): the open must
// have the access; an empty range is always free.
XantStatus CheckAccess(NLMData* ref, int32_t access, uint64_t offset, uint64_t length) noexcept {
  return WithStore(ref, [&](auto& store) -> XantStatus {
    if ((ref->permissions & access) == 0) return XantParamErr;
    if (length == 0) return XantNoErr;
    NLMBRL range;
    const uint32_t type = access == XantRead ? XantReadLock : XantWriteLock;
    if (!MakeRange(type, offset, length, &range)) return XantParamErr;
    return OnTurn(store, ref, [&] { return store.CheckAccess(ref, range); });
  });
}

}  // namespace

extern "C" XantStatus XantByteRangeLock(NLMData* ref, XantLockType type, uint64_t offset,
                                        uint64_t length) noexcept {
  return ChangeLock<true>(ref, type, offset, length);
}

extern "C" XantStatus XantByteRangeUnlock(NLMData* ref, XantLockType type, uint64_t offset,
                                          uint64_t length) noexcept {
  return ChangeLock<false>(ref, type, offset, length);
}

extern "C" XantStatus XantCanRead(NLMData* ref, uint64_t offset, uint64_t length) noexcept {
  return CheckAccess(ref, XantRead, offset, length);
}

extern "C" XantStatus XantCanWrite(NLMData* ref, uint64_t offset, uint64_t length) noexcept {
  return CheckAccess(ref, XantWrite, offset, length);
}

// A time limit of 0 is the plain lock; a negative one is none.
extern "C" XantStatus XantByteRangeLockWait(NLMData* ref, XantLockType type, uint64_t offset,
                                            uint64_t length, int32_t timeoutMilliseconds) noexcept {
  if (timeoutMilliseconds == 0) return XantByteRangeLock(ref, type, offset, length);
  return WithStore(ref, [&](auto& store) -> XantStatus {
    NLMBRL range;
    if (!StorableLockType(type) || length == 0 || !MakeRange(type, offset, length, &range)) {
      return XantParamErr;
    }
    return WaitOn(store, ref, range, timeoutMilliseconds < 0 ? -1 : timeoutMilliseconds);
  });
}

// On the file back end safe in a signal handler (FileLockStore.h).
extern "C" XantStatus XantCancelWait(NLMData* ref) noexcept {
  return WithStore(ref, [&](auto& store) -> XantStatus {
    store.CancelWaits(ref);
    return XantNoErr;
  });
}
