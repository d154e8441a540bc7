// Tests of the record allocator: the common free list kept inside the file
// as a stack (the block freed last is handed out first, the tail cut from
// its front once it is reached), freed blocks never merged, refused calls
// that change nothing (a double free wherever the block stands in the list,
// and after a process was killed between any two stores of the allocator),
// and the bounds of the offset to address translation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "db/CrashPoint.h"
#include "db/DB.h"
#include "filestore/NLMDB.h"
#include "records/DBWalk.h"
#include "support/Child.h"
#include "support/TestDatabase.h"

namespace {

using dbwalk::FreeEntry;
using dbwalk::FreeList;
using dbwalk::MutexState;

constexpr uint32_t kBlock = 48;

// A started library on a small database of its own.
class AllocatorTest : public ::testing::Test {
 protected:
  explicit AllocatorTest(const xant_test::DBConfig& config = xant_test::TestDatabase::Small())
      : fDatabase(config) {}

  void SetUp() override {
    ASSERT_EQ(XantNoErr, fDatabase.Start());
    fDB = &dbwalk::TheDB();
    D = fDB->fDataStart;
    L = fDB->fDataLength;
    ASSERT_GE(L, 4 * kBlock);
  }

  // Takes one block and fills it with a pattern, as a record would.
  uint32_t Take(RecordType type, uint32_t length) {
    uint32_t offset = 0;
    void* block = fDB->Allocate(type, length, &offset);
    EXPECT_NE(nullptr, block);
    if (block != nullptr) std::memset(block, 0xA5, kBlock);
    return offset;
  }

  // Hands out the blocks D, D + 48 and D + 96; the tail then starts at D + 144.
  void TakeThree() {
    ASSERT_EQ(D, Take(FileRec, 48));
    ASSERT_EQ(D + kBlock, Take(ProcRec, 24));
    ASSERT_EQ(D + 2 * kBlock, Take(BRLRec, 48));
  }

  // The list as expected from the offsets of 48-byte blocks, in list order
  // (the last freed first), followed by the tail at tailPos.
  std::vector<FreeEntry> Expected(const std::vector<uint32_t>& freed, uint32_t tailPos) const {
    std::vector<uint32_t> pos = freed;
    pos.push_back(tailPos);
    std::vector<FreeEntry> list;
    for (size_t i = 0; i < pos.size(); ++i) {
      bool last = i + 1 == pos.size();
      list.push_back({pos[i], last ? D + L - tailPos : kBlock, i == 0 ? 0 : pos[i - 1],
                      last ? 0 : pos[i + 1]});
    }
    return list;
  }

  uint32_t Head() const { return fDB->fHeader->freeListOffset[CommonRec]; }

  xant_test::TestDatabase fDatabase;
  DB* fDB = nullptr;
  uint32_t D = 0;  // start of the record region
  uint32_t L = 0;  // its length
};

// The header's words after the one free list's head: the layout, which no
// allocation may touch.
std::vector<uint32_t> LayoutWords(const DB& db) {
  return {db.fHeader->dbSize, db.fHeader->hashSlots, db.fHeader->procSlots};
}

TEST_F(AllocatorTest, NewRegionIsOneTailOverTheWholeRegion) {
  EXPECT_EQ(Expected({}, D), FreeList(*fDB));
  EXPECT_EQ(LayoutWords(*fDB),
            (std::vector<uint32_t>{fDB->fDBSize, fDB->fHashTableMax, fDB->fProcTableMax}));
}

TEST_F(AllocatorTest, FirstAllocationCutsFortyEightBytesFromTheTail) {
  uint32_t offset = 0;
  void* block = fDB->Allocate(FileRec, 48, &offset);
  ASSERT_NE(nullptr, block);
  EXPECT_EQ(D, offset);
  EXPECT_EQ(fDB->fBase + D, block);
  // The block's 48 bytes are zero, the free header that stood there included.
  EXPECT_EQ(std::vector<uint8_t>(kBlock, 0), dbwalk::Bytes(*fDB, D, kBlock));
  EXPECT_EQ(D + kBlock, Head());
  EXPECT_EQ(Expected({}, D + kBlock), FreeList(*fDB));
  EXPECT_EQ(0u, dbwalk::DBMutexState().lockCount);
}

TEST_F(AllocatorTest, EveryTypeTakesItsBlockFromTheCommonList) {
  TakeThree();
  EXPECT_EQ(Expected({}, D + 3 * kBlock), FreeList(*fDB));
  EXPECT_EQ(LayoutWords(*fDB),
            (std::vector<uint32_t>{fDB->fDBSize, fDB->fHashTableMax, fDB->fProcTableMax}));
}

// Frees among the blocks D, D + 48 and D + 96, with the tail at D + 144.
struct FreeCase {
  const char* name;
  std::vector<uint32_t> frees;     // block indexes (0 is D), in the order freed
  std::vector<uint32_t> expected;  // block indexes on the list afterwards, before the tail
};

// The tail stays at the bottom of the stack: every block freed goes in
// front of it, and it is reached again only once they are all handed out.

void PrintTo(const FreeCase& c, std::ostream* out) { *out << c.name; }

const FreeCase kFreeCases[] = {
    {"MiddleOnly", {1}, {1}},
    {"LastThenFirst", {2, 0}, {0, 2}},
    {"LastFirstMiddle", {2, 0, 1}, {1, 0, 2}},
    {"Ascending", {0, 1, 2}, {2, 1, 0}},
    {"Descending", {2, 1, 0}, {0, 1, 2}},
    {"FirstOnly", {0}, {0}},
};

class AllocatorFreeTest : public AllocatorTest, public ::testing::WithParamInterface<FreeCase> {};

TEST_P(AllocatorFreeTest, FreedBlocksArePushedUnmergedAndReusedLastFreedFirst) {
  const FreeCase& c = GetParam();
  TakeThree();
  const RecordType kTypes[] = {FileRec, ProcRec, BRLRec};
  const uint32_t kLengths[] = {48, 24, 48};
  uint32_t tail = D + 3 * kBlock;
  for (uint32_t index : c.frees) {
    uint32_t offset = D + index * kBlock;
    ASSERT_TRUE(fDB->Deallocate(kTypes[index], offset, kLengths[index])) << "block " << index;
    // The whole block is zero after its header, whatever the record's length.
    std::vector<uint8_t> body = dbwalk::Bytes(*fDB, offset + 20, kBlock - 20);
    EXPECT_EQ(std::vector<uint8_t>(kBlock - 20, 0), body) << "block " << index;
  }
  std::vector<uint32_t> freed;
  for (uint32_t index : c.expected) freed.push_back(D + index * kBlock);
  EXPECT_EQ(Expected(freed, tail), FreeList(*fDB));
  EXPECT_EQ(0u, dbwalk::DBMutexState().lockCount);

  // The freed blocks come back first, the last freed first, whatever the
  // type; then the tail.
  for (size_t i = 0; i < freed.size(); ++i) {
    EXPECT_EQ(freed[i], Take(kTypes[(i + 1) % 3], kLengths[(i + 1) % 3])) << "allocation " << i;
    std::vector<uint32_t> rest(freed.begin() + static_cast<ptrdiff_t>(i) + 1, freed.end());
    EXPECT_EQ(Expected(rest, tail), FreeList(*fDB)) << "after allocation " << i;
  }
  EXPECT_EQ(tail, Take(BRLRec, 48));
}

INSTANTIATE_TEST_SUITE_P(Sequences, AllocatorFreeTest, ::testing::ValuesIn(kFreeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The region of a database of this size holds 1356 whole blocks and r bytes
// more: 412 bytes of header, process table (8) and hash table (64) before it,
// the 4-byte trailer after it.
xant_test::DBConfig WithRemainder(uint32_t r) {
  xant_test::DBConfig config = xant_test::TestDatabase::Small();
  config.size = 412 + 1356 * kBlock + r + 4;
  return config;
}

class AllocatorTailTest : public AllocatorTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  AllocatorTailTest() : AllocatorTest(WithRemainder(GetParam())) {}
};

TEST_P(AllocatorTailTest, TheLastWholeBlockEmptiesTheListAndTheRestIsNeverHandedOut) {
  const uint32_t r = GetParam();
  ASSERT_EQ(412u, D);
  ASSERT_EQ(1356 * kBlock + r, L);
  const uint32_t last = D + 1355 * kBlock;
  for (uint32_t i = 0; i < 1355; ++i) ASSERT_EQ(D + i * kBlock, Take(BRLRec, 48));
  // The tail is now 48 + r bytes long.
  ASSERT_EQ(std::vector<FreeEntry>({{last, kBlock + r, 0, 0}}), FreeList(*fDB));

  EXPECT_EQ(last, Take(FileRec, 48));
  EXPECT_EQ(0u, Head());
  EXPECT_TRUE(FreeList(*fDB).empty());

  uint32_t offset = 12345;
  EXPECT_EQ(nullptr, fDB->Allocate(ProcRec, 24, &offset));
  EXPECT_EQ(12345u, offset) << "the out offset is written only for a block handed out";
  EXPECT_EQ(MutexState({0, 0, 0}), dbwalk::DBMutexState());
  // The r bytes after the last block were never touched; the trailer stands.
  EXPECT_EQ(std::vector<uint8_t>(r, 0), dbwalk::Bytes(*fDB, last + kBlock, r));
  EXPECT_EQ(0, std::memcmp(fDB->fBase + fDB->fDBSize - 4, "NLMT", 4));

  // A block freed into the empty list is the whole list, and is handed out again.
  ASSERT_TRUE(fDB->Deallocate(FileRec, D + 7 * kBlock, 48));
  EXPECT_EQ(std::vector<FreeEntry>({{D + 7 * kBlock, kBlock, 0, 0}}), FreeList(*fDB));
  EXPECT_EQ(D + 7 * kBlock, Take(BRLRec, 48));
  EXPECT_EQ(nullptr, fDB->Allocate(BRLRec, 48, &offset));
}

INSTANTIATE_TEST_SUITE_P(Remainders, AllocatorTailTest, ::testing::Values(0u, 32u, 47u),
                         [](const auto& info) { return "r" + std::to_string(info.param); });

// A call of Deallocate that must be refused. Offsets are given relative to
// the start of the region, D, or to its end, E (D + L).
struct RefusedFree {
  const char* name;
  RecordType type;
  bool fromEnd;
  int64_t delta;
  uint32_t length;
};

void PrintTo(const RefusedFree& c, std::ostream* out) { *out << c.name; }

// The state at the call: D and D + 96 in use, D + 48 freed, the tail at
// D + 144; the region of a small database ends 32 bytes after its last
// whole block. (A block inside the tail, never handed out, is not among
// them: without a walk it cannot be told from a block just allocated; see
// Allocator.cpp.)
const RefusedFree kRefusedFrees[] = {
    {"LengthOfAnotherType", ProcRec, false, 0, 48},
    {"CommonListType", CommonRec, false, 0, 48},
    {"TypeOutsideTheTable", static_cast<RecordType>(7), false, 0, 48},
    {"ZeroOffset", BRLRec, false, -412, 48},
    {"BelowTheRegion", FileRec, false, -48, 48},
    {"InTheHashTable", ProcRec, false, -4, 24},
    {"PastTheEndOfTheRegion", BRLRec, true, -24, 48},
    {"FileRecInTheRemainder", FileRec, true, -32, 48},
    {"ProcRecInTheRemainder", ProcRec, true, -32, 24},
    {"InsideABlockInUse", FileRec, false, 24, 48},
    {"OneByteOffTheGrid", BRLRec, false, 1, 48},
    {"DoubleFree", ProcRec, false, 48, 24},
    {"TheTailItself", BRLRec, false, 144, 48},
};

class AllocatorRefusedFreeTest : public AllocatorTest,
                                 public ::testing::WithParamInterface<RefusedFree> {};

TEST_P(AllocatorRefusedFreeTest, ChangesNothingAndLeavesTheMutexAsItWas) {
  const RefusedFree& c = GetParam();
  TakeThree();
  ASSERT_TRUE(fDB->Deallocate(ProcRec, D + kBlock, 24));
  ASSERT_EQ(32u, L % kBlock);
  uint32_t offset = static_cast<uint32_t>((c.fromEnd ? D + L : D) + c.delta);

  // Once as a caller that holds the database lock does it, once without it.
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "database lock held" : "database lock not held");
    if (held) dbwalk::TheManager().LockDB();
    std::vector<FreeEntry> list = FreeList(*fDB);
    std::vector<uint8_t> region = dbwalk::Bytes(*fDB, D, 5 * kBlock);
    std::vector<uint32_t> heads = LayoutWords(*fDB);
    heads.push_back(Head());
    MutexState mutex = dbwalk::DBMutexState();

    EXPECT_FALSE(fDB->Deallocate(c.type, offset, c.length));

    EXPECT_EQ(list, FreeList(*fDB));
    EXPECT_EQ(region, dbwalk::Bytes(*fDB, D, 5 * kBlock));
    std::vector<uint32_t> headsAfter = LayoutWords(*fDB);
    headsAfter.push_back(Head());
    EXPECT_EQ(heads, headsAfter);
    EXPECT_EQ(mutex, dbwalk::DBMutexState());
    if (held) dbwalk::TheManager().UnlockDB();
  }
  EXPECT_EQ(MutexState({0, 0, 0}), dbwalk::DBMutexState());
}

INSTANTIATE_TEST_SUITE_P(Cases, AllocatorRefusedFreeTest, ::testing::ValuesIn(kRefusedFrees),
                         [](const auto& info) { return std::string(info.param.name); });

// A second free is refused wherever the block stands in the stack (the head,
// the middle, the last before the tail, the tail), without a walk, and
// changes nothing; the blocks still in use are freed as before.
TEST_F(AllocatorTest, DoubleFreeIsRefusedWhereverTheBlockStands) {
  for (uint32_t i = 0; i < 6; ++i) ASSERT_EQ(D + i * kBlock, Take(BRLRec, 48));
  for (uint32_t i : {3u, 0u, 5u, 1u}) ASSERT_TRUE(fDB->Deallocate(BRLRec, D + i * kBlock, 48));
  const uint32_t tail = D + 6 * kBlock;
  std::vector<FreeEntry> list = FreeList(*fDB);
  ASSERT_EQ(Expected({D + kBlock, D + 5 * kBlock, D, D + 3 * kBlock}, tail), list);
  std::vector<uint8_t> region = dbwalk::Bytes(*fDB, D, 8 * kBlock);

  for (const FreeEntry& e : list) {
    SCOPED_TRACE(e.pos);
    EXPECT_FALSE(fDB->Deallocate(BRLRec, e.pos, 48));
    EXPECT_FALSE(fDB->Deallocate(FileRec, e.pos, 48));
    EXPECT_EQ(list, FreeList(*fDB));
    EXPECT_EQ(region, dbwalk::Bytes(*fDB, D, 8 * kBlock));
  }
  EXPECT_EQ(MutexState({0, 0, 0}), dbwalk::DBMutexState());

  EXPECT_TRUE(fDB->Deallocate(BRLRec, D + 2 * kBlock, 48));
  EXPECT_TRUE(fDB->Deallocate(FileRec, D + 4 * kBlock, 48));
  EXPECT_EQ(D + 4 * kBlock, Take(ProcRec, 24));
  EXPECT_EQ(D + 2 * kBlock, Take(BRLRec, 48));
  EXPECT_EQ(list, FreeList(*fDB));
}

// The double free test judges a block by its own header and the links
// around it. A record that copies a free block's whole header is freed
// unless its prev also names a free block whose next is it (here a lost
// block, off the list, as a kill leaves one); then the free is refused and
// the block is lost, never linked twice. No record matches five words so
// by chance; a stale link makes it only a little less unlikely.
TEST_F(AllocatorTest, ARecordReadingAsAFreeHeaderIsRefusedOnlyWhenItsLinksAgree) {
  struct Case {
    const char* name;
    bool prevNamesALostFreeBlockWhoseNextIsIt;
    bool freed;
  };
  for (const Case& c : {Case{"HeaderAlone", false, true}, Case{"HeaderAndLinks", true, false}}) {
    SCOPED_TRACE(c.name);
    uint32_t lost = Take(BRLRec, 48);
    uint32_t offset = Take(BRLRec, 48);
    auto* forged = static_cast<FreeBlock*>(fDB->GetBlock(offset, 20));
    auto* lostBlock = static_cast<FreeBlock*>(fDB->GetBlock(lost, 20));
    ASSERT_NE(nullptr, forged);
    ASSERT_NE(nullptr, lostBlock);
    lostBlock->WriteHeader(lost, kBlock, 0, offset);
    forged->WriteHeader(offset, kBlock, c.prevNamesALostFreeBlockWhoseNextIsIt ? lost : 0, 0);
    std::vector<FreeEntry> list = FreeList(*fDB);
    EXPECT_EQ(c.freed, fDB->Deallocate(BRLRec, offset, 48));
    if (c.freed) {
      EXPECT_EQ(offset, Head());
      list.insert(list.begin(), FreeEntry{offset, kBlock, 0, list.front().pos});
      list[1].prev = offset;
    }
    EXPECT_EQ(list, FreeList(*fDB));
    EXPECT_EQ(MutexState({0, 0, 0}), dbwalk::DBMutexState());
  }
}

// A record whose first word happens to read "FREE" (here a file record of the
// node number whose bytes spell it) is a record like any other: it is freed.
TEST_F(AllocatorTest, RecordWhoseFirstWordSpellsFreeIsStillFreed) {
  struct Case {
    RecordType type;
    uint32_t length;
  };
  for (const Case& c : {Case{FileRec, 48}, Case{ProcRec, 24}}) {
    SCOPED_TRACE(recStr(c.type));
    uint32_t offset = 0;
    auto* block = static_cast<unsigned char*>(fDB->Allocate(c.type, c.length, &offset));
    ASSERT_NE(nullptr, block);
    std::memcpy(block, "FREE", 4);  // the node number of the record's file identity
    EXPECT_TRUE(fDB->Deallocate(c.type, offset, c.length));
    EXPECT_TRUE(dbwalk::OnFreeList(*fDB, offset));
  }
}

TEST_F(AllocatorTest, AllocateRefusesALengthThatIsNotTheType) {
  struct Case {
    const char* name;
    RecordType type;
    uint32_t length;
  };
  const Case kCases[] = {
      {"FileRecOf24", FileRec, 24},     {"ProcRecOf36", ProcRec, 36},
      {"BRLRecOf36", BRLRec, 36},       {"CommonRecOf24", CommonRec, 24},
      {"CommonRecOf48", CommonRec, 48}, {"TypeFive", static_cast<RecordType>(5), 48},
      {"WaitRecOf24", WaitRec, 24},     {"FileRecOfZero", FileRec, 0},
      {"BRLRecOf49", BRLRec, 49},       {"FileRecOf36", FileRec, 36},
  };
  Take(FileRec, 48);
  std::vector<FreeEntry> list = FreeList(*fDB);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    uint32_t offset = 777;
    EXPECT_EQ(nullptr, fDB->Allocate(c.type, c.length, &offset));
    EXPECT_EQ(777u, offset);
    EXPECT_EQ(list, FreeList(*fDB));
    EXPECT_EQ(MutexState({0, 0, 0}), dbwalk::DBMutexState());
  }
}

// A damaged list is not followed: a head whose next is off the grid, not a
// free block, the head itself, or (for the tail) the block it would cut off
// as its rest hands nothing out and changes nothing. Each would otherwise
// move the head onto a record or into a loop.
TEST_F(AllocatorTest, AllocateRefusesAHeadWhoseNextIsNotAFreeBlock) {
  TakeThree();
  ASSERT_TRUE(fDB->Deallocate(BRLRec, D + kBlock, 48));  // D + 48 -> the tail at D + 144
  struct Case {
    const char* name;
    uint32_t head;  // the block whose next is damaged (and made the head)
    uint32_t next;
  };
  const uint32_t tail = D + 3 * kBlock;
  const Case kCases[] = {
      {"NextOffTheGrid", D + kBlock, tail + 4},
      {"NextInUse", D + kBlock, D},
      {"NextIsItself", D + kBlock, D + kBlock},
      {"TailNextIsItsOwnRest", tail, tail + kBlock},
  };
  // A free header inside the tail, so that "its own rest" reads as free.
  static_cast<FreeBlock*>(fDB->GetBlock(tail + kBlock, 20))
      ->WriteHeader(tail + kBlock, kBlock, 0, 0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto* head = static_cast<FreeBlock*>(fDB->GetBlock(c.head, 20));
    uint32_t savedHead = fDB->fHeader->freeListOffset[CommonRec];
    uint32_t savedNext = head->next;
    fDB->fHeader->freeListOffset[CommonRec] = c.head;
    head->next = c.next;
    std::vector<uint8_t> region = dbwalk::Bytes(*fDB, D, 6 * kBlock);
    uint32_t offset = 777;
    EXPECT_EQ(nullptr, fDB->Allocate(BRLRec, 48, &offset));
    EXPECT_EQ(777u, offset);
    EXPECT_EQ(region, dbwalk::Bytes(*fDB, D, 6 * kBlock));
    EXPECT_EQ(c.head, Head());
    EXPECT_EQ(MutexState({0, 0, 0}), dbwalk::DBMutexState());
    head->next = savedNext;
    fDB->fHeader->freeListOffset[CommonRec] = savedHead;
  }
  EXPECT_EQ(D + kBlock, Take(BRLRec, 48));
  EXPECT_EQ(tail, Take(BRLRec, 48));
}

TEST_F(AllocatorTest, GetDataAtIndexBounds) {
  const uint32_t S = fDB->fDBSize;
  struct Case {
    const char* name;
    uint32_t offset;
    uint32_t length;
    bool found;
  };
  const Case kCases[] = {
      {"Zero", 0, 36, false},
      {"LastHeaderByte", 39, 36, false},
      {"FirstByteAfterTheHeader", 40, 20, true},
      {"EndingOnTheLastByte", S - 20, 20, false},
      {"EndingOneBeforeTheLastByte", S - 21, 20, true},
      {"SumWrapsPast32Bits", 0xFFFFFFF0u, 0x20, false},
      {"LengthWrapsPast32Bits", 40, 0xFFFFFFF0u, false},
      {"BeyondTheFile", S + 100, 1, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    void* address = fDB->GetDataAtIndex(c.offset, c.length);
    EXPECT_EQ(c.found ? fDB->fBase + c.offset : nullptr, address);
  }
}

// GetBlock accepts exactly the whole blocks of the region's grid, however
// the offset misses it; the test is one multiplication and one compare
// (DB::BlockNumber), so each way of missing is a row.
TEST_F(AllocatorTest, GetBlockBounds) {
  const uint32_t W = fDB->fWholeBlocks;
  ASSERT_EQ(L / kBlock, W);
  struct Case {
    const char* name;
    uint32_t offset;
    uint32_t length;
    bool found;
  };
  const Case kCases[] = {
      {"FirstBlock", D, 48, true},
      {"SecondBlock", D + kBlock, 20, true},
      {"LastWholeBlock", D + (W - 1) * kBlock, 48, true},
      {"BlockPastTheLastWholeOne", D + W * kBlock, 1, false},
      {"OneByteIntoABlock", D + 1, 20, false},
      {"OneByteBeforeABlock", D + kBlock - 1, 20, false},
      {"AHalfBlockIn", D + kBlock / 2, 20, false},
      {"OneBlockBeforeTheRegion", D - kBlock, 20, false},
      // (offset - D) wraps round to 2^32 - 16, a multiple of 48.
      {"BeforeTheRegionOnTheWrappedGrid", D - 16, 20, false},
      {"Zero", 0, 20, false},
      {"IntoTheHeader", 8, 20, false},
      {"LongerThanABlock", D, 49, false},
      {"BeyondTheFile", fDB->fDBSize + kBlock, 1, false},
      {"LastOffset", 0xFFFFFFFFu, 1, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.found, fDB->OnBlockGrid(c.offset) && c.length <= kBlock);
    void* address = fDB->GetBlock(c.offset, c.length);
    EXPECT_EQ(c.found ? fDB->fBase + c.offset : nullptr, address);
  }
  // The wrapped test agrees with the plain one on every offset near the
  // region's two ends.
  for (uint32_t offset : {D - 3 * kBlock, D + (W - 3) * kBlock}) {
    for (uint32_t i = 0; i < 6 * kBlock; ++i) {
      uint32_t o = offset + i;
      bool plain = o >= D && (o - D) % kBlock == 0 && uint64_t{o - D} + kBlock <= L;
      ASSERT_EQ(plain, fDB->OnBlockGrid(o)) << o;
    }
  }
}

TEST_F(AllocatorTest, FreeListHeadNamesTheCommonListsFirstBlockOnly) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "database lock held twice" : "database lock held once");
    if (held) dbwalk::TheManager().LockDB();
    {
      DBMutexLock hold(fDB->fHeader->dbMutex);
      MutexState before = dbwalk::DBMutexState();
      for (uint32_t type : {1u, 2u, 3u, 4u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(nullptr, fDB->FreeListHead(static_cast<RecordType>(type)));
        EXPECT_EQ(before, dbwalk::DBMutexState());
      }
      FreeBlock* head = fDB->FreeListHead(CommonRec);
      ASSERT_NE(nullptr, head);
      EXPECT_EQ(fDB->fBase + D, reinterpret_cast<uint8_t*>(head));
      EXPECT_EQ(before, dbwalk::DBMutexState());
    }
    if (held) dbwalk::TheManager().UnlockDB();
  }
  EXPECT_EQ(MutexState({0, 0, 0}), dbwalk::DBMutexState());
}

TEST_F(AllocatorTest, FreeListHeadOfAnEmptyListIsNone) {
  while (fDB->Allocate(BRLRec, 48, nullptr) != nullptr) {
  }
  {
    DBMutexLock hold(fDB->fHeader->dbMutex);
    EXPECT_EQ(nullptr, fDB->FreeListHead(CommonRec));
  }
  EXPECT_EQ(MutexState({0, 0, 0}), dbwalk::DBMutexState()) << "the allocator left nothing held";
}

// A process killed between any two stores of a push or a pop: every block
// the list holds afterwards (the tail included) still refuses a second free,
// stale prev links or not, and nothing changes; the allocator goes on
// handing out and taking back blocks. A keeper process holds the library
// throughout, so that the victim's death does not make the file stale (a
// rebuild would wipe the state under test).
struct KillCase {
  const char* name;
  const char* point;
  // Before arming the crash point, the victim locks [0,0], [10,10] and
  // [20,20] (one block each, from the tail), then unlocks these ranges
  // (each block pushed); then, armed, the action.
  std::vector<uint64_t> unlockFirst;
  enum Action { kUnlock10, kLockNew } action;
};

void PrintTo(const KillCase& c, std::ostream* out) { *out << c.name; }

const char* gKillPoint = nullptr;

void KillAtPoint(const char* name) {
  if (gKillPoint != nullptr && std::strcmp(name, gKillPoint) == 0) raise(SIGKILL);
}

class AllocatorKillTest : public ::testing::TestWithParam<KillCase> {};

TEST_P(AllocatorKillTest, EveryListedBlockStillRefusesASecondFree) {
#ifndef XANT_TEST_HOOKS
  GTEST_SKIP() << "built without crash points";
#else
  const KillCase& c = GetParam();
  xant_test::TestDatabase db(xant_test::TestDatabase::Small());
  std::string file = db.Path("data");
  xant_test::Child keeper(
      [&](const std::string&) -> std::string { return std::to_string(db.Start()); }, "keeper");
  ASSERT_EQ("0", keeper.Call("start"));
  int code = xant_test::RunInChild([&] {
    if (db.Start() != XantNoErr) return 1;
    NLMData* ref = nullptr;
    if (XantPosixOpen(file.c_str(), XantDataFork, XantRead | XantWrite, O_RDWR | O_CREAT, 0644,
                      &ref, 1, false) != XantNoErr) {
      return 2;
    }
    // The file record keeps one freed lock block as its spare, and a lock
    // takes it before the allocator: a block parked there first makes
    // every unlock below free its block, and a lock that takes it back
    // before the last one makes that one allocate.
    for (uint64_t at : {0, 10, 20}) {
      if (XantByteRangeLock(ref, XantWriteLock, at, 1) != XantNoErr) return 3;
    }
    if (XantByteRangeLock(ref, XantWriteLock, 100, 1) != XantNoErr ||
        XantByteRangeUnlock(ref, XantWriteLock, 100, 1) != XantNoErr) {
      return 6;
    }
    for (uint64_t at : c.unlockFirst) {
      if (XantByteRangeUnlock(ref, XantWriteLock, at, 1) != XantNoErr) return 4;
    }
    if (c.action == KillCase::kLockNew &&
        XantByteRangeLock(ref, XantWriteLock, 200, 1) != XantNoErr) {
      return 7;
    }
    gKillPoint = c.point;
    gCrashPointHook = KillAtPoint;
    if (c.action == KillCase::kUnlock10) {
      (void)XantByteRangeUnlock(ref, XantWriteLock, 10, 1);
    } else {
      (void)XantByteRangeLock(ref, XantWriteLock, 30, 1);
    }
    return 5;  // the crash point was never reached
  });
  ASSERT_EQ(128 + SIGKILL, code) << xant_test::DescribeExit(code);

  ASSERT_EQ(XantNoErr, db.Start());
  DB& d = dbwalk::TheDB();
  std::vector<FreeEntry> list = FreeList(d);
  ASSERT_FALSE(list.empty());
  ASSERT_NE(dbwalk::kDamaged, list.back().pos);
  for (const FreeEntry& e : list) {
    SCOPED_TRACE(e.pos);
    EXPECT_FALSE(d.Deallocate(BRLRec, e.pos, 48));
    EXPECT_EQ(list, FreeList(d));
  }
  // The allocator goes on: what it hands out comes off the list, and goes
  // back on it once.
  uint32_t offset = 0;
  ASSERT_NE(nullptr, d.Allocate(BRLRec, 48, &offset));
  EXPECT_EQ(list.front().pos, offset);
  EXPECT_TRUE(d.Deallocate(BRLRec, offset, 48));
  EXPECT_FALSE(d.Deallocate(BRLRec, offset, 48));
  EXPECT_EQ(MutexState({0, 0, 0}), dbwalk::DBMutexState());
  EXPECT_EQ(XantNoErr, XantClose());
#endif
}

INSTANTIATE_TEST_SUITE_P(
    CrashPoints, AllocatorKillTest,
    ::testing::Values(
        KillCase{"PushHeaderWritten", "FreeBlock::Link:header", {0}, KillCase::kUnlock10},
        KillCase{"PushBeforeTheOldHeadNamesIt", "FreeBlock::Link:prev", {0}, KillCase::kUnlock10},
        KillCase{"PushBeforeTheHeadMoved", "Deallocate:linked", {0}, KillCase::kUnlock10},
        KillCase{"PushZeroed", "Deallocate:zeroed", {0}, KillCase::kUnlock10},
        KillCase{"PopBeforeTheNewHeadsPrevIsCleared", "Allocate:head", {0, 20}, KillCase::kLockNew},
        KillCase{"PopTaken", "Allocate:taken", {0, 20}, KillCase::kLockNew},
        KillCase{"CutTailWrittenBeforeTheHeadMoved", "Allocate:tail", {}, KillCase::kLockNew},
        KillCase{"CutTailIsTheHead", "Allocate:head", {}, KillCase::kLockNew}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
