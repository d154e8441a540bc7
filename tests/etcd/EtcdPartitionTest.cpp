// The etcd lock store under partitions, pauses and kills, tested as the
// users of a lock service test it: three real members on loopback, each run
// as a user of its own and cut from the others with nftables
// (support/LoopbackPartition.h), clients that talk to a member cut from its
// peers, clients paused and killed at random moments. Each test is a table
// of trials; after every grant an invariant checker reads the keys in etcd:
// no two owners hold conflicting locks or deny modes, every lock a client
// was granted is there, and no lock key is there that no open holds.
//
// The tests skip, saying why, when not run as root, when nft is missing or
// refuses the table, or when etcd cannot be started.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "XantNLM.h"
#include "etcd/EtcdFixture.h"
#include "etcd/StoreChild.h"
#include "session/ConflictRules.h"
#include "support/EtcdCluster.h"
#include "support/LoopbackPartition.h"
#include "support/TempDir.h"

namespace {

using xant_test::Child;
using Clock = std::chrono::steady_clock;

std::string S(XantStatus status) { return std::to_string(status); }

int64_t Ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

constexpr int kMembers = 3;
// Users of the partition: the members first, then the clients that may be
// cut alone.
constexpr int kClientUsers = 6;
// Long enough for a call that fails over (1 s a member) on a loaded machine.
constexpr int kCallReplyMs = 20000;

std::string Range(int type, uint64_t first, uint64_t last) {
  return std::to_string(type) + " " + std::to_string(first) + " " + std::to_string(last);
}

// The test name of a table's row: the row's own name.
template <typename Case>
std::string RowName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// --- The invariant checker ---

// What the test knows each client (by its process id) holds: the locks it
// was granted and has not given up, as "<type> <first> <last>".
using HeldLocks = std::map<pid_t, std::multiset<std::string>>;

struct StatusLock {
  pid_t pid;
  int type;
  uint64_t first;
  uint64_t last;
};
struct StatusOpen {
  pid_t pid;
  int permissions;
};

// The faults in the store's keys for one file (the checker's "status"), as
// text; empty when there is none.
std::string Violations(const std::string& status, const HeldLocks& held) {
  std::vector<StatusLock> locks;
  std::vector<StatusOpen> opens;
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind;
    std::string machine;
    words >> kind;
    if (kind == "l") {
      StatusLock lock{};
      words >> lock.pid >> machine >> lock.type >> lock.first >> lock.last;
      locks.push_back(lock);
    } else if (kind == "s") {
      StatusOpen open{};
      words >> open.pid >> machine >> open.permissions;
      opens.push_back(open);
    } else if (!line.empty()) {
      return "the checker could not list the keys: " + line;
    }
  }
  std::string out;
  for (size_t i = 0; i < locks.size(); ++i) {
    for (size_t j = i + 1; j < locks.size(); ++j) {
      const StatusLock& a = locks[i];
      const StatusLock& b = locks[j];
      if (a.pid == b.pid || a.last < b.first || b.last < a.first) continue;
      if (a.type == XantWriteLock || b.type == XantWriteLock) {
        out += "conflicting locks of " + std::to_string(a.pid) + " and " + std::to_string(b.pid) +
               "; ";
      }
    }
  }
  for (size_t i = 0; i < opens.size(); ++i) {
    for (size_t j = i + 1; j < opens.size(); ++j) {
      if (opens[i].pid == opens[j].pid) continue;
      if (DenyConflict(opens[i].permissions, opens[j].permissions) ||
          DenyConflict(opens[j].permissions, opens[i].permissions)) {
        out += "conflicting deny modes of " + std::to_string(opens[i].pid) + " and " +
               std::to_string(opens[j].pid) + "; ";
      }
    }
  }
  HeldLocks inEtcd;
  for (const StatusLock& lock : locks) {
    inEtcd[lock.pid].insert(Range(lock.type, lock.first, lock.last));
    const bool open = std::any_of(opens.begin(), opens.end(),
                                  [&](const StatusOpen& o) { return o.pid == lock.pid; });
    if (!open) out += "a lock of " + std::to_string(lock.pid) + " with no open; ";
  }
  for (const auto& [pid, ranges] : held) {
    for (const std::string& range : ranges) {
      if (inEtcd[pid].count(range) < ranges.count(range)) {
        out += "the lock " + range + " granted to " + std::to_string(pid) + " is gone; ";
      }
    }
  }
  for (const auto& [pid, ranges] : inEtcd) {
    auto known = held.find(pid);
    for (const std::string& range : ranges) {
      if (known == held.end() || known->second.count(range) < ranges.count(range)) {
        out += "a lock key " + range + " of " + std::to_string(pid) + " that no open holds; ";
      }
    }
  }
  return out;
}

// Sends the wait command to waiter and returns once its wait key is in
// etcd (one key more under the prefix than before), as the checker sees.
bool BeginWait(Child& checker, Child& waiter, const std::string& command) {
  const std::string keys = checker.Call("keys /xantnlm/");
  const size_t before = static_cast<size_t>(std::count(keys.begin(), keys.end(), '\n'));
  if (!waiter.Send(command)) return false;
  return checker.Call("awaitkeys /xantnlm/ " + std::to_string(before + 1), kCallReplyMs) == "0";
}
// Keeps SIGHUP away from the test's processes while it lives: the kernel
// sends it, with SIGCONT, to a stopped process whose process group other
// processes' ends leave orphaned, and these tests stop processes for
// seconds. Children inherit the ignored signal, etcd members too.
class IgnoreHangUp {
 public:
  IgnoreHangUp() { fSaved = signal(SIGHUP, SIG_IGN); }
  ~IgnoreHangUp() { signal(SIGHUP, fSaved); }
  IgnoreHangUp(const IgnoreHangUp&) = delete;
  IgnoreHangUp& operator=(const IgnoreHangUp&) = delete;

 private:
  sighandler_t fSaved;
};

// --- The fixture: members and clients as users of a partition ---

class EtcdPartitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net_ = std::make_unique<xant_test::LoopbackPartition>(kMembers + kClientUsers);
    if (!net_->Ready()) GTEST_SKIP() << "no partitions here: " << net_->Why();
    ASSERT_TRUE(dir_.AllowAllUsers());
    xant_test::EtcdCluster::Options options;
    for (int i = 0; i < kMembers; ++i) options.users.push_back(net_->User(i));
    cluster_ = std::make_unique<xant_test::EtcdCluster>(dir_.Path("etcd"), kMembers, options);
    if (!cluster_->Started()) GTEST_SKIP() << cluster_->Why();
  }

  // The partition's user of client c (0 .. kClientUsers - 1).
  static int ClientUser(int c) { return kMembers + c; }

  // The members' URLs in the order given.
  std::string Endpoints(std::initializer_list<int> order) const {
    std::string all;
    for (int i : order) {
      if (!all.empty()) all += ",";
      all += cluster_->ClientURL(i);
    }
    return all;
  }
  // Every member's endpoint, member k % kMembers first and the others after
  // it in turn: clients k = 0, 1, 2... begin on different members.
  std::string EndpointsFrom(int k) const {
    const int first = k % kMembers;
    return Endpoints({first, (first + 1) % kMembers, (first + 2) % kMembers});
  }

  // A started store in a new child, run as the partition's user `user` (-1:
  // as the test itself); calls wait callMs on one member and totalMs in all
  // (-1: the store's own limits).
  std::unique_ptr<Child> Client(const std::string& name, int user, const std::string& endpoints,
                                int leaseSeconds, int callMs = -1, int totalMs = -1) {
    auto child = std::make_unique<Child>(xant_test::StoreHandler(), name);
    if (user >= 0) {
      EXPECT_EQ("0", child->Call("asuser " + std::to_string(net_->User(user))));
    }
    std::string limits;
    if (callMs > 0) limits = " " + std::to_string(callMs) + " " + std::to_string(totalMs);
    EXPECT_EQ("0", child->Call("start " + endpoints + " /xantnlm/ " + std::to_string(leaseSeconds) +
                               limits));
    return child;
  }

  // A file of the test's, readable and writable by every client's user.
  std::string SharedFile(const std::string& name) {
    const std::string path = dir_.Path(name);
    EXPECT_TRUE(xant_test::WriteFileText(path, "data"));
    chmod(path.c_str(), 0666);
    return path;
  }

  // Waits until every running member follows a leader (a cluster just healed
  // or restarted elects one within a few election timeouts).
  bool AwaitLeaderEverywhere(int limitMs = 20000) {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(limitMs);
    while (Clock::now() < end) {
      bool all = true;
      for (int i = 0; i < kMembers && all; ++i) {
        all = cluster_->Pid(i) < 0 || cluster_->HasLeader(i, 500);
      }
      if (all && cluster_->Leader() >= 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Waits until member i says it has no leader.
  bool AwaitNoLeader(int i, int limitMs = 10000) {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(limitMs);
    while (Clock::now() < end) {
      if (!cluster_->HasLeader(i, 500)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Cuts member m from every other member.
  bool CutMember(int m) {
    bool ok = true;
    for (int i = 0; i < kMembers; ++i) {
      if (i != m) ok = net_->Cut(m, i) && ok;
    }
    return ok;
  }

  IgnoreHangUp hangUp_;
  xant_test::TempDir dir_;
  std::unique_ptr<xant_test::LoopbackPartition> net_;
  std::unique_ptr<xant_test::EtcdCluster> cluster_;
};

// --- A write that may be re-sent lands late: the exact sequences ---
//
// Client C lists a follower S first; S is cut from its peers while C's call
// is on its way, so S forwards it to the leader, where it sticks until the
// cut heals; after the 1 s call limit C sends it again through the leader,
// which answers. After the heal a write of the test's through S flushes
// what S still held back (S forwards in order), and then D's lock and the
// checker show whether the late copy did harm.

enum class Late { kUnlock, kLock };

struct LateCase {
  const char* name;
  Late late;
  int trials;
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

class EtcdPartitionLateWriteTest : public EtcdPartitionTest,
                                   public ::testing::WithParamInterface<LateCase> {};

TEST_P(EtcdPartitionLateWriteTest, LateCopyOfAWriteDoesNoHarm) {
  const LateCase& c = GetParam();
  constexpr int kLease = 5;
  const std::string lock = "0 " + Range(XantWriteLock, 0, 99);
  for (int trial = 0; trial < c.trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    ASSERT_TRUE(AwaitLeaderEverywhere()) << "the cluster has no leader";
    const int leader = cluster_->Leader();
    ASSERT_GE(leader, 0);
    const int s = (leader + 1) % kMembers;
    const int t = (leader + 2) % kMembers;
    const std::string file = SharedFile("file-" + std::to_string(trial));
    // A second at one member, as a user may set it: the first copy is sent
    // again after that.
    auto clientC = Client("c", ClientUser(0), Endpoints({s, leader, t}), kLease, 1000, 5000);
    auto clientD = Client("d", ClientUser(1), Endpoints({leader, t, s}), kLease, 1000, 5000);
    auto checker = Client("checker", -1, Endpoints({leader, t, s}), kLease, 1000, 5000);
    auto flusher = Client("flusher", -1, Endpoints({s}), kLease, 1000, 5000);
    const std::string open = "open " + file + " " + std::to_string(XantRead | XantWrite) + " 1";
    ASSERT_EQ("0", clientC->Call(open));
    ASSERT_EQ("0", clientD->Call(open));
    ASSERT_EQ("0", checker->Call("open " + file + " " + std::to_string(XantRead) + " 9"));
    HeldLocks held;
    const pid_t pidC = clientC->Pid();
    const pid_t pidD = clientD->Pid();
    const std::string range = Range(XantWriteLock, 0, 99);
    auto check = [&](const char* when) {
      EXPECT_EQ("", Violations(checker->Call("status"), held)) << when;
    };

    if (c.late == Late::kUnlock) {
      ASSERT_EQ("0", clientC->Call("lock " + lock));
      held[pidC].insert(range);
      check("after C's first grant");
      ASSERT_TRUE(CutMember(s)) << net_->Why();
      // The delete sticks at S; the copy sent again after 1 s is answered.
      EXPECT_EQ("0", clientC->Call("unlock " + lock, kCallReplyMs));
      held[pidC].erase(range);
      // The new lock, through the leader now.
      EXPECT_EQ("0", clientC->Call("lock " + lock, kCallReplyMs));
      held[pidC].insert(range);
      check("after C's second grant");
    } else {
      ASSERT_TRUE(CutMember(s)) << net_->Why();
      // The Txn sticks at S; the copy sent again after 1 s commits.
      EXPECT_EQ("0", clientC->Call("lock " + lock, kCallReplyMs));
      held[pidC].insert(range);
      check("after C's grant");
      EXPECT_EQ("0", clientC->Call("unlock " + lock, kCallReplyMs));
      held[pidC].erase(range);
    }
    ASSERT_TRUE(net_->Heal()) << net_->Why();
    // Through S, which forwards in order: once this is written, whatever S
    // held back has reached the leader.
    EXPECT_EQ("0", flusher->Call("put /xantflush/" + std::to_string(trial) + " x", kCallReplyMs));

    const std::string expected = S(c.late == Late::kUnlock ? XantLockConflict : XantNoErr);
    const std::string got = clientD->Call("lock " + lock, kCallReplyMs);
    EXPECT_EQ(expected, got) << (c.late == Late::kUnlock
                                     ? "D was granted the write lock that C holds"
                                     : "D was refused a lock that nobody holds");
    if (got == "0") held[pidD].insert(range);
    check("after D's attempt");
    if (c.late == Late::kUnlock) {
      EXPECT_EQ("0", clientC->Call("can " + lock)) << "C's own lock";
    }
    EXPECT_EQ("0", clientC->Call("close 0", kCallReplyMs));
    EXPECT_EQ("0", clientD->Call("close 0", kCallReplyMs));
  }
}

INSTANTIATE_TEST_SUITE_P(Trials, EtcdPartitionLateWriteTest,
                         ::testing::Values(LateCase{"DelayedUnlock", Late::kUnlock, 10},
                                           LateCase{"StaleLockTxn", Late::kLock, 10}),
                         RowName<LateCase>);

// --- A waiter on a member cut from its peers hears of the release ---

struct CutWaiterCase {
  const char* name;
  int leaseSeconds;
  int trials;
};

void PrintTo(const CutWaiterCase& c, std::ostream* os) { *os << c.name; }

class EtcdPartitionCutWaiterTest : public EtcdPartitionTest,
                                   public ::testing::WithParamInterface<CutWaiterCase> {};

TEST_P(EtcdPartitionCutWaiterTest, GrantedWithinASecondOfTheRelease) {
  const CutWaiterCase& c = GetParam();
  const std::string lock = "0 " + Range(XantWriteLock, 0, 99);
  int64_t worst = 0;
  for (int trial = 0; trial < c.trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    ASSERT_TRUE(AwaitLeaderEverywhere()) << "the cluster has no leader";
    const int leader = cluster_->Leader();
    ASSERT_GE(leader, 0);
    const int s = (leader + 1) % kMembers;
    const int t = (leader + 2) % kMembers;
    const std::string file = SharedFile("file-" + std::to_string(trial));
    auto holder = Client("holder", ClientUser(0), Endpoints({leader, t, s}), c.leaseSeconds);
    auto waiter = Client("waiter", ClientUser(1), Endpoints({s, leader, t}), c.leaseSeconds);
    auto checker = Client("checker", -1, Endpoints({leader, t, s}), c.leaseSeconds);
    const std::string open = "open " + file + " " + std::to_string(XantRead | XantWrite) + " 1";
    ASSERT_EQ("0", holder->Call(open));
    ASSERT_EQ("0", waiter->Call(open));
    ASSERT_EQ("0", holder->Call("lock " + lock));
    ASSERT_TRUE(BeginWait(*checker, *waiter, "wait " + lock + " 60000"));
    ASSERT_TRUE(CutMember(s)) << net_->Why();
    ASSERT_TRUE(AwaitNoLeader(s)) << "the cut member kept its leader";
    ASSERT_EQ("0", holder->Call("unlock " + lock, kCallReplyMs));
    const Clock::time_point released = Clock::now();
    EXPECT_EQ("0", waiter->WaitReply(kCallReplyMs + c.leaseSeconds * 1000));
    const int64_t after = Ms(Clock::now() - released);
    EXPECT_LT(after, 1000) << "the waiter was granted " << after << " ms after the release";
    worst = std::max(worst, after);
    ASSERT_TRUE(net_->Heal()) << net_->Why();
  }
  RecordProperty("worst_grant_ms", static_cast<int>(worst));
}

INSTANTIATE_TEST_SUITE_P(Trials, EtcdPartitionCutWaiterTest,
                         ::testing::Values(CutWaiterCase{"FiveSecondLease", 5, 3},
                                           CutWaiterCase{"TenSecondLease", 10, 3}),
                         RowName<CutWaiterCase>);

// --- Calls in flight while their process is paused past its lease ---
//
// Each trial is a client that locks, checks and unlocks without pause on a
// file of its own, stopped at a random moment for its lease and 1.5 s,
// while a watcher notes when etcd deleted its keys. No call may answer
// XantNoErr after that. Five trials run at once.

struct PauseCase {
  const char* name;
  int rounds;
  int perRound;
};

void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

class EtcdPartitionPausedCallTest : public EtcdPartitionTest,
                                    public ::testing::WithParamInterface<PauseCase> {};

TEST_P(EtcdPartitionPausedCallTest, NoSuccessAfterTheLeaseIsGone) {
  const PauseCase& c = GetParam();
  constexpr int kLease = 2;
  const auto pause = std::chrono::milliseconds(kLease * 1000 + 1500);
  std::mt19937 random(static_cast<unsigned>(getpid()));
  int answeredLate = 0;
  for (int round = 0; round < c.rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(AwaitLeaderEverywhere()) << "the cluster has no leader";
    std::vector<std::unique_ptr<Child>> callers;
    std::vector<std::unique_ptr<Child>> watchers;
    std::vector<std::string> files;
    for (int k = 0; k < c.perRound; ++k) {
      const std::string endpoints = EndpointsFrom(k);
      files.push_back(SharedFile("file-" + std::to_string(round) + "-" + std::to_string(k)));
      callers.push_back(Client("caller" + std::to_string(k), -1, endpoints, kLease, 500, 1000));
      watchers.push_back(Client("watcher" + std::to_string(k), -1, endpoints, 10));
      ASSERT_EQ("0", callers[k]->Call("open " + files[k] + " " +
                                      std::to_string(XantRead | XantWrite) + " 1"));
    }
    // The moments of the stops, each within the first 300 ms of its calls.
    std::vector<std::pair<Clock::time_point, int>> stops;
    const Clock::time_point began = Clock::now();
    for (int k = 0; k < c.perRound; ++k) {
      ASSERT_TRUE(callers[k]->Send("hammer 0 0 99 " + std::to_string(kLease * 1000 * 4)));
      ASSERT_TRUE(watchers[k]->Send("awaitclosed " + files[k] + " 30000"));
      stops.emplace_back(began + std::chrono::milliseconds(20 + random() % 300), k);
    }
    std::sort(stops.begin(), stops.end());
    for (const auto& [when, k] : stops) {
      std::this_thread::sleep_until(when);
      // Only a child not yet reaped: its pid names no other process.
      if (callers[k]->Running()) kill(callers[k]->Pid(), SIGSTOP);
    }
    for (const auto& [when, k] : stops) {
      std::this_thread::sleep_until(when + pause);
      if (callers[k]->Running()) kill(callers[k]->Pid(), SIGCONT);
    }
    for (int k = 0; k < c.perRound; ++k) {
      SCOPED_TRACE("trial " + std::to_string(round * c.perRound + k));
      const std::string deleted = watchers[k]->WaitReply(40000);
      const std::string calls = callers[k]->WaitReply(kCallReplyMs);
      ASSERT_FALSE(deleted.empty() || !std::isdigit(static_cast<unsigned char>(deleted[0])))
          << "the watcher: " << deleted;
      const int64_t deletedNs = std::stoll(deleted);
      std::istringstream lines(calls);
      std::string verb;
      int status = 0;
      int64_t answeredNs = 0;
      while (lines >> verb >> status >> answeredNs) {
        if (status == XantNoErr && answeredNs > deletedNs) {
          ++answeredLate;
          ADD_FAILURE() << verb << " answered XantNoErr " << (answeredNs - deletedNs) / 1000000
                        << " ms after etcd deleted the caller's keys";
        }
      }
    }
  }
  EXPECT_EQ(0, answeredLate);
}

INSTANTIATE_TEST_SUITE_P(Trials, EtcdPartitionPausedCallTest,
                         ::testing::Values(PauseCase{"FiftyPausesAtRandomMoments", 10, 5}),
                         RowName<PauseCase>);

// --- The register check under cuts, pauses and kills ---
//
// Four clients take turns at one write lock; each holder writes a token of
// its own to a shared file and reads it back before it unlocks, while the
// test cuts members from their peers, isolates clients, pauses and kills
// clients and members at random. Never may a holder read back another's
// token while its own lease holds.

struct ChaosCase {
  const char* name;
  int seconds;
  int clients;
};

void PrintTo(const ChaosCase& c, std::ostream* os) { *os << c.name; }

class EtcdPartitionRegisterTest : public EtcdPartitionTest,
                                  public ::testing::WithParamInterface<ChaosCase> {};

TEST_P(EtcdPartitionRegisterTest, NeverTwoHoldersInOneSection) {
  const ChaosCase& c = GetParam();
  constexpr int kLease = 3;
  ASSERT_LE(c.clients, kClientUsers);
  const std::string file = SharedFile("file");
  const std::string registerFile = SharedFile("register");
  const std::string logFile = dir_.Path("violations");
  ASSERT_TRUE(xant_test::WriteFileText(logFile, ""));
  chmod(logFile.c_str(), 0666);
  std::mt19937 random(static_cast<unsigned>(getpid()));
  const Clock::time_point end = Clock::now() + std::chrono::seconds(c.seconds);

  struct Runner {
    std::unique_ptr<Child> child;
  };
  std::vector<Runner> runners(c.clients);
  int grants = 0;
  int fenced = 0;
  int errors = 0;
  int violations = 0;
  auto collect = [&](Runner& runner) {
    const std::string reply = runner.child->WaitReply(kCallReplyMs * 2);
    std::istringstream words(reply);
    int g = 0, v = 0, f = 0, e = 0;
    if (!(words >> g >> v >> f >> e)) {
      ADD_FAILURE() << "a client's register check answered: " << reply;
      return;
    }
    grants += g;
    violations += v;
    fenced += f;
    errors += e;
  };
  auto launch = [&](int k) {
    const std::string endpoints = EndpointsFrom(k);
    runners[k].child =
        Client("client" + std::to_string(k), ClientUser(k), endpoints, kLease, 1000, 1500);
    const int64_t left = std::max<int64_t>(0, Ms(end - Clock::now()));
    EXPECT_TRUE(runners[k].child->Send("register " + file + " 0 99 " + std::to_string(left) + " " +
                                       registerFile + " " + logFile));
  };
  for (int k = 0; k < c.clients; ++k) launch(k);

  // One fault at a time, each for a random time, with a little calm
  // between them.
  auto pick = [&](int below) { return static_cast<int>(random() % below); };
  auto millis = [&](int from, int to) {
    return std::chrono::milliseconds(from + pick(to - from + 1));
  };
  int faults = 0;
  while (Clock::now() + std::chrono::seconds(kLease + 3) < end) {
    std::this_thread::sleep_for(millis(200, 800));
    const int kind = pick(6);
    const int member = pick(kMembers);
    const int k = pick(c.clients);
    ++faults;
    switch (kind) {
      case 0:  // a member cut from its peers
        ASSERT_TRUE(CutMember(member)) << net_->Why();
        std::this_thread::sleep_for(millis(500, 3000));
        ASSERT_TRUE(net_->Heal()) << net_->Why();
        break;
      case 1:  // a client cut from everything
        ASSERT_TRUE(net_->Isolate(ClientUser(k))) << net_->Why();
        std::this_thread::sleep_for(millis(300, kLease * 1000 + 1000));
        ASSERT_TRUE(net_->Heal()) << net_->Why();
        break;
      case 2:  // a client paused, shorter or longer than its lease
        // Only a child not yet reaped: its pid names no other process.
        if (!runners[k].child->Running()) break;
        kill(runners[k].child->Pid(), SIGSTOP);
        std::this_thread::sleep_for(millis(100, kLease * 1000 + 1500));
        kill(runners[k].child->Pid(), SIGCONT);
        break;
      case 3:  // a client killed, and another in its place
        runners[k].child->Kill();
        launch(k);
        break;
      case 4:  // a member paused
        cluster_->Stop(member);
        std::this_thread::sleep_for(millis(300, 2500));
        cluster_->Continue(member);
        break;
      case 5:  // a member killed and started again
        cluster_->Kill(member);
        std::this_thread::sleep_for(millis(100, 1500));
        ASSERT_TRUE(cluster_->Restart(member)) << cluster_->Why();
        break;
    }
    // The next fault on a cluster with a leader, so that faults never add
    // up to a cluster without a quorum.
    ASSERT_TRUE(AwaitLeaderEverywhere()) << "the cluster has no leader after a fault";
  }
  for (Runner& runner : runners) collect(runner);
  const std::vector<uint8_t> bytes = xant_test::ReadFileBytes(logFile);
  const std::string logged(bytes.begin(), bytes.end());
  EXPECT_EQ(0, violations) << logged;
  EXPECT_EQ("", logged);
  // The check did check something.
  EXPECT_GT(grants, 20) << "faults " << faults << ", fenced " << fenced << ", errors " << errors;
  RecordProperty("grants", grants);
  RecordProperty("faults", faults);
  RecordProperty("fenced", fenced);
}

INSTANTIATE_TEST_SUITE_P(Trials, EtcdPartitionRegisterTest,
                         ::testing::Values(ChaosCase{"OneMinuteOfFaults", 55, 4}),
                         RowName<ChaosCase>);

// --- Waits in arrival order ---
//
// One member is enough: the order is the store's, not the cluster's. Each
// waiter begins once the one before it has its wait key in etcd.

class EtcdQueueTest : public xant_test::EtcdFixture {
 protected:
  void SetUp() override { StartCluster(1); }
  std::unique_ptr<Child> Process(const std::string& name, int permissions = XantRead | XantWrite) {
    return StoreProcess(name, 10, permissions, 1);
  }
};

struct OrderCase {
  const char* name;
  int waiters;
  int trials;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class EtcdQueueArrivalTest : public EtcdQueueTest,
                             public ::testing::WithParamInterface<OrderCase> {};

TEST_P(EtcdQueueArrivalTest, WaitersGrantedInTheOrderTheyBegan) {
  const OrderCase& c = GetParam();
  const std::string lock = "0 " + Range(XantWriteLock, 0, 99);
  for (int trial = 0; trial < c.trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    auto holder = Process("holder");
    auto checker = Process("checker", XantRead);
    std::vector<std::unique_ptr<Child>> waiters;
    for (int i = 0; i < c.waiters; ++i) {
      waiters.push_back(Process("waiter" + std::to_string(i)));
    }
    ASSERT_EQ("0", holder->Call("lock " + lock));
    for (int i = 0; i < c.waiters; ++i) {
      ASSERT_TRUE(BeginWait(*checker, *waiters[i], "wait " + lock + " 60000"));
    }
    ASSERT_EQ("0", holder->Call("unlock " + lock));
    // Each grant is passed on by its unlock; the next holder is whoever
    // answers.
    std::vector<int> order;
    std::vector<bool> done(c.waiters, false);
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(60);
    while (static_cast<int>(order.size()) < c.waiters && Clock::now() < limit) {
      for (int i = 0; i < c.waiters; ++i) {
        if (done[i]) continue;
        std::optional<std::string> reply = waiters[i]->PollReply(5);
        if (!reply) continue;
        EXPECT_EQ("0", *reply) << "waiter " << i;
        done[i] = true;
        order.push_back(i);
        ASSERT_EQ("0", waiters[i]->Call("unlock " + lock));
      }
    }
    std::vector<int> arrival(c.waiters);
    for (int i = 0; i < c.waiters; ++i) arrival[i] = i;
    EXPECT_EQ(arrival, order);
  }
}

INSTANTIATE_TEST_SUITE_P(Trials, EtcdQueueArrivalTest,
                         ::testing::Values(OrderCase{"TenWaiters", 10, 2}), RowName<OrderCase>);

TEST_F(EtcdQueueTest, ReaderQueuesBehindAWaitingWriter) {
  auto reader1 = Process("reader1");
  auto writer = Process("writer");
  auto reader2 = Process("reader2");
  auto checker = Process("checker", XantRead);
  const std::string read = "0 " + Range(XantReadLock, 0, 99);
  const std::string write = "0 " + Range(XantWriteLock, 0, 99);
  ASSERT_EQ("0", reader1->Call("lock " + read));
  ASSERT_TRUE(BeginWait(*checker, *writer, "wait " + write + " 60000"));
  ASSERT_TRUE(reader2->Send("wait " + read + " 60000"));
  // Behind the writer, though the held lock alone would let it in.
  std::optional<std::string> early = reader2->PollReply(500);
  // Granted, it would hold the writer up for good.
  ASSERT_FALSE(early.has_value()) << "a reader that came after a waiting writer was granted";
  ASSERT_EQ("0", reader1->Call("unlock " + read));
  EXPECT_EQ("0", writer->WaitReply()) << "the writer waited for the later reader";
  EXPECT_FALSE(reader2->PollReply(200).has_value()) << "reader granted beside the writer";
  ASSERT_EQ("0", writer->Call("unlock " + write));
  EXPECT_EQ("0", reader2->WaitReply());
}

TEST_F(EtcdQueueTest, NoWaiterStarvesOverFiveSeconds) {
  constexpr int kProcesses = 8;
  std::vector<std::unique_ptr<Child>> processes;
  for (int i = 0; i < kProcesses; ++i) processes.push_back(Process("p" + std::to_string(i)));
  for (auto& p : processes) ASSERT_TRUE(p->Send("contend 0 0 99 5000"));
  int total = 0;
  for (int i = 0; i < kProcesses; ++i) {
    const std::string reply = processes[i]->WaitReply(60000);
    std::istringstream words(reply);
    int grants = -1;
    int64_t longest = -1;
    int errors = -1;
    ASSERT_TRUE(static_cast<bool>(words >> grants >> longest >> errors)) << "process " << i;
    total += grants;
    EXPECT_EQ(0, errors) << "process " << i << ": " << reply;
    // With waits in arrival order each waits for the others' turns only,
    // some tens of milliseconds; a starved one waits most of the 5 s.
    EXPECT_GE(grants, 3) << "process " << i;
    EXPECT_LT(longest, 2500) << "process " << i << " waited " << longest << " ms";
  }
  RecordProperty("grants", total);
}

}  // namespace
