// HeldLocks: the file store's upkeep of a reference's held-lock list
// (session/NLMData.h), which its plain lock (FileLockStoreLocks.cpp) and
// its waiting lock (FileLockStoreWait.cpp) keep alike.
#ifndef XANT_FILESTORE_HELDLOCKS_H_
#define XANT_FILESTORE_HELDLOCKS_H_

#include <cstdint>

#include "session/NLMData.h"

// The held-lock list's sequence count (NLMData.h): every change to the list
// is made under the record mutex, between the two.
void BeginHeldChange(NLMData* ref) noexcept;
void EndHeldChange(NLMData* ref) noexcept;

// Puts a lock record just added through ref on its held-lock list. Called
// with the record mutex held, between BeginHeldChange and EndHeldChange.
void AddBRLToRef(NLMData* ref, uint32_t offset) noexcept;

#endif  // XANT_FILESTORE_HELDLOCKS_H_
