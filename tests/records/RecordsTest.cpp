// Tests of the record keys and their comparisons: byte ranges (intersection,
// order, the sort order Precedes), the two conflict rules, the file reference
// match, record equality with a type-0 pattern, and the validity test that
// tells a record of a gone process.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "db/Liveness.h"
#include "records/NLMDBBRLRec.h"
#include "records/NLMDBProcRec.h"
#include "session/NLMKeys.h"
#include "support/Child.h"
#include "support/LibraryUser.h"
#include "support/TestDatabase.h"

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

struct Range {
  uint64_t start;
  uint64_t end;
};

NLMBRL Brl(uint32_t type, Range r) { return NLMBRL::Make(type, r.start, r.end); }

NLMDBBRLRec Rec(NLMSessionKey key, uint32_t type, Range r, NLMFileRef ref) {
  return NLMDBBRLRec::Make(key, Brl(type, r), ref);
}

NLMFileRef PosixRef(int32_t fd) { return {kRefKindPosix, XantDataFork, fd, 0, 0}; }
NLMFileRef HostRef(int16_t refNum) { return {kRefKindHost, XantDataFork, 0, refNum, 0}; }

// ---------------------------------------------------------------------------
// Byte ranges.

struct RangeCase {
  const char* name;
  Range a;
  Range b;
  bool intersects;
  bool aBeforeB;  // a ends before b begins (a < b)
  bool aAfterB;   // a begins after b ends (a > b)
};

const RangeCase kRangeCases[] = {
    {"Disjoint", {10, 19}, {30, 39}, false, true, false},
    {"AdjacentWithoutSharedByte", {10, 19}, {20, 29}, false, true, false},
    {"TouchingOnOneByte", {10, 20}, {20, 29}, true, false, false},
    {"Nested", {0, 100}, {10, 20}, true, false, false},
    {"Equal", {5, 9}, {5, 9}, true, false, false},
    {"SingleBytes", {7, 7}, {7, 7}, true, false, false},
    {"AfterAndAdjacent", {20, 29}, {10, 19}, false, false, true},
    {"WholeSpaceAgainstLastByte", {0, kMax}, {kMax, kMax}, true, false, false},
    {"LastByteAgainstAllButIt", {kMax, kMax}, {0, kMax - 1}, false, false, true},
    {"EndingAtMaxAgainstLow", {kMax - 9, kMax}, {0, 9}, false, false, true},
    {"HighHalfAgainstLowHalf",
     {uint64_t{1} << 63, kMax},
     {0, (uint64_t{1} << 63) - 1},
     false,
     false,
     true},
    {"HighHalfAgainstTheMiddle",
     {uint64_t{1} << 63, kMax},
     {0, uint64_t{1} << 63},
     true,
     false,
     false},
};

void PrintTo(const RangeCase& c, std::ostream* out) { *out << c.name; }

class RangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RangeTest, IntersectsAndOrderTests) {
  const RangeCase& c = GetParam();
  NLMDBBRLRec a = Rec({1, 1}, XantReadLock, c.a, PosixRef(3));
  NLMDBBRLRec b = Rec({1, 1}, XantReadLock, c.b, PosixRef(3));
  EXPECT_EQ(c.intersects, a.Intersects(b.brl));
  EXPECT_EQ(c.intersects, b.Intersects(a.brl)) << "intersection is symmetric";
  EXPECT_EQ(c.aBeforeB, a < b.brl);
  EXPECT_EQ(c.aAfterB, a > b.brl);
  // The mirrored pair: a ends before b exactly when b begins after a.
  EXPECT_EQ(c.aBeforeB, b > a.brl);
  EXPECT_EQ(c.aAfterB, b < a.brl);
}

INSTANTIATE_TEST_SUITE_P(Cases, RangeTest, ::testing::ValuesIn(kRangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct PrecedesCase {
  const char* name;
  Range a;
  Range b;
  bool precedes;  // a sorts before or with b
};

const PrecedesCase kPrecedesCases[] = {
    {"EqualRanges", {5, 9}, {5, 9}, true},
    {"SameStartShorter", {5, 9}, {5, 12}, true},
    {"SameStartLonger", {5, 12}, {5, 9}, false},
    {"EarlierStartLongerRange", {4, 100}, {5, 6}, true},
    {"LaterStartShorterRange", {5, 6}, {4, 100}, false},
    {"EndingAtMaxAgainstSameStart", {0, kMax}, {0, 10}, false},
    {"SameStartAgainstEndingAtMax", {0, 10}, {0, kMax}, true},
    {"BothEndingAtMax", {kMax - 1, kMax}, {kMax - 1, kMax}, true},
    {"LastByteAgainstTheWholeSpace", {kMax, kMax}, {0, kMax}, false},
    {"StartsAboveTheSignBit", {uint64_t{1} << 63, kMax}, {1, 2}, false},
};

void PrintTo(const PrecedesCase& c, std::ostream* out) { *out << c.name; }

class PrecedesTest : public ::testing::TestWithParam<PrecedesCase> {};

TEST_P(PrecedesTest, SortsByStartThenEnd) {
  const PrecedesCase& c = GetParam();
  NLMDBBRLRec a = Rec({1, 1}, XantWriteLock, c.a, PosixRef(3));
  EXPECT_EQ(c.precedes, a.Precedes(Brl(XantReadLock, c.b)));
}

INSTANTIATE_TEST_SUITE_P(Cases, PrecedesTest, ::testing::ValuesIn(kPrecedesCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The two conflict rules.

const NLMSessionKey kOwnerA = {100, 1};
const NLMSessionKey kOwnerB = {100, 2};  // same process, another session: another owner
const NLMSessionKey kOwnerC = {200, 1};  // another process, same session value

struct LockConflictCase {
  const char* name;
  NLMSessionKey existingOwner;
  uint32_t existingType;
  Range existing;
  NLMSessionKey requester;
  uint32_t requestedType;
  Range requested;
  bool conflict;
};

const LockConflictCase kLockConflictCases[] = {
    {"WriteLockAgainstReadRequest",
     kOwnerA,
     XantWriteLock,
     {0, 99},
     kOwnerB,
     XantReadLock,
     {50, 59},
     true},
    {"WriteLockAgainstWriteRequest",
     kOwnerA,
     XantWriteLock,
     {0, 99},
     kOwnerB,
     XantWriteLock,
     {50, 59},
     true},
    {"ReadLockAgainstWriteRequest",
     kOwnerA,
     XantReadLock,
     {0, 99},
     kOwnerC,
     XantWriteLock,
     {99, 200},
     true},
    {"ReadLocksSideBySide", kOwnerA, XantReadLock, {0, 99}, kOwnerC, XantReadLock, {0, 99}, false},
    {"WriteLockNotIntersecting",
     kOwnerA,
     XantWriteLock,
     {0, 99},
     kOwnerB,
     XantWriteLock,
     {100, 199},
     false},
    {"OwnWriteLockAgainstOwnWrite",
     kOwnerA,
     XantWriteLock,
     {0, 99},
     kOwnerA,
     XantWriteLock,
     {0, 99},
     false},
    {"OwnReadLockAgainstOwnWrite",
     kOwnerA,
     XantReadLock,
     {0, 99},
     kOwnerA,
     XantWriteLock,
     {10, 19},
     false},
    {"SameSessionValueOtherProcess",
     kOwnerA,
     XantWriteLock,
     {0, 99},
     kOwnerC,
     XantReadLock,
     {0, 0},
     true},
    {"WriteLockEndingAtMax",
     kOwnerA,
     XantWriteLock,
     {kMax - 9, kMax},
     kOwnerB,
     XantReadLock,
     {kMax, kMax},
     true},
    {"ReadLockEndingAtMaxAgainstLowWrite",
     kOwnerA,
     XantReadLock,
     {kMax - 9, kMax},
     kOwnerB,
     XantWriteLock,
     {0, kMax - 10},
     false},
    // The types are combined bitwise: no type is refused, and 1 & 3 is a read pair.
    {"TypeThreeAgainstReadLock", kOwnerA, XantReadLock, {0, 99}, kOwnerB, 3, {0, 99}, false},
    {"TypeThreeAgainstWriteLock", kOwnerA, XantWriteLock, {0, 99}, kOwnerB, 3, {0, 99}, true},
};

void PrintTo(const LockConflictCase& c, std::ostream* out) { *out << c.name; }

class LockConflictTest : public ::testing::TestWithParam<LockConflictCase> {};

// The rule for a new lock: an owner never conflicts with its own locks,
// through whichever open; otherwise intersecting locks conflict unless both
// are read locks.
TEST_P(LockConflictTest, NewLockAgainstExistingLock) {
  const LockConflictCase& c = GetParam();
  // The file references differ throughout: this rule never looks at them.
  NLMDBBRLRec existing = Rec(c.existingOwner, c.existingType, c.existing, PosixRef(3));
  EXPECT_EQ(c.conflict, existing.HasConflict(c.requester, Brl(c.requestedType, c.requested)));
}

INSTANTIATE_TEST_SUITE_P(Cases, LockConflictTest, ::testing::ValuesIn(kLockConflictCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct AccessConflictCase {
  const char* name;
  uint32_t lockType;
  Range lock;
  NLMSessionKey accessor;
  NLMFileRef accessRef;
  uint32_t accessType;  // 1 read, 2 write
  Range access;
  bool conflict;
};

// The lock is owner A's, taken through PosixRef(3).
const AccessConflictCase kAccessConflictCases[] = {
    {"WriteThroughTheHoldingOpen", XantWriteLock, {0, 99}, kOwnerA, PosixRef(3), 2, {0, 99}, false},
    {"ReadThroughTheHoldingOpen", XantWriteLock, {0, 99}, kOwnerA, PosixRef(3), 1, {0, 99}, false},
    {"ReadThroughAnotherOpenOfTheOwner",
     XantWriteLock,
     {0, 99},
     kOwnerA,
     PosixRef(4),
     1,
     {50, 50},
     true},
    {"WriteThroughAHostOpenOfTheOwner",
     XantWriteLock,
     {0, 99},
     kOwnerA,
     HostRef(3),
     2,
     {0, 0},
     true},
    {"ReadAgainstAnotherOwnersReadLock",
     XantReadLock,
     {0, 99},
     kOwnerB,
     PosixRef(3),
     1,
     {0, 99},
     false},
    {"WriteAgainstAnotherOwnersReadLock",
     XantReadLock,
     {0, 99},
     kOwnerB,
     PosixRef(3),
     2,
     {99, 99},
     true},
    {"WriteThroughAnotherOpenAgainstOwnReadLock",
     XantReadLock,
     {0, 99},
     kOwnerA,
     PosixRef(4),
     2,
     {0, 99},
     true},
    {"ReadAgainstAnotherOwnersWriteLock",
     XantWriteLock,
     {0, 99},
     kOwnerC,
     PosixRef(3),
     1,
     {0, 0},
     true},
    {"NotIntersecting", XantWriteLock, {0, 99}, kOwnerB, PosixRef(9), 2, {100, 100}, false},
    {"AtTheLastByte", XantWriteLock, {kMax, kMax}, kOwnerB, PosixRef(9), 1, {0, kMax}, true},
    // The types are compared for equality: only a read meets a read lock freely.
    {"TypeThreeAgainstReadLock", XantReadLock, {0, 99}, kOwnerB, PosixRef(3), 3, {0, 0}, true},
};

void PrintTo(const AccessConflictCase& c, std::ostream* out) { *out << c.name; }

class AccessConflictTest : public ::testing::TestWithParam<AccessConflictCase> {};

// The rule for an access: never blocked through the open that holds the
// lock; a read never blocked by a read lock; otherwise blocked by an
// intersecting lock.
TEST_P(AccessConflictTest, AccessAgainstExistingLock) {
  const AccessConflictCase& c = GetParam();
  NLMDBBRLRec lock = Rec(kOwnerA, c.lockType, c.lock, PosixRef(3));
  NLMDBBRLRec access = Rec(c.accessor, c.accessType, c.access, c.accessRef);
  EXPECT_EQ(c.conflict, lock.HasConflict(access));
}

INSTANTIATE_TEST_SUITE_P(Cases, AccessConflictTest, ::testing::ValuesIn(kAccessConflictCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The two rules differ where the owner is the same and the open is another:
// the lock rule lets the owner lock over itself, the access rule blocks the
// other open.
TEST(ConflictRules, SameOwnerThroughTwoOpensDiffersBetweenTheRules) {
  NLMDBBRLRec lock = Rec(kOwnerA, XantWriteLock, {0, 99}, PosixRef(3));
  EXPECT_FALSE(lock.HasConflict(kOwnerA, Brl(XantWriteLock, {0, 99})));
  EXPECT_TRUE(lock.HasConflict(Rec(kOwnerA, XantWriteLock, {0, 99}, PosixRef(4))));
}

// ---------------------------------------------------------------------------
// File references and record equality.

struct FileRefCase {
  const char* name;
  NLMFileRef a;
  NLMFileRef b;
  bool match;
};

const FileRefCase kFileRefCases[] = {
    {"HostSameRefNum", {1, 1, 5, 7, 0}, {1, 1, 6, 7, 0}, true},  // descriptor ignored
    {"HostOtherRefNum", {1, 1, 5, 7, 0}, {1, 1, 5, 8, 0}, false},
    {"HostNegativeRefNum", {1, 2, 0, -2, 0}, {1, 2, 0, -2, 0}, true},
    {"PosixSameDescriptor", {2, 1, 5, 7, 0}, {2, 1, 5, 8, 0}, true},  // refnum ignored
    {"PosixOtherDescriptor", {2, 1, 5, 0, 0}, {2, 1, 6, 0, 0}, false},
    {"HostAgainstPosix", {1, 1, 5, 5, 0}, {2, 1, 5, 5, 0}, false},
    {"PosixAgainstHost", {2, 1, 5, 5, 0}, {1, 1, 5, 5, 0}, false},
    {"OtherForkType", {2, 1, 5, 0, 0}, {2, 2, 5, 0, 0}, false},
    {"KindZero", {0, 1, 5, 5, 0}, {0, 1, 5, 5, 0}, false},
    {"KindThree", {3, 1, 5, 5, 0}, {3, 1, 5, 5, 0}, false},
};

void PrintTo(const FileRefCase& c, std::ostream* out) { *out << c.name; }

class FileRefMatchTest : public ::testing::TestWithParam<FileRefCase> {};

TEST_P(FileRefMatchTest, ComparesTheFieldsOfTheKind) {
  const FileRefCase& c = GetParam();
  EXPECT_EQ(c.match, FileRefMatch(c.a, c.b));
  EXPECT_EQ(c.match, FileRefMatch(c.b, c.a));
}

INSTANTIATE_TEST_SUITE_P(Cases, FileRefMatchTest, ::testing::ValuesIn(kFileRefCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct EqualityCase {
  const char* name;
  NLMDBBRLRec pattern;
  bool equal;  // to the record: owner A, write lock [10, 19], PosixRef(3)
};

const EqualityCase kEqualityCases[] = {
    {"Same", Rec(kOwnerA, XantWriteLock, {10, 19}, PosixRef(3)), true},
    {"TypeZeroPattern", Rec(kOwnerA, 0, {10, 19}, PosixRef(3)), true},
    {"OtherType", Rec(kOwnerA, XantReadLock, {10, 19}, PosixRef(3)), false},
    {"OtherStart", Rec(kOwnerA, 0, {11, 19}, PosixRef(3)), false},
    {"OtherEnd", Rec(kOwnerA, 0, {10, 18}, PosixRef(3)), false},
    {"Containing", Rec(kOwnerA, 0, {0, 99}, PosixRef(3)), false},
    {"OtherSession", Rec(kOwnerB, 0, {10, 19}, PosixRef(3)), false},
    {"OtherProcess", Rec(kOwnerC, 0, {10, 19}, PosixRef(3)), false},
    {"OtherOpen", Rec(kOwnerA, 0, {10, 19}, PosixRef(4)), false},
};

void PrintTo(const EqualityCase& c, std::ostream* out) { *out << c.name; }

class RecordEqualityTest : public ::testing::TestWithParam<EqualityCase> {};

TEST_P(RecordEqualityTest, MatchesOwnerRangeTypeAndOpen) {
  const EqualityCase& c = GetParam();
  NLMDBBRLRec rec = Rec(kOwnerA, XantWriteLock, {10, 19}, PosixRef(3));
  EXPECT_EQ(c.equal, rec == c.pattern);
  EXPECT_EQ(!c.equal, rec != c.pattern);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordEqualityTest, ::testing::ValuesIn(kEqualityCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecordEquality, TypeZeroPatternMatchesEitherLockType) {
  for (uint32_t type : {XantReadLock, XantWriteLock}) {
    SCOPED_TRACE(type);
    NLMDBBRLRec rec = Rec(kOwnerA, type, {kMax - 1, kMax}, HostRef(-3));
    EXPECT_TRUE(rec == Brl(0, {kMax - 1, kMax}));
    EXPECT_TRUE(rec == Brl(type, {kMax - 1, kMax}));
    EXPECT_FALSE(rec == Brl(3 - type, {kMax - 1, kMax}));
    // Type 0 stands in a pattern only: a record of type 0 matches no typed pattern.
    EXPECT_FALSE(Rec(kOwnerA, 0, {kMax - 1, kMax}, HostRef(-3)) == Brl(type, {kMax - 1, kMax}));
  }
}

// ---------------------------------------------------------------------------
// Validity: a record whose owner's process is gone is not valid.

bool LockValid(int32_t pid) { return Rec({pid, 1}, XantWriteLock, {0, 9}, PosixRef(3)).IsValid(); }

bool SessionValid(int32_t pid) {
  NLMDBProcRec session{};
  session.sessionKey = {pid, 1};
  session.permissions = XantRead;
  return session.IsValid();
}

class ValidityTest : public ::testing::Test {
 protected:
  // A child that starts the library: a live user of the database.
  std::unique_ptr<xant_test::Child> StartedChild() { return xant_test::StartedUser(fDatabase); }

  xant_test::TestDatabase fDatabase{xant_test::TestDatabase::Small()};
};

TEST_F(ValidityTest, RecordsOfLiveAndGoneProcesses) {
  auto live = StartedChild();
  auto killed = StartedChild();
  auto exited = StartedChild();
  ASSERT_EQ(XantNoErr, fDatabase.Start());
  int32_t killedPID = killed->Pid();
  int32_t exitedPID = exited->Pid();
  EXPECT_EQ(128 + SIGKILL, killed->Kill());
  EXPECT_EQ(0, exited->Wait());
  liveness::ForgetCachedAnswers();

  struct Case {
    const char* name;
    int32_t pid;
    bool valid;
  };
  const Case kCases[] = {
      {"OwnProcess", gPID, true},        {"PidZero", 0, true},
      {"LiveChild", live->Pid(), true},  {"KilledChild", killedPID, false},
      {"ExitedChild", exitedPID, false}, {"NegativePid", -5, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.valid, LockValid(c.pid));
    EXPECT_EQ(c.valid, SessionValid(c.pid));
  }
}

// A live process of another user cannot be signalled by an unprivileged one
// (kill answers EPERM), and must still count as alive, both ways round.
TEST_F(ValidityTest, LiveProcessOfAnotherUserIsValid) {
  auto rootChild = StartedChild();
  auto killed = StartedChild();
  int32_t killedPID = killed->Pid();
  int32_t rootPID = rootChild->Pid();
  EXPECT_EQ(128 + SIGKILL, killed->Kill());

  // The other user's process starts the library first (the database file is
  // root's), then drops its privileges and judges records from there.
  xant_test::Child nobody([&](const std::string& command) -> std::string {
    if (command == "start") return std::to_string(fDatabase.Start());
    if (command == "drop") return xant_test::DropToUser("nobody") ? "dropped" : "no";
    if (command == "judge") {
      std::string answer;
      for (int32_t pid : {rootPID, killedPID}) {
        answer += LockValid(pid) ? "1" : "0";
        answer += SessionValid(pid) ? "1" : "0";
      }
      return answer;
    }
    return "unknown";
  });
  ASSERT_EQ("0", nobody.Call("start"));
  if (nobody.Call("drop") != "dropped") GTEST_SKIP() << "cannot run a child as user nobody";
  EXPECT_EQ("1100", nobody.Call("judge")) << "root's live process valid, the killed one not";

  ASSERT_EQ(XantNoErr, fDatabase.Start());
  EXPECT_TRUE(LockValid(nobody.Pid()));
  EXPECT_TRUE(SessionValid(nobody.Pid()));
}

}  // namespace
