// LockCall: the pieces of a lock call that its parts share: the argument
// checks of every back end (api/XantLockCalls.cpp), and the file store's
// upkeep of a reference's held-lock list, which its plain lock
// (manager/FileLockStoreLocks.cpp) and its waiting lock
// (manager/FileLockStoreWait.cpp) keep alike.
#ifndef XANT_API_LOCKCALL_H_
#define XANT_API_LOCKCALL_H_

#include <cstdint>

#include "session/NLMData.h"
#include "session/NLMKeys.h"

// The range [offset, offset + length - 1], or false when its last byte
// would lie beyond 2^64 - 1: stored, it would end before it starts.
bool MakeRange(uint32_t type, uint64_t offset, uint64_t length, NLMBRL* out) noexcept;

// The lock types a lock may be stored with. Any other value would be kept
// in the file as it is, and the conflict rule, which knows read and write
// only, would let other sessions' locks through it.
bool StorableLockType(uint32_t type) noexcept;

// The held-lock list's sequence count (NLMData.h): every change to the list
// is made under the record mutex, between the two.
void BeginHeldChange(NLMData* ref) noexcept;
void EndHeldChange(NLMData* ref) noexcept;

// Puts a lock record just added through ref on its held-lock list. Called
// with the record mutex held, between BeginHeldChange and EndHeldChange.
void AddBRLToRef(NLMData* ref, uint32_t offset) noexcept;

#endif  // XANT_API_LOCKCALL_H_
