// The judgement of a pid stored in the database file: alive exactly while
// its process has the library started on this file (it holds its liveness
// byte), whatever kill(pid, 0) says; and the exported plain probe
// InvalidPID, which asks kill alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "XantNLM.h"
#include "db/DBTestKit.h"
#include "db/Liveness.h"
#include "support/Child.h"
#include "support/NamedOpens.h"
#include "support/ReaderChild.h"
#include "support/TestDatabase.h"

namespace {

using xant_test::ActorChild;
using xant_test::ReaderChild;
using xant_test::TestDatabase;

// The test process probes through its own start of the library, made after
// the children it judges were forked (so that they inherit none of it).
class LivenessTest : public ::testing::Test {
 protected:
  LivenessTest() : db_(TestDatabase::Small()) {}
  void TearDown() override { EXPECT_EQ(XantNoErr, db_.Stop()); }

  bool Gone(pid_t pid) {
    liveness::ForgetCachedAnswers();
    return liveness::ProcessGone(pid);
  }

  TestDatabase db_;
};

TEST_F(LivenessTest, OwnPidIsAlive) {
  ASSERT_EQ(XantNoErr, db_.Start());
  EXPECT_FALSE(Gone(getpid()));
  EXPECT_FALSE(InvalidPID(getpid()));
}

// What a child does with the library, and whether its pid is then alive.
// Every child is a live process while it is probed, except the killed one.
TEST_F(LivenessTest, AliveExactlyWhileTheLibraryIsStarted) {
  struct Case {
    const char* name;
    const char* steps;  // actor commands, each answered "0"
    bool killed;
    bool alive;
  };
  const Case cases[] = {
      {"started", "start", false, true},
      {"started and SIGKILLed", "start", true, false},
      // As a dead holder whose pid went to a process that does not use the
      // database.
      {"never started", "", false, false},
      {"started and shut down", "start stop", false, false},
      // The second start-up replaced the first, which the shut-down cannot
      // reach; the process still has it.
      {"started twice, shut down once", "start start stop", false, true},
  };
  std::vector<std::unique_ptr<ActorChild>> children;
  for (const Case& c : cases) children.push_back(std::make_unique<ActorChild>(db_, c.name));
  ASSERT_EQ(XantNoErr, db_.Start());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ActorChild& child = *children[i];
    for (const std::string& step : xant_test::SplitWords(c.steps)) {
      ASSERT_EQ("0", child.Call(step)) << step;
    }
    pid_t pid = child.pid;
    EXPECT_FALSE(InvalidPID(pid)) << "kill(pid, 0) must still find the process";
    if (c.killed) child.child.Kill();
    EXPECT_EQ(!c.alive, Gone(pid));
  }
}

// A child forked from a started process inherits its descriptors, but not
// its start-up: once the child has shut down its own, it is gone.
TEST_F(LivenessTest, ChildOfAStartedProcessGoneAfterItsShutDown) {
  ASSERT_EQ(XantNoErr, db_.Start());
  ActorChild child(db_, "child");
  EXPECT_TRUE(Gone(child.pid));
  ASSERT_EQ("0", child.Call("start"));
  EXPECT_FALSE(Gone(child.pid));
  ASSERT_EQ("0", child.Call("stop"));
  EXPECT_TRUE(Gone(child.pid));
  // The parent's own start-up is untouched.
  EXPECT_EQ("alive", ActorChild(db_, "judge").Call("probe " + std::to_string(getpid())));
}

// A pid found alive is trusted for a few milliseconds; forgetting the
// answers makes the next probe see a kill at once.
TEST_F(LivenessTest, KillSeenOnceTheCacheIsForgotten) {
  ActorChild child(db_, "child");
  ASSERT_EQ(XantNoErr, db_.Start());
  ASSERT_EQ("0", child.Call("start"));
  pid_t pid = child.pid;
  ASSERT_FALSE(liveness::ProcessGone(pid));
  child.child.Kill();
  liveness::ForgetCachedAnswers();
  EXPECT_TRUE(liveness::ProcessGone(pid));
  EXPECT_TRUE(InvalidPID(pid));
}

TEST_F(LivenessTest, ZeroAndNegativePids) {
  ASSERT_EQ(XantNoErr, db_.Start());
  EXPECT_FALSE(Gone(0));
  EXPECT_FALSE(InvalidPID(0));
  for (pid_t pid : {-1, -2, INT_MIN}) {
    SCOPED_TRACE(pid);
    EXPECT_TRUE(Gone(pid));
    // kill(-1, 0) succeeds (it asks about every process), and kill(-n, 0)
    // asks about a process group: neither is a process with that pid.
    EXPECT_TRUE(InvalidPID(pid));
  }
}

// A process whose start-up found the table full keeps nothing of it: it
// holds no liveness byte, so it is no user of the file for the others.
TEST(LivenessFullTableTest, ProcessRefusedAnEntryIsNoUser) {
  xant_test::DBConfig config = TestDatabase::Small();
  config.procSlots = 1;
  TestDatabase db(config);
  ActorChild listed(db, "listed"), refused(db, "refused");
  ASSERT_EQ("0", listed.Call("start"));
  ASSERT_EQ(std::to_string(XantDBFullErr), refused.Call("start"));
  EXPECT_EQ("gone", listed.Call("probe " + std::to_string(refused.pid)));
}

// A write lock on a pid's byte counts only when that process holds it: one
// that a process of this namespace holds under another pid (its own pid in
// F_GETLK, and in its NSpid line) does not keep a dead pid alive.
TEST(LivenessOwnerTest, WriteLockOfAnotherProcessOnThePidsByteIsNoLife) {
  TestDatabase db(TestDatabase::Small());
  ActorChild judge(db, "judge"), dead(db, "dead");
  ASSERT_EQ("0", judge.Call("start"));
  ASSERT_EQ("0", dead.Call("start"));
  pid_t pid = dead.pid;
  dead.child.Kill();
  std::string path = db.DBPath();
  xant_test::Child impostor(
      [path, pid](const std::string&) -> std::string {
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        struct flock request = {};
        request.l_type = F_WRLCK;
        request.l_whence = SEEK_SET;
        request.l_start = static_cast<off_t>((1LL << 40) + pid);
        request.l_len = 1;
        return std::to_string(fcntl(fd, F_SETLK, &request) == 0 ? 0 : errno);
      },
      "impostor");
  ASSERT_EQ("0", impostor.Call("lock"));
  EXPECT_EQ("gone", judge.Call("probe " + std::to_string(pid)));
}

// ---------------------------------------------------------------------------
// A user who may only read the database file (another user, with the file
// readable to it, as an older DB_Mode "0644" left it) and takes read locks
// on liveness bytes: it neither fails a newcomer nor keeps a dead process
// alive.

constexpr int kAll = XantRead | XantWrite | XantDenyRead | XantDenyWrite;
constexpr int kReadWrite = XantRead | XantWrite;

std::string S(long long value) { return std::to_string(value); }

// The actor of DBTestKit.h with the opens of NamedOpens.h, and
//   startsay    XantInit ["status|XantLastError()"]
xant_test::Child::Handler User(TestDatabase& db) {
  auto opens = std::make_shared<xant_test::NamedOpens>(db);
  xant_test::Child::Handler actor = xant_test::Actor(db);
  return [&db, opens, actor](const std::string& command) -> std::string {
    std::vector<std::string> words = xant_test::SplitWords(command);
    std::string reply;
    if (opens->Serve(words, &reply)) return reply;
    if (words.at(0) == "startsay") return S(db.Start()) + "|" + XantLastError();
    return actor(command);
  };
}

// Read lock ranges, as "START LEN" in the reader's words.
std::string PrimaryByte(pid_t pid) { return S((1LL << 40) + pid) + " 1"; }
// Every pid's byte but those of the live users (a read lock cannot cover a
// byte under another process's write lock).
std::vector<std::string> EveryPrimaryByte(std::vector<pid_t> live) {
  std::sort(live.begin(), live.end());
  std::vector<std::string> ranges;
  long long next = 0;
  for (pid_t pid : live) {
    if (pid > next) ranges.push_back(S((1LL << 40) + next) + " " + S(pid - next));
    next = pid + 1LL;
  }
  ranges.push_back(S((1LL << 40) + next) + " " + S((1LL << 31) - next));
  return ranges;
}
std::string Alternatives(pid_t pid, int count) {
  return S((1LL << 41) + 8LL * pid) + " " + S(count);
}
std::string EveryAlternative() { return S(1LL << 41) + " " + S(8LL << 31); }

class ReaderLocksTest : public ::testing::Test {
 protected:
  // The first user makes the file and a judge starts, before the reader
  // can read the file.
  void SetUp() override {
    if (!ReaderChild::Possible()) GTEST_SKIP() << ReaderChild::kNeedsRoot;
    first_ = std::make_unique<ActorChild>(User(db_), "first user");
    judge_ = std::make_unique<ActorChild>(User(db_), "judge");
    ASSERT_EQ("0", first_->Call("start"));
    ASSERT_EQ("0", judge_->Call("start"));
    ASSERT_TRUE(ReaderChild::LetOthersRead(db_));
    reader_ = std::make_unique<ReaderChild>(db_.DBPath());
    ASSERT_EQ("ready", reader_->Ready());
  }

  TestDatabase db_{TestDatabase::Small()};
  std::unique_ptr<ActorChild> first_, judge_;
  std::unique_ptr<ReaderChild> reader_;
};

struct NewcomerCase {
  const char* name;
  // The reader's read locks, given the newcomer's pid and the live users'.
  std::vector<std::string> (*ranges)(pid_t newcomer, const std::vector<pid_t>& live);
  bool starts;
};

void PrintTo(const NewcomerCase& c, std::ostream* os) { *os << c.name; }

class ReaderOnNewcomersByteTest : public ReaderLocksTest,
                                  public ::testing::WithParamInterface<NewcomerCase> {};

// The newcomer starts on another byte and is a live user like any other:
// its deny modes hold while it lives and end when it is killed. A reader
// who covers every byte it may take is named in the failure.
TEST_P(ReaderOnNewcomersByteTest, NewcomerStartsAndIsJudgedByItsWriteLock) {
  const NewcomerCase& c = GetParam();
  ActorChild newcomer(User(db_), "newcomer");
  for (const std::string& range : c.ranges(newcomer.pid, {first_->pid, judge_->pid})) {
    ASSERT_EQ("0", reader_->Call("rdlock " + range)) << range;
  }
  std::string started = newcomer.Call("startsay");
  if (!c.starts) {
    EXPECT_EQ(S(XantDBOpenErr) + "|pid " + S(reader_->pid) +
                  " holds read locks over every liveness byte that pid " + S(newcomer.pid) +
                  " may take on " + db_.DBPath() +
                  ": a user who may read the database file stalls its users",
              started);
    return;
  }
  ASSERT_EQ("0|", started);
  ASSERT_EQ("0", newcomer.Call("open a " + S(kAll)));
  EXPECT_EQ("alive", judge_->Call("probe " + S(newcomer.pid)));
  EXPECT_EQ(S(XantOpenDenied), judge_->Call("open a " + S(XantRead)));
  newcomer.child.Kill();
  EXPECT_EQ("gone", judge_->Call("probe " + S(newcomer.pid)));
  EXPECT_EQ("0", judge_->Call("open a " + S(kAll)));
}

INSTANTIATE_TEST_SUITE_P(
    Readers, ReaderOnNewcomersByteTest,
    ::testing::Values(
        NewcomerCase{"EveryPidsByte",
                     [](pid_t, const std::vector<pid_t>& live) { return EveryPrimaryByte(live); },
                     true},
        NewcomerCase{"ItsOwnByte",
                     [](pid_t pid, const std::vector<pid_t>&) {
                       return std::vector<std::string>{PrimaryByte(pid)};
                     },
                     true},
        NewcomerCase{"ItsOwnByteAndAllButOneAlternative",
                     [](pid_t pid, const std::vector<pid_t>&) {
                       return std::vector<std::string>{PrimaryByte(pid), Alternatives(pid, 7)};
                     },
                     true},
        NewcomerCase{"EveryLivenessByte",
                     [](pid_t, const std::vector<pid_t>& live) {
                       std::vector<std::string> ranges = EveryPrimaryByte(live);
                       ranges.push_back(EveryAlternative());
                       return ranges;
                     },
                     false}),
    [](const ::testing::TestParamInfo<NewcomerCase>& info) { return info.param.name; });

// A reader's read lock on a killed holder's byte does not keep the holder
// alive: neither one that an F_SETLKW waited for (granted the instant the
// holder died) nor one taken afterwards. The dead holder's deny modes and
// its write lock no longer count.
class ReaderOnDeadHoldersByteTest : public ReaderLocksTest,
                                    public ::testing::WithParamInterface<bool> {};

TEST_P(ReaderOnDeadHoldersByteTest, HolderSeenDead) {
  bool waited = GetParam();
  ASSERT_EQ("0", first_->Call("open a " + S(kAll)));
  ASSERT_EQ("0", first_->Call("lock a " + S(XantWriteLock) + " 0 100"));
  pid_t holder = first_->pid;
  if (waited) {
    ASSERT_TRUE(reader_->child.Send("rdlockw " + PrimaryByte(holder)));
    // Not a synchronisation: a reader whose request has not yet reached the
    // kernel passes this check too; the wait's answer below is the one that
    // counts.
    EXPECT_FALSE(reader_->child.PollReply(200).has_value()) << "granted over a live holder";
    first_->child.Kill();
    ASSERT_EQ("0", reader_->child.WaitReply());
  } else {
    first_->child.Kill();
    ASSERT_EQ("0", reader_->Call("rdlock " + PrimaryByte(holder)));
  }
  EXPECT_EQ("gone", judge_->Call("probe " + S(holder)));
  EXPECT_EQ("0", judge_->Call("open a " + S(kReadWrite | XantDenyWrite)));
  EXPECT_EQ("0", judge_->Call("lock a " + S(XantWriteLock) + " 0 100"));
}

INSTANTIATE_TEST_SUITE_P(Readers, ReaderOnDeadHoldersByteTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WaitedForTheByte" : "TookTheByteAfterTheKill";
                         });

// A process that shuts down one of two start-ups closes a descriptor of the
// file, which drops every record lock it holds there, its byte included,
// and then takes the byte again. A reader that waits for a read lock on that
// byte may win the race for it (the kernel wakes the waiter, which tries
// again in its own time); the process then takes an alternative byte. Either
// way it is alive to the others (as in "started twice, shut down once"
// above).
TEST_F(ReaderLocksTest, ByteLostToAWaitingReaderAtACloseIsReplaced) {
  ASSERT_EQ("0", first_->Call("start"));  // the second start-up of the process
  ASSERT_TRUE(reader_->child.Send("rdlockw " + PrimaryByte(first_->pid)));
  // Not a synchronisation: see ReaderOnDeadHoldersByteTest.
  EXPECT_FALSE(reader_->child.PollReply(200).has_value()) << "granted over a live holder";
  ASSERT_EQ("0", first_->Call("stop"));
  std::optional<std::string> granted = reader_->child.PollReply(200);
  if (granted.has_value()) {
    EXPECT_EQ("0", *granted);
  }
  EXPECT_EQ("alive", judge_->Call("probe " + S(first_->pid)));
}

}  // namespace
