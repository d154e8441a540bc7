// FreeListChecks: the allocator's two tests of a free block's header, shared
// with the placement of hot records (HotPlacement.cpp), which finds and cuts
// the tail wherever it stands in the list.
//
// Concurrency: both read free-block headers, which change only under the
// database mutex; callers hold it.
#ifndef XANT_DB_FREELISTCHECKS_H_
#define XANT_DB_FREELISTCHECKS_H_

#include <cstdint>

#include "db/FreeBlock.h"

class DB;

// A header that a free block at offset may have: marked, naming its own
// offset, 48 bytes long or (the tail) reaching the end of the region.
bool SoundFreeHeader(const DB& db, uint32_t offset, const FreeBlock& block) noexcept;

// Whether the block at offset is on the common free list, judged without a
// walk from its own header and one neighbour's (Allocator.cpp says what it
// cannot tell).
bool FreeBlockListed(const DB& db, uint32_t offset, const FreeBlock& block) noexcept;

#endif  // XANT_DB_FREELISTCHECKS_H_
