// The judgement of a pid stored in the database file: alive exactly while
// its process has the library started on this file (it holds its liveness
// byte), whatever kill(pid, 0) says; and the exported plain probe
// InvalidPID, which asks kill alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "XantNLM.h"
#include "db/DBTestKit.h"
#include "db/Liveness.h"
#include "support/Child.h"
#include "support/TestDatabase.h"

namespace {

using xant_test::ActorChild;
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

}  // namespace
