#include "db/FreeBlock.h"

#include <cstdio>
#include <cstring>

#include "db/CrashPoint.h"
#include "db/Layout.h"

// The block's own header and body are complete before any neighbour points
// at it; then the previous block's next, then the next block's prev. A kill
// between the neighbour stores leaves the list walkable from its head: the
// forward chain is whole, and at worst one prev link is stale. (The
// allocator links at the head only, with no previous block: see
// Allocator.cpp for the order of its stores.)
void FreeBlock::Link(FreeBlock* prevBlock, FreeBlock* nextBlock, uint32_t position,
                     uint32_t blockLength) noexcept {
  if (blockLength > sizeof(FreeBlock)) {
    std::memset(reinterpret_cast<unsigned char*>(this) + sizeof(FreeBlock), 0,
                blockLength - sizeof(FreeBlock));
  }
  WriteHeader(position, blockLength, prevBlock != nullptr ? prevBlock->pos : 0,
              nextBlock != nullptr ? nextBlock->pos : 0);
  CrashPoint("FreeBlock::Link:header");
  if (prevBlock != nullptr) prevBlock->next = position;
  CrashPoint("FreeBlock::Link:prev");
  if (nextBlock != nullptr) nextBlock->prev = position;
}

void FreeBlock::WriteHeader(uint32_t position, uint32_t blockLength, uint32_t prevPos,
                            uint32_t nextPos) noexcept {
  length = blockLength;
  pos = position;
  prev = prevPos;
  next = nextPos;
  std::memcpy(magic, layout::kFreeMagic, sizeof magic);
}

bool FreeBlock::IsFree() const noexcept {
  return std::memcmp(magic, layout::kFreeMagic, sizeof magic) == 0;
}

XantStatus FreeBlock::PrintDetails() const noexcept {
  std::printf("Pos %d Length %d prev %d next %d\n", static_cast<int>(pos), static_cast<int>(length),
              static_cast<int>(prev), static_cast<int>(next));
  return XantNoErr;
}
