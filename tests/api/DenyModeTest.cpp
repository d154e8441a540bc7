// The deny modes of the open calls, as one table over every pair of the 16
// permission values, for path opens (XantPosixOpen) and by-reference opens
// (XantVerdaOpen) in every combination: first across two processes, then
// within one. The expected answer of each pair is written out below as
// data, one row per first open, read off these rules:
//
//  - An open is refused (XantOpenDenied) when it would read while another
//    open denies reading, write while another denies writing, deny reading
//    while another reads, or deny writing while another writes.
//  - A path open also takes a whole-file lock (flock, standing in for
//    O_SHLOCK / O_EXLOCK): exclusive when it denies both, shared when it
//    denies one or asks for no access at all, none otherwise. When the deny
//    rule lets a path open through but another path open's whole-file lock
//    conflicts with its own, the open fails with the would-block errno.
//    A by-reference open takes no whole-file lock.
//
// A refused open must leave nothing behind (no descriptor, fork, reference
// or session) and must not change the first open's session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "XantHost.h"
#include "XantNLM.h"
#include "api/ApiProbe.h"
#include "db/Liveness.h"
#include "support/Child.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

namespace {

using api_test::CountOpenForks;
using api_test::CountReferences;
using api_test::RecordSnapshot;
using api_test::Snapshot;
using api_test::Unset;
using xant_test::Child;
using xant_test::CountOpenDescriptors;
using xant_test::SplitWords;
using xant_test::TestDatabase;

// Every combination of the four permission bits.
constexpr int32_t kPermissionValues[] = {0x00, 0x01, 0x02, 0x03, 0x10, 0x11, 0x12, 0x13,
                                         0x20, 0x21, 0x22, 0x23, 0x30, 0x31, 0x32, 0x33};

enum class Kind { kPath, kByRef };

const char* KindName(Kind kind) { return kind == Kind::kPath ? "path" : "byref"; }

// The second open's answer: row i is the first open's permission value
// kPermissionValues[i], column j the second's kPermissionValues[j].
//   .  opened
//   x  XantOpenDenied
//   b  EWOULDBLOCK: the deny rule let it through, the whole-file locks of two
//      path opens did not
// Rows are named by their first value; the columns run in the same order:
//   00 01 02 03 10 11 12 13 20 21 22 23 30 31 32 33
constexpr size_t kValueCount = sizeof kPermissionValues / sizeof kPermissionValues[0];

// Any pair with a by-reference open in it: the deny rule alone.
constexpr const char* kDenyRule[kValueCount] = {
    "................",  // 0x00
    "....xxxx....xxxx",  // 0x01
    "........xxxxxxxx",  // 0x02
    "....xxxxxxxxxxxx",  // 0x03
    ".x.x.x.x.x.x.x.x",  // 0x10
    ".x.xxxxx.x.xxxxx",  // 0x11
    ".x.x.x.xxxxxxxxx",  // 0x12
    ".x.xxxxxxxxxxxxx",  // 0x13
    "..xx..xx..xx..xx",  // 0x20
    "..xxxxxx..xxxxxx",  // 0x21
    "..xx..xxxxxxxxxx",  // 0x22
    "..xxxxxxxxxxxxxx",  // 0x23
    ".xxx.xxx.xxx.xxx",  // 0x30
    ".xxxxxxx.xxxxxxx",  // 0x31
    ".xxx.xxxxxxxxxxx",  // 0x32
    ".xxxxxxxxxxxxxxx",  // 0x33
};

// Two path opens: the deny rule, then the whole-file locks.
constexpr const char* kTwoPathOpens[kValueCount] = {
    ".............bbb",  // 0x00
    "....xxxx....xxxx",  // 0x01
    "........xxxxxxxx",  // 0x02
    "....xxxxxxxxxxxx",  // 0x03
    ".x.x.x.x.x.x.xbx",  // 0x10
    ".x.xxxxx.x.xxxxx",  // 0x11
    ".x.x.x.xxxxxxxxx",  // 0x12
    ".x.xxxxxxxxxxxxx",  // 0x13
    "..xx..xx..xx.bxx",  // 0x20
    "..xxxxxx..xxxxxx",  // 0x21
    "..xx..xxxxxxxxxx",  // 0x22
    "..xxxxxxxxxxxxxx",  // 0x23
    ".xxx.xxx.xxx.xxx",  // 0x30
    "bxxxxxxxbxxxxxxx",  // 0x31
    "bxxxbxxxxxxxxxxx",  // 0x32
    "bxxxxxxxxxxxxxxx",  // 0x33
};

constexpr bool RowsAreWhole(const char* const (&table)[kValueCount]) {
  for (const char* row : table) {
    size_t length = 0;
    for (; row[length] != '\0'; ++length) {
      if (row[length] != '.' && row[length] != 'x' && row[length] != 'b') return false;
    }
    if (length != kValueCount) return false;
  }
  return true;
}
static_assert(RowsAreWhole(kDenyRule) && RowsAreWhole(kTwoPathOpens));

size_t IndexOf(int32_t permissions) {
  for (size_t i = 0; i < kValueCount; ++i) {
    if (kPermissionValues[i] == permissions) return i;
  }
  ADD_FAILURE() << "no row for permission value " << permissions;
  return 0;
}

XantStatus ExpectedSecondOpen(Kind firstKind, int32_t first, Kind secondKind, int32_t second) {
  bool bothPath = firstKind == Kind::kPath && secondKind == Kind::kPath;
  const char* row = (bothPath ? kTwoPathOpens : kDenyRule)[IndexOf(first)];
  switch (row[IndexOf(second)]) {
    case 'x':
      return XantOpenDenied;
    case 'b':
      return EWOULDBLOCK;
    default:
      return XantNoErr;
  }
}

std::string RowName(Kind firstKind, int32_t first, Kind secondKind, int32_t second) {
  char text[64];
  std::snprintf(text, sizeof text, "first %s 0x%02x, second %s 0x%02x", KindName(firstKind), first,
                KindName(secondKind), second);
  return text;
}

XantStatus OpenAs(Kind kind, const std::string& path, int32_t permissions, uint32_t sessionID,
                  NLMData** outRef) {
  if (kind == Kind::kPath) {
    return XantPosixOpen(path.c_str(), XantDataFork, permissions, 0, 0, outRef, sessionID, false);
  }
  HostFileRef hostRef;
  int32_t made = HostMakeFileRefFromPath(path.c_str(), &hostRef);
  if (made != 0) return made;
  return XantVerdaOpen(&hostRef, XantDataFork, permissions, outRef, sessionID);
}

// What the calling process holds besides the references under test.
struct Holdings {
  int descriptors;
  int forks;
  int references;
};

Holdings Count() { return {CountOpenDescriptors(), CountOpenForks(), CountReferences()}; }

// The file record holds exactly one session, with this key and these bits.
void ExpectOneSession(const RecordSnapshot& snap, int32_t pid, uint32_t sessionID,
                      int32_t permissions) {
  ASSERT_TRUE(snap.exists);
  ASSERT_EQ(1u, snap.sessions.size());
  EXPECT_EQ(pid, snap.sessions[0].sessionKey.pid);
  EXPECT_EQ(sessionID, snap.sessions[0].sessionKey.sessionID);
  EXPECT_EQ(permissions, snap.sessions[0].permissions);
}

// The second open refused: nothing of its own is left in the process.
void ExpectNothingLeft(const Holdings& before, NLMData* out) {
  EXPECT_EQ(nullptr, out);
  Holdings after = Count();
  EXPECT_EQ(before.descriptors, after.descriptors) << "a descriptor was left open";
  EXPECT_EQ(before.forks, after.forks) << "a fork was left open";
  EXPECT_EQ(before.references, after.references) << "a reference was left linked";
}

struct KindPair {
  Kind first;
  Kind second;
};

std::string KindPairName(const testing::TestParamInfo<KindPair>& info) {
  return std::string(KindName(info.param.first)) + "_then_" + KindName(info.param.second);
}

const KindPair kKindPairs[] = {{Kind::kPath, Kind::kPath},
                               {Kind::kPath, Kind::kByRef},
                               {Kind::kByRef, Kind::kPath},
                               {Kind::kByRef, Kind::kByRef}};

// The tables against the rules in words, on the pairs that they single out.
TEST(DenyModeRules, TableHasTheCasesThatMatter) {
  // Existing XantRead: XantRead|XantDenyWrite allowed, XantRead|XantDenyRead refused.
  EXPECT_EQ(XantNoErr, ExpectedSecondOpen(Kind::kByRef, 0x01, Kind::kByRef, 0x21));
  EXPECT_EQ(XantOpenDenied, ExpectedSecondOpen(Kind::kByRef, 0x01, Kind::kByRef, 0x11));
  // Existing XantDenyRead only: a write-only open is allowed, any read refused.
  EXPECT_EQ(XantNoErr, ExpectedSecondOpen(Kind::kByRef, 0x10, Kind::kByRef, 0x02));
  EXPECT_EQ(XantOpenDenied, ExpectedSecondOpen(Kind::kByRef, 0x10, Kind::kByRef, 0x03));
  // Deny rule passes, whole-file locks conflict: exclusive against shared.
  EXPECT_EQ(EWOULDBLOCK, ExpectedSecondOpen(Kind::kPath, 0x33, Kind::kPath, 0x00));
  EXPECT_EQ(XantNoErr, ExpectedSecondOpen(Kind::kByRef, 0x33, Kind::kPath, 0x00));
}

// --- Across two processes ------------------------------------------------

// One child serves every row: it makes the first open on command and closes
// it again; the test process makes the second open and checks what is left.
class TwoProcesses : public testing::Test {
 protected:
  void SetUp() override {
    path_ = db_.Path("shared");
    ASSERT_TRUE(xant_test::WriteFileText(path_, "contents"));
    // The child is forked before this process starts the library, so its
    // copy of the library's state is plain.
    child_ = std::make_unique<Child>(
        [this](const std::string& command) -> std::string {
          std::vector<std::string> words = SplitWords(command);
          if (words.at(0) == "start") return std::to_string(db_.Start());
          if (words.at(0) == "open") {
            Kind kind = words.at(1) == "path" ? Kind::kPath : Kind::kByRef;
            int32_t permissions = static_cast<int32_t>(std::stol(words.at(2)));
            return std::to_string(OpenAs(kind, path_, permissions, kFirstSession, &childRef_));
          }
          if (words.at(0) == "close") return std::to_string(XantCloseRef(childRef_));
          return "unknown command: " + command;
        },
        "first opener");
    ASSERT_EQ("0", child_->Call("start"));
    ASSERT_EQ(XantNoErr, db_.Start());
  }

  static constexpr uint32_t kFirstSession = 1;
  static constexpr uint32_t kSecondSession = 2;

  TestDatabase db_{TestDatabase::Small()};
  std::string path_;
  NLMData* childRef_ = nullptr;  // meaningful only in the child
  std::unique_ptr<Child> child_;
};

class DenyModeAcrossProcesses : public TwoProcesses,
                                public testing::WithParamInterface<KindPair> {};

TEST_P(DenyModeAcrossProcesses, EveryPairOfPermissions) {
  const KindPair kinds = GetParam();
  const int32_t childPid = child_->Pid();
  for (int32_t first : kPermissionValues) {
    for (int32_t second : kPermissionValues) {
      SCOPED_TRACE(RowName(kinds.first, first, kinds.second, second));
      ASSERT_EQ("0", child_->Call(std::string("open ") + KindName(kinds.first) + " " +
                                  std::to_string(first)));
      Holdings before = Count();
      NLMData* out = Unset();
      XantStatus status = OpenAs(kinds.second, path_, second, kSecondSession, &out);
      XantStatus expected = ExpectedSecondOpen(kinds.first, first, kinds.second, second);
      EXPECT_EQ(expected, status);
      if (status == XantNoErr) {
        ASSERT_NE(nullptr, out);
        RecordSnapshot snap = Snapshot(path_);
        EXPECT_EQ(2u, snap.sessions.size());
        EXPECT_EQ(XantNoErr, XantCloseRef(out));
        ExpectOneSession(Snapshot(path_), childPid, kFirstSession, first);
      } else {
        ExpectNothingLeft(before, out);
        ExpectOneSession(Snapshot(path_), childPid, kFirstSession, first);
      }
      ASSERT_EQ("0", child_->Call("close"));
      EXPECT_FALSE(Snapshot(path_).exists) << "the file record outlived its last session";
      if (HasFatalFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DenyModeAcrossProcesses, testing::ValuesIn(kKindPairs),
                         KindPairName);

// A session of a process that died denies nothing: the next open's check
// removes it. The killed process's whole-file lock went with it.
using DenyModeAfterDeath = TwoProcesses;

TEST_F(DenyModeAfterDeath, KilledOpenerDeniesNothing) {
  ASSERT_EQ("0", child_->Call("open path " + std::to_string(0x33)));
  NLMData* out = nullptr;
  EXPECT_EQ(XantOpenDenied, OpenAs(Kind::kPath, path_, 0x33, kSecondSession, &out));
  EXPECT_EQ(128 + SIGKILL, child_->Kill());
  liveness::ForgetCachedAnswers();

  ASSERT_EQ(XantNoErr, OpenAs(Kind::kPath, path_, 0x33, kSecondSession, &out));
  ExpectOneSession(Snapshot(path_), gPID, kSecondSession, 0x33);
  EXPECT_EQ(XantNoErr, XantCloseRef(out));
  EXPECT_FALSE(Snapshot(path_).exists);
}

// An open that can change the file counts as a write whatever its bits say:
// write access through the flags, or a truncation. Under another process's
// deny-write it is refused and the file keeps its bytes; while it is open,
// its session records XantWrite, so a deny-write open is refused in turn.
struct WritingFlagsCase {
  const char* name;
  int32_t permissions;
  int openFlags;
  bool forceReadWrite;
  bool writes;
};

const WritingFlagsCase kWritingFlagsCases[] = {
    {"ReadTruncate", XantRead, O_TRUNC, false, true},
    {"NoBitsTruncate", 0, O_TRUNC, false, true},
    {"ReadWithWriteOnlyFlag", XantRead, O_WRONLY, false, true},
    {"ReadWithReadWriteFlag", XantRead, O_RDWR, false, true},
    {"ReadForcedReadWrite", XantRead, 0, true, true},
    {"DenyWriteTruncate", XantRead | XantDenyWrite, O_TRUNC, false, true},
    // Flags that cannot change the file leave the bits as they are.
    {"ReadAppendOnly", XantRead, O_APPEND, false, false},
    {"ReadPlain", XantRead, 0, false, false},
};

class DenyModeWritingFlags : public TwoProcesses,
                             public testing::WithParamInterface<WritingFlagsCase> {};

TEST_P(DenyModeWritingFlags, CountAsWrites) {
  const WritingFlagsCase& c = GetParam();
  const int32_t denyWrite = XantRead | XantDenyWrite;
  const int32_t recorded = c.writes ? c.permissions | XantWrite : c.permissions;
  auto open = [&](NLMData** out) {
    return XantPosixOpen(path_.c_str(), XantDataFork, c.permissions, c.openFlags, 0, out,
                         kSecondSession, c.forceReadWrite);
  };

  ASSERT_EQ("0", child_->Call("open path " + std::to_string(denyWrite)));
  Holdings before = Count();
  NLMData* out = Unset();
  XantStatus status = open(&out);
  if (c.writes) {
    EXPECT_EQ(XantOpenDenied, status);
    ExpectNothingLeft(before, out);
    ExpectOneSession(Snapshot(path_), child_->Pid(), kFirstSession, denyWrite);
  } else {
    EXPECT_EQ(XantNoErr, status);
    EXPECT_EQ(XantNoErr, XantCloseRef(out));
  }
  std::vector<uint8_t> bytes = xant_test::ReadFileBytes(path_);
  EXPECT_EQ("contents", std::string(bytes.begin(), bytes.end()));
  ASSERT_EQ("0", child_->Call("close"));

  // Open first: its session says what it can do, and deny-write meets it.
  ASSERT_EQ(XantNoErr, open(&out));
  ExpectOneSession(Snapshot(path_), gPID, kSecondSession, recorded);
  EXPECT_EQ(c.permissions, out->permissions) << "the reference keeps the bits as passed";
  EXPECT_EQ(std::to_string(c.writes ? XantOpenDenied : XantNoErr),
            child_->Call("open path " + std::to_string(denyWrite)));
  if (!c.writes) {
    ASSERT_EQ("0", child_->Call("close"));
  }
  EXPECT_EQ(XantNoErr, XantCloseRef(out));
  EXPECT_FALSE(Snapshot(path_).exists);
}

INSTANTIATE_TEST_SUITE_P(Table, DenyModeWritingFlags, testing::ValuesIn(kWritingFlagsCases),
                         [](const testing::TestParamInfo<WritingFlagsCase>& info) {
                           return std::string(info.param.name);
                         });

// --- Within one process --------------------------------------------------

struct SameProcessCase {
  KindPair kinds;
  bool sameSession;  // every live session counts, whatever its key
};

std::string SameProcessCaseName(const testing::TestParamInfo<SameProcessCase>& info) {
  return std::string(KindName(info.param.kinds.first)) + "_then_" +
         KindName(info.param.kinds.second) + (info.param.sameSession ? "_sameSession" : "");
}

std::vector<SameProcessCase> SameProcessCases() {
  std::vector<SameProcessCase> cases;
  for (const KindPair& kinds : kKindPairs) {
    cases.push_back({kinds, false});
    cases.push_back({kinds, true});
  }
  return cases;
}

class OneProcess : public testing::Test {
 protected:
  void SetUp() override {
    path_ = db_.Path("shared");
    ASSERT_TRUE(xant_test::WriteFileText(path_, "contents"));
    ASSERT_EQ(XantNoErr, db_.Start());
  }

  TestDatabase db_{TestDatabase::Small()};
  std::string path_;
};

class DenyModeWithinProcess : public OneProcess,
                              public testing::WithParamInterface<SameProcessCase> {};

TEST_P(DenyModeWithinProcess, EveryPairOfPermissions) {
  const SameProcessCase c = GetParam();
  const uint32_t firstSession = 1;
  const uint32_t secondSession = c.sameSession ? firstSession : 2;
  for (int32_t first : kPermissionValues) {
    for (int32_t second : kPermissionValues) {
      SCOPED_TRACE(RowName(c.kinds.first, first, c.kinds.second, second));
      NLMData* firstRef = nullptr;
      ASSERT_EQ(XantNoErr, OpenAs(c.kinds.first, path_, first, firstSession, &firstRef));
      Holdings before = Count();
      NLMData* out = Unset();
      XantStatus status = OpenAs(c.kinds.second, path_, second, secondSession, &out);
      EXPECT_EQ(ExpectedSecondOpen(c.kinds.first, first, c.kinds.second, second), status);
      if (status == XantNoErr) {
        ASSERT_NE(nullptr, out);
        ASSERT_NE(firstRef, out);
        EXPECT_EQ(2u, Snapshot(path_).sessions.size());
        EXPECT_EQ(XantNoErr, XantCloseRef(out));
      } else {
        ExpectNothingLeft(before, out);
      }
      ExpectOneSession(Snapshot(path_), gPID, firstSession, first);
      ASSERT_EQ(XantNoErr, XantCloseRef(firstRef));
      EXPECT_FALSE(Snapshot(path_).exists) << "the file record outlived its last session";
      EXPECT_EQ(0, CountReferences());
      if (HasFatalFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DenyModeWithinProcess, testing::ValuesIn(SameProcessCases()),
                         SameProcessCaseName);

// The data fork and the resource fork are two identities: deny modes on one
// never meet opens of the other.
using DenyModeForks = OneProcess;

TEST_F(DenyModeForks, DataAndResourceForkDoNotDenyEachOther) {
  HostFileRef hostRef;
  ASSERT_EQ(0, HostMakeFileRefFromPath(path_.c_str(), &hostRef));
  NLMData* data = nullptr;
  NLMData* resource = nullptr;
  ASSERT_EQ(XantNoErr, XantVerdaOpen(&hostRef, XantDataFork, 0x33, &data, 1));
  EXPECT_EQ(XantNoErr, XantVerdaOpen(&hostRef, XantResourceFork, 0x33, &resource, 1));
  NLMData* again = nullptr;
  EXPECT_EQ(XantOpenDenied, XantVerdaOpen(&hostRef, XantResourceFork, 0x01, &again, 1));
  EXPECT_EQ(XantNoErr, XantCloseRef(resource));
  EXPECT_EQ(XantNoErr, XantCloseRef(data));
}

}  // namespace
