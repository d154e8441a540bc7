// Writes that arrive late, and answers that come after the lease: a member
// cut from its peers may apply a copy of a write long after the client sent
// it again elsewhere and went on, and a process paused in the middle of a
// call may return after its lease has ended. Each case replays the exact
// bytes of a write the store sent, through the store's own client, as the
// late copy, or stops the process right after a call was answered.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "XantNLM.h"
#include "etcd/EtcdFixture.h"
#include "etcd/StoreChild.h"
#include "support/EtcdCluster.h"
#include "support/TempDir.h"

namespace {

using xant_test::Child;

std::string S(XantStatus status) { return std::to_string(status); }

// How many writes the child's store has sent since its tap.
int Sent(Child& child) {
  const std::string all = child.Call("sent");
  return static_cast<int>(std::count(all.begin(), all.end(), '\n'));
}

constexpr int kLeaseSeconds = 2;
// Long enough for a lease to run out several times over on a loaded
// machine: reaching it is a failure, not a measurement.
constexpr int kLongWaitMs = 20000;

class EtcdLateWriteTest : public xant_test::EtcdFixture {
 protected:
  void SetUp() override { StartCluster(1); }

  // A started store in a new child that keeps what it sends, with the
  // test's file opened (open #0).
  std::unique_ptr<Child> Process(const std::string& name, int permissions, int session = 1) {
    std::unique_ptr<Child> child = StartStore(name, kLeaseSeconds);
    EXPECT_EQ("0", child->Call("tap"));
    EXPECT_EQ("0", child->Call(Open(permissions, session)));
    return child;
  }
};

// The delayed unlock: C unlocks, the client sends the delete again and it
// commits, C locks the same range again, and then the first copy of the
// unlock arrives. It must not take the new lock away: D is refused, C
// still holds the range, and the keys are sound.
TEST_F(EtcdLateWriteTest, LateCopyOfAnUnlockLeavesTheNextLockInPlace) {
  auto c = Process("c", XantRead | XantWrite);
  auto d = Process("d", XantRead | XantWrite, 2);
  ASSERT_EQ("0", c->Call("lock 0 2 0 99"));
  ASSERT_EQ("0", c->Call("unlock 0 2 0 99"));
  const int byUnlock = Sent(*c);
  ASSERT_EQ("0", c->Call("lock 0 2 0 99"));
  // The unlock's write is the latest one before the second lock's.
  EXPECT_EQ("refused", c->Call("replay " + std::to_string(Sent(*c) - byUnlock + 1)));
  EXPECT_EQ(S(XantLockConflict), d->Call("lock 0 2 0 99"));
  EXPECT_EQ(S(XantLockConflict), d->Call("can 0 2 50 50"));
  EXPECT_EQ("0", c->Call("can 0 2 0 99"));
  EXPECT_EQ("sound", c->Call("check"));
}

// The stale lock: C's lock is sent twice and commits once, C unlocks, and
// then the other copy arrives. It must leave no lock behind under C's live
// lease: D gets the range at once, and the keys are sound.
TEST_F(EtcdLateWriteTest, LateCopyOfALockAfterItsUnlockLeavesNoOrphan) {
  auto c = Process("c", XantRead | XantWrite);
  auto d = Process("d", XantRead | XantWrite, 2);
  ASSERT_EQ("0", c->Call("lock 0 2 0 99"));
  const int byLock = Sent(*c);
  ASSERT_EQ("0", c->Call("unlock 0 2 0 99"));
  EXPECT_EQ("refused", c->Call("replay " + std::to_string(Sent(*c) - byLock + 1)));
  EXPECT_EQ("0", d->Call("lock 0 2 0 99"));
  EXPECT_EQ("sound", c->Call("check"));
}

// The same for an open: its Txn lands after the open was closed again. It
// must make no session that nobody has, which would refuse others' opens
// for as long as the process lives.
TEST_F(EtcdLateWriteTest, LateCopyOfAnOpenAfterItsCloseMakesNoSession) {
  auto c = Process("c", XantRead);
  // A second open, denying writers, then closed.
  ASSERT_EQ("0", c->Call(Open(XantRead | XantDenyWrite, 1)));
  const int byOpen = Sent(*c);
  ASSERT_EQ("0", c->Call("close 1"));
  EXPECT_EQ("refused", c->Call("replay " + std::to_string(Sent(*c) - byOpen + 1)));
  Child d(xant_test::StoreHandler(), "d");
  ASSERT_EQ("0", d.Call("start " + cluster_->Endpoints() + " /xantnlm/ 2"));
  EXPECT_EQ("0", d.Call(Open(XantRead | XantWrite, 2)));
  EXPECT_EQ("sound", c->Call("check"));
}

// A lock whose answer was lost (the call failed, its claim made) is held by
// nobody who knows of it: the open's next call finds it among the open's
// claims and takes it back, so it stands in nobody's way for longer.
TEST_F(EtcdLateWriteTest, LockWhoseAnswerWasLostIsTakenBackByTheNextCall) {
  auto c = Process("c", XantRead | XantWrite);
  auto d = Process("d", XantRead | XantWrite, 2);
  ASSERT_EQ("0", c->Call("lock 0 2 500 599"));  // the file's state read in
  ASSERT_EQ("0", c->Call("loseafter 1"));
  EXPECT_EQ(S(XantDBOpenErr), c->Call("lock 0 2 0 99"));
  EXPECT_EQ(S(XantLockConflict), d->Call("lock 0 2 0 99"));
  // Any change of the open finds the stray claim.
  ASSERT_EQ("0", c->Call("unlock 0 2 500 599"));
  EXPECT_EQ("0", d->Call("lock 0 2 0 99"));
  EXPECT_EQ(S(XantBRLRecNotFound), c->Call("unlock 0 2 0 99"));
  EXPECT_EQ("sound", c->Call("check"));
}

// The same for a wait whose place in the queue was taken though its answer
// was lost: no place is left that holds up the waits behind it.
TEST_F(EtcdLateWriteTest, PlaceWhoseAnswerWasLostIsTakenBack) {
  auto holder = Process("holder", XantRead | XantWrite, 3);
  auto c = Process("c", XantRead | XantWrite);
  auto d = Process("d", XantRead | XantWrite, 2);
  ASSERT_EQ("0", holder->Call("lock 0 2 0 99"));
  // The wait's first answer is its read of the file, which refuses; the
  // second is that of the Txn that takes its place: that one is lost.
  ASSERT_EQ("0", c->Call("loseafter 2"));
  EXPECT_EQ(S(XantDBOpenErr), c->Call("wait 0 2 0 99 5000"));
  // Any change of the open finds the stray place.
  ASSERT_EQ("0", c->Call("lock 0 2 700 799"));
  ASSERT_EQ("0", holder->Call("unlock 0 2 0 99"));
  // A wait behind the lost place is granted at once.
  EXPECT_EQ("0", d->Call("wait 0 2 0 99 " + std::to_string(kLongWaitMs), kLongWaitMs + 5000));
  EXPECT_EQ("sound", c->Call("check"));
}

// Every write the store makes is sent twice in a row (the second copy as
// the client would after a time-out) and then once more at the end: none of
// them does anything the first did not, and the keys stay sound.
TEST_F(EtcdLateWriteTest, EveryWriteOfASequenceMayArriveTwice) {
  auto c = Process("c", XantRead | XantWrite);
  auto d = Process("d", XantRead | XantWrite, 2);
  const char* steps[] = {"lock 0 2 0 99", "lock 0 1 200 299", "unlock 0 2 0 99",   "lock 0 2 0 99",
                         "unlockall 0",   "lock 0 2 300 399", "unlock 0 2 300 399"};
  for (const char* step : steps) {
    ASSERT_EQ("0", c->Call(step)) << step;
    (void)c->Call("replay 1");
    ASSERT_EQ("sound", c->Call("check")) << "after " << step;
  }
  const int writes = Sent(*c);
  for (int back = 1; back <= writes; ++back) (void)c->Call("replay " + std::to_string(back));
  EXPECT_EQ("sound", c->Call("check"));
  // Nothing of C's is left in D's way.
  EXPECT_EQ("0", d->Call("lock 0 2 0 1000"));
}

bool Stopped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
}

// A call whose answer came in, and whose process stopped before it could
// return (SIGSTOP) until the lease had gone and another process had the
// range: when it goes on, it answers XantSessionLostErr, never XantNoErr.
struct PausedCase {
  const char* name;
  const char* command;  // made once C holds [0, 99]
};

class EtcdPausedCallTest : public EtcdLateWriteTest,
                           public ::testing::WithParamInterface<PausedCase> {};

TEST_P(EtcdPausedCallTest, AnswersSessionLostOnceTheLeaseHasGone) {
  auto c = Process("c", XantRead | XantWrite);
  auto d = Process("d", XantRead | XantWrite, 2);
  ASSERT_EQ("0", c->Call("lock 0 2 0 99"));
  ASSERT_EQ("0", c->Call("stopafter 1"));
  ASSERT_TRUE(c->Send(GetParam().command));
  // Waiting for a state, not for a time: the child stops itself.
  while (!Stopped(c->Pid())) {
    ASSERT_FALSE(c->PollReply(1).has_value()) << "the call returned without stopping";
  }
  // D gets the range only once C's lease is gone.
  EXPECT_EQ("0", d->Call("wait 0 2 0 99 " + std::to_string(kLongWaitMs), kLongWaitMs + 5000));
  ASSERT_EQ(0, kill(c->Pid(), SIGCONT));
  EXPECT_EQ(S(XantSessionLostErr), c->WaitReply());
}

INSTANTIATE_TEST_SUITE_P(Rows, EtcdPausedCallTest,
                         ::testing::Values(PausedCase{"Lock", "lock 0 2 200 299"},
                                           PausedCase{"CanWrite", "can 0 2 200 299"},
                                           PausedCase{"Wait", "wait 0 2 400 499 1000"}),
                         [](const ::testing::TestParamInfo<PausedCase>& info) {
                           return info.param.name;
                         });

}  // namespace
