// Waiting for a range lock: XantByteRangeLockWait and XantCancelWait.
//
// A waiting call makes attempts. Each one, under the reference's callMutex
// and the file record's mutex, first looks for an earlier wait of another
// session on a conflicting range (the request queues behind it), then tries
// the lock as XantByteRangeLock does. When it cannot have the lock it
// records (or refreshes) its wait in the file record's wait list, naming the
// session in its way, and, when that session is new to it (and about once a
// second anyway), follows the chains of waits from every session in its way
// for a cycle back to its own session (WaitGraph.h). Then it lets
// every mutex go and sleeps on its wait record's word, until a change that
// may let it through steps the word (an unlock, a close, the removal of a
// wait ahead of it, a cancellation), or for at most kLookAgainMilliseconds:
// a holder that dies wakes nobody, so the waiter looks again on its own and
// its next attempt frees the dead holder's locks.
//
// State of one call:
//
//   attempt --granted--> done (XantNoErr)
//   attempt --blocked--> [cycle back to me: XantDeadlockErr]
//                        [canceled or closing: XantWaitCanceled]
//                        [time up: XantLockConflict]
//                        else sleep --woken, timed out, interrupted--> attempt
//
// On every way out but the grant, the wait record goes, and the waits it held
// up are woken. A signal ends the sleep early: the next attempt finds the
// wait as it was and sleeps for the time left.
//
// Concurrency: the presence of a waiting thread in its reference
// (NLMData.h: waitsInside, waitSlots) is published with sequentially
// consistent atomics, as the close and the cancellation read it: a closer
// stores `closing` and then reads waitsInside while a waiter adds itself to
// waitsInside and then reads `closing`, so at least one sees the other; the
// same holds between a waiter that publishes its slot and then reads
// cancelSeq, and a canceller that steps cancelSeq and then reads the slots.
// A waiter clears its slot and waits for cancelBusy to be 0 before it frees
// its record, so that no cancellation steps a word in a block used again.
#include <algorithm>

#include "XantNLM.h"
#include "api/LockCall.h"
#include "api/NLMData.h"
#include "api/RefWaits.h"
#include "api/StoreCalls.h"
#include "db/Liveness.h"
#include "host/Futex.h"
#include "manager/LockedFileRecord.h"
#include "manager/NLMDB.h"
#include "records/WaitGraph.h"
#include "records/WakeList.h"

namespace {

// The longest sleep between two looks of a waiter: the bound on how long a
// dead holder keeps its waiters waiting, beside the probe of its pid.
constexpr uint32_t kLookAgainMilliseconds = 20;

// A waiter walks when its wait is new and when the session its record names
// changes; and every this many attempts (about a second of looks) anyway:
// a cycle that leaves another waiter through a blocker other than the one
// its record names is found by the waiter that has several in its way, at
// such a walk (WaitGraph.h).
constexpr uint32_t kWalkAgainAttempts = 50;

// Chosen somewhat arbitrarily: the sessions in a waiter's way that its
// deadlock walk starts from (readers sharing a range are the many).
constexpr uint32_t kMaxSessionsInTheWay = 16;

uint32_t LoadSeq(const uint32_t* word) noexcept { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }

// A thread's presence inside a wait on a reference, from the call's start
// to its end.
class WaitPresence {
 public:
  explicit WaitPresence(NLMData* ref) noexcept : fRef(ref) {
    (void)__atomic_add_fetch(&ref->waitsInside, 1u, __ATOMIC_SEQ_CST);
    fCancelBase = LoadSeq(&ref->cancelSeq);
  }
  // The last touch of the reference is the count's step: once it is 0 a
  // closer may free the reference. The wake only names the word's address
  // (the kernel reads nothing there); a close that began after the load of
  // `closing` finds the count changed, or looks again within its sleep.
  ~WaitPresence() {
    Withdraw();
    bool closing = LoadSeq(&fRef->closing) != 0;
    uint32_t* word = &fRef->waitsInside;
    (void)__atomic_sub_fetch(word, 1u, __ATOMIC_SEQ_CST);
    if (closing) host::FutexWakeOne(word);
  }
  WaitPresence(const WaitPresence&) = delete;
  WaitPresence& operator=(const WaitPresence&) = delete;

  bool Closing() const noexcept { return LoadSeq(&fRef->closing) != 0; }
  bool Canceled() const noexcept { return LoadSeq(&fRef->cancelSeq) != fCancelBase; }

  // Names the wait record for the cancellation, in a free slot; with none
  // free the thread finds a cancellation at its next look.
  void Publish(uint32_t waitOffset) noexcept {
    for (uint32_t i = 0; i < kMaxRefWaitSlots && fSlot < 0; ++i) {
      uint32_t expected = 0;
      if (__atomic_compare_exchange_n(&fRef->waitSlots[i], &expected, waitOffset, false,
                                      __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        fSlot = static_cast<int32_t>(i);
      }
    }
  }
  // Takes the name back; once it returns, no cancellation touches the
  // record, which may then be freed.
  void Withdraw() noexcept {
    if (fSlot < 0) return;
    (void)__atomic_exchange_n(&fRef->waitSlots[fSlot], 0u, __ATOMIC_SEQ_CST);
    fSlot = -1;
    while (LoadSeq(&fRef->cancelBusy) != 0) nlm_yield();
  }

 private:
  NLMData* fRef;
  uint32_t fCancelBase;
  int32_t fSlot = -1;
};

// What a blocked attempt found.
struct Look {
  // The wait record's word as read under the record mutex: the sleep ends
  // at once if it has changed since.
  uint32_t seq = 0;
  // The owner of the lock in the way, when its life needs a probe (0: none).
  int32_t unconfirmedPID = 0;
  WaitCycle cycle;
};

enum class Outcome { kGranted, kBlocked, kFailed };

// One attempt; see the top of the file. *waitOffset is the call's wait
// record (0 before the first is made).
Outcome Attempt(NLMDB* manager, NLMData* ref, const NLMBRL& range, uint32_t* waitOffset,
                bool walkAnyway, WaitPresence* presence, Look* look,
                XantStatus* outStatus) noexcept {
  WakeList wakes;  // made after the record mutex is let go
  WordMutexLock call(&ref->callMutex);
  XantStatus status = XantNoErr;
  LockedFileRecord record = manager->HoldRecordOf(*ref, &status);
  if (!record) {
    *outStatus = status;
    return Outcome::kFailed;
  }
  DB& db = record.Database();
  const NLMSessionKey key{gPID, ref->sessionID};
  NLMSessionKey blocker{};
  if (!record->WaitAhead(db, key, range, *waitOffset, &blocker)) {
    NLMDBFileRec::UnconfirmedRefusal unconfirmed;
    uint32_t lockOffset = 0;
    status = record->AddBRL(db, key, range, ref->fileRef, &lockOffset, &unconfirmed);
    if (status == XantNoErr) {
      BeginHeldChange(ref);
      AddBRLToRef(ref, lockOffset);
      EndHeldChange(ref);
      if (*waitOffset != 0) {
        presence->Withdraw();
        (void)record->RemoveWait(db, *waitOffset, &wakes);
        *waitOffset = 0;
      }
      return Outcome::kGranted;
    }
    if (status != XantLockConflict) {
      *outStatus = status;
      return Outcome::kFailed;
    }
    look->unconfirmedPID = unconfirmed.ownerPID;
    // The refusing lock is in the list (AddBRL has just met it).
    (void)record->LockInTheWay(db, key, range, &blocker);
  }

  // Blocked: the wait is recorded, or its blocker brought up to date, and
  // the walk made, under one hold of the database mutex.
  DBMutex& dbMutex = db.fHeader->dbMutex;
  dbMutex.Grab();
  bool walk = walkAnyway;
  if (*waitOffset == 0) {
    status = record->AddWait(db, record.Offset(), key, range, blocker, waitOffset);
    if (status != XantNoErr) {
      (void)dbMutex.Release();
      *outStatus = status;
      return Outcome::kFailed;
    }
    presence->Publish(*waitOffset);
    walk = true;
  }
  auto* wait = static_cast<NLMDBWaitRec*>(db.GetBlock(*waitOffset, NLMDBWaitRec::kLength));
  if (wait == nullptr) {
    (void)dbMutex.Release();
    *outStatus = XantDBBoundsError;
    return Outcome::kFailed;
  }
  if (!SessionKeyMatch(wait->blockedBy, blocker)) {
    wait->blockedBy = blocker;
    walk = true;
  }
  look->seq = wait->LoadWakeSeq();
  // The sessions in the way are read under the record mutex; the walk then
  // reads no record's lists but the wait lists, which the database mutex
  // keeps whole: the record mutex can go first.
  NLMSessionKey inTheWay[kMaxSessionsInTheWay];
  uint32_t inTheWayCount = 0;
  if (walk) {
    inTheWayCount =
        record->SessionsInTheWay(db, key, range, *waitOffset, inTheWay, kMaxSessionsInTheWay);
  }
  record.Release();
  // The walk starts from every session in the way, not only the one the
  // record names.
  if (walk) look->cycle = FindWaitCycle(db, key, inTheWay, inTheWayCount);
  (void)dbMutex.Release();
  return Outcome::kBlocked;
}

// Takes the call's wait out of its file's list, if it has one.
void LeaveWait(NLMDB* manager, NLMData* ref, uint32_t* waitOffset,
               WaitPresence* presence) noexcept {
  presence->Withdraw();
  if (*waitOffset == 0) return;
  WakeList wakes;
  XantStatus status = XantNoErr;
  LockedFileRecord record = manager->HoldRecordOf(*ref, &status);
  if (record) (void)record->RemoveWait(record.Database(), *waitOffset, &wakes);
  *waitOffset = 0;
}

// A cycle is a deadlock when every process on it is alive, asked of the
// system now: a dead process's wait is a record that the next walk of its
// list removes, and holds nobody up for good.
bool CycleAlive(const WaitCycle& cycle) noexcept {
  for (uint32_t i = 0; i < cycle.pidCount; ++i) {
    if (cycle.pids[i] != gPID && liveness::ProcessGoneNow(cycle.pids[i])) return false;
  }
  return true;
}

// Steps the reference's cancellation and wakes its waiters. Safe in a signal
// handler: atomics and the futex call only.
void CancelWaits(NLMDB* manager, NLMData* ref) noexcept {
  (void)__atomic_add_fetch(&ref->cancelBusy, 1u, __ATOMIC_SEQ_CST);
  (void)__atomic_add_fetch(&ref->cancelSeq, 1u, __ATOMIC_SEQ_CST);
  for (uint32_t i = 0; i < kMaxRefWaitSlots; ++i) {
    uint32_t offset = __atomic_load_n(&ref->waitSlots[i], __ATOMIC_SEQ_CST);
    if (offset == 0) continue;
    auto* wait =
        static_cast<NLMDBWaitRec*>(manager->fDatabase->GetBlock(offset, NLMDBWaitRec::kLength));
    if (wait == nullptr) continue;
    wait->BumpWakeSeq();
    host::FutexWakeOne(wait->WakeWord());
  }
  (void)__atomic_sub_fetch(&ref->cancelBusy, 1u, __ATOMIC_SEQ_CST);
}

}  // namespace

void EndWaitsForClose(NLMDB* manager, NLMData* ref) noexcept {
  __atomic_store_n(&ref->closing, 1u, __ATOMIC_SEQ_CST);
  CancelWaits(manager, ref);
  for (uint32_t inside; (inside = LoadSeq(&ref->waitsInside)) != 0;) {
    // A waiter that sleeps in a slot-less wait sees the cancellation at its
    // next look; each pass wakes the published ones again.
    host::FutexWait(&ref->waitsInside, inside, kLookAgainMilliseconds);
    CancelWaits(manager, ref);
  }
}

extern "C" XantStatus XantByteRangeLockWait(NLMData* ref, XantLockType type, uint64_t offset,
                                            uint64_t length, int32_t timeoutMilliseconds) noexcept {
  if (timeoutMilliseconds == 0) return XantByteRangeLock(ref, type, offset, length);
  NLMDB* manager = NLMDB::Ready() ? NLMDB::gNLMDB : nullptr;
  if (manager == nullptr) {
    return store_calls::WaitLock(ref, type, offset, length, timeoutMilliseconds);
  }
  if (!manager->ValidRef(ref)) return XantDBInvalidRefErr;
  NLMBRL range;
  if (!StorableLockType(type) || length == 0 || !MakeRange(type, offset, length, &range)) {
    return XantParamErr;
  }
  WaitPresence presence(ref);
  if (presence.Closing()) return XantDBInvalidRefErr;
  const bool limited = timeoutMilliseconds > 0;
  const uint64_t deadline =
      GetElapsedMilliSeconds() + (limited ? static_cast<uint64_t>(timeoutMilliseconds) : 0);
  uint32_t waitOffset = 0;
  for (uint32_t attempt = 1;; ++attempt) {
    Look look;
    XantStatus status = XantNoErr;
    Outcome outcome = Attempt(manager, ref, range, &waitOffset, attempt % kWalkAgainAttempts == 0,
                              &presence, &look, &status);
    if (outcome == Outcome::kGranted) return XantNoErr;
    if (outcome == Outcome::kFailed) {
      LeaveWait(manager, ref, &waitOffset, &presence);
      return status;
    }
    if (look.cycle.found && CycleAlive(look.cycle)) {
      LeaveWait(manager, ref, &waitOffset, &presence);
      return XantDeadlockErr;
    }
    // A holder found gone loses its locks in the next attempt, at once.
    if (look.unconfirmedPID != 0 && liveness::ProcessGoneNow(look.unconfirmedPID)) continue;
    if (presence.Canceled() || presence.Closing()) {
      LeaveWait(manager, ref, &waitOffset, &presence);
      return XantWaitCanceled;
    }
    uint32_t sleep = kLookAgainMilliseconds;
    if (limited) {
      uint64_t now = GetElapsedMilliSeconds();
      if (now >= deadline) {
        LeaveWait(manager, ref, &waitOffset, &presence);
        return XantLockConflict;
      }
      sleep = static_cast<uint32_t>(std::min<uint64_t>(sleep, deadline - now));
    }
    auto* wait =
        static_cast<NLMDBWaitRec*>(manager->fDatabase->GetBlock(waitOffset, NLMDBWaitRec::kLength));
    if (wait != nullptr) host::FutexWait(wait->WakeWord(), look.seq, sleep);
  }
}

extern "C" XantStatus XantCancelWait(NLMData* ref) noexcept {
  NLMDB* manager = NLMDB::Ready() ? NLMDB::gNLMDB : nullptr;
  if (manager == nullptr) return store_calls::CancelWait(ref);
  if (!manager->ValidRef(ref)) return XantDBInvalidRefErr;
  CancelWaits(manager, ref);
  return XantNoErr;
}
