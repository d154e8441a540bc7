// The record allocator: 48-byte blocks from one free list kept inside the
// file, sorted by position, handed out lowest first, never merged.
//
// Concurrency: the free list, every FreeBlock header and the free-list heads
// are guarded by the database mutex. Allocate holds it from GetFreeList to
// ReleaseFreeList; Deallocate from its first step to its last. Callers hold
// the database lock already, so these are recursive levels of it.
//
// Order of stores (a process can be killed between any two): a block leaves
// the list by moving the head past it before anything else changes, so a
// kill leaves it at worst lost; a block joins the list only after its own
// header is complete (FreeBlock::Link), so a kill leaves the list whole.
#include <cstring>

#include "db/CrashPoint.h"
#include "db/DB.h"

namespace {

// Diagnostics hook of the allocator's checks: reports nothing.
void DoDBError(const char* /*name*/, XantStatus /*status*/, RecordType /*type*/,
               uint32_t /*offset*/, uint32_t /*length*/) noexcept {}

// Zeroes a block; the usual size is known when compiling, so that the
// stores are made in line rather than by a call.
void ZeroBlock(void* block, uint32_t length) noexcept {
  if (length == layout::kBlockSize) {
    std::memset(block, 0, layout::kBlockSize);
  } else {
    std::memset(block, 0, length);
  }
}

}  // namespace

bool DB::ValidLength(RecordType type, uint32_t length) const noexcept {
  switch (type) {
    case FileRec:
      return length == 48;
    case ProcRec:
      return length == 24;
    case BRLRec:
      return length == 48;
    default:
      DoDBError("ValidLength", XantDBBoundsError, type, 0, length);
      return false;
  }
}

bool DB::ValidBoundary(RecordType type, uint32_t offset, uint32_t length) const noexcept {
  if (type != FileRec && type != ProcRec && type != BRLRec) {
    DoDBError("ValidBoundary", XantDBBoundsError, type, offset, length);
    return false;
  }
  if (!ValidLength(type, length)) return false;
  if (offset < fDataStart) return false;
  if (uint64_t{offset} + length > uint64_t{fDataStart} + fDataLength) return false;
  return true;
}

FreeBlock* DB::GetFreeList(RecordType type) noexcept {
  fHeader->dbMutex.Grab();
  FreeBlock* head = nullptr;
  if (type < kRecordTypeCount) {
    head = static_cast<FreeBlock*>(GetDataAtIndex(fHeader->freeListOffset[type], 20));
  } else {
    DoDBError("GetFreeList", XantDBBoundsError, type, 0, 0);
  }
  if (head == nullptr) (void)fHeader->dbMutex.Release();
  return head;
}

void DB::ReleaseFreeList(RecordType /*type*/) noexcept { (void)fHeader->dbMutex.Release(); }

void* DB::Allocate(RecordType type, uint32_t length, uint32_t* outOffset) noexcept {
  if (!ValidLength(type, length)) return nullptr;
  FreeBlock* head = GetFreeList(CommonRec);
  if (head == nullptr) return nullptr;
  // A head that is not a sound free block (a damaged file) is not handed
  // out: nothing would keep the block from being in use already.
  uint32_t offset = fHeader->freeListOffset[CommonRec];
  uint64_t regionEnd = uint64_t{fDataStart} + fDataLength;
  if (!OnBlockGrid(offset) || !head->IsFree() || head->pos != offset ||
      head->length < fBlockSize || offset + uint64_t{head->length} > regionEnd) {
    ReleaseFreeList(CommonRec);
    return nullptr;
  }
  if (head->next != 0) {
    auto* next = static_cast<FreeBlock*>(GetBlock(head->next, 20));
    if (next == nullptr || head->next <= offset) {
      ReleaseFreeList(CommonRec);
      return nullptr;
    }
    fHeader->SetFreeListOffset(CommonRec, head->next);
    CrashPoint("Allocate:head");
    next->prev = 0;
  } else {
    uint32_t rest = head->length - fBlockSize;
    if (rest >= fBlockSize) {
      auto* tail = static_cast<FreeBlock*>(GetDataAtIndex(offset + fBlockSize, rest));
      // The new tail lies inside the old one's body, which is zero already.
      // Given the whole rest, Link would zero it again (up to the whole
      // region at every allocation from the tail); given one block, it
      // writes the header and zeroes that block's body only, and the length
      // becomes the rest before the head moves to the new tail.
      tail->Link(nullptr, nullptr, offset + fBlockSize, fBlockSize);
      tail->length = rest;
      CrashPoint("Allocate:tail");
      fHeader->SetFreeListOffset(CommonRec, offset + fBlockSize);
    } else {
      fHeader->SetFreeListOffset(CommonRec, 0);
    }
  }
  ReleaseFreeList(CommonRec);
  CrashPoint("Allocate:taken");
  void* block = GetDataAtIndex(offset, fBlockSize);
  ZeroBlock(block, fBlockSize);
  if (outOffset != nullptr) *outOffset = offset;
  return block;
}

bool DB::Deallocate(RecordType type, uint32_t offset, uint32_t length) noexcept {
  fHeader->dbMutex.Grab();
  auto* freed = static_cast<FreeBlock*>(GetBlock(offset, fBlockSize));
  // Off the block grid: freeing it would break the list for every process,
  // so the call is refused and nothing changes. A block that is free already
  // is refused below, by its place in the list: its own first bytes cannot
  // tell, since a record may begin with the bytes "FREE" (a file record of
  // node number 0x45455246 does).
  if (!ValidBoundary(type, offset, length) || freed == nullptr) {
    (void)fHeader->dbMutex.Release();
    return false;
  }
  // The database mutex is held from the first step: the list head is read
  // under it directly (GetFreeList would take one more level of it).
  auto* head = static_cast<FreeBlock*>(GetDataAtIndex(fHeader->freeListOffset[CommonRec], 20));
  FreeBlock* previous = nullptr;
  FreeBlock* current = head;
  uint32_t steps = 0;
  uint32_t bound = BlockCount();
  bool damaged =
      head != nullptr && (!OnBlockGrid(fHeader->freeListOffset[CommonRec]) || !head->IsFree());
  while (current != nullptr && !damaged && current->pos < offset) {
    previous = current;
    current = static_cast<FreeBlock*>(GetBlock(current->next, 20));
    // A walk longer than the region's block count runs round a cycle, and a
    // link to a block that is not free leaves the list: the list is damaged
    // and nothing is linked into it.
    damaged = ++steps > bound || (current != nullptr && !current->IsFree());
  }
  // Already on the list, or inside the free block before its place (the
  // tail, which holds every block never handed out): a double free, refused.
  damaged = damaged || (current != nullptr && current->pos == offset) ||
            (previous != nullptr && offset < uint64_t{previous->pos} + previous->length);
  if (!damaged) {
    ZeroBlock(freed, fBlockSize);
    CrashPoint("Deallocate:zeroed");
    freed->Link(previous, current, offset, fBlockSize);
    CrashPoint("Deallocate:linked");
    if (previous == nullptr) fHeader->SetFreeListOffset(CommonRec, offset);
  }
  (void)fHeader->dbMutex.Release();
  return !damaged;
}
