// SpinWord: the one-shot test-and-set and the releasing store on a 32-bit
// word in memory shared between processes. Every process that maps the
// database file uses these same two operations on its lock words.
//
// Concurrency: SpinLockTry is a compare-and-swap from 0 with acquire
// ordering; SpinUnlock a store of 0 with release ordering. What a holder
// wrote before SpinUnlock is visible to the next taker after its SpinLockTry.
#ifndef XANT_HOST_SPINWORD_H_
#define XANT_HOST_SPINWORD_H_

#include <cstdint>

namespace host {

// One attempt: succeeds only when the word was 0, and then stores value
// (non-zero) in it.
inline bool SpinLockTry(uint32_t* word, uint32_t value) noexcept {
  uint32_t expected = 0;
  return __atomic_compare_exchange_n(word, &expected, value, /*weak=*/false,
                                     __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

inline void SpinUnlock(uint32_t* word) noexcept { __atomic_store_n(word, 0u, __ATOMIC_RELEASE); }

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
