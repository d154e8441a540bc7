// Waits under etcd in the order they began: waiters on overlapping ranges
// are granted first come first served, a waiting reader queues behind a
// waiting writer (so readers cannot starve it), and a lock that does not
// wait passes the queue, as XantByteRangeLock does with the file back end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "XantNLM.h"
#include "etcd/EtcdFixture.h"
#include "etcd/StoreChild.h"
#include "support/EtcdCluster.h"
#include "support/TempDir.h"

namespace {

using xant_test::Child;

std::string S(XantStatus status) { return std::to_string(status); }

constexpr int kLeaseSeconds = 5;
// A wait long enough for every grant before it on a loaded machine: a
// waiter served out of order runs into it while the one served holds on.
constexpr int kLongWaitMs = 15000;
const std::string kWaitDir = "/xantnlm/w/";

class EtcdWaitOrderTest : public xant_test::EtcdFixture {
 protected:
  void SetUp() override { StartCluster(1); }

  std::unique_ptr<Child> Process(const std::string& name, int session) {
    return StoreProcess(name, kLeaseSeconds, XantRead | XantWrite, session);
  }

  // Starts a wait in child and returns once it has taken its place in the
  // queue (its wait key is the count-th under w/).
  void Queue(Child& child, const std::string& range, int count) {
    ASSERT_EQ("0", child.Call("waitbg 0 " + range + " " + std::to_string(kLongWaitMs)));
    ASSERT_EQ("0", child.Call("awaitkeys " + kWaitDir + " " + std::to_string(count)));
  }

  xant_test::TempDir dir_;
  std::unique_ptr<xant_test::EtcdCluster> cluster_;
  std::string file_;
};

TEST_F(EtcdWaitOrderTest, TenWaitersAreGrantedInTheOrderTheyArrived) {
  auto holder = Process("holder", 1);
  ASSERT_EQ("0", holder->Call("lock 0 2 0 99"));
  std::vector<std::unique_ptr<Child>> waiters;
  for (int i = 0; i < 10; ++i) {
    waiters.push_back(Process("waiter" + std::to_string(i), 10 + i));
    // Ranges that overlap the held one and each other, of both kinds of
    // lock, so that every one conflicts with the one before it.
    Queue(*waiters.back(), i % 3 == 2 ? "1 40 60" : "2 " + std::to_string(i) + " 99", i + 1);
  }
  ASSERT_EQ("0", holder->Call("unlock 0 2 0 99"));
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ("0", waiters[i]->Call("waitresult", kLongWaitMs + 5000)) << "waiter " << i;
    ASSERT_EQ("0", waiters[i]->Call("unlockall 0")) << "waiter " << i;
  }
}

TEST_F(EtcdWaitOrderTest, WaitingReaderQueuesBehindAWaitingWriter) {
  auto reader = Process("reader", 1);
  auto writer = Process("writer", 2);
  auto late = Process("late reader", 3);
  auto passer = Process("passer", 4);
  ASSERT_EQ("0", reader->Call("lock 0 1 0 99"));
  Queue(*writer, "2 0 99", 1);
  // A waiting read behind the waiting write: it queues, though the held
  // lock alone would let it in.
  Queue(*late, "1 50 60", 2);
  // A lock that does not wait is not held back by waiters.
  EXPECT_EQ("0", passer->Call("lock 0 1 10 20"));
  EXPECT_EQ("0", passer->Call("unlock 0 1 10 20"));
  ASSERT_EQ("0", reader->Call("unlock 0 1 0 99"));
  EXPECT_EQ("0", writer->Call("waitresult", kLongWaitMs + 5000));
  ASSERT_EQ("0", writer->Call("unlock 0 2 0 99"));
  EXPECT_EQ("0", late->Call("waitresult", kLongWaitMs + 5000));
}

// Processes that wait for one range over and over, each letting it go at
// once: each joins the back of the queue when it lets go, so every one is
// served in turn and none starves while the range changes hands.
TEST_F(EtcdWaitOrderTest, RepeatedWaitersOnOneRangeAreServedInTurn) {
  constexpr int kProcesses = 6;
  std::vector<std::unique_ptr<Child>> waiters;
  for (int i = 0; i < kProcesses; ++i)
    waiters.push_back(Process("waiter" + std::to_string(i), 1 + i));
  for (auto& w : waiters)
    ASSERT_TRUE(w->Send("waitloop 0 2 0 99 3000 " + std::to_string(kLongWaitMs)));
  std::vector<int> grants;
  for (auto& w : waiters) {
    const std::string reply = w->WaitReply(kLongWaitMs + 10000);
    ASSERT_TRUE(!reply.empty() && std::isdigit(static_cast<unsigned char>(reply[0]))) << reply;
    grants.push_back(std::stoi(reply));
  }
  const int least = *std::min_element(grants.begin(), grants.end());
  const int most = *std::max_element(grants.begin(), grants.end());
  std::string all;
  for (int g : grants) all += std::to_string(g) + " ";
  // Served in turn, the counts differ by about one; a loop that starts
  // late or ends early loses a few. Without the queue one process took
  // the range again and again while others got next to nothing.
  EXPECT_GE(least, 3) << all;
  EXPECT_LE(most, 2 * least + 2) << all;
}

// A wait ahead that ends without a grant (its time ran out) lets the next
// one through at once.
TEST_F(EtcdWaitOrderTest, WaitThatGivesUpLetsTheNextOneThrough) {
  auto holder = Process("holder", 1);
  auto first = Process("first", 2);
  auto second = Process("second", 3);
  ASSERT_EQ("0", holder->Call("lock 0 2 0 9"));
  ASSERT_EQ("0", first->Call("waitbg 0 2 0 99 600"));
  ASSERT_EQ("0", first->Call("awaitkeys " + kWaitDir + " 1"));
  // The second waits for the first only: the holder's range is not its.
  Queue(*second, "2 50 59", 2);
  EXPECT_EQ(S(XantLockConflict), first->Call("waitresult", kLongWaitMs));
  EXPECT_EQ("0", second->Call("waitresult", kLongWaitMs + 5000));
}

}  // namespace
