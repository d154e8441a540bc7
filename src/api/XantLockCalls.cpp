// The exported range-lock calls: XantByteRangeLock, XantByteRangeUnlock,
// XantCanRead, XantCanWrite, XantByteRangeLockWait and XantCancelWait. Each
// tests its reference and checks its arguments alike for every back end,
// then hands the call to the back end in use (api/BackendRoute.h): the
// file store's locks and checks are in filestore/FileLockStoreLocks.cpp,
// its waits in filestore/FileLockStoreWait.cpp; a lock store's calls run on
// the reference's turn (session/StoreCalls.h).
//
// No process-wide lock is taken on the file back end: the handle is tested
// against the reference table without reading through it
// (NLMDB::ValidRef), and the call's work is serialised by its record's
// mutex alone.
#include "XantNLM.h"
#include "api/BackendRoute.h"
#include "session/NLMData.h"
#include "session/StoreCalls.h"

namespace {

// The range [offset, offset + length - 1], or false when it is empty or its
// last byte would lie beyond 2^64 - 1: stored, it would end before it
// starts.
bool MakeRange(uint32_t type, uint64_t offset, uint64_t length, NLMBRL* out) noexcept {
  if (length == 0) return false;
  uint64_t last = offset + (length - 1);
  if (last < offset) return false;
  *out = NLMBRL::Make(type, offset, last);
  return true;
}

// The lock types a lock may be stored with. Any other value would be kept
// in the file as it is, and the conflict rule, which knows read and write
// only, would let other sessions' locks through it.
bool StorableLockType(uint32_t type) noexcept {
  return type == XantReadLock || type == XantWriteLock;
}

// An unlock also takes 0, the pattern that matches a lock of either type.
bool UnlockType(uint32_t type) noexcept { return type == 0 || StorableLockType(type); }

// The range of a lock (or waiting lock) of type on [offset, offset +
// length - 1]; false for arguments that make none.
bool LockRange(uint32_t type, uint64_t offset, uint64_t length, NLMBRL* out) noexcept {
  return StorableLockType(type) && MakeRange(type, offset, length, out);
}

// The range of an access check of access (XantRead or XantWrite), as the
// lock type it is checked against. An empty range is always free: *empty.
bool AccessRange(const NLMData* ref, int32_t access, uint64_t offset, uint64_t length, NLMBRL* out,
                 bool* empty) noexcept {
  if ((ref->permissions & access) == 0) return false;
  *empty = length == 0;
  if (*empty) return true;
  const uint32_t type = access == XantRead ? XantReadLock : XantWriteLock;
  return MakeRange(type, offset, length, out);
}

// XantCanRead and XantCanWrite.
XantStatus CheckAccessOfRef(NLMData* ref, int32_t access, uint64_t offset,
                            uint64_t length) noexcept {
  const BackendRoute route = RouteOfRef(ref);
  if (route.refusal != XantNoErr) return route.refusal;
  NLMBRL range;
  bool empty = false;
  if (!AccessRange(ref, access, offset, length, &range, &empty)) return XantParamErr;
  if (empty) return XantNoErr;
  if (route.file != nullptr) return route.file->CheckAccess(ref, range);
  return store_calls::CheckAccessUnderCallMutex(*route.store, ref, range);
}

}  // namespace

extern "C" XantStatus XantByteRangeLock(NLMData* ref, XantLockType type, uint64_t offset,
                                        uint64_t length) noexcept {
  const BackendRoute route = RouteOfRef(ref);
  if (route.refusal != XantNoErr) return route.refusal;
  NLMBRL range;
  if (!LockRange(type, offset, length, &range)) return XantParamErr;
  if (route.file != nullptr) return route.file->AddLock(ref, range);
  return store_calls::AddLockUnderCallMutex(*route.store, ref, range);
}

extern "C" XantStatus XantByteRangeUnlock(NLMData* ref, XantLockType type, uint64_t offset,
                                          uint64_t length) noexcept {
  const BackendRoute route = RouteOfRef(ref);
  if (route.refusal != XantNoErr) return route.refusal;
  NLMBRL range;
  if (!UnlockType(type) || !MakeRange(type, offset, length, &range)) return XantParamErr;
  if (route.file != nullptr) return route.file->RemoveLock(ref, range);
  return store_calls::RemoveLockUnderCallMutex(*route.store, ref, range);
}

extern "C" XantStatus XantCanRead(NLMData* ref, uint64_t offset, uint64_t length) noexcept {
  return CheckAccessOfRef(ref, XantRead, offset, length);
}

extern "C" XantStatus XantCanWrite(NLMData* ref, uint64_t offset, uint64_t length) noexcept {
  return CheckAccessOfRef(ref, XantWrite, offset, length);
}

// A time limit of 0 is the plain lock; a negative one is none.
extern "C" XantStatus XantByteRangeLockWait(NLMData* ref, XantLockType type, uint64_t offset,
                                            uint64_t length, int32_t timeoutMilliseconds) noexcept {
  if (timeoutMilliseconds == 0) return XantByteRangeLock(ref, type, offset, length);
  const BackendRoute route = RouteOfRef(ref);
  if (route.refusal != XantNoErr) return route.refusal;
  NLMBRL range;
  if (!LockRange(type, offset, length, &range)) return XantParamErr;
  const int64_t timeoutMs = timeoutMilliseconds < 0 ? -1 : timeoutMilliseconds;
  if (route.file != nullptr) return route.file->WaitLock(ref, range, timeoutMs);
  return store_calls::WaitLockWithoutCallMutex(*route.store, ref, range, timeoutMs);
}

// Safe in a signal handler on either back end: no mutex, atomics and a
// futex wake (FileLockStore.h, EtcdLockStore.h).
extern "C" XantStatus XantCancelWait(NLMData* ref) noexcept {
  const BackendRoute route = RouteOfRef(ref);
  if (route.refusal != XantNoErr) return route.refusal;
  if (route.file != nullptr) {
    route.file->CancelWaits(ref);
  } else {
    route.store->CancelWaits(ref);
  }
  return XantNoErr;
}
