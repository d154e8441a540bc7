// NLMDBWaitRec: one session waiting for a byte range of one file fork, in
// the wait list of that fork's file record (NLMDBFileRec::waitList). The
// list is in order of arrival: a new wait joins at the end, and the waits
// ahead of a wait on overlapping ranges are granted first. Every process
// reads the lists, so a wait is seen by all: the deadlock walk follows them
// across files (WaitGraph.h), and the status reader shows them.
//
// Concurrency: a wait list, and every field but wakeSeq, change only while
// the changer holds both the file record's mutex and the database mutex
// (in that order, as NLMDB.h draws it), so that a reader holding either
// sees a whole list: the lock calls of the file hold the record mutex; the
// deadlock walk, which crosses files, holds the database mutex alone.
// wakeSeq is the word the waiting thread sleeps on (a futex in the shared
// mapping): whoever may have made the wait grantable (an unlock, a close, a
// cancellation) steps it, and makes the wake call only when the waiter has
// marked the word as asleep; it is read and written atomically, without a
// lock. The word's transitions (seq is the low 31 bits, the mark the top
// bit):
//
//   seq --waiter, before its futex sleep--> seq|asleep
//   seq or seq|asleep --waker (StepWakeSeq)--> seq+1 (a wake call if it was
//                                              marked)
//
// A waiter that runs (it spins on the word, or is on its way to the record
// mutex) costs its waker no system call: a hand-over to a running waiter is
// a store and a load of one cache line. A waiter killed with its mark set
// costs one wake call for nobody; a waker killed between the step and the
// wake leaves the sleeper to its own timed look.
//
// A wait of a process that died stays until a walk of its list meets it
// and finds its pid gone (ListCursor::Live), as for any record of a dead
// owner; its file record frees what is left when it goes
// (NLMDBFileRec::FreeWaits).
#ifndef XANT_RECORDS_NLMDBWAITREC_H_
#define XANT_RECORDS_NLMDBWAITREC_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "db/RecordType.h"
#include "session/NLMKeys.h"

class DB;

// Off Size Field
//   0    8 sessionKey  the waiting session (pid, session value): the owner the
//                      lock will have, and the owner of the wait
//   8   20 brl         the lock asked for: type (read or write) and inclusive
//                      range
//  28    4 fileRec     offset of the file record whose list holds the wait
//  32    8 blockedBy   the session found in the way at the waiter's last look:
//                      the holder of a conflicting lock, or the owner of an
//                      earlier wait it queues behind; pid 0 before the first
//  40    4 wakeSeq     the waiter's futex word: a step count (bits 0-30) and
//                      the waiter's asleep mark (bit 31); changed by wakers and
//                      by the waiter's mark (atomic)
//  44    4 nextWait    offset of the next (later) wait of the file; 0 at end
struct NLMDBWaitRec {
  static constexpr RecordType kType = WaitRec;
  static constexpr uint32_t kLength = 48;

  NLMSessionKey sessionKey;
  NLMBRL brl;
  uint32_t fileRec;
  NLMSessionKey blockedBy;
  uint32_t wakeSeq;
  uint32_t nextWait;

  // Whether this wait, granted, would conflict with a lock of `type` on
  // range b asked for by owner k (waits of one session never conflict).
  bool HasConflict(const NLMSessionKey& k, const NLMBRL& b) const noexcept;
  int32_t OwnerPID() const noexcept { return sessionKey.pid; }
  uint32_t& NextLink() noexcept { return nextWait; }
  // Names a new blocker. Its pid is stored whole, for the waiter's look
  // without a mutex (filestore/FileLockStoreWait.cpp).
  void SetBlockedBy(const NLMSessionKey& blocker) noexcept {
    blockedBy.sessionID = blocker.sessionID;
    __atomic_store_n(&blockedBy.pid, blocker.pid, __ATOMIC_RELAXED);
  }
  // The word's asleep mark; the other bits count the steps.
  static constexpr uint32_t kAsleep = 0x80000000u;

  // The waiter's word, for the futex.
  uint32_t* WakeWord() noexcept { return &wakeSeq; }
  // The step count, without the mark.
  uint32_t LoadWakeSeq() const noexcept {
    return __atomic_load_n(&wakeSeq, __ATOMIC_ACQUIRE) & ~kAsleep;
  }
  // One step of the word, which clears the mark. True when the waiter had
  // marked it (it sleeps, or is about to): the caller then wakes it
  // (host::FutexWakeOne). Words of waits that run need no call.
  [[nodiscard]] bool StepWakeSeq() noexcept {
    uint32_t was = __atomic_load_n(&wakeSeq, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&wakeSeq, &was, ((was & ~kAsleep) + 1) & ~kAsleep, true,
                                        __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
    }
    return (was & kAsleep) != 0;
  }
  // The waiter's mark before it sleeps on the word as it was at step seq:
  // the value to sleep on (seq|kAsleep), or 0 when the word has been stepped
  // since (no sleep: look again). The mark is a compare-and-swap, so that a
  // step between the look and the mark is never hidden.
  uint32_t MarkAsleep(uint32_t seq) noexcept {
    const uint32_t marked = seq | kAsleep;
    uint32_t now = __atomic_load_n(&wakeSeq, __ATOMIC_RELAXED);
    while (now != marked) {
      if (now != seq) return 0;
      if (__atomic_compare_exchange_n(&wakeSeq, &now, marked, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_RELAXED)) {
        break;
      }
    }
    return marked;
  }
};

static_assert(offsetof(NLMDBWaitRec, sessionKey) == 0);
static_assert(offsetof(NLMDBWaitRec, brl) == 8);
static_assert(offsetof(NLMDBWaitRec, fileRec) == 28);
static_assert(offsetof(NLMDBWaitRec, blockedBy) == 32);
static_assert(offsetof(NLMDBWaitRec, wakeSeq) == 40);
static_assert(offsetof(NLMDBWaitRec, nextWait) == 44);
static_assert(sizeof(NLMDBWaitRec) == 48 && alignof(NLMDBWaitRec) == 4);
static_assert(std::is_trivially_copyable_v<NLMDBWaitRec> &&
              std::is_standard_layout_v<NLMDBWaitRec>);

#endif  // XANT_RECORDS_NLMDBWAITREC_H_
