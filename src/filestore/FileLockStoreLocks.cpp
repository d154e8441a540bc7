// The file store's range locks and access checks (FileLockStore.h).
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
#include <cstring>
#include <new>

#include "XantNLM.h"
#include "db/Liveness.h"
#include "filestore/FileLockStore.h"
#include "filestore/HeldLocks.h"
#include "filestore/LockedFileRecord.h"
#include "filestore/NLMDB.h"
#include "records/WakeList.h"
#include "session/NLMData.h"

// The held-lock list's sequence count (NLMData.h): raised to odd before a
// change to the two lists, back to even after it, both under the record
// mutex. The fences order the count against the changes for a reader on a
// processor that reorders stores (on x86 they cost nothing).
void BeginHeldChange(NLMData* ref) noexcept {
  __atomic_store_n(&ref->file.heldVersion, ref->file.heldVersion + 1, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_RELEASE);
}

void EndHeldChange(NLMData* ref) noexcept {
  __atomic_store_n(&ref->file.heldVersion, ref->file.heldVersion + 1, __ATOMIC_RELEASE);
}

// Both change the reference's held-lock list and spare nodes, under the
// record mutex and between BeginHeldChange and EndHeldChange. A node's
// fields are written before the store that links it, and the links are
// stored atomically, for the reader without a lock (HasValidBRL).
void AddBRLToRef(NLMData* ref, uint32_t offset) noexcept {
  NLMHeldBRL* node = ref->file.spareHeld;
  if (node != nullptr) {
    ref->file.spareHeld = node->nextHeld;
    --ref->file.spareHeldCount;
  } else {
    node = static_cast<NLMHeldBRL*>(std::malloc(sizeof(NLMHeldBRL)));
  }
  // Without a node the lock still stands; access checks take the full path.
  if (node == nullptr) return;
  __atomic_store_n(&node->brlOffset, offset, __ATOMIC_RELAXED);
  __atomic_store_n(&node->nextHeld, ref->file.heldLocks, __ATOMIC_RELAXED);
  __atomic_store_n(&ref->file.heldLocks, node, __ATOMIC_RELEASE);
}

namespace {

// The node goes among the spares, never back to the allocator: a reader
// without a lock may still be on it (NLMData.h).
void RemoveBRLFromRef(NLMData* ref, uint32_t offset) noexcept {
  for (NLMHeldBRL** link = &ref->file.heldLocks; *link != nullptr; link = &(*link)->nextHeld) {
    if ((*link)->brlOffset == offset) {
      NLMHeldBRL* node = *link;
      __atomic_store_n(link, node->nextHeld, __ATOMIC_RELEASE);
      __atomic_store_n(&node->nextHeld, ref->file.spareHeld, __ATOMIC_RELAXED);
      ref->file.spareHeld = node;
      ++ref->file.spareHeldCount;
      return;
    }
  }
}

NLMDBBRLRec Pattern(const NLMData* ref, const NLMBRL& range) noexcept {
  return NLMDBBRLRec::Make({gPID, ref->sessionID}, range, ref->fileRef);
}

// The longest walk of the held-lock list without a lock: a list longer
// than this (or one that a writer keeps changing under the walk) is left
// to the full path. Chosen somewhat arbitrarily.
constexpr uint32_t kMaxHeldSteps = 64;

// The fast test: a lock record this reference added that is exactly the
// pattern, read with no lock and no store. The walk is a sequence-lock
// reader (NLMData.h): a block copied while a lock or unlock through the
// reference changes it, or after one did, may be torn or reused, and is
// trusted only when the count shows no change began or ended meanwhile; a
// node is never freed under the walk. A node can also outlive its record
// (the close of another reference with the same session key removes the
// key's locks); the comparison with whatever the block then holds fails
// unless it is the same lock again. Left out of the thread sanitizer: the
// torn reads that the count discards are the point of it.
__attribute__((no_sanitize("thread"))) bool HasValidBRL(NLMDB* manager, const NLMData* ref,
                                                        const NLMBRL& range) noexcept {
  uint32_t before = __atomic_load_n(&ref->file.heldVersion, __ATOMIC_ACQUIRE);
  if ((before & 1u) != 0) return false;
  NLMDBBRLRec pattern = Pattern(ref, range);
  bool found = false;
  const NLMHeldBRL* node = __atomic_load_n(&ref->file.heldLocks, __ATOMIC_ACQUIRE);
  for (uint32_t steps = 0; node != nullptr && steps < kMaxHeldSteps; ++steps) {
    uint32_t offset = __atomic_load_n(&node->brlOffset, __ATOMIC_RELAXED);
    const void* block = manager->fDatabase->GetDataAtIndex(offset, NLMDBBRLRec::kLength);
    if (block != nullptr) {
      NLMDBBRLRec copy;
      std::memcpy(&copy, block, sizeof copy);
      if (copy == pattern) {
        found = true;
        break;
      }
    }
    node = __atomic_load_n(&node->nextHeld, __ATOMIC_ACQUIRE);
  }
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  return found && __atomic_load_n(&ref->file.heldVersion, __ATOMIC_RELAXED) == before;
}

// A refusal is confirmed the same way by every scan for a conflict, which
// holds the file record's mutex: the system is asked whether the owner of
// the lock that refused it is alive only after the scan has let the mutex
// go, one probe for a refusal, made while other calls on the file go on. An
// owner found gone is a refusal that does not stand: the scan runs again
// and its walk removes the owner's records. The retries are bounded; the
// last scan asks in place (it is given no refusal to fill).
constexpr int kMaxRefusalScans = 16;

// Whether the outcome of a scan stands (else the scan runs again).
bool RefusalStands(XantStatus status, const NLMDBFileRec::UnconfirmedRefusal& refusal) noexcept {
  if (status != XantLockConflict || refusal.ownerPID == 0) return true;
  return !liveness::ProcessGoneNow(refusal.ownerPID);
}

// The lock under the record mutex: the change to the fork's lock list,
// then, when it succeeded, the same change to the reference's list of held
// records, both in one hold of the record mutex and inside one raise of
// heldVersion: an access check through the reference sees the two lists
// agree. The reference's callMutex is not taken: the record mutex already
// keeps two threads on one reference apart, and a second compare-and-swap
// and exchange would cost the pair a quarter of its time. The record mutex
// is let go when the function returns.
__attribute__((noinline)) XantStatus AddLockUnderRecordMutex(
    NLMDB& manager, NLMData* ref, const NLMBRL& range,
    NLMDBFileRec::UnconfirmedRefusal* unconfirmed) noexcept {
  XantStatus result = XantNoErr;
  LockedFileRecord record(manager.HoldRecordOf(*ref, &result), LockedFileRecord::kHeld);
  if (!record) return result;
  uint32_t recordOffset = 0;
  const NLMSessionKey key{gPID, ref->sessionID};
  BeginHeldChange(ref);
  result = record->AddBRL(record.Database(), key, range, ref->fileRef, &recordOffset, unconfirmed);
  if (result == XantNoErr) AddBRLToRef(ref, recordOffset);
  EndHeldChange(ref);
  return result;
}

// The unlock under the record mutex, as the lock above. A removed lock may
// let waits through: their wakes go into *wakes, made by the caller once
// the record mutex is let go. While nobody waits the look at the wait list
// is the one load the unlock costs.
__attribute__((noinline)) XantStatus RemoveLockUnderRecordMutex(
    NLMDB& manager, NLMData* ref, const NLMBRL& range,
    NLMDBFileRec::UnconfirmedRefusal* unconfirmed, WakeList* wakes) noexcept {
  XantStatus result = XantNoErr;
  LockedFileRecord record(manager.HoldRecordOf(*ref, &result), LockedFileRecord::kHeld);
  if (!record) return result;
  uint32_t recordOffset = 0;
  const NLMSessionKey key{gPID, ref->sessionID};
  BeginHeldChange(ref);
  result =
      record->RemoveBRL(record.Database(), key, range, ref->fileRef, &recordOffset, unconfirmed);
  if (result == XantNoErr) RemoveBRLFromRef(ref, recordOffset);
  EndHeldChange(ref);
  if (result == XantNoErr && record->waitList != 0) {
    record->WakeGrantable(record.Database(), wakes, &range);
  }
  return result;
}

// The access check's full path: the fork's lock list, under the record
// mutex. Out of line, so that the check from a held lock keeps a small
// frame.
__attribute__((noinline)) XantStatus ScanConflictUnderRecordMutex(
    NLMDB& manager, NLMData* ref, const NLMDBBRLRec& pattern,
    NLMDBFileRec::UnconfirmedRefusal* unconfirmed) noexcept {
  XantStatus status = XantNoErr;
  LockedFileRecord record(manager.HoldRecordOf(*ref, &status), LockedFileRecord::kHeld);
  if (!record) return status;
  return record->HasBRLConflict(record.Database(), pattern, unconfirmed);
}

// Every node of the held-lock list goes among the spares (NLMData.h).
void ForgetAllHeld(NLMData* ref) noexcept {
  while (NLMHeldBRL* node = ref->file.heldLocks) {
    __atomic_store_n(&ref->file.heldLocks, node->nextHeld, __ATOMIC_RELEASE);
    __atomic_store_n(&node->nextHeld, ref->file.spareHeld, __ATOMIC_RELAXED);
    ref->file.spareHeld = node;
    ++ref->file.spareHeldCount;
  }
}

// Every lock of the reference's session, under the record mutex; the wakes
// of the waits it lets through go into *wakes, made by the caller once the
// record mutex is let go.
XantStatus RemoveAllLocksUnderRecordMutex(NLMDB& manager, NLMData* ref, WakeList* wakes) noexcept {
  XantStatus status = XantNoErr;
  LockedFileRecord record(manager.HoldRecordOf(*ref, &status), LockedFileRecord::kHeld);
  if (!record) return status;
  BeginHeldChange(ref);
  status = record->RemoveAllBRLsForSession(record.Database(), {gPID, ref->sessionID});
  ForgetAllHeld(ref);
  EndHeldChange(ref);
  if (record->waitList != 0) record->WakeGrantable(record.Database(), wakes);
  return status;
}

}  // namespace

XantStatus FileLockStore::AddLock(NLMData* ref, const NLMBRL& lock) noexcept {
  for (int scan = 1;; ++scan) {
    NLMDBFileRec::UnconfirmedRefusal refusal;
    const XantStatus status =
        AddLockUnderRecordMutex(fManager, ref, lock, scan < kMaxRefusalScans ? &refusal : nullptr);
    if (RefusalStands(status, refusal)) return status;
  }
}

XantStatus FileLockStore::RemoveLock(NLMData* ref, const NLMBRL& lock) noexcept {
  // Its wakes are made when it goes, after every scan's record mutex.
  WakeList wakes;
  for (int scan = 1;; ++scan) {
    NLMDBFileRec::UnconfirmedRefusal refusal;
    const XantStatus status = RemoveLockUnderRecordMutex(
        fManager, ref, lock, scan < kMaxRefusalScans ? &refusal : nullptr, &wakes);
    if (RefusalStands(status, refusal)) return status;
  }
}

XantStatus FileLockStore::RemoveAllLocks(NLMData* ref) noexcept {
  // Its wakes are made when it goes, after the record mutex.
  WakeList wakes;
  return RemoveAllLocksUnderRecordMutex(fManager, ref, &wakes);
}

XantStatus FileLockStore::CheckAccess(NLMData* ref, const NLMBRL& range) noexcept {
  if (HasValidBRL(&fManager, ref, range)) return XantNoErr;
  const NLMDBBRLRec pattern = Pattern(ref, range);
  for (int scan = 1;; ++scan) {
    NLMDBFileRec::UnconfirmedRefusal refusal;
    const XantStatus status = ScanConflictUnderRecordMutex(
        fManager, ref, pattern, scan < kMaxRefusalScans ? &refusal : nullptr);
    if (RefusalStands(status, refusal)) return status;
  }
}
