// WordMutex: a small mutex of the threads of one process, in one 32-bit
// word of process memory, so that it can sit in a plain zero-filled
// structure (a reference, NLMData): 0 is a free mutex. The library keeps
// one per reference, held across every call through it.
//
// Concurrency: excludes threads; not recursive. The uncontended take is one
// compare-and-swap and the release one exchange, without a system call; a
// thread that finds it held marks the word and sleeps in the kernel on it
// (host::FutexWait), and a release that finds the mark wakes one sleeper.
//
// States of the word:
//
//   0 free --take--> 1 held --waiter marks--> 2 held, sleepers may wait
//   1 --release--> 0;  2 --release, wakes one--> 0 (the woken thread takes
//   it as 2, since others may still sleep)
#ifndef XANT_DB_WORDMUTEX_H_
#define XANT_DB_WORDMUTEX_H_

#include <cstdint>

#include "db/ThreadAnnotations.h"

struct XANT_CAPABILITY("mutex") WordMutex {
  uint32_t word;

  // The bodies are the primitive itself (atomic operations on the word,
  // which the analysis does not know as a lock): left out of it.
  void Grab() noexcept XANT_ACQUIRE() XANT_NO_THREAD_SAFETY_ANALYSIS {
    uint32_t expected = 0;
    if (!__atomic_compare_exchange_n(&word, &expected, 1u, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED)) {
      Wait();
    }
  }
  void Release() noexcept XANT_RELEASE() XANT_NO_THREAD_SAFETY_ANALYSIS {
    if (__atomic_exchange_n(&word, 0u, __ATOMIC_RELEASE) == 2) Wake();
  }

 private:
  void Wait() noexcept;
  void Wake() noexcept;
};

// Holds a WordMutex for a scope.
class XANT_SCOPED_CAPABILITY WordMutexLock {
 public:
  explicit WordMutexLock(WordMutex* mutex) noexcept XANT_ACQUIRE(mutex) : fMutex(mutex) {
    fMutex->Grab();
  }
  ~WordMutexLock() XANT_RELEASE() { fMutex->Release(); }
  WordMutexLock(const WordMutexLock&) = delete;
  WordMutexLock& operator=(const WordMutexLock&) = delete;

 private:
  WordMutex* fMutex;
};

#endif  // XANT_DB_WORDMUTEX_H_
