// The etcd lock store between processes, against one real etcd member: deny
// modes and locks by the library's rules, a dead holder's locks freed by its
// lease, a paused holder fenced, waits woken by a watch, deadlocks found
// through wait keys, and the status listing.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "XantNLM.h"
#include "etcd/EtcdFixture.h"
#include "etcd/EtcdKeys.h"
#include "etcd/StoreChild.h"
#include "support/EtcdCluster.h"
#include "support/TempDir.h"

namespace {

using xant_test::Child;

std::string S(XantStatus status) { return std::to_string(status); }

// A lease this short keeps the tests of expiry quick; etcd grants no less
// than 1.5 election timeouts (750 ms in EtcdCluster).
constexpr int kLeaseSeconds = 2;
// A wait long enough for a lease to run out several times over on a loaded
// machine: reaching it is a failure, not a measurement.
constexpr int kLongWaitMs = 20000;

class EtcdStoreTest : public xant_test::EtcdFixture {
 protected:
  void SetUp() override { StartCluster(1); }

  // A started store in a new child, with the test's file opened (open #0).
  std::unique_ptr<Child> Process(const std::string& name, int permissions, int session = 1) {
    return StoreProcess(name, kLeaseSeconds, permissions, session);
  }
};

// --- Deny modes: the second open of the file, by another process ---

struct DenyCase {
  const char* name;
  int first;
  int second;
  XantStatus expected;
};

class EtcdDenyTest : public EtcdStoreTest, public ::testing::WithParamInterface<DenyCase> {};

TEST_P(EtcdDenyTest, SecondOpenByTheSameRuleAsTheMappedFile) {
  const DenyCase& c = GetParam();
  auto first = Process("first", c.first);
  Child second(xant_test::StoreHandler(), "second");
  ASSERT_EQ("0", second.Call("start " + cluster_->Endpoints() + " /xantnlm/ 2"));
  EXPECT_EQ(S(c.expected), second.Call(Open(c.second)));
  // Once the first open is closed nothing stands in the way.
  EXPECT_EQ("0", first->Call("close 0"));
  if (c.expected != XantNoErr) {
    EXPECT_EQ("0", second.Call(Open(c.second)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EtcdDenyTest,
    ::testing::Values(
        DenyCase{"ReadersShare", XantRead, XantRead, XantNoErr},
        DenyCase{"DenyWriteRefusesWriter", XantRead | XantDenyWrite, XantRead | XantWrite,
                 XantOpenDenied},
        DenyCase{"WriterRefusesDenyWrite", XantRead | XantWrite, XantRead | XantDenyWrite,
                 XantOpenDenied},
        DenyCase{"DenyWriteLetsReaderIn", XantRead | XantDenyWrite, XantRead, XantNoErr},
        DenyCase{"DenyReadRefusesReader", XantWrite | XantDenyRead, XantRead, XantOpenDenied},
        DenyCase{"DenyReadLetsWriterIn", XantWrite | XantDenyRead, XantWrite, XantNoErr}),
    [](const ::testing::TestParamInfo<DenyCase>& info) { return info.param.name; });

// --- Locks: a second process's lock and access check against a first's ---

struct LockCase {
  const char* name;
  int firstType;
  uint64_t firstStart, firstEnd;
  int secondType;
  uint64_t secondStart, secondEnd;
  XantStatus expected;
};

class EtcdLockTest : public EtcdStoreTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(EtcdLockTest, ConflictByTheSameRuleAsTheMappedFile) {
  const LockCase& c = GetParam();
  auto first = Process("first", XantRead | XantWrite);
  auto second = Process("second", XantRead | XantWrite);
  auto range = [](int type, uint64_t start, uint64_t end) {
    return std::to_string(type) + " " + std::to_string(start) + " " + std::to_string(end);
  };
  ASSERT_EQ("0", first->Call("lock 0 " + range(c.firstType, c.firstStart, c.firstEnd)));
  const std::string secondRange = range(c.secondType, c.secondStart, c.secondEnd);
  EXPECT_EQ(S(c.expected), second->Call("can 0 " + secondRange));
  EXPECT_EQ(S(c.expected), second->Call("lock 0 " + secondRange));
  if (c.expected != XantNoErr) {
    // The holder's unlock frees the range for the other process at once.
    ASSERT_EQ("0", first->Call("unlock 0 " + range(c.firstType, c.firstStart, c.firstEnd)));
    EXPECT_EQ("0", second->Call("lock 0 " + secondRange));
    EXPECT_EQ(S(XantLockConflict),
              first->Call("lock 0 " + range(XantWriteLock, c.secondStart, c.secondEnd)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EtcdLockTest,
    ::testing::Values(
        LockCase{"ReadersShare", XantReadLock, 0, 99, XantReadLock, 50, 149, XantNoErr},
        LockCase{"WriterRefusesReader", XantWriteLock, 0, 99, XantReadLock, 99, 99,
                 XantLockConflict},
        LockCase{"ReaderRefusesWriter", XantReadLock, 10, 20, XantWriteLock, 0, 10,
                 XantLockConflict},
        LockCase{"AdjacentRangesAreFree", XantWriteLock, 0, 99, XantWriteLock, 100, 199, XantNoErr},
        LockCase{"WholeFileRefusesAnyByte", XantWriteLock, 0, UINT64_MAX, XantWriteLock, UINT64_MAX,
                 UINT64_MAX, XantLockConflict}),
    [](const ::testing::TestParamInfo<LockCase>& info) { return info.param.name; });

// An owner's own locks never refuse it; its close takes all of them away.
// "/" would make every key of the cluster the store's own (its check and
// status read them all); refused before any member is asked.
TEST_F(EtcdStoreTest, WholeKeyspaceIsNoPrefix) {
  Child child(xant_test::StoreHandler(), "root-prefix");
  EXPECT_EQ(S(XantParamErr), child.Call("start " + cluster_->Endpoints() + " / 2"));
  EXPECT_NE(std::string::npos, child.Call("lasterror").find("whole keyspace"));
}

TEST_F(EtcdStoreTest, CloseRemovesEveryLockOfTheOpen) {
  auto first = Process("first", XantRead | XantWrite);
  auto second = Process("second", XantRead | XantWrite);
  ASSERT_EQ("0", first->Call("lock 0 2 0 9"));
  ASSERT_EQ("0", first->Call("lock 0 2 5 20"));
  ASSERT_EQ("0", first->Call("lock 0 1 100 200"));
  EXPECT_EQ(S(XantBRLRecNotFound), first->Call("unlock 0 2 0 8"));
  EXPECT_EQ(S(XantLockConflict), second->Call("lock 0 2 150 150"));
  EXPECT_EQ("0", first->Call("close 0"));
  EXPECT_EQ("0", second->Call("lock 0 2 0 1000"));
  // A closed open is no open any more.
  EXPECT_EQ(S(XantDBInvalidRefErr), first->Call("lock 0 2 5000 5001"));
}

// The lock keys of the file, as etcd holds them now.
std::string LockKeys(Child& child) {
  std::string all = child.Call("keys /xantnlm/");
  std::string locks;
  size_t begin = 0;
  while (begin < all.size()) {
    size_t end = all.find('\n', begin);
    if (end == std::string::npos) end = all.size();
    std::string key = all.substr(begin, end - begin);
    if (key.find("/l/") != std::string::npos) locks += key + "\n";
    begin = end + 1;
  }
  return locks;
}

// A new lock takes the name of a lock let go, so that the names under a
// file stay as few as the locks held at once: etcd keeps every deleted
// name in its index until compaction, and the claim's read of the file's
// locks walks them all, so fresh names made each lock of a busy file dearer
// than the last. (A late copy of a write meant for the old lock does
// nothing to the new one: EtcdLateWriteTest.)
TEST_F(EtcdStoreTest, NewLockReusesTheKeyOfOneLetGo) {
  auto holder = Process("holder", XantRead | XantWrite);
  ASSERT_EQ("0", holder->Call("lock 0 2 0 9"));
  ASSERT_EQ("0", holder->Call("lock 0 2 20 29"));
  const std::string held = LockKeys(*holder);
  ASSERT_EQ(2, std::count(held.begin(), held.end(), '\n')) << held;
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ("0", holder->Call("unlock 0 2 0 9"));
    ASSERT_EQ("0", holder->Call("lock 0 1 40 49"));
    EXPECT_EQ(held, LockKeys(*holder)) << "round " << round;
    ASSERT_EQ("0", holder->Call("unlock 0 1 40 49"));
    ASSERT_EQ("0", holder->Call("lock 0 2 0 9"));
  }
  // The reused key holds the new lock: another process meets it.
  auto other = Process("other", XantRead | XantWrite);
  ASSERT_EQ("0", holder->Call("unlock 0 2 0 9"));
  ASSERT_EQ("0", holder->Call("lock 0 2 40 49"));
  EXPECT_EQ("0", other->Call("lock 0 2 0 9"));
  EXPECT_EQ(S(XantLockConflict), other->Call("lock 0 2 45 45"));
  EXPECT_EQ(S(XantLockConflict), other->Call("lock 0 1 25 25"));
}

// SIGKILL: the holder's keys die with its lease, and a waiter is woken by
// the watch, not by polling the range.
TEST_F(EtcdStoreTest, KilledHolderFreesItsLocksWithinTheLease) {
  auto holder = Process("holder", XantRead | XantWrite);
  auto waiter = Process("waiter", XantRead | XantWrite);
  ASSERT_EQ("0", holder->Call("lock 0 2 0 99"));
  ASSERT_EQ(S(XantLockConflict), waiter->Call("lock 0 1 50 50"));
  EXPECT_EQ(128 + SIGKILL, holder->Kill());
  EXPECT_EQ("0", waiter->Call("wait 0 1 50 50 " + std::to_string(kLongWaitMs), kLongWaitMs + 5000));
  // Nothing of the dead process is left: not its session either.
  EXPECT_EQ(std::string::npos,
            waiter->Call("status").find(" " + std::to_string(holder->Pid()) + " "));
}

// A live holder's lease is kept alive by the library's thread: its locks
// outlast the lease's time to live several times over, and its open is not
// fenced.
TEST_F(EtcdStoreTest, LiveHolderKeepsItsLocksPastTheLease) {
  auto holder = Process("holder", XantRead | XantWrite);
  auto waiter = Process("waiter", XantRead | XantWrite);
  ASSERT_EQ("0", holder->Call("lock 0 2 0 9"));
  EXPECT_EQ(S(XantLockConflict),
            waiter->Call("wait 0 2 0 9 " + std::to_string(3 * kLeaseSeconds * 1000)));
  EXPECT_EQ("0", holder->Call("lock 0 2 100 200"));
  EXPECT_EQ("0", holder->Call("unlock 0 2 0 9"));
  EXPECT_EQ("0", waiter->Call("lock 0 2 0 9"));
}

// SIGSTOP past the lease, then SIGCONT: the holder learns that it lost its
// locks (XantSessionLostErr on every call of its old open) while the other
// process got the range; a new open gets a new lease and works.
TEST_F(EtcdStoreTest, StoppedHolderIsFencedAfterItsLease) {
  auto holder = Process("holder", XantRead | XantWrite);
  auto other = Process("other", XantRead | XantWrite);
  ASSERT_EQ("0", holder->Call("lock 0 2 0 99"));
  ASSERT_EQ(0, kill(holder->Pid(), SIGSTOP));
  EXPECT_EQ("0", other->Call("wait 0 2 0 99 " + std::to_string(kLongWaitMs), kLongWaitMs + 5000));
  ASSERT_EQ(0, kill(holder->Pid(), SIGCONT));
  EXPECT_EQ(S(XantSessionLostErr), holder->Call("can 0 2 0 99"));
  EXPECT_EQ(S(XantSessionLostErr), holder->Call("lock 0 2 500 600"));
  EXPECT_EQ(S(XantSessionLostErr), holder->Call("unlock 0 2 0 99"));
  EXPECT_EQ(S(XantSessionLostErr), holder->Call("close 0"));
  ASSERT_EQ("0", holder->Call(Open(XantRead | XantWrite)));
  EXPECT_EQ(S(XantLockConflict), holder->Call("lock 1 1 0 0"));
  EXPECT_EQ("0", holder->Call("lock 1 2 500 600"));
}

TEST_F(EtcdStoreTest, WaitEndsAtItsTimeLimitAndOnCancel) {
  auto holder = Process("holder", XantRead | XantWrite);
  auto waiter = Process("waiter", XantRead | XantWrite);
  ASSERT_EQ("0", holder->Call("lock 0 2 0 9"));
  EXPECT_EQ(S(XantLockConflict), waiter->Call("wait 0 2 5 5 0"));
  EXPECT_EQ(S(XantLockConflict), waiter->Call("wait 0 2 5 5 300"));
  ASSERT_EQ("0", waiter->Call("waitbg 0 2 5 5 " + std::to_string(kLongWaitMs)));
  EXPECT_EQ("0", waiter->Call("cancel 0"));
  EXPECT_EQ(S(XantWaitCanceled), waiter->Call("waitresult"));
  // The cancel was spent on that wait: the next one is granted.
  ASSERT_EQ("0", waiter->Call("waitbg 0 2 5 5 " + std::to_string(kLongWaitMs)));
  ASSERT_EQ("0", holder->Call("unlock 0 2 0 9"));
  EXPECT_EQ("0", waiter->Call("waitresult", kLongWaitMs + 5000));
}

// Two processes that each wait for the other's lock: one of them is told
// XantDeadlockErr; when it lets go, the other is granted.
TEST_F(EtcdStoreTest, CrossedWaitsAreADeadlock) {
  auto a = Process("a", XantRead | XantWrite);
  auto b = Process("b", XantRead | XantWrite);
  ASSERT_EQ("0", a->Call("lock 0 2 0 9"));
  ASSERT_EQ("0", b->Call("lock 0 2 10 19"));
  ASSERT_TRUE(a->Send("wait 0 2 10 19 " + std::to_string(kLongWaitMs)));
  ASSERT_TRUE(b->Send("wait 0 2 0 9 " + std::to_string(kLongWaitMs)));
  Child* told = nullptr;
  Child* other = nullptr;
  std::string reply;
  for (int round = 0; round < 400 && told == nullptr; ++round) {
    if (auto got = a->PollReply(50)) {
      told = a.get(), other = b.get(), reply = *got;
    } else if (auto got2 = b->PollReply(50)) {
      told = b.get(), other = a.get(), reply = *got2;
    }
  }
  ASSERT_NE(nullptr, told) << "neither wait ended";
  EXPECT_EQ(S(XantDeadlockErr), reply);
  ASSERT_EQ("0", told->Call(told == a.get() ? "unlock 0 2 0 9" : "unlock 0 2 10 19"));
  EXPECT_EQ("0", other->WaitReply(kLongWaitMs));
}

// One owner with two waits at once, by two threads of one open or through
// two opens of one session value. The first wait is granted and ends; the
// second still waits for q, and q then waits for a lock of the owner: q's
// wait closes the cycle through the second wait and is told at once.
struct TwoWaitsCase {
  const char* name;
  int secondOpen;  // the open of the owner the second wait goes through
};

class EtcdTwoWaitsTest : public EtcdStoreTest,
                         public ::testing::WithParamInterface<TwoWaitsCase> {};

TEST_P(EtcdTwoWaitsTest, CycleThroughTheWaitLeftIsADeadlock) {
  auto owner = Process("owner", XantRead | XantWrite, 7);
  ASSERT_EQ("0", owner->Call(Open(XantRead | XantWrite, 7)));
  auto q = Process("q", XantRead | XantWrite, 8);
  auto c = Process("c", XantRead | XantWrite, 9);
  ASSERT_EQ("0", owner->Call("lock 0 2 40 49"));
  ASSERT_EQ("0", c->Call("lock 0 2 0 9"));
  ASSERT_EQ("0", q->Call("lock 0 2 20 29"));
  const std::string waitDir = etcdkeys::WaitDir("/xantnlm/");
  const std::string longWait = " " + std::to_string(kLongWaitMs);
  ASSERT_EQ("0", owner->Call("waitbg 0 2 0 9" + longWait));  // for c
  ASSERT_EQ("0", owner->Call("awaitkeys " + waitDir + " 1", kLongWaitMs + 5000));
  ASSERT_EQ("0", owner->Call("waitbg " + std::to_string(GetParam().secondOpen) + " 2 20 29" +
                             longWait));  // for q
  ASSERT_EQ("0", owner->Call("awaitkeys " + waitDir + " 2", kLongWaitMs + 5000))
      << "the two waits of one owner share a key";

  ASSERT_EQ("0", c->Call("unlock 0 2 0 9"));
  ASSERT_EQ("0", owner->Call("waitresult 0", kLongWaitMs + 5000));
  EXPECT_EQ(S(XantDeadlockErr), q->Call("wait 0 2 40 49" + longWait, kLongWaitMs + 5000));
  // The wait of the owner that was in the cycle is granted once q lets go.
  ASSERT_EQ("0", q->Call("unlock 0 2 20 29"));
  EXPECT_EQ("0", owner->Call("waitresult 1", kLongWaitMs + 5000));
  EXPECT_EQ("", owner->Call("keys " + waitDir));
}

INSTANTIATE_TEST_SUITE_P(Rows, EtcdTwoWaitsTest,
                         ::testing::Values(TwoWaitsCase{"TwoThreadsOfOneOpen", 0},
                                           TwoWaitsCase{"TwoOpensOfOneSessionValue", 1}),
                         [](const ::testing::TestParamInfo<TwoWaitsCase>& info) {
                           return info.param.name;
                         });

// The listing shows every process's sessions and locks with its pid and
// its machine's name, whoever asks.
TEST_F(EtcdStoreTest, StatusListsEveryProcess) {
  auto a = Process("a", XantRead | XantWrite);
  auto b = Process("b", XantRead);
  ASSERT_EQ("0", a->Call("lock 0 1 0 99"));
  ASSERT_EQ("0", b->Call("lock 0 1 50 60"));
  char host[256] = {};
  ASSERT_EQ(0, gethostname(host, sizeof host - 1));
  std::string pa = std::to_string(a->Pid());
  std::string pb = std::to_string(b->Pid());
  std::string expectedLines[] = {
      "l " + pa + " " + host + " 1 0 99\n", "l " + pb + " " + host + " 1 50 60\n",
      "s " + pa + " " + host + " " + std::to_string(XantRead | XantWrite) + "\n",
      "s " + pb + " " + host + " " + std::to_string(XantRead) + "\n"};
  std::string listing = a->Call("status");
  for (const std::string& line : expectedLines) {
    EXPECT_NE(std::string::npos, listing.find(line)) << line << "in:\n" << listing;
  }
  EXPECT_EQ(listing, b->Call("status"));
  EXPECT_EQ("0", b->Call("stop"));  // a revoked lease takes its keys at once
  EXPECT_EQ(std::string::npos, a->Call("status").find("s " + pb));
}

}  // namespace
