// Range locks and access checks through a reference.
//
// Every reference keeps, in process memory, the offsets of the lock records
// it added. An access check through a reference that holds exactly the lock
// asked about is answered from that list without taking any lock and without
// a system call; otherwise the fork's lock list is scanned under the record
// mutex alone. Every call goes to the reference's file record directly (the
// offset the open remembered), without the database lock and without the
// index; a lock or unlock takes the database lock only when it needs the
// allocator.
#include <cstdlib>
#include <new>

#include "XantNLM.h"
#include "api/LockCall.h"
#include "api/NLMData.h"
#include "db/Liveness.h"
#include "manager/LockedFileRecord.h"
#include "manager/NLMDB.h"
#include "records/WakeList.h"

bool MakeRange(uint32_t type, uint64_t offset, uint64_t length, NLMBRL* out) noexcept {
  uint64_t last = offset + (length - 1);
  if (last < offset) return false;
  *out = NLMBRL::Make(type, offset, last);
  return true;
}

void AddBRLToRef(NLMData* ref, uint32_t offset) noexcept {
  NLMHeldBRL* node = ref->spareHeld;
  if (node != nullptr) {
    ref->spareHeld = node->nextHeld;
    --ref->spareHeldCount;
  } else {
    node = static_cast<NLMHeldBRL*>(std::malloc(sizeof(NLMHeldBRL)));
  }
  // Without a node the lock still stands; access checks take the full path.
  if (node == nullptr) return;
  node->brlOffset = offset;
  node->nextHeld = ref->heldLocks;
  ref->heldLocks = node;
}

bool StorableLockType(uint32_t type) noexcept {
  return type == XantReadLock || type == XantWriteLock;
}

namespace {

void RemoveBRLFromRef(NLMData* ref, uint32_t offset) noexcept XANT_REQUIRES(ref->callMutex) {
  for (NLMHeldBRL** link = &ref->heldLocks; *link != nullptr; link = &(*link)->nextHeld) {
    if ((*link)->brlOffset == offset) {
      NLMHeldBRL* node = *link;
      *link = node->nextHeld;
      if (ref->spareHeldCount < kMaxSpareHeld) {
        node->nextHeld = ref->spareHeld;
        ref->spareHeld = node;
        ++ref->spareHeldCount;
      } else {
        std::free(node);
      }
      return;
    }
  }
}

NLMDBBRLRec Pattern(const NLMData* ref, const NLMBRL& range) noexcept {
  return NLMDBBRLRec::Make({gPID, ref->sessionID}, range, ref->fileRef);
}

// The fast test: a lock record this reference added that is exactly the
// pattern. A node can outlive its record (the close of another reference
// with the same session key removes the key's locks); the comparison with
// whatever the block then holds fails unless it is the same lock again.
// The block is read without the record mutex: a lock that this reference
// added changes only through this reference, whose calls are kept out by
// callMutex (and through a close of another reference with the same
// session key, which a caller makes only once it is done with the locks).
bool HasValidBRL(NLMDB* manager, const NLMData* ref, const NLMBRL& range) noexcept
    XANT_REQUIRES(ref->callMutex) {
  NLMDBBRLRec pattern = Pattern(ref, range);
  for (const NLMHeldBRL* node = ref->heldLocks; node != nullptr; node = node->nextHeld) {
    if (manager->MatchNLMDBBRLRec(node->brlOffset, pattern)) return true;
  }
  return false;
}

// Runs a conflict scan, which holds the file record's mutex, and asks the
// system whether the owner of the lock that refused it is alive only after
// the scan has let the mutex go: one probe for a refusal, made while other
// calls on the file go on. An owner found gone is a refusal that does not
// stand: the scan runs again and its walk removes the owner's records. The
// retries are bounded; the last scan asks in place.
template <typename Scan>
XantStatus WithRefusalConfirmed(Scan scan) noexcept {
  constexpr int kMaxAttempts = 16;
  for (int attempt = 1;; ++attempt) {
    NLMDBFileRec::UnconfirmedRefusal refusal;
    XantStatus status = scan(attempt < kMaxAttempts ? &refusal : nullptr);
    if (status != XantLockConflict || refusal.ownerPID == 0) return status;
    if (!liveness::ProcessGoneNow(refusal.ownerPID)) return status;
  }
}

XantStatus RWConflict(NLMDB* manager, NLMData* ref, uint32_t type, uint64_t offset,
                      uint64_t length) noexcept {
  if (length == 0) return XantNoErr;
  NLMBRL range;
  if (!MakeRange(type, offset, length, &range)) return XantParamErr;
  WordMutexLock call(&ref->callMutex);
  if (HasValidBRL(manager, ref, range)) return XantNoErr;
  NLMDBBRLRec pattern = Pattern(ref, range);
  return WithRefusalConfirmed([&](NLMDBFileRec::UnconfirmedRefusal* unconfirmed) {
    XantStatus status = XantNoErr;
    LockedFileRecord record = manager->HoldRecordOf(*ref, &status);
    if (!record) return status;
    return record->HasBRLConflict(record.Database(), pattern, unconfirmed);
  });
}

// The installed manager when the library is started, else null.
NLMDB* ReadyManager() noexcept { return NLMDB::Ready() ? NLMDB::gNLMDB : nullptr; }

// The start shared by the four calls: the library started, and a live
// reference of this process. No process-wide lock is taken: the handle is
// tested against the reference table without reading through it
// (NLMDB::ValidRef), and the call's work is serialised by its record's
// mutex alone.
XantStatus CallStatus(const NLMDB* manager, const NLMData* ref) noexcept {
  if (manager == nullptr) return XantNotInitializedErr;
  return manager->ValidRef(ref) ? XantNoErr : XantDBInvalidRefErr;
}

}  // namespace

namespace {

using ListChange = XantStatus (NLMDBFileRec::*)(DB&, const NLMSessionKey&, const NLMBRL&,
                                                const NLMFileRef&, uint32_t*,
                                                NLMDBFileRec::UnconfirmedRefusal*) noexcept;
// Called with the reference's callMutex and record held.
using HeldChange = void (*)(NLMData*, uint32_t) noexcept;

// An unlock also takes 0, the pattern that matches a lock of either type.
bool UnlockType(uint32_t type) noexcept { return type == 0 || StorableLockType(type); }

// A lock or an unlock: the change to the fork's lock list, then, when it
// succeeded, the same change to the reference's list of held records, both
// under the reference's callMutex: an access check through the reference
// sees the two lists agree.
XantStatus ChangeLock(NLMData* ref, uint32_t type, bool typeAccepted, uint64_t offset,
                      uint64_t length, ListChange change, HeldChange remember) noexcept {
  NLMDB* manager = ReadyManager();
  XantStatus status = CallStatus(manager, ref);
  if (status != XantNoErr) return status;
  NLMBRL range;
  if (!typeAccepted || length == 0 || !MakeRange(type, offset, length, &range)) {
    return XantParamErr;
  }
  WordMutexLock call(&ref->callMutex);
  uint32_t recordOffset = 0;
  // Declared before the record's handle, so that its wakes are made after
  // the record mutex is let go.
  WakeList wakes;
  status = WithRefusalConfirmed([&](NLMDBFileRec::UnconfirmedRefusal* unconfirmed) {
    XantStatus result = XantNoErr;
    LockedFileRecord record = manager->HoldRecordOf(*ref, &result);
    if (!record) return result;
    result = (record.Get()->*change)(record.Database(), {gPID, ref->sessionID}, range, ref->fileRef,
                                     &recordOffset, unconfirmed);
    // A removed lock may let waits through. While nobody waits this is the
    // one load the unlock costs.
    if (change == &NLMDBFileRec::RemoveBRL && result == XantNoErr && record->waitList != 0) {
      record->WakeGrantable(record.Database(), &wakes);
    }
    return result;
  });
  if (status == XantNoErr) remember(ref, recordOffset);
  return status;
}

}  // namespace

extern "C" XantStatus XantByteRangeLock(NLMData* ref, XantLockType type, uint64_t offset,
                                        uint64_t length) noexcept {
  return ChangeLock(ref, type, StorableLockType(type), offset, length, &NLMDBFileRec::AddBRL,
                    AddBRLToRef);
}

extern "C" XantStatus XantByteRangeUnlock(NLMData* ref, XantLockType type, uint64_t offset,
                                          uint64_t length) noexcept {
  return ChangeLock(ref, type, UnlockType(type), offset, length, &NLMDBFileRec::RemoveBRL,
                    RemoveBRLFromRef);
}

extern "C" XantStatus XantCanRead(NLMData* ref, uint64_t offset, uint64_t length) noexcept {
  NLMDB* manager = ReadyManager();
  XantStatus status = CallStatus(manager, ref);
  if (status != XantNoErr) return status;
  if ((ref->permissions & XantRead) == 0) return XantParamErr;
  return RWConflict(manager, ref, XantReadLock, offset, length);
}

extern "C" XantStatus XantCanWrite(NLMData* ref, uint64_t offset, uint64_t length) noexcept {
  NLMDB* manager = ReadyManager();
  XantStatus status = CallStatus(manager, ref);
  if (status != XantNoErr) return status;
  if ((ref->permissions & XantWrite) == 0) return XantParamErr;
  return RWConflict(manager, ref, XantWriteLock, offset, length);
}
