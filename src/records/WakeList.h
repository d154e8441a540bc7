// WakeList: the futex words of waits that a change under a file record's
// mutex made grantable, kept in the changer's memory so that the wakes (a
// system call each) are made after the record mutex is let go and hold up
// no other call on the file.
//
// A word is stepped (NLMDBWaitRec::StepWakeSeq) under the record mutex, so
// its waiter, which read the word under that mutex before it slept, cannot
// miss the change; only the words that their waiters marked asleep are kept
// for a wake call (a waiter that spins sees the step itself). The wake may
// then come late or find the block already freed and used again: a wake of
// a word nobody sleeps on does nothing, and every sleeper of the file looks
// again after any return.
//
// Concurrency: one thread's; never shared.
#ifndef XANT_RECORDS_WAKELIST_H_
#define XANT_RECORDS_WAKELIST_H_

#include <cstdint>

struct NLMDBWaitRec;

class WakeList {
 public:
  WakeList() noexcept = default;
  ~WakeList() { WakeAll(); }
  WakeList(const WakeList&) = delete;
  WakeList& operator=(const WakeList&) = delete;

  // Steps the wait's word, and keeps it for WakeAll when its waiter sleeps;
  // with no room left, wakes it at once (under the caller's mutex: rare, and
  // still correct).
  void Add(NLMDBWaitRec& wait) noexcept;
  // Wakes every word kept, and forgets them. Inline up to the count: most
  // changes make no wait grantable.
  void WakeAll() noexcept {
    if (fCount != 0) WakeKept();
  }

  uint32_t Count() const noexcept { return fCount; }

 private:
  void WakeKept() noexcept;

  // Chosen somewhat arbitrarily: more waits than this made grantable by one
  // change are rare (readers behind one writer).
  static constexpr uint32_t kCapacity = 16;
  // Left unset: every lock and unlock makes a list, and only the first
  // fCount entries are ever read.
  uint32_t* fWords[kCapacity];
  uint32_t fCount = 0;
};

#endif  // XANT_RECORDS_WAKELIST_H_
