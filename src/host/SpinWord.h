// SpinWord: the atomic operations on a 32-bit lock word in memory shared
// between processes: the one-shot test-and-set, a compare-and-swap from a
// given value, the releasing store and exchange, and the pause of a waiter
// between two looks at the word. Every process that maps the database file
// uses these same operations on its lock words.
//
// Concurrency: SpinLockTry and SpinSwap take with acquire and release
// ordering; SpinUnlock and SpinUnlockExchange let go with release ordering.
// What a holder wrote before it let go is visible to the next taker after
// its successful take; what a taker wrote before its take (DBMutex lists
// the take in process memory first) is visible to whoever reads the word
// it stored. On x86 both orders are the same instruction.
#ifndef XANT_HOST_SPINWORD_H_
#define XANT_HOST_SPINWORD_H_

#include <cstdint>

namespace host {

// One attempt: succeeds only when the word was 0, and then stores value
// (non-zero) in it.
inline bool SpinLockTry(uint32_t* word, uint32_t value) noexcept {
  uint32_t expected = 0;
  return __atomic_compare_exchange_n(word, &expected, value, /*weak=*/false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_RELAXED);
}

// One attempt to change the word from expected to value; acquire and
// release ordering on success.
inline bool SpinSwap(uint32_t* word, uint32_t expected, uint32_t value) noexcept {
  return __atomic_compare_exchange_n(word, &expected, value, /*weak=*/false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_RELAXED);
}

inline void SpinUnlock(uint32_t* word) noexcept { __atomic_store_n(word, 0u, __ATOMIC_RELEASE); }

// Stores 0 with release ordering and returns what the word held, so that
// the releaser sees every mark that a waiter set before the release.
inline uint32_t SpinUnlockExchange(uint32_t* word) noexcept {
  return __atomic_exchange_n(word, 0u, __ATOMIC_RELEASE);
}

// Tells the processor that this is a wait loop: on x86 the pause
// instruction (the sibling hyper-thread gets the core, and leaving the loop
// does not flush the pipeline), on ARM the yield hint.
inline void SpinPause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield");
#endif
}

// A plain read of a word that other processes change without our lock.
inline uint32_t LoadWord(const uint32_t* word) noexcept {
  return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}
inline int32_t LoadWord(const int32_t* word) noexcept {
  return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}
inline void StoreWord(uint32_t* word, uint32_t value) noexcept {
  __atomic_store_n(word, value, __ATOMIC_RELEASE);
}
inline void StoreWord(int32_t* word, int32_t value) noexcept {
  __atomic_store_n(word, value, __ATOMIC_RELEASE);
}

}  // namespace host

#endif  // XANT_HOST_SPINWORD_H_
