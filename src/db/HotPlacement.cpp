// The placement of hot blocks: a file record and its spare lock block are
// the two blocks that every lock and unlock on the file writes (the record's
// mutex and lists, and the spare that becomes the lock record and comes back
// as the spare). Calls on different files must not write one cache line, or
// the line bounces between the cores of processes that share nothing.
//
// Blocks are 48 bytes and lines 64, so the block grid repeats every 192
// bytes (three lines, four blocks), and where a block begins in its line
// depends on where the region begins (fDataStart, fixed by the layout).
// gcd(48, 64) = 16: the blocks of the grid begin at four places in a line,
// fDataStart % 16 and 16, 32 and 48 bytes after it. A pair that begins at
// the first of them, the hot place, ends at most 12 + 96 = 108 bytes into
// the next line: two lines, which it shares only with the block before it
// (unless the hot place is 0) and the block after it. Both neighbours are
// given to cold uses: pushed onto the free list, whose next takers are, in
// the usual order of an open, the session records (written at open and
// close only). The fourth block of each 192 bytes is free for any use.
//
// Where pairs come from, in order:
//   1. the head of the free list, when it and its next are a pair at a hot
//      place (a removed record and its spare, which its removal freed spare
//      first, record last);
//   2. the tail (the never handed out rest of the region), wherever it
//      stands in the list: the blocks before the next hot place are cut off
//      one by one and pushed, the leading neighbour among them;
//   3. otherwise any block the allocator has: the file works as before,
//      with its hot blocks where they fall.
// A pair takes four blocks of the tail: the record, its spare and the two
// neighbours, which go on being used. Nothing is lost: a full database
// holds as many records as before, a file record now coming with its spare.
//
// Order of stores of a cut (a process can be killed between any two): the
// rest's header, complete, naming the tail's neighbours; then the link to
// it from the list head or the block before; then the next block's prev.
// A kill after the first store leaves the tail whole in the list (with a
// header inside its zero body that the next cut writes again); after the
// second, the cut block is lost and the next block's prev still names it,
// a stale link of the shape the allocator's double free test allows
// (Allocator.cpp). Each block is cut and pushed in steps of its own, so a
// kill loses at most the one block in hand.
//
// Concurrency: everything here runs under the database mutex, which guards
// the free list and fTailHint; the callers hold it across the three calls
// of one record's placement.
#include <cstring>

#include "db/CrashPoint.h"
#include "db/DB.h"
#include "db/FreeListChecks.h"

bool DB::HotPlace(uint32_t offset) const noexcept {
  return OnBlockGrid(offset) && offset % layout::kCacheLineSize == fDataStart % 16;
}

bool DB::FreeSingleAt(uint32_t offset) const noexcept {
  auto* block = static_cast<const FreeBlock*>(GetBlock(offset, 20));
  return block != nullptr && block->IsFree() && block->length == fBlockSize &&
         FreeBlockListed(*this, offset, *block);
}

uint32_t DB::FindTail() noexcept {
  if (fTailHint < fDataStart) fTailHint = fDataStart;
  while (OnBlockGrid(fTailHint)) {
    auto* block = static_cast<const FreeBlock*>(GetBlock(fTailHint, 20));
    if (block->IsFree() && block->length > fBlockSize &&
        FreeBlockListed(*this, fTailHint, *block)) {
      return fTailHint;
    }
    fTailHint += fBlockSize;
  }
  fTailHint = fDataStart + fDataLength;
  return 0;
}

void* DB::CutTailFront(uint32_t tailOffset, uint32_t* outOffset) noexcept {
  auto* tail = static_cast<FreeBlock*>(GetBlock(tailOffset, 20));
  if (tail == nullptr || !tail->IsFree() || tail->length < 2 * fBlockSize) return nullptr;
  const uint32_t restOffset = tailOffset + fBlockSize;
  const uint32_t rest = tail->length - fBlockSize;
  const bool atHead = fHeader->freeListOffset[CommonRec] == tailOffset;
  FreeBlock* before = nullptr;
  if (!atHead) {
    before = static_cast<FreeBlock*>(GetBlock(tail->prev, 20));
    if (before == nullptr || !before->IsFree() || before->next != tailOffset) return nullptr;
  }
  // A next that is not a free block, or lies inside the tail, is a damaged
  // list: nothing is cut.
  FreeBlock* after = nullptr;
  if (tail->next != 0) {
    after = static_cast<FreeBlock*>(GetBlock(tail->next, 20));
    if (after == nullptr || !after->IsFree() || tail->next == tailOffset ||
        tail->next == restOffset) {
      return nullptr;
    }
  }
  auto* restBlock = static_cast<FreeBlock*>(GetDataAtIndex(restOffset, 20));
  restBlock->WriteHeader(restOffset, rest, atHead ? 0 : tail->prev, tail->next);
  CrashPoint("CutTailFront:rest");
  if (atHead) {
    fHeader->SetFreeListOffset(CommonRec, restOffset);
  } else {
    before->next = restOffset;
  }
  CrashPoint("CutTailFront:linked");
  if (after != nullptr) after->prev = restOffset;
  fTailHint = restOffset;
  void* block = GetDataAtIndex(tailOffset, fBlockSize);
  std::memset(block, 0, layout::kBlockSize);
  *outOffset = tailOffset;
  return block;
}

void* DB::AllocateHotBlock(uint32_t* outOffset) noexcept {
  void* block = FromTailAtHotPlace(outOffset);
  // From the list's head (the pair found there, or any block).
  if (block == nullptr) block = Allocate(FileRec, fBlockSize, outOffset);
  if (block != nullptr) CrashPoint("AllocateHotBlock:taken");
  return block;
}

void* DB::FromTailAtHotPlace(uint32_t* outOffset) noexcept {
  DBMutexLock hold(fHeader->dbMutex);
  void* block = nullptr;
  bool fromList = false;
  const uint32_t head = fHeader->freeListOffset[CommonRec];
  if (HotPlace(head) && FreeSingleAt(head)) {
    auto* headBlock = static_cast<const FreeBlock*>(GetBlock(head, 20));
    fromList = headBlock->next == head + fBlockSize && FreeSingleAt(head + fBlockSize);
  }
  uint32_t tail = fromList ? 0 : FindTail();
  if (tail != 0) {
    // The first hot place past the tail's front; one block further when
    // the block before it would share its first line.
    uint32_t first = tail + (fDataStart % 16 == 0 ? 0 : fBlockSize);
    while (first % layout::kCacheLineSize != fDataStart % 16) first += fBlockSize;
    auto* tailBlock = static_cast<const FreeBlock*>(GetBlock(tail, 20));
    // The pair and the neighbour after it, and one block left in the tail.
    if (uint64_t{first} + 4 * fBlockSize <= uint64_t{tail} + tailBlock->length) {
      while (tail < first) {
        uint32_t cut = 0;
        if (CutTailFront(tail, &cut) == nullptr) break;
        (void)Deallocate(FileRec, cut, fBlockSize);
        tail = cut + fBlockSize;
      }
      if (tail == first) block = CutTailFront(tail, outOffset);
    }
  }
  return block;
}

void* DB::AllocateHotPartner(uint32_t first, uint32_t* outOffset) noexcept {
  const uint32_t partner = first + fBlockSize;
  void* block = nullptr;
  {
    DBMutexLock hold(fHeader->dbMutex);
    bool fromList = fHeader->freeListOffset[CommonRec] == partner && FreeSingleAt(partner);
    if (!fromList && fTailHint == partner && FindTail() == partner) {
      block = CutTailFront(partner, outOffset);
    }
  }
  if (block == nullptr) block = Allocate(BRLRec, fBlockSize, outOffset);
  return block;
}

void DB::SetAsideAfterPair(uint32_t first) noexcept {
  DBMutexLock hold(fHeader->dbMutex);
  const uint32_t after = first + 2 * fBlockSize;
  uint32_t cut = 0;
  if (fTailHint == after && FindTail() == after && CutTailFront(after, &cut) != nullptr) {
    (void)Deallocate(FileRec, cut, fBlockSize);
  }
}
