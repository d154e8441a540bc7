// Tests of the lock list of a file record: the conflict scans of adding a
// lock and of testing an access, the sorted insertion, removal of exactly one
// record, the removal of a session's locks, and the freeing, by every walk,
// of the records of processes that are gone.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "db/Liveness.h"
#include "filestore/NLMDB.h"
#include "records/DBWalk.h"
#include "records/HeldFileRecord.h"
#include "records/NLMDBFileRec.h"
#include "support/Child.h"
#include "support/TestDatabase.h"

namespace {

using dbwalk::RecordAt;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

struct Range {
  uint64_t start;
  uint64_t end;
  bool operator==(const Range& o) const { return start == o.start && end == o.end; }
};

std::ostream& operator<<(std::ostream& out, const Range& r) {
  return out << "[" << r.start << ", " << r.end << "]";
}

NLMBRL Brl(uint32_t type, Range r) { return NLMBRL::Make(type, r.start, r.end); }
NLMFileRef PosixRef(int32_t fd) { return {kRefKindPosix, XantDataFork, fd, 0, 0}; }

// Owners: sessions of this process (alive), told apart by the session value.
NLMSessionKey Owner(uint32_t session) { return {gPID, session}; }

const NLMFileKey kFile = {777, XantDataFork};

class BRLListTest : public dbwalk::HeldFileRecordTest {
 protected:
  BRLListTest() : HeldFileRecordTest(kFile) {}

  // Adds a lock that must be granted; returns its offset.
  uint32_t Add(NLMSessionKey owner, uint32_t type, Range r, NLMFileRef ref = PosixRef(3)) {
    uint32_t offset = 0;
    EXPECT_EQ(XantNoErr, fRec->AddBRL(dbwalk::TheDB(), owner, Brl(type, r), ref, &offset)) << r;
    return offset;
  }

  // Hands the given records to the killed process, as if it had added them
  // while alive (a walk frees a dead record it meets, so they are added by a
  // live owner first, and only then made dead).
  void MakeDead(const std::vector<uint32_t>& offsets) {
    for (uint32_t offset : offsets) RecordAt<NLMDBBRLRec>(offset)->sessionKey = {fDeadPID, 1};
  }

  std::vector<uint32_t> Locks() const { return dbwalk::LockOffsets(*fRec); }

  std::vector<Range> Ranges() const {
    std::vector<Range> ranges;
    for (uint32_t offset : Locks()) {
      const NLMDBBRLRec* rec = RecordAt<NLMDBBRLRec>(offset);
      ranges.push_back({rec->brl.Start(), rec->brl.End()});
    }
    return ranges;
  }

  // Given back: to the allocator, or kept as the record's spare lock block.
  bool Freed(uint32_t offset) const {
    return dbwalk::OnFreeList(dbwalk::TheDB(), offset) || fRec->spareBlock == offset;
  }

  XantStatus Access(NLMSessionKey who, uint32_t type, Range r, NLMFileRef ref = PosixRef(3)) {
    return fRec->HasBRLConflict(dbwalk::TheDB(), NLMDBBRLRec::Make(who, Brl(type, r), ref));
  }
};

// ---------------------------------------------------------------------------
// Conflicts.

struct Held {
  uint32_t owner;
  uint32_t type;
  Range range;
  int32_t fd;
};

struct AddCase {
  const char* name;
  std::vector<Held> held;
  Held request;
  XantStatus expected;
};

const AddCase kAddCases[] = {
    {"ReadOverAnotherOwnersWrite",
     {{1, XantWriteLock, {0, 99}, 3}},
     {2, XantReadLock, {50, 59}, 3},
     XantLockConflict},
    {"WriteOverAnotherOwnersWrite",
     {{1, XantWriteLock, {0, 99}, 3}},
     {2, XantWriteLock, {99, 100}, 3},
     XantLockConflict},
    {"WriteOverAnotherOwnersRead",
     {{1, XantReadLock, {0, 99}, 3}},
     {2, XantWriteLock, {0, 0}, 3},
     XantLockConflict},
    {"ReadBesideAnotherOwnersRead",
     {{1, XantReadLock, {0, 99}, 3}},
     {2, XantReadLock, {0, 99}, 3},
     XantNoErr},
    {"ReadJustAfterAnotherOwnersWrite",
     {{1, XantWriteLock, {0, 99}, 3}},
     {2, XantReadLock, {100, 199}, 3},
     XantNoErr},
    {"OwnWriteOverOwnWriteSameOpen",
     {{1, XantWriteLock, {0, 99}, 3}},
     {1, XantWriteLock, {0, 99}, 3},
     XantNoErr},
    {"OwnWriteOverOwnReadAnotherOpen",
     {{1, XantReadLock, {0, 99}, 3}},
     {1, XantWriteLock, {0, 99}, 4},
     XantNoErr},
    {"OwnReadOverOwnWriteAnotherOpen",
     {{1, XantWriteLock, {10, 19}, 3}},
     {1, XantReadLock, {0, 49}, 5},
     XantNoErr},
    {"ConflictBehindReadLocks",
     {{1, XantReadLock, {0, 9}, 3}, {2, XantReadLock, {5, 30}, 3}, {3, XantWriteLock, {31, 40}, 3}},
     {4, XantReadLock, {20, 35}, 3},
     XantLockConflict},
    {"WriteEndingAtMax",
     {{1, XantWriteLock, {kMax - 9, kMax}, 3}},
     {2, XantReadLock, {kMax, kMax}, 3},
     XantLockConflict},
    {"WholeSpaceOverALockAtMax",
     {{1, XantReadLock, {kMax, kMax}, 3}},
     {2, XantWriteLock, {0, kMax}, 3},
     XantLockConflict},
    {"BelowALockAtMax",
     {{1, XantWriteLock, {kMax, kMax}, 3}},
     {2, XantWriteLock, {0, kMax - 1}, 3},
     XantNoErr},
};

void PrintTo(const AddCase& c, std::ostream* out) { *out << c.name; }

class BRLAddTest : public BRLListTest, public ::testing::WithParamInterface<AddCase> {};

TEST_P(BRLAddTest, GrantsOrRefuses) {
  const AddCase& c = GetParam();
  for (const Held& h : c.held) Add(Owner(h.owner), h.type, h.range, PosixRef(h.fd));
  std::vector<uint32_t> before = Locks();
  uint32_t offset = 0;
  XantStatus status =
      fRec->AddBRL(dbwalk::TheDB(), Owner(c.request.owner), Brl(c.request.type, c.request.range),
                   PosixRef(c.request.fd), &offset);
  EXPECT_EQ(c.expected, status);
  if (status == XantLockConflict) {
    EXPECT_EQ(before, Locks()) << "nothing is added";
  } else {
    EXPECT_EQ(before.size() + 1, Locks().size());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BRLAddTest, ::testing::ValuesIn(kAddCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct AccessCase {
  const char* name;
  Held lock;
  Held access;  // type 1 read, 2 write
  XantStatus expected;
};

const AccessCase kAccessCases[] = {
    {"WriteThroughTheHoldingOpen", {1, XantWriteLock, {0, 99}, 3}, {1, 2, {0, 99}, 3}, XantNoErr},
    {"ReadThroughTheHoldingOpen", {1, XantWriteLock, {0, 99}, 3}, {1, 1, {50, 50}, 3}, XantNoErr},
    {"ReadThroughAnotherOpenOfTheOwner",
     {1, XantWriteLock, {0, 99}, 3},
     {1, 1, {50, 50}, 4},
     XantLockConflict},
    {"ReadAgainstAnotherOwnersWrite",
     {1, XantWriteLock, {0, 99}, 3},
     {2, 1, {99, 150}, 3},
     XantLockConflict},
    {"ReadAgainstAnotherOwnersRead", {1, XantReadLock, {0, 99}, 3}, {2, 1, {0, 99}, 3}, XantNoErr},
    {"WriteAgainstAnotherOwnersRead",
     {1, XantReadLock, {0, 99}, 3},
     {2, 2, {0, 0}, 3},
     XantLockConflict},
    {"WriteAgainstOwnReadThroughAnotherOpen",
     {1, XantReadLock, {0, 99}, 3},
     {1, 2, {0, 0}, 4},
     XantLockConflict},
    {"OutsideTheLock", {1, XantWriteLock, {0, 99}, 3}, {2, 2, {100, 200}, 3}, XantNoErr},
    {"LastByteOfTheSpace",
     {1, XantWriteLock, {kMax, kMax}, 3},
     {2, 1, {kMax - 5, kMax}, 3},
     XantLockConflict},
};

void PrintTo(const AccessCase& c, std::ostream* out) { *out << c.name; }

class BRLAccessTest : public BRLListTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(BRLAccessTest, FindsOrClearsAConflict) {
  const AccessCase& c = GetParam();
  Add(Owner(c.lock.owner), c.lock.type, c.lock.range, PosixRef(c.lock.fd));
  std::vector<uint32_t> before = Locks();
  EXPECT_EQ(c.expected,
            Access(Owner(c.access.owner), c.access.type, c.access.range, PosixRef(c.access.fd)));
  EXPECT_EQ(before, Locks()) << "a test changes nothing";
}

INSTANTIATE_TEST_SUITE_P(Cases, BRLAccessTest, ::testing::ValuesIn(kAccessCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Read locks [0, 100] and [10, 20] of two owners and a write lock [150, 160]
// of a third: [10, 20] does not meet [50, 200] but stands, in the order of
// starts, between [0, 100], which does, and the write lock. A scan that ended
// at the first record not meeting the range would grant the read.
TEST_F(BRLListTest, ConflictHiddenBehindALockThatEndsEarly) {
  Add(Owner(1), XantReadLock, {0, 100});
  Add(Owner(2), XantReadLock, {10, 20});
  Add(Owner(3), XantWriteLock, {150, 160});
  ASSERT_EQ(std::vector<Range>({{0, 100}, {10, 20}, {150, 160}}), Ranges());
  std::vector<uint32_t> before = Locks();

  uint32_t offset = 0;
  EXPECT_EQ(XantLockConflict, fRec->AddBRL(dbwalk::TheDB(), Owner(4), Brl(XantReadLock, {50, 200}),
                                           PosixRef(3), &offset));
  EXPECT_EQ(XantLockConflict, Access(Owner(4), XantReadLock, {50, 200}));
  EXPECT_EQ(before, Locks());
  // Without the write lock the read is granted, at its place after [10, 20].
  uint32_t writeLock = before[2];
  ASSERT_EQ(XantNoErr,
            fRec->RemoveBRL(dbwalk::TheDB(), Owner(3), Brl(0, {150, 160}), PosixRef(3), &offset));
  EXPECT_EQ(writeLock, offset);
  EXPECT_EQ(XantNoErr, Access(Owner(4), XantReadLock, {50, 200}));
  Add(Owner(4), XantReadLock, {50, 200});
  EXPECT_EQ(std::vector<Range>({{0, 100}, {10, 20}, {50, 200}}), Ranges());
}

// ---------------------------------------------------------------------------
// Order, merging, removal.

TEST_F(BRLListTest, InsertionKeepsTheOrderOfStartThenEnd) {
  // Read locks of several owners, added out of order; equal ranges go after
  // the ones already there (told apart by owner).
  struct Lock {
    uint32_t owner;
    Range range;
  };
  const Lock kAdds[] = {
      {1, {50, 60}},     {2, {0, 99}}, {3, {50, 55}},   {4, {0, 9}},   {5, {50, 60}},
      {6, {kMax, kMax}}, {7, {0, 99}}, {8, {10, kMax}}, {9, {50, 60}}, {10, {0, kMax}},
  };
  for (const Lock& lock : kAdds) Add(Owner(lock.owner), XantReadLock, lock.range);
  const Lock kExpected[] = {
      {4, {0, 9}},   {2, {0, 99}},  {7, {0, 99}},  {10, {0, kMax}}, {8, {10, kMax}},
      {3, {50, 55}}, {1, {50, 60}}, {5, {50, 60}}, {9, {50, 60}},   {6, {kMax, kMax}},
  };
  std::vector<uint32_t> locks = Locks();
  ASSERT_EQ(std::size(kExpected), locks.size());
  for (size_t i = 0; i < locks.size(); ++i) {
    SCOPED_TRACE(i);
    const NLMDBBRLRec* rec = RecordAt<NLMDBBRLRec>(locks[i]);
    EXPECT_EQ(kExpected[i].owner, rec->sessionKey.sessionID);
    EXPECT_EQ(kExpected[i].range, Range({rec->brl.Start(), rec->brl.End()}));
  }
}

TEST_F(BRLListTest, EqualRangeGoesAfterTheExistingOne) {
  uint32_t first = Add(Owner(1), XantReadLock, {0, 99});
  uint32_t second = Add(Owner(2), XantReadLock, {0, 99});
  uint32_t inner = Add(Owner(2), XantReadLock, {40, 59});
  EXPECT_EQ(std::vector<uint32_t>({first, second, inner}), Locks());
}

TEST_F(BRLListTest, OwnLocksAreOrderedNotMerged) {
  Add(Owner(1), XantWriteLock, {10, 19});
  Add(Owner(1), XantWriteLock, {0, 49});
  EXPECT_EQ(std::vector<Range>({{0, 49}, {10, 19}}), Ranges());
}

TEST_F(BRLListTest, AdjacentLocksAreNeverMergedOrSplit) {
  uint32_t low = Add(Owner(1), XantWriteLock, {0, 99});
  uint32_t high = Add(Owner(1), XantWriteLock, {100, 199});
  ASSERT_EQ(std::vector<uint32_t>({low, high}), Locks());
  uint32_t offset = 4321;
  for (Range r : {Range{0, 199}, Range{50, 59}, Range{0, 98}, Range{1, 99}}) {
    SCOPED_TRACE(::testing::PrintToString(r));
    EXPECT_EQ(XantBRLRecNotFound,
              fRec->RemoveBRL(dbwalk::TheDB(), Owner(1), Brl(0, r), PosixRef(3), &offset));
    EXPECT_EQ(4321u, offset);
    EXPECT_EQ(std::vector<uint32_t>({low, high}), Locks());
  }
  EXPECT_EQ(XantNoErr,
            fRec->RemoveBRL(dbwalk::TheDB(), Owner(1), Brl(0, {100, 199}), PosixRef(3), &offset));
  EXPECT_EQ(high, offset);
  EXPECT_EQ(std::vector<uint32_t>({low}), Locks());
}

TEST_F(BRLListTest, TheFirstOfTwoEqualLocksIsRemovedFirst) {
  uint32_t first = Add(Owner(1), XantWriteLock, {0, 9});
  uint32_t second = Add(Owner(1), XantWriteLock, {0, 9});
  ASSERT_EQ(std::vector<uint32_t>({first, second}), Locks());
  uint32_t offset = 0;
  EXPECT_EQ(XantNoErr, fRec->RemoveBRL(dbwalk::TheDB(), Owner(1), Brl(XantWriteLock, {0, 9}),
                                       PosixRef(3), &offset));
  EXPECT_EQ(first, offset);
  EXPECT_EQ(std::vector<uint32_t>({second}), Locks());
  EXPECT_TRUE(Freed(first));
  EXPECT_EQ(XantNoErr, fRec->RemoveBRL(dbwalk::TheDB(), Owner(1), Brl(XantWriteLock, {0, 9}),
                                       PosixRef(3), &offset));
  EXPECT_EQ(second, offset);
  EXPECT_TRUE(Locks().empty());
  EXPECT_EQ(XantBRLRecNotFound, fRec->RemoveBRL(dbwalk::TheDB(), Owner(1),
                                                Brl(XantWriteLock, {0, 9}), PosixRef(3), &offset));
}

TEST_F(BRLListTest, RemovalMatchesOwnerOpenRangeAndTypeWithTypeZeroForAny) {
  struct Case {
    const char* name;
    uint32_t heldType;
    uint32_t owner;
    int32_t fd;
    uint32_t type;
    XantStatus expected;
  };
  const Case kCases[] = {
      {"TypeZeroRemovesARead", XantReadLock, 1, 3, 0, XantNoErr},
      {"TypeZeroRemovesAWrite", XantWriteLock, 1, 3, 0, XantNoErr},
      {"SameType", XantWriteLock, 1, 3, XantWriteLock, XantNoErr},
      {"OtherType", XantWriteLock, 1, 3, XantReadLock, XantBRLRecNotFound},
      {"AnotherOwner", XantReadLock, 2, 3, 0, XantBRLRecNotFound},
      {"AnotherOpenOfTheOwner", XantReadLock, 1, 4, 0, XantBRLRecNotFound},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    uint32_t held = Add(Owner(1), c.heldType, {20, 29});
    uint32_t offset = 0;
    EXPECT_EQ(c.expected, fRec->RemoveBRL(dbwalk::TheDB(), Owner(c.owner), Brl(c.type, {20, 29}),
                                          PosixRef(c.fd), &offset));
    if (c.expected == XantNoErr) {
      EXPECT_EQ(held, offset);
      EXPECT_TRUE(Locks().empty());
    } else {
      EXPECT_EQ(std::vector<uint32_t>({held}), Locks());
      ASSERT_EQ(XantNoErr,
                fRec->RemoveBRL(dbwalk::TheDB(), Owner(1), Brl(0, {20, 29}), PosixRef(3), &offset));
    }
  }
}

TEST_F(BRLListTest, RemovalFindsALockBehindLongerOnesWithTheSameStart) {
  uint32_t a = Add(Owner(1), XantReadLock, {0, kMax});
  uint32_t b = Add(Owner(2), XantReadLock, {5, 9});
  uint32_t c = Add(Owner(2), XantReadLock, {5, 100});
  ASSERT_EQ(std::vector<uint32_t>({a, b, c}), Locks());
  uint32_t offset = 0;
  EXPECT_EQ(XantNoErr,
            fRec->RemoveBRL(dbwalk::TheDB(), Owner(2), Brl(0, {5, 100}), PosixRef(3), &offset));
  EXPECT_EQ(c, offset);
  EXPECT_EQ(XantNoErr,
            fRec->RemoveBRL(dbwalk::TheDB(), Owner(1), Brl(0, {0, kMax}), PosixRef(3), &offset));
  EXPECT_EQ(a, offset);
  EXPECT_EQ(std::vector<uint32_t>({b}), Locks());
}

TEST_F(BRLListTest, RangesEndingAtTheLastByteAreAddedFoundAndRemoved) {
  uint32_t top = Add(Owner(1), XantWriteLock, {kMax - 9, kMax});
  uint32_t all = Add(Owner(2), XantReadLock, {0, kMax - 10});
  EXPECT_EQ(XantLockConflict, Access(Owner(2), XantReadLock, {kMax, kMax}));
  EXPECT_EQ(XantNoErr, Access(Owner(1), XantWriteLock, {kMax - 9, kMax}));
  uint32_t offset = 0;
  EXPECT_EQ(XantNoErr, fRec->RemoveBRL(dbwalk::TheDB(), Owner(1), Brl(0, {kMax - 9, kMax}),
                                       PosixRef(3), &offset));
  EXPECT_EQ(top, offset);
  EXPECT_EQ(std::vector<uint32_t>({all}), Locks());
  EXPECT_EQ(XantNoErr, Access(Owner(2), XantWriteLock, {kMax, kMax}));
}

TEST_F(BRLListTest, RemoveAllBRLsForSessionTakesEveryOpenOfThatSessionOnly) {
  uint32_t a1 = Add(Owner(1), XantWriteLock, {0, 9}, PosixRef(3));
  uint32_t b = Add(Owner(2), XantReadLock, {20, 29}, PosixRef(3));
  uint32_t a2 = Add(Owner(1), XantReadLock, {30, 39}, PosixRef(4));
  uint32_t c = Add(Owner(3), XantWriteLock, {50, 59}, PosixRef(5));
  EXPECT_EQ(XantNoErr, fRec->RemoveAllBRLsForSession(dbwalk::TheDB(), Owner(1)));
  EXPECT_EQ(std::vector<uint32_t>({b, c}), Locks());
  EXPECT_TRUE(Freed(a1));
  EXPECT_TRUE(Freed(a2));
  EXPECT_EQ(XantNoErr, fRec->RemoveAllBRLsForSession(dbwalk::TheDB(), Owner(9)));
  EXPECT_EQ(std::vector<uint32_t>({b, c}), Locks());
}

TEST_F(BRLListTest, NoFreeBlockForALock) {
  uint32_t kept = Add(Owner(1), XantReadLock, {0, 9});
  while (dbwalk::TheDB().Allocate(BRLRec, 48, nullptr) != nullptr) {
  }
  uint32_t offset = 999;
  EXPECT_EQ(XantMemErr, fRec->AddBRL(dbwalk::TheDB(), Owner(2), Brl(XantReadLock, {0, 9}),
                                     PosixRef(3), &offset));
  EXPECT_EQ(999u, offset);
  EXPECT_EQ(std::vector<uint32_t>({kept}), Locks());
}

TEST_F(BRLListTest, CycleInTheListEndsEveryWalk) {
  uint32_t first = Add(Owner(1), XantReadLock, {0, 9});
  uint32_t second = Add(Owner(1), XantReadLock, {10, 19});
  RecordAt<NLMDBBRLRec>(second)->nextBRL = first;  // first -> second -> first
  uint32_t offset = 0;
  EXPECT_EQ(XantDBBoundsError, fRec->AddBRL(dbwalk::TheDB(), Owner(2), Brl(XantReadLock, {0, 100}),
                                            PosixRef(3), &offset));
  EXPECT_EQ(XantDBBoundsError, Access(Owner(2), XantReadLock, {0, 100}));
  EXPECT_EQ(XantDBBoundsError,
            fRec->RemoveBRL(dbwalk::TheDB(), Owner(2), Brl(0, {50, 60}), PosixRef(3), &offset));
  EXPECT_EQ(XantDBBoundsError, fRec->RemoveAllBRLsForSession(dbwalk::TheDB(), Owner(2)));
  RecordAt<NLMDBBRLRec>(second)->nextBRL = 0;
}

// A link that names no block of the region, met while a walk steps over a
// stretch of locks of an owner it has found alive, ends every walk with the
// bounds error, as one met anywhere else does.
TEST_F(BRLListTest, BadLinkInAStretchOfLiveLocksEndsEveryWalk) {
  struct Case {
    const char* name;
    std::function<uint32_t(const DB&, uint32_t second)> link;
  };
  const Case kCases[] = {
      {"OffTheGrid", [](const DB&, uint32_t second) { return second + 1; }},
      {"IntoTheHeader", [](const DB&, uint32_t) { return 8u; }},
      {"BeforeTheRegion", [](const DB& db, uint32_t) { return db.fDataStart - 48; }},
      {"BeforeTheRegionOnTheWrappedGrid",
       [](const DB& db, uint32_t) { return db.fDataStart - 16; }},
      {"PastTheLastWholeBlock",
       [](const DB& db, uint32_t) { return db.fDataStart + db.fWholeBlocks * 48; }},
  };
  uint32_t first = Add(Owner(1), XantReadLock, {0, 9});
  uint32_t second = Add(Owner(1), XantReadLock, {10, 19});
  uint32_t third = Add(Owner(1), XantReadLock, {20, 29});
  ASSERT_EQ(std::vector<uint32_t>({first, second, third}), Locks());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordAt<NLMDBBRLRec>(second)->nextBRL = c.link(dbwalk::TheDB(), second);
    uint32_t offset = 0;
    EXPECT_EQ(XantDBBoundsError, fRec->AddBRL(dbwalk::TheDB(), Owner(2),
                                              Brl(XantReadLock, {100, 109}), PosixRef(3), &offset));
    EXPECT_EQ(XantDBBoundsError, Access(Owner(2), XantWriteLock, {100, 109}));
    EXPECT_EQ(XantDBBoundsError,
              fRec->RemoveBRL(dbwalk::TheDB(), Owner(1), Brl(0, {100, 109}), PosixRef(3), &offset));
    RecordAt<NLMDBBRLRec>(second)->nextBRL = third;
  }
  EXPECT_EQ(std::vector<uint32_t>({first, second, third}), Locks());
}

// ---------------------------------------------------------------------------
// Records of a killed process.

// Each walk meets the dead records that stand before and within its range:
// they are freed, and none of them conflicts.
TEST_F(BRLListTest, RecordsOfAKilledProcessAreFreedByTheNextWalkAndNeverConflict) {
  struct Case {
    const char* name;
    std::function<XantStatus()> walk;
    XantStatus expected;
    uint32_t blocksFreed;  // the dead records, less a lock added, plus a lock removed
  };
  const Case kCases[] = {
      {"AddBRL",
       [this] {
         uint32_t offset = 0;
         return fRec->AddBRL(dbwalk::TheDB(), Owner(2), Brl(XantWriteLock, {0, 99}), PosixRef(3),
                             &offset);
       },
       XantNoErr, 2},
      {"HasBRLConflict",
       [this] {
         return Access(Owner(2), 2, {0, 99});
       },
       XantNoErr, 3},
      {"RemoveBRL",
       [this] {
         uint32_t offset = 0;
         return fRec->RemoveBRL(dbwalk::TheDB(), Owner(1), Brl(0, {300, 399}), PosixRef(3),
                                &offset);
       },
       XantNoErr, 4},
      {"RemoveAllBRLsForSession",
       [this] { return fRec->RemoveAllBRLsForSession(dbwalk::TheDB(), Owner(2)); }, XantNoErr, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Dead write locks at the head, in the middle and over [0, 99]; a live
    // lock of owner 1 behind them at [300, 399].
    uint32_t head = Add(Owner(99), XantWriteLock, {0, 0});
    uint32_t over = Add(Owner(99), XantWriteLock, {10, 90});
    uint32_t middle = Add(Owner(99), XantWriteLock, {50, 200});
    uint32_t live = Add(Owner(1), XantReadLock, {300, 399});
    ASSERT_EQ(std::vector<uint32_t>({head, over, middle, live}), Locks());
    MakeDead({head, over, middle});

    // Each round begins without a spare lock block.
    fRec->FreeSpare(dbwalk::TheDB());
    uint32_t inUse = dbwalk::BlocksInUse(dbwalk::TheDB());
    EXPECT_EQ(c.expected, c.walk());
    // The blocks of the dead records are given back (an added lock takes
    // the first of them again, as the spare); one may stay as the spare.
    uint32_t spare = fRec->spareBlock != 0 ? 1 : 0;
    EXPECT_EQ(inUse - c.blocksFreed + spare, dbwalk::BlocksInUse(dbwalk::TheDB()));
    for (uint32_t offset : Locks()) {
      EXPECT_NE(fDeadPID, RecordAt<NLMDBBRLRec>(offset)->sessionKey.pid);
    }
    ASSERT_EQ(XantNoErr, fRec->RemoveAllBRLsForSession(dbwalk::TheDB(), Owner(1)));
    ASSERT_EQ(XantNoErr, fRec->RemoveAllBRLsForSession(dbwalk::TheDB(), Owner(2)));
    ASSERT_TRUE(Locks().empty());
  }
}

// Dead records amid a stretch of live locks that a walk steps over quickly
// (an owner it has found alive, locks wholly before its range) stop the
// stretch: each is judged and freed, and the walk's own work lands where it
// would without them.
TEST_F(BRLListTest, DeadRecordsInsideAStretchOfLiveLocksAreFreed) {
  struct Case {
    const char* name;
    std::function<XantStatus(uint32_t* added)> walk;
    std::vector<Range> after;  // the ranges left, in list order
  };
  const Case kCases[] = {
      {"AddBRLAtTheEnd",
       [this](uint32_t* added) {
         return fRec->AddBRL(dbwalk::TheDB(), Owner(2), Brl(XantWriteLock, {100, 109}), PosixRef(3),
                             added);
       },
       {{0, 9}, {10, 19}, {30, 39}, {50, 59}, {100, 109}}},
      {"AddBRLBetween",
       [this](uint32_t* added) {
         return fRec->AddBRL(dbwalk::TheDB(), Owner(2), Brl(XantWriteLock, {40, 45}), PosixRef(3),
                             added);
       },
       {{0, 9}, {10, 19}, {30, 39}, {40, 45}, {50, 59}}},
      {"HasBRLConflictAtTheEnd",
       [this](uint32_t*) {
         return Access(Owner(2), XantWriteLock, {100, 109});
       },
       {{0, 9}, {10, 19}, {30, 39}, {50, 59}}},
      {"RemoveBRLOfTheLast",
       [this](uint32_t*) {
         uint32_t offset = 0;
         return fRec->RemoveBRL(dbwalk::TheDB(), Owner(1), Brl(0, {50, 59}), PosixRef(3), &offset);
       },
       {{0, 9}, {10, 19}, {30, 39}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Add(Owner(1), XantReadLock, {0, 9});
    Add(Owner(1), XantReadLock, {10, 19});
    uint32_t deadOne = Add(Owner(99), XantWriteLock, {20, 29});
    Add(Owner(1), XantReadLock, {30, 39});
    uint32_t deadTwo = Add(Owner(99), XantWriteLock, {40, 49});
    Add(Owner(1), XantReadLock, {50, 59});
    MakeDead({deadOne, deadTwo});
    uint32_t added = 0;
    EXPECT_EQ(XantNoErr, c.walk(&added));
    EXPECT_EQ(c.after, Ranges());
    for (uint32_t offset : {deadOne, deadTwo}) {
      if (offset != added) {
        EXPECT_TRUE(Freed(offset)) << offset;
      }
    }
    ASSERT_EQ(XantNoErr, fRec->RemoveAllBRLsForSession(dbwalk::TheDB(), Owner(1)));
    ASSERT_EQ(XantNoErr, fRec->RemoveAllBRLsForSession(dbwalk::TheDB(), Owner(2)));
    ASSERT_TRUE(Locks().empty());
  }
}

// A dead record behind the live record that ends a scan is not met, and
// stays until a walk reaches it.
TEST_F(BRLListTest, DeadRecordBeyondTheScanStays) {
  uint32_t live = Add(Owner(1), XantReadLock, {0, 9});
  uint32_t end = Add(Owner(1), XantReadLock, {100, 110});
  uint32_t dead = Add(Owner(99), XantWriteLock, {500, 600});
  MakeDead({dead});
  EXPECT_EQ(XantNoErr, Access(Owner(2), XantWriteLock, {20, 30}));
  uint32_t offset = 0;
  EXPECT_EQ(XantNoErr, fRec->AddBRL(dbwalk::TheDB(), Owner(2), Brl(XantWriteLock, {20, 30}),
                                    PosixRef(3), &offset));
  EXPECT_EQ(std::vector<uint32_t>({live, offset, end, dead}), Locks());
  EXPECT_EQ(XantNoErr, Access(Owner(2), XantWriteLock, {550, 550}));
  EXPECT_EQ(std::vector<uint32_t>({live, offset, end}), Locks());
  EXPECT_TRUE(Freed(dead));
}

// The same with records that the killed process took itself, through its own
// start of the library, on a file record it created.
TEST_F(BRLListTest, LocksTakenByAChildBeforeItWasKilled) {
  const NLMFileKey kOther = {778, XantDataFork};
  xant_test::Child child([&](const std::string& command) -> std::string {
    if (command == "start") return std::to_string(fDatabase.Start());
    if (command == "lock") {
      NLMDB& manager = dbwalk::TheManager();
      LockedFileRecord rec = manager.FindElseCreateFileRecord(kOther);
      if (!rec) return "no record";
      uint32_t offset = 0;
      std::string answer;
      for (Range r : {Range{0, 99}, Range{100, 199}}) {
        XantStatus status =
            rec->AddBRL(dbwalk::TheDB(), {gPID, 1}, Brl(XantWriteLock, r), PosixRef(3), &offset);
        answer += std::to_string(status) + " " + std::to_string(offset) + " ";
      }
      rec.Release();
      return answer;
    }
    return "unknown";
  });
  // The parent holds the database lock (fRec); the child starts and locks
  // after it lets go.
  fHeld.Release();
  fRec = nullptr;
  ASSERT_EQ("0", child.Call("start"));
  std::vector<std::string> words = xant_test::SplitWords(child.Call("lock"));
  ASSERT_EQ(4u, words.size());
  ASSERT_EQ("0", words[0]);
  ASSERT_EQ("0", words[2]);
  uint32_t first = static_cast<uint32_t>(std::stoul(words[1]));
  uint32_t second = static_cast<uint32_t>(std::stoul(words[3]));

  fHeld = dbwalk::TheManager().FindFileRecord(kOther);
  fRec = fHeld.Get();
  ASSERT_NE(nullptr, fRec);
  ASSERT_EQ(std::vector<uint32_t>({first, second}), Locks());
  EXPECT_EQ(XantLockConflict, Access(Owner(1), XantReadLock, {150, 150}));

  EXPECT_EQ(128 + SIGKILL, child.Kill());
  liveness::ForgetCachedAnswers();
  EXPECT_EQ(XantNoErr, Access(Owner(1), XantReadLock, {150, 150}));
  EXPECT_EQ(std::vector<uint32_t>({}), Locks());
  EXPECT_TRUE(Freed(first));
  EXPECT_TRUE(Freed(second));
  Add(Owner(1), XantWriteLock, {0, 199});
}

}  // namespace

// ---------------------------------------------------------------------------
// The spare lock block.

// The first unlock parks its block as the record's spare, zeroed; the next
// lock takes it back without the allocator; an unlock with the spare taken
// gives its block to the allocator; the record's removal gives the spare
// back too.
TEST_F(BRLListTest, OneFreedBlockIsKeptAsTheSpareForTheNextLock) {
  DB& db = dbwalk::TheDB();
  uint32_t a = Add(Owner(1), XantWriteLock, {0, 9});
  uint32_t b = Add(Owner(1), XantWriteLock, {20, 29});
  ASSERT_EQ(0u, fRec->spareBlock);
  uint32_t inUse = dbwalk::BlocksInUse(db);
  uint32_t offset = 0;
  ASSERT_EQ(XantNoErr,
            fRec->RemoveBRL(db, Owner(1), Brl(XantWriteLock, {0, 9}), PosixRef(3), &offset));
  EXPECT_EQ(a, fRec->spareBlock);
  EXPECT_FALSE(dbwalk::OnFreeList(db, a));
  EXPECT_EQ(inUse, dbwalk::BlocksInUse(db)) << "the spare stays in use";
  const auto* spare = static_cast<const uint8_t*>(db.GetBlock(a, NLMDBBRLRec::kLength));
  for (uint32_t i = 0; i < NLMDBBRLRec::kLength; ++i) ASSERT_EQ(0, spare[i]) << "byte " << i;

  ASSERT_EQ(XantNoErr,
            fRec->RemoveBRL(db, Owner(1), Brl(XantWriteLock, {20, 29}), PosixRef(3), &offset));
  EXPECT_EQ(a, fRec->spareBlock) << "the slot was taken: b goes to the allocator";
  EXPECT_TRUE(dbwalk::OnFreeList(db, b));

  EXPECT_EQ(a, Add(Owner(1), XantReadLock, {40, 49}));
  EXPECT_EQ(0u, fRec->spareBlock);
  EXPECT_EQ(std::vector<uint32_t>({a}), Locks());

  ASSERT_EQ(XantNoErr,
            fRec->RemoveBRL(db, Owner(1), Brl(XantReadLock, {40, 49}), PosixRef(3), &offset));
  ASSERT_EQ(a, fRec->spareBlock);
  uint32_t record = fHeld.Offset();
  ASSERT_TRUE(dbwalk::TheManager().ReleaseAndClean(&fHeld));
  fRec = nullptr;
  EXPECT_TRUE(dbwalk::OnFreeList(db, a)) << "the spare went back with its record";
  EXPECT_TRUE(dbwalk::OnFreeList(db, record));
}

// A spare word that names no block of the region (a damaged file) gives no
// block: it is cleared and the lock takes one from the allocator.
TEST_F(BRLListTest, ASpareWordOffTheGridIsNotUsed) {
  fRec->spareBlock = fHeld.Offset() + 4;
  uint32_t offset = Add(Owner(1), XantWriteLock, {0, 9});
  EXPECT_NE(fHeld.Offset() + 4, offset);
  EXPECT_EQ(0u, fRec->spareBlock);
}
