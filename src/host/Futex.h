// Futex: sleeping in the kernel on a 32-bit word of the shared mapping, and
// waking the sleepers of that word.
//
// The database file is mapped MAP_SHARED by every user, so the kernel keys
// a wait on the word by the file and its offset, not by the address: a
// process that wakes the word at its own address wakes the sleepers of every
// other process's mapping. For that reason these never use
// FUTEX_PRIVATE_FLAG.
//
// Concurrency: FutexWait sleeps only while the word still holds the value
// the caller expects (the kernel compares and enqueues atomically with
// FutexWakeOne), so a change made and woken between the caller's read and
// its sleep is never missed. Any return (woken, timed out, interrupted, or
// the word already changed) only means "look again".
#ifndef XANT_HOST_FUTEX_H_
#define XANT_HOST_FUTEX_H_

#include <cstdint>

namespace host {

// Sleeps while *word == expected, for at most timeoutMilliseconds.
void FutexWait(const uint32_t* word, uint32_t expected, uint32_t timeoutMilliseconds) noexcept;

// Wakes at most one process sleeping in FutexWait on word.
void FutexWakeOne(const uint32_t* word) noexcept;

// Wakes every process sleeping in FutexWait on word.
void FutexWakeAll(const uint32_t* word) noexcept;

}  // namespace host

#endif  // XANT_HOST_FUTEX_H_
