// The etcd lock store on a three-member cluster: processes that speak to
// different members see one set of opens and locks; a member's death does
// not stop the calls; with every member down the calls fail with a clear
// status in bounded time; and two processes racing for one range through
// two members are never both granted it.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "XantNLM.h"
#include "etcd/StoreChild.h"
#include "support/EtcdCluster.h"
#include "support/TempDir.h"

namespace {

using xant_test::Child;

std::string S(XantStatus status) { return std::to_string(status); }

class EtcdClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = std::make_unique<xant_test::EtcdCluster>(dir_.Path("etcd"), 3);
    if (!cluster_->Started()) GTEST_SKIP() << cluster_->Why();
    file_ = dir_.Path("shared-file");
    ASSERT_TRUE(xant_test::WriteFileText(file_, "data"));
  }

  // The members' URLs, starting with member first.
  std::string EndpointsFrom(int first) const {
    std::string all;
    for (int i = 0; i < cluster_->Size(); ++i) {
      if (i > 0) all += ",";
      all += cluster_->ClientURL((first + i) % cluster_->Size());
    }
    return all;
  }
  std::string Open(int permissions) const {
    return "open " + file_ + " " + std::to_string(permissions) + " 1";
  }
  // A started store in a new child that speaks to the given endpoints.
  std::unique_ptr<Child> Process(const std::string& name, const std::string& endpoints,
                                 const std::string& limits = "") {
    auto child = std::make_unique<Child>(xant_test::StoreHandler(), name);
    EXPECT_EQ("0", child->Call("start " + endpoints + " /xantnlm/ 5 " + limits));
    return child;
  }

  xant_test::TempDir dir_;
  std::unique_ptr<xant_test::EtcdCluster> cluster_;
  std::string file_;
};

TEST_F(EtcdClusterTest, ProcessesOnDifferentMembersShareOpensAndLocks) {
  auto a = Process("a", cluster_->ClientURL(0));
  auto b = Process("b", cluster_->ClientURL(2));
  ASSERT_EQ("0", a->Call(Open(XantRead | XantWrite | XantDenyWrite)));
  EXPECT_EQ(S(XantOpenDenied), b->Call(Open(XantRead | XantWrite)));
  ASSERT_EQ("0", b->Call(Open(XantRead)));
  ASSERT_EQ("0", a->Call("lock 0 2 0 99"));
  EXPECT_EQ(S(XantLockConflict), b->Call("can 0 1 99 99"));
  EXPECT_EQ(S(XantLockConflict), b->Call("lock 0 1 0 0"));
  ASSERT_EQ("0", a->Call("unlock 0 2 0 99"));
  EXPECT_EQ("0", b->Call("lock 0 1 0 0"));
}

TEST_F(EtcdClusterTest, CallsGoOnWhenOneMemberDies) {
  auto a = Process("a", EndpointsFrom(0));
  auto b = Process("b", EndpointsFrom(1));
  ASSERT_EQ("0", a->Call(Open(XantRead | XantWrite)));
  ASSERT_EQ("0", b->Call(Open(XantRead | XantWrite)));
  ASSERT_EQ("0", a->Call("lock 0 2 0 99"));
  cluster_->Kill(0);  // the member a speaks to
  EXPECT_EQ(S(XantLockConflict), b->Call("lock 0 2 50 50"));
  EXPECT_EQ("0", a->Call("unlock 0 2 0 99"));
  EXPECT_EQ("0", b->Call("lock 0 2 50 50"));
  EXPECT_EQ("0", a->Call("lock 0 2 1000 2000"));
  EXPECT_EQ(S(XantLockConflict), a->Call("can 0 1 50 50"));
  // The lease is kept alive through the members left (5 s lease; the
  // calls above took longer than a keep-alive round).
  EXPECT_EQ("0", a->Call("close 0"));
  EXPECT_EQ("0", b->Call("lock 0 2 1000 1000"));
}

// A member that hangs (stopped, not dead: its connections stay open) costs
// a call one member's time limit, then the next member answers.
TEST_F(EtcdClusterTest, CallsGoOnPastAHungMember) {
  auto a = Process("a", EndpointsFrom(0), "500 5000");
  ASSERT_EQ("0", a->Call(Open(XantRead | XantWrite)));
  ASSERT_EQ("0", a->Call("lock 0 2 0 9"));
  ASSERT_EQ(0, kill(cluster_->Pid(0), SIGSTOP));
  EXPECT_EQ("0", a->Call("unlock 0 2 0 9"));
  EXPECT_EQ("0", a->Call("lock 0 2 0 9"));
  EXPECT_EQ(S(XantNoErr), a->Call("can 0 1 5 5"));
  cluster_->Kill(0);
}

TEST_F(EtcdClusterTest, EveryMemberDownFailsWithAClearStatusInBoundedTime) {
  // 300 ms a member, 2 s a call: the reply must come well within the
  // child's reply limit (10 s), which fails the test if it does not.
  auto a = Process("a", EndpointsFrom(0), "300 2000");
  ASSERT_EQ("0", a->Call(Open(XantRead | XantWrite)));
  ASSERT_EQ("0", a->Call("lock 0 2 0 9"));
  cluster_->KillAll();
  EXPECT_EQ(S(XantDBOpenErr), a->Call("lock 0 2 100 109"));
  EXPECT_NE(std::string::npos, a->Call("lasterror").find("no member answered"));
  EXPECT_EQ(S(XantDBOpenErr), a->Call(Open(XantRead)));
  // Later calls fail the same way, or, once the lease's time has passed
  // with no keep-alive answered, report the session lost: which one comes
  // first depends on the machine's speed, and both are clear refusals.
  for (const char* call : {"can 0 1 100 100", "wait 0 2 100 109 5000"}) {
    std::string reply = a->Call(call);
    EXPECT_TRUE(reply == S(XantDBOpenErr) || reply == S(XantSessionLostErr))
        << call << ": " << reply;
  }
}

// A thousand attempts each, through two members; after each grant the
// holder makes a marker file with O_EXCL, so a range held by both at once
// shows as an overlap.
TEST_F(EtcdClusterTest, TwoProcessesRacingForOneRangeAreNeverBothGranted) {
  auto a = Process("a", EndpointsFrom(0));
  auto b = Process("b", EndpointsFrom(1));
  ASSERT_EQ("0", a->Call(Open(XantRead | XantWrite)));
  ASSERT_EQ("0", b->Call(Open(XantRead | XantWrite)));
  const std::string race = "race 0 0 99 1000 " + dir_.Path("held");
  ASSERT_TRUE(a->Send(race));
  ASSERT_TRUE(b->Send(race));
  std::string ra = a->WaitReply(100000);
  std::string rb = b->WaitReply(100000);
  int grantsA = -1, overlapsA = -1, grantsB = -1, overlapsB = -1;
  ASSERT_EQ(2, std::sscanf(ra.c_str(), "%d %d", &grantsA, &overlapsA)) << ra;
  ASSERT_EQ(2, std::sscanf(rb.c_str(), "%d %d", &grantsB, &overlapsB)) << rb;
  EXPECT_EQ(0, overlapsA);
  EXPECT_EQ(0, overlapsB);
  EXPECT_GT(grantsA + grantsB, 0);
}

}  // namespace
