// The record allocator: 48-byte blocks from one free list kept inside the
// file, used as a stack: a freed block is pushed at the head and the head is
// handed out first, so that both cost the same whatever the list's length.
// Blocks are never merged. The tail (the one free block longer than 48
// bytes, which holds every block never handed out) may stand anywhere in the
// list; whoever finds it at the head cuts the block off its front.
//
// An empty list is not yet the answer: the layer that knows the records
// sweeps those of processes that are gone first (BlockReclaimer.h), and the
// allocation is tried once more when it freed a block.
//
// Concurrency: the free list, every FreeBlock header and the free-list heads
// are guarded by the database mutex. Allocate holds it from GetFreeList to
// ReleaseFreeList; Deallocate from its first step to its last. Callers hold
// the database lock already, so these are recursive levels of it.
//
// Order of stores (a process can be killed between any two):
//   push (Deallocate):  the block's own header, complete, naming the old
//                       head as next; then the old head's prev; then the
//                       list head.
//   pop (Allocate):     the list head moves to the next block (or to the
//                       rest of a cut tail, whose header is complete first);
//                       then the new head's prev is cleared; the block is
//                       zeroed only once it is off the list.
// A kill therefore loses at most the one block being pushed or popped, and
// leaves at most one stale prev link: the new head's (or, after a cut, the
// second block's) still names the block that was about to join the list or
// has just left it. That block is off the list, keeps its header (nobody
// holds it, so nobody writes it again) and names the block as its next: the
// stale link has the same shape as a true one, which is what the double free
// test below relies on.
#include <cstring>

#include "db/CrashPoint.h"
#include "db/DB.h"
#include "db/FreeListChecks.h"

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

// A header that a free block at offset may have: marked, naming its own
// offset, 48 bytes long or (the tail) reaching the end of the region.
bool SoundFreeHeader(const DB& db, uint32_t offset, const FreeBlock& block) noexcept {
  if (!block.IsFree() || block.pos != offset) return false;
  uint64_t end = uint64_t{offset} + block.length;
  return block.length == db.fBlockSize ||
         (block.length > db.fBlockSize && end == uint64_t{db.fDataStart} + db.fDataLength);
}

// Whether the block at offset is on the common free list already, judged
// without a walk, from its own header and one neighbour's. A block on the
// list has a sound free header and is the head, or its prev names a free
// block whose next is it: its true neighbour, or, after a kill, the block
// that stood before it a moment earlier, whose header nobody writes again
// (see the order of stores above). So a block on the list always passes,
// and a double free is refused, stale links or not.
//
// What it cannot tell:
//   - a record whose bytes happen to read as such a header ("FREE", its own
//     offset, 48, and a prev naming a free block whose next is it; a file
//     record of node number 0x45455246 begins with "FREE"): its free is
//     refused and the block is lost, which a stale link may make a little
//     more likely (a block that left the list keeps its header and its
//     next). Either way the cost is one block, never a block on the list
//     twice;
//   - a block inside the tail, never handed out: its bytes are zero like
//     those of a block just allocated, and it is not refused. The library
//     frees only blocks that Allocate gave it.
bool FreeBlockListed(const DB& db, uint32_t offset, const FreeBlock& block) noexcept {
  if (!SoundFreeHeader(db, offset, block)) return false;
  if (db.fHeader->freeListOffset[CommonRec] == offset) return true;
  auto* before = static_cast<const FreeBlock*>(db.GetBlock(block.prev, 20));
  return before != nullptr && before->IsFree() && before->next == offset;
}

bool DB::ValidLength(RecordType type, uint32_t length) const noexcept {
  switch (type) {
    case FileRec:
      return length == 48;
    case ProcRec:
      return length == 24;
    case BRLRec:
    case WaitRec:
      return length == 48;
    default:
      DoDBError("ValidLength", XantDBBoundsError, type, 0, length);
      return false;
  }
}

bool DB::ValidBoundary(RecordType type, uint32_t offset, uint32_t length) const noexcept {
  if (type != FileRec && type != ProcRec && type != BRLRec && type != WaitRec) {
    DoDBError("ValidBoundary", XantDBBoundsError, type, offset, length);
    return false;
  }
  if (!ValidLength(type, length)) return false;
  if (offset < fDataStart) return false;
  if (uint64_t{offset} + length > uint64_t{fDataStart} + fDataLength) return false;
  return true;
}

FreeBlock* DB::FreeListHead(RecordType type) const noexcept {
  if (type < kFreeListCount) {
    return static_cast<FreeBlock*>(GetDataAtIndex(fHeader->freeListOffset[type], 20));
  }
  if (type >= kRecordTypeCount) DoDBError("FreeListHead", XantDBBoundsError, type, 0, 0);
  return nullptr;  // else a type whose list was always empty: none, and no error
}

DB::HeadTake DB::TakeFreeHead(uint32_t* outOffset) noexcept {
  FreeBlock* head = FreeListHead(CommonRec);
  if (head == nullptr) return HeadTake::kEmpty;
  // A head that is not a sound free block (a damaged file) is not handed
  // out: nothing would keep the block from being in use already.
  uint32_t offset = fHeader->freeListOffset[CommonRec];
  if (!OnBlockGrid(offset) || !SoundFreeHeader(*this, offset, *head)) return HeadTake::kRefused;
  // Nor is one whose next is not a free block, or is itself, or (for the
  // tail) the block right after it: the head would move onto a record, stay
  // where it is, or become the cut rest whose next names itself.
  uint32_t rest = head->length - fBlockSize;
  bool cut = rest >= fBlockSize;
  FreeBlock* next = nullptr;
  if (head->next != 0) {
    next = static_cast<FreeBlock*>(GetBlock(head->next, 20));
    if (next == nullptr || head->next == offset || !next->IsFree() ||
        (cut && head->next == offset + fBlockSize)) {
      return HeadTake::kRefused;
    }
  }
  uint32_t newHead = head->next;
  if (cut) {
    // The tail: its rest becomes a free block of its own, in the tail's
    // place in the list. It lies inside the old tail's body, which is zero
    // already, so only its header is written (the rest may be the whole
    // region), and it is complete before anything names it.
    newHead = offset + fBlockSize;
    auto* tail = static_cast<FreeBlock*>(GetDataAtIndex(newHead, 20));
    tail->WriteHeader(newHead, rest, 0, head->next);
    CrashPoint("Allocate:tail");
  }
  fHeader->SetFreeListOffset(CommonRec, newHead);
  CrashPoint("Allocate:head");
  if (next != nullptr) next->prev = cut ? newHead : 0;
  *outOffset = offset;
  return HeadTake::kTaken;
}

void* DB::Allocate(RecordType type, uint32_t length, uint32_t* outOffset) noexcept {
  if (!ValidLength(type, length)) return nullptr;
  uint32_t offset = 0;
  HeadTake taken;
  {
    DBMutexLock hold(fHeader->dbMutex);
    taken = TakeFreeHead(&offset);
  }
  // An empty list: the records of processes that are gone may fill the
  // region, and the layer that knows them sweeps them (without the database
  // mutex, which the sweep takes inside record mutexes) before the answer
  // is that there is no room.
  if (taken == HeadTake::kEmpty && fReclaimer != nullptr && fReclaimer->Reclaim()) {
    DBMutexLock hold(fHeader->dbMutex);
    taken = TakeFreeHead(&offset);
  }
  if (taken != HeadTake::kTaken) return nullptr;
  CrashPoint("Allocate:taken");
  void* block = GetDataAtIndex(offset, fBlockSize);
  ZeroBlock(block, fBlockSize);
  if (outOffset != nullptr) *outOffset = offset;
  return block;
}

bool DB::Deallocate(RecordType type, uint32_t offset, uint32_t length) noexcept {
  DBMutexLock hold(fHeader->dbMutex);
  auto* freed = static_cast<FreeBlock*>(GetBlock(offset, fBlockSize));
  // Off the block grid: freeing it would break the list for every process,
  // so the call is refused and nothing changes. So is a block that is free
  // already (FreeBlockListed), without a walk.
  if (!ValidBoundary(type, offset, length) || freed == nullptr ||
      FreeBlockListed(*this, offset, *freed)) {
    return false;
  }
  // The database mutex is held from the first step: the list head is read
  // under it directly. A head that is not a free block (a damaged list) is
  // not linked to.
  uint32_t headOffset = fHeader->freeListOffset[CommonRec];
  FreeBlock* head = nullptr;
  if (headOffset != 0) {
    head = static_cast<FreeBlock*>(GetBlock(headOffset, 20));
    if (head == nullptr || !head->IsFree()) return false;
  }
  ZeroBlock(freed, fBlockSize);
  CrashPoint("Deallocate:zeroed");
  freed->Link(nullptr, head, offset, fBlockSize);
  CrashPoint("Deallocate:linked");
  fHeader->SetFreeListOffset(CommonRec, offset);
  return true;
}
