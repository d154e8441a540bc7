// The file store's waiting lock and its cancellation (FileLockStore.h),
// for XantByteRangeLockWait and XantCancelWait.
//
// A waiting call makes attempts. Each one, under the reference's callMutex
// and the file record's mutex, first looks for an earlier wait of another
// session on a conflicting range (the request queues behind it), then tries
// the lock as XantByteRangeLock does. When it cannot have the lock it
// records (or refreshes) its wait in the file record's wait list, naming the
// session in its way, and, when that session is not the one it last walked
// from (and about once a second when several are in its way), follows the
// chains of waits from every session in its way for a cycle back to its own
// session (WaitGraph.h). A cycle found is judged, and the wait taken out,
// before the mutexes go: no other waiter's walk ever sees a cycle that its
// closer is about to leave. Then the waiter lets every mutex go and sleeps
// on its wait record's word (one of the first in line spins on it for a
// while before), until a change that may let it through steps
// the word (an unlock, a close, the removal of a wait ahead of it, a
// cancellation). A holder that dies wakes nobody, so a sleeper looks every
// kLookAgainMilliseconds at the pid its record names, without a mutex; only
// a gone one (or a change of the word, or the time for a look around) brings
// a new attempt, which frees the dead holder's locks.
//
// A wait ahead that could have had its lock for kStalledMilliseconds and
// has not taken it (its thread is stopped, or no longer looks) would hold
// back every waiter behind it on a free range: a call that has waited that
// long itself watches the wait in its way, and once it has stayed free so
// long, passes it (QueuedBehind). The wait passed keeps its place in the
// list, and is granted when its thread goes on and finds the range free.
//
// State of one call:
//
//   attempt --granted--> done (XantNoErr)
//   attempt --blocked--> [cycle back to me: XantDeadlockErr]
//                        [canceled or closing: XantWaitCanceled]
//                        [time up: XantLockConflict]
//                        else sleep --woken, blocker gone, time up,
//                        look around due--> attempt
//
// On every way out but the grant, the wait record goes, and the waits it held
// up are woken. A signal ends the sleep early: the next attempt finds the
// wait as it was and sleeps for the time left.
//
// Concurrency: the presence of a waiting thread in its reference, and the
// close's wait for it to leave, are every back end's (session/RefWaits.h).
// The slot that names its wait record (NLMData.h: waitSlots) is published
// with sequentially consistent atomics, as the cancellation reads it: a
// waiter that publishes its slot and then reads cancelSeq, and a canceller
// that steps cancelSeq and then reads the slots, cannot both miss the
// other.
// A waiter clears its slot and waits for cancelBusy to be 0 before it frees
// its record, so that no cancellation steps a word in a block used again.
#include <algorithm>

#include "XantNLM.h"
#include "db/Liveness.h"
#include "filestore/FileLockStore.h"
#include "filestore/HeldLocks.h"
#include "filestore/LockedFileRecord.h"
#include "filestore/NLMDB.h"
#include "host/Futex.h"
#include "host/HostSys.h"
#include "host/SpinWord.h"
#include "records/WaitGraph.h"
#include "records/WakeList.h"
#include "session/NLMData.h"
#include "session/RefWaits.h"

namespace {

// The longest sleep between two looks of a waiter: the bound on how long a
// dead holder keeps its waiters waiting, beside the probe of its pid.
constexpr uint32_t kLookAgainMilliseconds = 20;

// A waiter walks when its wait is new and when the session in its way
// differs from the one it last walked from. Besides, it makes an attempt at
// least this often, which sees a blocker changed by another call's unlock
// (that wakes nobody), and walks when several sessions are in its way: a
// cycle that leaves a waiter through a blocker other than the one its
// record names is found by that waiter, at such a walk (WaitGraph.h). A
// waiter with one session in its way costs such an attempt no walk.
constexpr uint64_t kLookAroundMilliseconds = 1000;

// Chosen somewhat arbitrarily: the sessions in a waiter's way that its
// deadlock walk starts from (readers sharing a range are the many).
constexpr uint32_t kMaxSessionsInTheWay = 16;

// How long a waiter among the first in line (NLMDBFileRec::kSpinningWaits)
// spins on its word before it sleeps: the holds of the whole zone in a busy
// line, with room for a preempted holder. A holder that keeps the range
// longer costs each of them this once per change of the line, then nothing
// but their timed looks. Chosen by the queue benchmark (1 us holds: the
// eighth in line waits 70-150 us; a shorter spin let the back of the zone
// fall asleep and every later hand-over become a wake-up).
constexpr uint64_t kSpinNanoseconds = 200000;
// The looks at the word between two readings of the clock.
constexpr uint32_t kSpinLooksPerClock = 32;

constexpr uint64_t kNanosPerMilli = 1000000;

// How long a wait ahead may stay free to take its lock without taking it
// before the waits behind it pass it: its thread is stopped (SIGSTOP, a
// debugger) or has stopped making attempts, and would otherwise hold every
// later waiter of the range back, on a free range, for as long as it
// stays so. The wait passed keeps its place: it is granted when its thread
// goes on and finds the range free. Chosen somewhat arbitrarily: far longer
// than a running waiter takes from its wake to its grant (microseconds; a
// preempted one a scheduler's slice), short beside a caller's time limit.
constexpr uint64_t kStalledMilliseconds = 100;
// Chosen somewhat arbitrarily: the stalled waits one call passes at most.
constexpr uint32_t kMaxPassedWaits = 8;

constexpr uint64_t kNever = UINT64_MAX;

// A thread's presence inside a wait on a reference (session/RefWaits.h),
// and the wait record it names for the cancellation.
class WaitPresence {
 public:
  explicit WaitPresence(NLMData* ref) noexcept : fRef(ref), fPresence(ref) {}
  // The slot goes before the presence's count (its member's destructor),
  // the last touch of the reference.
  ~WaitPresence() { Withdraw(); }
  WaitPresence(const WaitPresence&) = delete;
  WaitPresence& operator=(const WaitPresence&) = delete;

  bool Closing() const noexcept { return fPresence.Closing(); }
  bool Canceled() const noexcept { return fPresence.Canceled(); }

  // Names the wait record for the cancellation, in a free slot; with none
  // free the thread finds a cancellation at its next look.
  void Publish(uint32_t waitOffset) noexcept {
    for (uint32_t i = 0; i < kMaxRefWaitSlots && fSlot < 0; ++i) {
      uint32_t expected = 0;
      if (__atomic_compare_exchange_n(&fRef->file.waitSlots[i], &expected, waitOffset, false,
                                      __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        fSlot = static_cast<int32_t>(i);
      }
    }
  }
  // Takes the name back; once it returns, no cancellation touches the
  // record, which may then be freed.
  void Withdraw() noexcept {
    if (fSlot < 0) return;
    (void)__atomic_exchange_n(&fRef->file.waitSlots[fSlot], 0u, __ATOMIC_SEQ_CST);
    fSlot = -1;
    while (LoadRefWord(&fRef->file.cancelBusy) != 0) nlm_yield();
  }

 private:
  NLMData* fRef;
  RefWaitPresence fPresence;
  int32_t fSlot = -1;
};

// What a blocked attempt found.
struct Look {
  // The wait record's word as read under the record mutex: the sleep ends
  // at once if it has changed since.
  uint32_t seq = 0;
  // The owner of the lock in the way, when its life needs a probe (0: none).
  int32_t unconfirmedPID = 0;
  // The conflicting waits ahead, up to NLMDBFileRec::kSpinningWaits (which
  // also stands for "not counted"): fewer, and the waiter spins first.
  uint32_t ahead = NLMDBFileRec::kSpinningWaits;
  // When the wait ahead, free to take its lock and not taking it, becomes
  // one to pass: an attempt is due then (monotonic nanoseconds; kNever:
  // none).
  uint64_t attemptBy = kNever;
};

enum class Outcome { kGranted, kBlocked, kDeadlock, kFailed };

// A cycle is a deadlock when every process on it is alive, asked of the
// system now: a dead process's wait is a record that the next walk of its
// list removes, and holds nobody up for good. Each pid is asked once.
bool CycleAlive(const WaitCycle& cycle) noexcept {
  for (uint32_t i = 0; i < cycle.pidCount; ++i) {
    const int32_t pid = cycle.pids[i];
    if (pid == gPID || std::find(cycle.pids, cycle.pids + i, pid) != cycle.pids + i) continue;
    if (liveness::ProcessGoneNow(pid)) return false;
  }
  return true;
}

// The first look around of a call comes after half the period and a share
// of it that differs from thread to thread (a hash of a stack address and
// the pid): the waiters of a chain, which began together, then do not all
// look around in the same millisecond and queue on the record mutex.
uint64_t FirstLookAroundAfter(const void* stackAddress) noexcept {
  uint64_t h = (reinterpret_cast<uintptr_t>(stackAddress) ^ (uint64_t{uint32_t(gPID)} << 32)) *
               0x9E3779B97F4A7C15u;
  return kLookAroundMilliseconds / 2 + (h >> 40) % kLookAroundMilliseconds;
}

// Whether the sessions in a waiter's way are more than one.
bool SeveralSessions(const NLMSessionKey* sessions, uint32_t count) noexcept {
  for (uint32_t i = 1; i < count; ++i) {
    if (!SessionKeyMatch(sessions[i], sessions[0])) return true;
  }
  return false;
}

// What a call keeps between its attempts.
struct CallState {
  uint32_t waitOffset = 0;     // the call's wait record; 0 before the first
  NLMSessionKey walkedFrom{};  // the blocker of the last walk
  uint64_t begun = 0;          // monotonic nanoseconds at the call's start
  // Whether the call has waited kStalledMilliseconds: from then on it
  // passes the waits ahead that stall (QueuedBehind).
  bool mayPass = false;
  // The wait ahead that the last attempt found free to take its lock, and
  // since when (0: none); a wait seen not free is forgotten.
  uint32_t freeOffset = 0;
  NLMSessionKey freeOwner{};
  uint64_t freeSince = 0;
  // The waits ahead that the call passes (stalled: free for
  // kStalledMilliseconds without taking their lock). An offset of a wait
  // that has left cannot come back ahead of this call's wait, which is in
  // the list already: a new wait joins at the end.
  uint32_t passed[kMaxPassedWaits] = {};
  uint32_t passedCount = 0;

  NLMDBFileRec::PassedWaits Passed() const noexcept {
    return NLMDBFileRec::PassedWaits{passed, passedCount};
  }
};

// Whether the request queues behind an earlier wait, passing the waits
// ahead that stay free to take their lock without taking it. Called under
// the record mutex; *blocker and look->ahead as WaitAhead gives them.
// Only a call that has waited the bound itself looks (WaitLock): in a line
// that moves none has, and the look is a walk of the lists under the record
// mutex. now: the monotonic time read before the attempt (outside the record
// mutex, whose holds every waiter of the file shares). Kept out of Attempt:
// inlined there, the path that a moving line never takes cost the queue
// benchmark's line of 8 a tenth of its grants.
__attribute__((noinline)) bool QueuedBehind(NLMDBFileRec& record, DB& db, const NLMSessionKey& key,
                                            const NLMBRL& range, uint64_t now, CallState* call,
                                            NLMSessionKey* blocker, Look* look) noexcept
    XANT_REQUIRES(record.recordMutex) {
  for (;;) {
    uint32_t aheadOffset = 0;
    if (!record.WaitAhead(db, key, range, call->waitOffset, blocker, &look->ahead, call->Passed(),
                          &aheadOffset)) {
      call->freeOffset = 0;
      return false;
    }
    if (!record.WaitFree(db, aheadOffset, call->Passed())) {
      call->freeOffset = 0;
      return true;
    }
    if (call->freeOffset != aheadOffset || !SessionKeyMatch(call->freeOwner, *blocker)) {
      call->freeOffset = aheadOffset;
      call->freeOwner = *blocker;
      call->freeSince = now;
    }
    const uint64_t stalledAt = call->freeSince + kStalledMilliseconds * kNanosPerMilli;
    // Only a call whose wait is in the list passes: a wait added later goes
    // behind it, so no offset it has passed can come back ahead of it.
    if (now < stalledAt || call->waitOffset == 0 || call->passedCount == kMaxPassedWaits) {
      look->attemptBy = call->passedCount == kMaxPassedWaits ? kNever : stalledAt;
      return true;
    }
    call->passed[call->passedCount++] = aheadOffset;
    call->freeOffset = 0;
  }
}

// Attempt's work under the reference's callMutex and the record mutex; the
// wakes of the waits that its removal of its own wait lets through go into
// *wakes, made by Attempt once both are let go.
Outcome AttemptUnderRecordMutex(NLMDB* manager, NLMData* ref, const NLMBRL& range, uint64_t now,
                                CallState* call, bool lookAround, WaitPresence* presence,
                                Look* look, XantStatus* outStatus, WakeList* wakes) noexcept {
  uint32_t* waitOffset = &call->waitOffset;
  WordMutexLock callHold(&ref->callMutex);
  XantStatus status = XantNoErr;
  LockedFileRecord record(manager->HoldRecordOf(*ref, &status), LockedFileRecord::kHeld);
  if (!record) {
    *outStatus = status;
    return Outcome::kFailed;
  }
  DB& db = record.Database();
  const NLMSessionKey key{gPID, ref->sessionID};
  NLMSessionKey blocker{};
  const bool queued = call->mayPass
                          ? QueuedBehind(*record, db, key, range, now, call, &blocker, look)
                          : record->WaitAhead(db, key, range, *waitOffset, &blocker, &look->ahead,
                                              NLMDBFileRec::PassedWaits{}, nullptr);
  if (!queued) {
    NLMDBFileRec::UnconfirmedRefusal unconfirmed;
    uint32_t lockOffset = 0;
    status = record->AddBRL(db, key, range, ref->fileRef, &lockOffset, &unconfirmed);
    if (status == XantNoErr) {
      BeginHeldChange(ref);
      AddBRLToRef(ref, lockOffset);
      EndHeldChange(ref);
      if (*waitOffset != 0) {
        presence->Withdraw();
        (void)record->RemoveWait(db, *waitOffset, wakes);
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

  // Blocked. The sessions in the way are read before the database mutex
  // (a list walk under the record mutex alone); the wait is recorded, or
  // its blocker brought up to date, and the walk made, under one hold of
  // the database mutex.
  bool walk = *waitOffset == 0 || !SessionKeyMatch(call->walkedFrom, blocker);
  NLMSessionKey inTheWay[kMaxSessionsInTheWay];
  uint32_t inTheWayCount = 0;
  if (walk || lookAround) {
    inTheWayCount =
        record->SessionsInTheWay(db, key, range, *waitOffset, inTheWay, kMaxSessionsInTheWay);
    walk = walk || SeveralSessions(inTheWay, inTheWayCount);
  }
  DBMutexLock dbHold(db.fHeader->dbMutex);
  if (*waitOffset == 0) {
    status = record->AddWait(db, record.Offset(), key, range, blocker, waitOffset);
    if (status != XantNoErr) {
      *outStatus = status;
      return Outcome::kFailed;
    }
    presence->Publish(*waitOffset);
  }
  auto* wait = static_cast<NLMDBWaitRec*>(db.GetBlock(*waitOffset, NLMDBWaitRec::kLength));
  if (wait == nullptr) {
    *outStatus = XantDBBoundsError;
    return Outcome::kFailed;
  }
  if (!SessionKeyMatch(wait->blockedBy, blocker)) wait->SetBlockedBy(blocker);
  look->seq = wait->LoadWakeSeq();
  if (walk) {
    // The walk starts from every session in the way, not only the one the
    // record names. The record mutex stays held through it: a cycle found
    // is left at once, in the same hold of both mutexes, so that the
    // closer's wait is never seen in a cycle by another waiter's walk
    // (which would report a second deadlock for the same cycle).
    call->walkedFrom = blocker;
    const WaitCycle cycle = FindWaitCycle(db, key, record.Offset(), inTheWay, inTheWayCount);
    if (cycle.found && CycleAlive(cycle)) {
      presence->Withdraw();
      (void)record->RemoveWait(db, *waitOffset, wakes);
      *waitOffset = 0;
      return Outcome::kDeadlock;
    }
  }
  return Outcome::kBlocked;
}

// One attempt; see the top of the file. lookAround: the periodic attempt,
// which also walks when several sessions are in the way.
Outcome Attempt(NLMDB* manager, NLMData* ref, const NLMBRL& range, uint64_t now, CallState* call,
                bool lookAround, WaitPresence* presence, Look* look,
                XantStatus* outStatus) noexcept {
  // Its wakes are made when it goes, after the record mutex.
  WakeList wakes;
  return AttemptUnderRecordMutex(manager, ref, range, now, call, lookAround, presence, look,
                                 outStatus, &wakes);
}

// LeaveWait's removal under the record mutex; the wakes go into *wakes.
void RemoveWaitUnderRecordMutex(NLMDB* manager, NLMData* ref, uint32_t waitOffset,
                                WakeList* wakes) noexcept {
  XantStatus status = XantNoErr;
  LockedFileRecord record(manager->HoldRecordOf(*ref, &status), LockedFileRecord::kHeld);
  if (record) (void)record->RemoveWait(record.Database(), waitOffset, wakes);
}

// Takes the call's wait out of its file's list, if it has one.
void LeaveWait(NLMDB* manager, NLMData* ref, uint32_t* waitOffset,
               WaitPresence* presence) noexcept {
  presence->Withdraw();
  if (*waitOffset == 0) return;
  // Its wakes are made when it goes, after the record mutex.
  WakeList wakes;
  RemoveWaitUnderRecordMutex(manager, ref, *waitOffset, &wakes);
  *waitOffset = 0;
}

// The look of a sleeper whose word has not moved: whether the session its
// record names (or the lock owner its attempt could not confirm) has gone.
// No mutex: the waiter's own record, whose blockedBy the lock calls of the
// file may change meanwhile; its pid is read whole. The answer may come
// from the liveness cache: it decides no refusal, only whether to sleep on
// (a dead holder is then seen at most kAliveCacheMilliseconds later), and
// the many sleepers of one process probe the few pids in their way once
// between them rather than each of them.
bool BlockerGone(const NLMDBWaitRec& wait, int32_t unconfirmedPID) noexcept {
  const int32_t named = host::LoadWord(&wait.blockedBy.pid);
  for (int32_t pid : {named, unconfirmedPID}) {
    if (pid > 0 && pid != gPID && liveness::ProcessGone(pid)) return true;
    if (unconfirmedPID == named) break;
  }
  return false;
}

// The spin of a waiter near the head of its line: reads its word (no
// compare-and-swap: the line stays shared until the waker's step), with a
// pause between looks, for up to kSpinNanoseconds. True when the word was
// stepped or the wait canceled meanwhile; false when the time ran out.
bool SpinUntilStepped(const NLMDBWaitRec& wait, uint32_t seq,
                      const WaitPresence& presence) noexcept {
  const uint64_t end = host::MonotonicTicks() + kSpinNanoseconds;
  for (;;) {
    for (uint32_t i = 0; i < kSpinLooksPerClock; ++i) {
      if (wait.LoadWakeSeq() != seq) return true;
      host::SpinPause();
    }
    if (presence.Canceled() || presence.Closing()) return true;
    if (host::MonotonicTicks() >= end) return false;
  }
}

// Steps the reference's cancellation and wakes its waiters through the wait
// records their slots name. Safe in a signal handler: atomics and the futex
// call only.
void CancelFileWaitsOfRef(NLMDB* manager, NLMData* ref) noexcept {
  (void)__atomic_add_fetch(&ref->file.cancelBusy, 1u, __ATOMIC_SEQ_CST);
  StepRefCancel(ref);
  for (uint32_t i = 0; i < kMaxRefWaitSlots; ++i) {
    uint32_t offset = __atomic_load_n(&ref->file.waitSlots[i], __ATOMIC_SEQ_CST);
    if (offset == 0) continue;
    auto* wait =
        static_cast<NLMDBWaitRec*>(manager->fDatabase->GetBlock(offset, NLMDBWaitRec::kLength));
    if (wait == nullptr) continue;
    if (wait->StepWakeSeq()) host::FutexWakeOne(wait->WakeWord());
  }
  (void)__atomic_sub_fetch(&ref->file.cancelBusy, 1u, __ATOMIC_SEQ_CST);
}

}  // namespace

// The wait is a presence in the reference from the start (a close ends it)
// and a record in the file's wait list from the first refusal on.
XantStatus FileLockStore::WaitLock(NLMData* ref, const NLMBRL& range, int64_t timeoutMs) noexcept {
  NLMDB* manager = &fManager;
  WaitPresence presence(ref);
  if (presence.Closing()) return XantDBInvalidRefErr;
  // The times of the wait are kept in nanoseconds of the monotonic clock:
  // a deadline of whole milliseconds taken from a clock read in whole
  // milliseconds would end a 1 ms wait begun at 10.9 ms at 11.0 ms.
  const bool limited = timeoutMs > 0;
  const uint64_t deadline =
      host::MonotonicTicks() + (limited ? static_cast<uint64_t>(timeoutMs) * kNanosPerMilli : 0);
  CallState call;
  call.begun = host::MonotonicTicks();
  uint32_t& waitOffset = call.waitOffset;
  uint64_t nextLookAround = host::MonotonicTicks() + FirstLookAroundAfter(&call) * kNanosPerMilli;
  for (;;) {
    Look look;
    XantStatus status = XantNoErr;
    const uint64_t now = host::MonotonicTicks();
    const uint64_t passFrom = call.begun + kStalledMilliseconds * kNanosPerMilli;
    call.mayPass = now >= passFrom;
    const bool lookAround = now >= nextLookAround;
    if (lookAround) nextLookAround = now + kLookAroundMilliseconds * kNanosPerMilli;
    Outcome outcome =
        Attempt(manager, ref, range, now, &call, lookAround, &presence, &look, &status);
    if (outcome == Outcome::kGranted) return XantNoErr;
    if (outcome == Outcome::kDeadlock) return XantDeadlockErr;
    if (outcome == Outcome::kFailed) {
      LeaveWait(manager, ref, &waitOffset, &presence);
      return status;
    }
    // A call that waits the bound makes an attempt then, from which on it
    // passes the waits ahead that stall.
    if (!call.mayPass) look.attemptBy = passFrom;
    // A holder found gone loses its locks in the next attempt, at once.
    if (look.unconfirmedPID != 0 && liveness::ProcessGoneNow(look.unconfirmedPID)) continue;
    if (presence.Canceled() || presence.Closing()) {
      LeaveWait(manager, ref, &waitOffset, &presence);
      return XantWaitCanceled;
    }
    if (limited && host::MonotonicTicks() >= deadline) {
      LeaveWait(manager, ref, &waitOffset, &presence);
      return XantLockConflict;
    }
    auto* wait =
        static_cast<NLMDBWaitRec*>(manager->fDatabase->GetBlock(waitOffset, NLMDBWaitRec::kLength));
    if (wait == nullptr) continue;
    // Asleep until the word moves; each return without a move is a look
    // without a mutex, and a new attempt only when something is due. Time
    // that runs out with the word unmoved ends the call without another
    // attempt (nothing has freed the range meanwhile).
    // The first in line spin before that, once per attempt.
    bool timeUp = false;
    bool spin = look.ahead < NLMDBFileRec::kSpinningWaits;
    for (;;) {
      uint64_t now = host::MonotonicTicks();
      timeUp = limited && now >= deadline;
      if (timeUp || now >= nextLookAround || now >= look.attemptBy) break;
      if (spin) {
        spin = false;
        if (SpinUntilStepped(*wait, look.seq, presence)) break;
        continue;
      }
      // The mark tells wakers that a wake call is needed; a step since the
      // look (a mark refused) sends the waiter back at once.
      const uint32_t asleep = wait->MarkAsleep(look.seq);
      if (asleep == 0) break;
      uint64_t sleep = std::min<uint64_t>(kLookAgainMilliseconds * kNanosPerMilli,
                                          std::min(nextLookAround, look.attemptBy) - now);
      if (limited) sleep = std::min<uint64_t>(sleep, deadline - now);
      // Rounded up: a sleep that ends before the deadline only costs a look.
      host::FutexWait(wait->WakeWord(), asleep,
                      static_cast<uint32_t>((sleep + kNanosPerMilli - 1) / kNanosPerMilli));
      if (wait->LoadWakeSeq() != look.seq || presence.Canceled() || presence.Closing()) break;
      if (BlockerGone(*wait, look.unconfirmedPID)) break;
    }
    if (timeUp && wait->LoadWakeSeq() == look.seq && look.attemptBy > deadline) {
      LeaveWait(manager, ref, &waitOffset, &presence);
      return XantLockConflict;
    }
  }
}

void FileLockStore::CancelWaits(NLMData* ref) noexcept { CancelFileWaitsOfRef(&fManager, ref); }
