// FreeBlock: the 20-byte header at the start of every free block of the
// record region. The common free list is a stack of them: a freed block is
// pushed at the head and the head is handed out first, so their order in
// the list says nothing about their place in the file.
//
// Concurrency: guarded by the database mutex. Link writes the block's own
// header before any neighbour points at it, so a process killed between two
// of its stores leaves the list walkable forwards (a block may be lost, or a
// neighbour's prev may be stale; prev links serve the double free test and
// the checker, never a walk).
#ifndef XANT_DB_FREEBLOCK_H_
#define XANT_DB_FREEBLOCK_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "XantNLM.h"

// Off Size Field
//   0    4 magic   "FREE"
//   4    4 length  length of the free block in bytes (48, or the tail's)
//   8    4 pos     file offset of this block
//  12    4 prev    offset of the block before it in the list; 0 for the head
//  16    4 next    offset of the block after it in the list; 0 for the last
// The length - 20 bytes after the header are zero.
struct FreeBlock {
  char magic[4];
  uint32_t length;
  uint32_t pos;
  uint32_t prev;
  uint32_t next;

  // Writes this block's header (and zeroes its body), then links it between
  // prevBlock and nextBlock (either may be null).
  void Link(FreeBlock* prevBlock, FreeBlock* nextBlock, uint32_t position,
            uint32_t blockLength) noexcept;
  // Writes the header alone, the mark last; for a block whose body is zero
  // already (the rest of a tail cut from its front).
  void WriteHeader(uint32_t position, uint32_t blockLength, uint32_t prevPos,
                   uint32_t nextPos) noexcept;
  bool IsFree() const noexcept;
  XantStatus PrintDetails() const noexcept;
};

static_assert(offsetof(FreeBlock, magic) == 0);
static_assert(offsetof(FreeBlock, length) == 4);
static_assert(offsetof(FreeBlock, pos) == 8);
static_assert(offsetof(FreeBlock, prev) == 12);
static_assert(offsetof(FreeBlock, next) == 16);
static_assert(sizeof(FreeBlock) == 20 && alignof(FreeBlock) == 4);
static_assert(std::is_trivially_copyable_v<FreeBlock> && std::is_standard_layout_v<FreeBlock>);

#endif  // XANT_DB_FREEBLOCK_H_
