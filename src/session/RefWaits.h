// RefWaits: the bookkeeping of the waits through one reference, the same on
// every back end: a waiting thread's presence (NLMData::waitsInside), the
// cancellation's sequence (cancelSeq), and the close that ends the waits
// and lets them leave before it removes the session. A back end adds only
// how its waiters are woken (its CancelWaits).
//
// Concurrency: every word is read and written with sequentially consistent
// atomics, without a lock (XantCancelWait may run in a signal handler). A
// closer stores `closing` and then reads waitsInside while a waiter adds
// itself to waitsInside and then reads `closing`, so at least one sees the
// other: no wait begins unseen by the close. The presence's last touch of
// the reference is its step of the count: once it is 0 a closer may free
// the reference. The wake only names the word's address (the kernel reads
// nothing there); a close that began after the waiter's load of `closing`
// finds the count changed, or looks again within kRefWaitLookMilliseconds.
#ifndef XANT_SESSION_REFWAITS_H_
#define XANT_SESSION_REFWAITS_H_

#include <cstdint>

#include "host/Futex.h"
#include "session/NLMData.h"

// How long a close sleeps between two cancellations of the waits still
// inside its reference: a wait that had not yet published what its
// back end's CancelWaits wakes finds the cancellation at its next look, and
// the next cancellation wakes it if it has since gone to sleep.
constexpr uint32_t kRefWaitLookMilliseconds = 20;

inline uint32_t LoadRefWord(const uint32_t* word) noexcept {
  return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}

// The cancellation's step, the part of every back end's CancelWaits that
// every waiter looks at: a wait that began before the step ends.
inline void StepRefCancel(NLMData* ref) noexcept {
  (void)__atomic_add_fetch(&ref->cancelSeq, 1u, __ATOMIC_SEQ_CST);
}

// A thread's presence inside a wait through a reference, from the call's
// start to its end.
class RefWaitPresence {
 public:
  explicit RefWaitPresence(NLMData* ref) noexcept : fRef(ref) {
    (void)__atomic_add_fetch(&ref->waitsInside, 1u, __ATOMIC_SEQ_CST);
    fCancelBase = LoadRefWord(&ref->cancelSeq);
  }
  ~RefWaitPresence() {
    const bool closing = Closing();
    uint32_t* word = &fRef->waitsInside;
    (void)__atomic_sub_fetch(word, 1u, __ATOMIC_SEQ_CST);
    if (closing) host::FutexWakeOne(word);
  }
  RefWaitPresence(const RefWaitPresence&) = delete;
  RefWaitPresence& operator=(const RefWaitPresence&) = delete;

  // The reference's close has begun: the wait must not start, or must end.
  bool Closing() const noexcept { return LoadRefWord(&fRef->closing) != 0; }
  // A cancellation came since the wait began.
  bool Canceled() const noexcept { return LoadRefWord(&fRef->cancelSeq) != fCancelBase; }

 private:
  NLMData* fRef;
  uint32_t fCancelBase;
};

// The first step of a close on any back end, before it holds anything:
// keeps new waits from starting, ends those inside (they return
// XantWaitCanceled) and returns once no thread is inside a wait on ref.
// backend.CancelWaits(ref) is the back end's own (a direct call for the
// file store's final type).
template <typename Backend>
void EndRefWaitsForClose(Backend& backend, NLMData* ref) noexcept {
  __atomic_store_n(&ref->closing, 1u, __ATOMIC_SEQ_CST);
  backend.CancelWaits(ref);
  for (uint32_t inside; (inside = LoadRefWord(&ref->waitsInside)) != 0;) {
    host::FutexWait(&ref->waitsInside, inside, kRefWaitLookMilliseconds);
    backend.CancelWaits(ref);
  }
}

#endif  // XANT_SESSION_REFWAITS_H_
