// DB: one process's view of the shared database file: the layout computed
// from the configuration, the descriptor, the mapping, and the operations on
// the file as a whole (opening, the record allocator, the init lock).
//
// Concurrency
// The mapping is shared by every process that uses the file. The free list,
// every FreeBlock header and the hash table change only under the database
// mutex (header dbMutex). The init lock (a write record lock on bytes 0 to
// 3) serialises DB::Open among processes and every forced release of a dead
// holder's mutex. It nests within a process: DB counts its holds, so that a
// forced release inside DB::Open does not end the opener's hold early; only
// the outermost release unlocks. Every wait for it is bounded (any process
// that may read the file can hold a read lock on those bytes, which no write
// lock passes): see InitLockWait.cpp.
//
// Invariants of the record region (a sound file):
//   1. Every block lies at fDataStart + 48 k.
//   2. The common free list is a stack in no order of position; freed blocks
//      are 48 bytes; the tail, when it exists, may stand anywhere in the
//      list, reaches the end of the region and lies above every other block.
//   3. A block is free (on the list, starting with "FREE") or holds a record.
// A walk that meets an offset off the grid or outside the region, or takes
// more steps than the region has blocks, stops: the file is damaged.
//
// Opening (DB::Open, under the init lock):
//   - the path is opened without following a symbolic link, and only a
//     regular file of this process's user (or one shared with DB_Group
//     under DB_Mode, or of any user when the configuration allows it) is
//     accepted; a file made anew gets DB_Group and DB_Mode before any
//     other user can open it;
//   - the header records the layout the file was made with (DBHeader: its
//     size, hash slots and process entries); a file in use is joined only
//     when that is this configuration's layout, and refused with
//     XantDBOpenErr, naming both, when it is not: the process never adopts
//     the file's numbers, since its configuration would then differ from
//     what it was asked to run with, silently;
//   - an empty or undersized file is made anew, and a file whose process
//     table lists nobody alive (or has a capacity this layout cannot hold,
//     or that records another layout or none) is rebuilt, only while no
//     other process holds a liveness byte on it (see Liveness.h): a live
//     user makes the start-up fail with XantDBOpenErr instead, and its file
//     stays as it is;
//   - a failed open leaves nothing open or mapped, and says why in
//     OpenFailure().
// The file must be writable only by the library's users: a process that
// truncates or rewrites it from outside is not defended against (the users
// of a truncated mapping die of SIGBUS).
#ifndef XANT_DB_DB_H_
#define XANT_DB_DB_H_

#include <cstdint>

#include "XantNLM.h"
#include "db/BlockReclaimer.h"
#include "db/DBHeader.h"
#include "db/DBPIDTable.h"
#include "db/FreeBlock.h"
#include "db/InitLockGate.h"
#include "db/Layout.h"
#include "db/Liveness.h"
#include "db/MutexBackoff.h"
#include "db/RecordType.h"
#include "db/ThreadAnnotations.h"
#include "host/HostSys.h"

// DB is the init-lock gate of its own mapping (InitLockGate.h): the repair
// of a mutex in the file takes the init lock through the object that mapped
// it.
class DB final : private InitLockGate {
 public:
  DB(uint32_t size, uint32_t hashTableMax, uint32_t procTableMax) noexcept;
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Opens, creates, validates or rebuilds the file and registers this
  // process. Returns an XantStatus or layout::kDBOpenRetry. A file that
  // another user owns is accepted only with allowOtherOwner, or when it is
  // shared with the rules' group (host::OpenDatabaseFile); a file made anew
  // gets the rules' mode and group.
  [[nodiscard]] XantStatus Open(const char* path, const host::DatabaseFileRules& rules) noexcept;
  [[nodiscard]] XantStatus Open(const char* path, bool allowOtherOwner = false) noexcept {
    host::DatabaseFileRules rules;
    rules.allowOtherOwner = allowOtherOwner;
    return Open(path, rules);
  }
  // Computes the layout of this size, hash table and process table, as the
  // constructor does: for a reader that learns a file's numbers from its
  // header (diag/StatusReader.cpp) before it maps the file. Only while
  // nothing is mapped.
  void SetLayout(uint32_t size, uint32_t hashTableMax, uint32_t procTableMax) noexcept;
  // Why the last Open failed, in words; "" after a success or a retry.
  const char* OpenFailure() const noexcept { return fOpenFailure; }
  // Maps the file; with a non-zero flag also initialises it as new.
  // False when the mapping fails.
  [[nodiscard]] bool MapAndInit(uint8_t initialise) noexcept;
  // Leaves the process table, unmaps the file and closes the descriptor.
  void Close() noexcept;
  // Lets go of a view that a forked child inherited: unmaps the file and
  // closes the descriptor without writing to the file, whose entries and
  // records belong to the parent. Call it before the child takes any record
  // lock of its own on the file (the close would drop those).
  void Abandon() noexcept;
  // Unmaps the file (forgetting this process's mutex holds in it and the
  // gate of its mapping); the descriptor stays open. For a reader that
  // opened the file on its own (diag/StatusReader.cpp) and closes it so.
  void Unmap() noexcept;
  bool IsOpen() const noexcept { return fBase != nullptr; }

  // The bounds-checked way from a file offset to an address: none for an
  // offset in the header (0 included) and for bytes that reach the end.
  void* GetDataAtIndex(uint32_t offset, uint32_t length) const noexcept {
    if (fBase == nullptr || offset < layout::kHeaderSize) return nullptr;
    if (uint64_t{offset} + length >= fDBSize) return nullptr;
    return fBase + offset;
  }
  // GetDataAtIndex for a block of the record region: none unless the offset
  // lies on the block grid inside the region.
  void* GetBlock(uint32_t offset, uint32_t length) const noexcept {
    if (fBase == nullptr || length > layout::kBlockSize || !OnBlockGrid(offset)) return nullptr;
    return fBase + offset;
  }
  // How many blocks the region holds: the bound of every walk.
  uint32_t BlockCount() const noexcept { return fWholeBlocks + 1; }
  // The number of the block that begins at offset, counted from the start
  // of the region; fWholeBlocks or more for an offset off the grid, before
  // the region, or whose block would reach past its end. So one compare
  // with fWholeBlocks is the whole test of a link (OnBlockGrid), and every
  // step of every walk makes it.
  //
  // The grid is that of layout::kBlockSize, 48 = 3 * 16, the one block size
  // of every file (fBlockSize is always it). The test is the one for
  // divisibility by a constant (Hacker's Delight, 10-17): times the inverse
  // of 3 modulo 2^32, then rotated right by 4 bits, a multiple 48 k of the
  // block size gives k, and any other value gives more than
  // (2^32 - 1) / 48, which no region reaches. An offset before the region
  // wraps round to 2^32 - d with d at most fDataStart; a multiple of 48
  // there gives at least (2^32 - fDataStart) / 48, which is more than the
  // region's blocks, since the region and the part before it lie inside the
  // 32-bit file.
  static uint32_t BlockNumber(uint32_t offset, uint32_t dataStart) noexcept {
    static_assert(layout::kBlockSize == 48, "the test below divides by 48");
    uint32_t third = (offset - dataStart) * 0xAAAAAAABu;
    return (third >> 4) | (third << 28);
  }
  bool OnBlockGrid(uint32_t offset) const noexcept {
    return BlockNumber(offset, fDataStart) < fWholeBlocks;
  }

  // The record allocator.
  bool ValidLength(RecordType type, uint32_t length) const noexcept;
  bool ValidBoundary(RecordType type, uint32_t offset, uint32_t length) const noexcept;
  // The first block of a list; none for an empty list and for a type that
  // has none.
  FreeBlock* FreeListHead(RecordType type) const noexcept XANT_REQUIRES(fHeader->dbMutex);
  // Allocate asks the reclaimer (when one is set) once the list is empty,
  // and tries once more when it freed a block (BlockReclaimer.h).
  void* Allocate(RecordType type, uint32_t length, uint32_t* outOffset) noexcept;
  bool Deallocate(RecordType type, uint32_t offset, uint32_t length) noexcept;
  // Set by the layer that owns the records before any allocation; null for
  // none (the tools' views of the file).
  void SetReclaimer(BlockReclaimer* reclaimer) noexcept { fReclaimer = reclaimer; }

  // The placement of a file record and its spare lock block, the two blocks
  // that every lock and unlock on the file writes (HotPlacement.cpp). The
  // caller holds the database mutex across the three calls, so that the
  // blocks it is given lie side by side on cache lines of their own:
  //   AllocateHotBlock    the record's block (zeroed), at a place where a
  //                       pair begins, or any block when none is at hand;
  //   AllocateHotPartner  the block right after `first` when it is free at
  //                       the head of the list or the tail's front, else
  //                       any block; none when the region is full;
  //   SetAsideAfterPair   pushes the block after the pair, which shares the
  //                       pair's last line, onto the free list, so that the
  //                       next allocation (the opener's session record, a
  //                       block written at open and close only) takes it.
  // Each moves one block at a time: a kill loses at most the one in hand.
  void* AllocateHotBlock(uint32_t* outOffset) noexcept;
  void* AllocateHotPartner(uint32_t first, uint32_t* outOffset) noexcept;
  void SetAsideAfterPair(uint32_t first) noexcept;
  // Whether a pair of blocks that begins at offset spans two cache lines
  // and begins where no block of the grid begins earlier in its line.
  bool HotPlace(uint32_t offset) const noexcept;

  // The hash table.
  [[nodiscard]] XantStatus GetOffsetFromTable(int32_t index, uint32_t* outOffset) const noexcept;
  // The address of slot index; none outside the table.
  uint32_t* HashSlot(uint32_t index) const noexcept;

  // The init lock of the database that fDB designates, for the library's
  // callers (exported names): LockDBMutexBytes waits for it as
  // WaitForInitLock does, with that database's bound: false when it could
  // not be had (no database open: true, there is nothing to lock). The
  // library itself never goes through them: each database takes its own
  // (TakeInitLock, through the gate of its mapping).
  [[nodiscard]] static bool LockDBMutexBytes() noexcept;
  static void UnockDBMutexBytes() noexcept;
  // The init lock of this database, nesting within the process.
  // TryTakeInitLock: one attempt; kBusy when another process holds it.
  enum class InitLock { kTaken, kBusy, kFailed, kTimedOut };
  InitLock TryTakeInitLock() noexcept;
  void ReleaseInitLock() noexcept;
  // Waits for the init lock at most milliseconds (InitLockWait.cpp): kTaken,
  // kFailed, or kTimedOut with *holder telling who held it at the end.
  InitLock WaitForInitLock(uint32_t milliseconds, host::RangeHolder* holder) noexcept;
  // The pause between two looks of a wait that the init lock holds up
  // (InitLockGate.h).
  using InitLockBackOff = ::InitLockBackOff;
  // The bound of every wait of this database for its init lock: a start-up
  // that cannot have it within this time fails (DB_InitLockWaitMilliseconds).
  static constexpr uint32_t kDefaultInitLockWaitMilliseconds = 10000;
  void SetInitLockWait(uint32_t milliseconds) noexcept { fInitLockWait = milliseconds; }

  // Diagnostics.
  void PrintDetails() noexcept;
  XantStatus PrintFreeList() noexcept;

  int32_t fFileDesc;
  uint8_t* fBase;
  DBHeader* fHeader;
  DBPIDTable* fPIDTable;
  uint32_t* fHashTable;
  uint32_t fHashMask;
  uint32_t fDBSize;
  uint32_t fHashTableMax;
  uint32_t fHashTableSize;
  uint32_t fProcTableMax;
  uint32_t fPIDTableSize;
  uint32_t fHashTableOffset;
  uint32_t fBlockSize;
  uint32_t fDataStart;
  uint32_t fDataLength;
  // The blocks that fit whole in the region, fDataLength / kBlockSize; 0
  // for a layout whose region would not fit in the file.
  uint32_t fWholeBlocks;

 private:
  // The gate of the mapping (InitLockGate.h): WaitForInitLock with this
  // database's bound, and its release. Without a descriptor there is
  // nothing to lock, and the take succeeds.
  bool TakeInitLock() noexcept override;
  void GiveInitLock() noexcept override;
  // False when a computed size overflowed 32 bits, the hash table has no
  // slot, or the region cannot hold one block.
  bool LayoutUsable() const noexcept;
  void CloseDescriptor() noexcept;
  XantStatus Register(bool fresh) noexcept;
  void SetOpenFailure(const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));
  void SetRefusalReason(const host::DatabaseFileOpen& opened, const char* path,
                        const host::DatabaseFileRules& rules) noexcept;
  // The reasons of a start-up that could not have the init lock in time,
  // or its liveness byte.
  void SetInitLockFailure(const char* path, const host::RangeHolder& holder) noexcept;
  void SetLivenessFailure(const char* path, const liveness::LivenessTake& live) noexcept;
  // Closes the descriptor and gives XantDBOpenErr with the reason that the
  // file, which is in the state what says, has live users.
  [[nodiscard]] XantStatus RefuseInUse(const char* what) noexcept;
  // Unmaps and closes, giving XantDBOpenErr with the reason that a file of
  // format word found has live users of another build.
  [[nodiscard]] XantStatus RefuseFormat(uint32_t found) noexcept;
  // Closes the descriptor and gives XantDBOpenErr with the reason that the
  // file at path, which records the layout in recorded, has live users:
  // both sets of numbers, the file's and this configuration's.
  [[nodiscard]] XantStatus RefuseLayout(const char* path, const DBHeader& recorded) noexcept;
  // Reads the header of the file, of size bytes, through the descriptor
  // into *recorded: true when it is of this build's format, so that its
  // layout words say what the file was made with.
  bool ReadRecordedLayout(int64_t size, DBHeader* recorded) const noexcept;
  // Stores this configuration's layout in the mapped header, then this
  // build's format word.
  void StoreLayout() noexcept;

  // Allocate's step under the database mutex: takes the head block of the
  // common list off it (kTaken, its offset in *outOffset), or finds the
  // list empty, or refuses a head or a next that is not a sound free block.
  enum class HeadTake { kTaken, kEmpty, kRefused };
  HeadTake TakeFreeHead(uint32_t* outOffset) noexcept XANT_REQUIRES(fHeader->dbMutex);

  // The tail of the free list (HotPlacement.cpp): the offset at or before
  // which its front lies, found by a walk forward from it; end of the
  // region when there is none. The tail is only ever cut from its front,
  // so the hint stays valid until the file is initialised anew. Read and
  // written under the database mutex.
  uint32_t FindTail() noexcept XANT_REQUIRES(fHeader->dbMutex);
  // Cuts the front block off the tail at tailOffset, leaving its rest (at
  // least one block) in its place in the list; the block comes zeroed.
  void* CutTailFront(uint32_t tailOffset, uint32_t* outOffset) noexcept
      XANT_REQUIRES(fHeader->dbMutex);
  // Whether the block at offset is a free 48-byte block of the list.
  bool FreeSingleAt(uint32_t offset) const noexcept XANT_REQUIRES(fHeader->dbMutex);
  // AllocateHotBlock's step under the database mutex: the block at the
  // first hot place past the tail's front, cut off the tail (the blocks
  // before it set aside on the list); none when the pair found at the
  // list's head is to be taken, or no such place is left.
  void* FromTailAtHotPlace(uint32_t* outOffset) noexcept;

  bool fSizesOverflow;
  uint32_t fInitLockHolds;
  uint32_t fInitLockWait;
  uint32_t fTailHint;
  BlockReclaimer* fReclaimer = nullptr;
  char fOpenFailure[384];
};

#endif  // XANT_DB_DB_H_
