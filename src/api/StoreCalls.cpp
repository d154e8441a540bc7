#include "api/StoreCalls.h"

#include "api/LockCall.h"
#include "api/NLMData.h"
#include "db/LastError.h"
#include "db/WordMutex.h"
#include "host/Futex.h"
#include "host/HostSys.h"
#include "manager/NLMDB.h"

namespace store_calls {

namespace {

// How long a close sleeps between two cancellations of the waits still
// inside its reference (a wait that had not reached the store at the first
// one finds the next).
constexpr uint32_t kCloseLookMilliseconds = 20;

// The installed store's manager with a live reference of it, or the status.
XantStatus Enter(const NLMData* ref, NLMDB** out) noexcept {
  NLMDB* manager = NLMDB::InstalledStore();
  *out = manager;
  if (manager == nullptr) return XantNotInitializedErr;
  return manager->ValidRef(ref) ? XantNoErr : XantDBInvalidRefErr;
}

uint32_t LoadSeq(const uint32_t* word) noexcept { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }

}  // namespace

BackendSession SessionOf(const NLMData& ref) noexcept {
  BackendSession session;
  session.key = {gPID, ref.sessionID};
  session.permissions = ref.permissions;
  session.fileRef = ref.fileRef;
  session.token = ref.storeToken;
  session.epoch = ref.storeEpoch;
  return session;
}

XantStatus Noted(NLMDB* manager, XantStatus status) noexcept {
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
    std::string why = manager->fStore->LastError();
    if (!why.empty()) SetLastError("%s", why.c_str());
  } catch (...) {
  }
  return status;
}

XantStatus ChangeLock(NLMData* ref, uint32_t type, bool typeAccepted, uint64_t offset,
                      uint64_t length, bool add) noexcept {
  NLMDB* manager = nullptr;
  XantStatus status = Enter(ref, &manager);
  if (status != XantNoErr) return status;
  NLMBRL range;
  if (!typeAccepted || length == 0 || !MakeRange(type, offset, length, &range)) {
    return XantParamErr;
  }
  WordMutexLock call(&ref->callMutex);
  BackendSession session = SessionOf(*ref);
  status = add ? manager->fStore->AddLock(&session, range)
               : manager->fStore->RemoveLock(&session, range);
  return Noted(manager, status);
}

XantStatus CheckAccess(NLMData* ref, int32_t access, uint64_t offset, uint64_t length) noexcept {
  NLMDB* manager = nullptr;
  XantStatus status = Enter(ref, &manager);
  if (status != XantNoErr) return status;
  if ((ref->permissions & access) == 0) return XantParamErr;
  if (length == 0) return XantNoErr;
  NLMBRL range;
  uint32_t type = access == XantRead ? XantReadLock : XantWriteLock;
  if (!MakeRange(type, offset, length, &range)) return XantParamErr;
  WordMutexLock call(&ref->callMutex);
  BackendSession session = SessionOf(*ref);
  return Noted(manager, manager->fStore->CheckAccess(&session, range));
}

XantStatus WaitLock(NLMData* ref, uint32_t type, uint64_t offset, uint64_t length,
                    int32_t timeoutMilliseconds) noexcept {
  NLMDB* manager = nullptr;
  XantStatus status = Enter(ref, &manager);
  if (status != XantNoErr) return status;
  NLMBRL range;
  if (!StorableLockType(type) || length == 0 || !MakeRange(type, offset, length, &range)) {
    return XantParamErr;
  }
  // Present before the look at `closing`, as the close stores `closing`
  // before it looks at the count (XantWait.cpp explains the pairing).
  (void)__atomic_add_fetch(&ref->waitsInside, 1u, __ATOMIC_SEQ_CST);
  if (LoadSeq(&ref->closing) != 0) {
    status = XantDBInvalidRefErr;
  } else {
    WordMutexLock call(&ref->callMutex);
    BackendSession session = SessionOf(*ref);
    status = manager->fStore->WaitLock(&session, range,
                                       timeoutMilliseconds < 0 ? -1 : timeoutMilliseconds);
    status = Noted(manager, status);
  }
  bool closing = LoadSeq(&ref->closing) != 0;
  (void)__atomic_sub_fetch(&ref->waitsInside, 1u, __ATOMIC_SEQ_CST);
  if (closing) host::FutexWakeOne(&ref->waitsInside);
  return status;
}

XantStatus CancelWait(NLMData* ref) noexcept {
  NLMDB* manager = nullptr;
  XantStatus status = Enter(ref, &manager);
  if (status != XantNoErr) return status;
  manager->fStore->CancelWaits(SessionOf(*ref));
  return XantNoErr;
}

XantStatus CloseRef(NLMData* ref) noexcept {
  NLMDB* manager = nullptr;
  XantStatus status = Enter(ref, &manager);
  if (status != XantNoErr) return status;
  // The waits through the reference end first: the store's session must
  // outlive every call inside it.
  __atomic_store_n(&ref->closing, 1u, __ATOMIC_SEQ_CST);
  BackendSession session = SessionOf(*ref);
  manager->fStore->CancelWaits(session);
  for (uint32_t inside; (inside = LoadSeq(&ref->waitsInside)) != 0;) {
    host::FutexWait(&ref->waitsInside, inside, kCloseLookMilliseconds);
    manager->fStore->CancelWaits(session);
  }
  {
    WordMutexLock call(&ref->callMutex);
    // A session the store lost is closed all the same: the reference goes,
    // and the status tells the caller its locks had gone before.
    status = Noted(manager, manager->fStore->CloseSession(&session));
  }
  if (ref->fileRef.refKind == kRefKindPosix) host::CloseFile(ref->fileRef.descriptor);
  {
    ThreadMutexGuard guard(&manager->fMutex);
    guard.Grab();
    manager->DeleteNLMRef(ref);
  }
  return status;
}

XantStatus CloseAll() noexcept {
  NLMDB* manager = NLMDB::InstalledStore();
  if (manager == nullptr) return XantNotInitializedErr;
  for (;;) {
    NLMData* head = nullptr;
    {
      ThreadMutexGuard guard(&manager->fMutex);
      guard.Grab();
      head = manager->fRefList;
    }
    if (head == nullptr) break;
    (void)CloseRef(head);
  }
  return NLMDB::NLMDBClose();
}

}  // namespace store_calls
