// Range locks and access checks through a reference.
//
// Every reference keeps, in process memory, the offsets of the lock records
// it added. An access check through a reference that holds exactly the lock
// asked about is answered from that list without taking any lock and without
// a system call; otherwise the fork's lock list is scanned under the
// database lock and the record mutex.
#include <cstdlib>
#include <new>

#include "XantNLM.h"
#include "api/NLMData.h"
#include "manager/NLMDB.h"

namespace {

// The range [offset, offset + length - 1], or false when its last byte
// would lie beyond 2^64 - 1: stored, it would end before it starts.
bool MakeRange(uint32_t type, uint64_t offset, uint64_t length, NLMBRL* out) noexcept {
  uint64_t last = offset + (length - 1);
  if (last < offset) return false;
  *out = NLMBRL::Make(type, offset, last);
  return true;
}

// Both run under the manager's fMutex, which guards its spare nodes.
void AddBRLToRef(NLMData* ref, uint32_t offset) noexcept {
  NLMDB* manager = NLMDB::gNLMDB;
  NLMHeldBRL* node = manager->fSpareHeld;
  if (node != nullptr) {
    manager->fSpareHeld = node->nextHeld;
    --manager->fSpareHeldCount;
  } else {
    node = static_cast<NLMHeldBRL*>(std::malloc(sizeof(NLMHeldBRL)));
  }
  // Without a node the lock still stands; access checks take the full path.
  if (node == nullptr) return;
  node->brlOffset = offset;
  node->nextHeld = ref->heldLocks;
  ref->heldLocks = node;
}

void RemoveBRLFromRef(NLMData* ref, uint32_t offset) noexcept {
  for (NLMHeldBRL** link = &ref->heldLocks; *link != nullptr; link = &(*link)->nextHeld) {
    if ((*link)->brlOffset == offset) {
      NLMHeldBRL* node = *link;
      *link = node->nextHeld;
      NLMDB* manager = NLMDB::gNLMDB;
      if (manager->fSpareHeldCount < NLMDB::kMaxSpareHeld) {
        node->nextHeld = manager->fSpareHeld;
        manager->fSpareHeld = node;
        ++manager->fSpareHeldCount;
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
bool HasValidBRL(NLMDB* manager, const NLMData* ref, const NLMBRL& range) noexcept {
  NLMDBBRLRec pattern = Pattern(ref, range);
  for (const NLMHeldBRL* node = ref->heldLocks; node != nullptr; node = node->nextHeld) {
    if (manager->MatchNLMDBBRLRec(node->brlOffset, pattern)) return true;
  }
  return false;
}

XantStatus RWConflict(NLMDB* manager, const NLMData* ref, uint32_t type, uint64_t offset,
                      uint64_t length) noexcept {
  if (length == 0) return XantNoErr;
  NLMBRL range;
  if (!MakeRange(type, offset, length, &range)) return XantParamErr;
  if (HasValidBRL(manager, ref, range)) return XantNoErr;
  NLMDBFileRec* record = manager->FindFileRecord(ref->FileKey());
  if (record == nullptr) return XantFileRecNotFound;
  XantStatus status = record->HasBRLConflict(Pattern(ref, range));
  manager->ReleaseFileRec(record);
  manager->UnlockDB();
  return status;
}

// The start shared by the four calls: the manager, one grab of its fMutex
// for the whole call, and a live reference of this process.
class LockCall {
 public:
  explicit LockCall(NLMData* ref) noexcept
      : fManager(NLMDB::Ready() ? NLMDB::gNLMDB : nullptr),
        fGuard(fManager != nullptr ? &fManager->fMutex : nullptr) {
    if (fManager == nullptr) {
      fStatus = XantNotInitializedErr;
      return;
    }
    fGuard.Grab();
    fStatus = fManager->ValidRef(ref) ? XantNoErr : XantDBInvalidRefErr;
  }
  XantStatus Status() const noexcept { return fStatus; }
  NLMDB* Manager() const noexcept { return fManager; }

 private:
  NLMDB* fManager;
  ThreadMutexGuard fGuard;
  XantStatus fStatus;
};

}  // namespace

namespace {

using ListChange = XantStatus (NLMDBFileRec::*)(const NLMSessionKey&, const NLMBRL&,
                                                const NLMFileRef&, uint32_t*) noexcept;
using HeldChange = void (*)(NLMData*, uint32_t) noexcept;

// The lock types a lock may be stored with. Any other value would be kept
// in the file as it is, and the conflict rule, which knows read and write
// only, would let other sessions' locks through it.
bool StorableLockType(uint32_t type) noexcept {
  return type == XantReadLock || type == XantWriteLock;
}

// An unlock also takes 0, the pattern that matches a lock of either type.
bool UnlockType(uint32_t type) noexcept { return type == 0 || StorableLockType(type); }

// A lock or an unlock: the change to the fork's lock list, then, when it
// succeeded, the same change to the reference's list of held records.
XantStatus ChangeLock(NLMData* ref, uint32_t type, bool typeAccepted, uint64_t offset,
                      uint64_t length, ListChange change, HeldChange remember) noexcept {
  LockCall call(ref);
  if (call.Status() != XantNoErr) return call.Status();
  NLMBRL range;
  if (!typeAccepted || length == 0 || !MakeRange(type, offset, length, &range)) {
    return XantParamErr;
  }
  NLMDB* manager = call.Manager();
  NLMDBFileRec* record = manager->FindFileRecord(ref->FileKey());
  if (record == nullptr) return XantFileRecNotFound;
  uint32_t recordOffset = 0;
  XantStatus status =
      (record->*change)({gPID, ref->sessionID}, range, ref->fileRef, &recordOffset);
  manager->ReleaseFileRec(record);
  manager->UnlockDB();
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
  LockCall call(ref);
  if (call.Status() != XantNoErr) return call.Status();
  if ((ref->permissions & XantRead) == 0) return XantParamErr;
  return RWConflict(call.Manager(), ref, XantReadLock, offset, length);
}

extern "C" XantStatus XantCanWrite(NLMData* ref, uint64_t offset, uint64_t length) noexcept {
  LockCall call(ref);
  if (call.Status() != XantNoErr) return call.Status();
  if ((ref->permissions & XantWrite) == 0) return XantParamErr;
  return RWConflict(call.Manager(), ref, XantWriteLock, offset, length);
}
