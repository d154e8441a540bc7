// The check of the etcd store's keys against one real etcd member: the keys
// of live processes (sessions, locks, a wait) are sound and counted, and
// each kind of damage planted beside them through the client is found on
// the key it was planted on, and nothing else is.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "XantNLM.h"
#include "etcd/EtcdFixture.h"
#include "etcd/EtcdKeys.h"
#include "etcd/EtcdLockStore.h"
#include "etcd/StoreChild.h"
#include "support/EtcdCluster.h"
#include "support/TempDir.h"

namespace {

using xant_test::Child;

constexpr int kLeaseSeconds = 10;
constexpr char kPrefix[] = "/xantnlm/";
// Long enough for many round trips on a loaded machine: reaching it is a
// failure, not a measurement.
constexpr int kLongWaitMs = 20000;

// A checking process: a store of its own (its lease holds no key), which
// also plants keys and waits for them. Commands:
//   start <endpoints>          the store on kPrefix
//   name <path>                the file's cluster-wide name
//   grant                      a new lease, in hex
//   put <key> <value> <lease>  <lease> in hex, or "-" for none
//   await <key>                replies once a key starting with <key> exists
//   check                      "<status> <sound> <sessions> <locks> <waits> <leases> <files>
//                              <machines>", then one finding a line
Child::Handler CheckerHandler() {
  auto store = std::make_shared<std::unique_ptr<EtcdLockStore>>();
  return [store](const std::string& command) -> std::string {
    std::vector<std::string> w = xant_test::SplitWords(command);
    const std::string& verb = w.at(0);
    if (verb == "start") {
      EtcdConfig config;
      config.endpoints = EtcdConfig::SplitEndpoints(w.at(1));
      config.prefix = kPrefix;
      config.leaseSeconds = kLeaseSeconds;
      *store = std::make_unique<EtcdLockStore>();
      return std::to_string((*store)->Start(config, getpid()));
    }
    EtcdLockStore& s = **store;
    if (verb == "name") {
      std::string name;
      XantStatus status = EtcdLockStore::NameFile(w.at(1), XantDataFork, s.Config(), &name);
      return status == XantNoErr ? name : "error " + std::to_string(status);
    }
    if (verb == "grant") {
      int64_t id = 0, ttl = 0;
      XantStatus status = s.Client().LeaseGrant(kLeaseSeconds * 3, &id, &ttl);
      return status == XantNoErr ? etcdkeys::Hex(static_cast<uint64_t>(id))
                                 : "error " + std::to_string(status);
    }
    if (verb == "put") {
      etcdserverpb::PutRequest put;
      put.set_key(w.at(1));
      // Values hold blanks: everything between the key and the lease.
      std::string value;
      for (size_t i = 2; i + 1 < w.size(); ++i) value += (i > 2 ? " " : "") + w[i];
      put.set_value(value);
      if (w.back() != "-") put.set_lease(static_cast<int64_t>(std::stoull(w.back(), nullptr, 16)));
      etcdserverpb::PutResponse response;
      return std::to_string(s.Client().Put(put, &response));
    }
    if (verb == "await") {
      const std::string end = etcdkeys::RangeEnd(w.at(1));
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongWaitMs);
      while (std::chrono::steady_clock::now() < deadline) {
        etcdserverpb::RangeRequest range;
        range.set_key(w.at(1));
        range.set_range_end(end);
        range.set_count_only(true);
        etcdserverpb::RangeResponse found;
        XantStatus status = s.Client().Range(range, &found);
        if (status != XantNoErr) return "error " + std::to_string(status);
        if (found.count() > 0) return "0";
        // Not there yet: wait for the next change of the range, no polling.
        grpc::ClientContext context;
        (void)s.Client().WatchOnce(w.at(1), end, found.header().revision(), deadline, &context);
      }
      return "timed out";
    }
    if (verb == "check") {
      BackendCheckReport report;
      ClusterCheckScope scope;
      XantStatus status = s.CheckWithScope(&report, &scope);
      std::string text = std::to_string(status) + " " + std::to_string(report.sound) + " " +
                         std::to_string(report.sessions) + " " + std::to_string(report.locks) +
                         " " + std::to_string(report.waits) + " " + std::to_string(scope.leases) +
                         " " + std::to_string(scope.files) + " " + std::to_string(scope.machines);
      for (const std::string& finding : report.findings) text += "\n" + finding;
      return text;
    }
    return "unknown command: " + command;
  };
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

class EtcdKeyCheckTest : public xant_test::EtcdFixture {
 protected:
  void SetUp() override {
    StartCluster(1);
    if (IsSkipped() || HasFatalFailure()) return;
    checker_ = std::make_unique<Child>(CheckerHandler(), "checker");
    ASSERT_EQ("0", checker_->Call("start " + cluster_->Endpoints()));
    fileDir_ = etcdkeys::FileDir(kPrefix, checker_->Call("name " + file_));
  }

  // A started store in a new child, with the test's file opened (open #0).
  std::unique_ptr<Child> Process(const std::string& name, int permissions, int session) {
    std::unique_ptr<Child> child = StartStore(name, kLeaseSeconds, kPrefix);
    EXPECT_EQ("0", child->Call(Open(permissions, session)));
    return child;
  }

  std::unique_ptr<Child> checker_;
  std::string fileDir_;
};

// Two processes with sessions and locks of both kinds, one of them waiting
// for the other: every key is counted and none is a finding, during the wait
// and after it was granted.
TEST_F(EtcdKeyCheckTest, LiveProcessesKeysAreSoundAndCounted) {
  auto a = Process("a", XantRead | XantWrite, 1);
  auto b = Process("b", XantRead | XantWrite, 2);
  ASSERT_EQ("0", a->Call("lock 0 2 0 99"));
  ASSERT_EQ("0", a->Call("lock 0 1 200 299"));
  ASSERT_EQ("0", b->Call("lock 0 1 250 399"));
  ASSERT_EQ("0", b->Call("waitbg 0 2 50 60 " + std::to_string(kLongWaitMs)));
  ASSERT_EQ("0", checker_->Call("await " + etcdkeys::WaitDir(kPrefix), kLongWaitMs + 5000));
  // status sound sessions locks waits leases files machines
  EXPECT_EQ("0 1 2 3 1 2 1 1", checker_->Call("check"));

  ASSERT_EQ("0", a->Call("unlock 0 2 0 99"));
  ASSERT_EQ("0", b->Call("waitresult", kLongWaitMs + 5000));
  // A second file, and another open of the first by the other process.
  const std::string other = dir_.Path("other-file");
  ASSERT_TRUE(xant_test::WriteFileText(other, "data"));
  ASSERT_EQ("0", a->Call("open " + other + " " + std::to_string(XantRead) + " 1"));
  ASSERT_EQ("0", b->Call("open " + file_ + " " + std::to_string(XantRead) + " 3"));
  // A lock of another open of the same owner (lease and session value)
  // over the owner's own read lock: the store grants it, so it is sound.
  ASSERT_EQ("0", a->Call("open " + file_ + " " + std::to_string(XantRead | XantWrite) + " 1"));
  ASSERT_EQ("0", a->Call("lock 2 2 200 210"));
  EXPECT_EQ("0 1 5 4 0 2 2 1", checker_->Call("check"));
}

// --- Damage planted beside the keys of a live process ---

// The live process: a read-write open of the file (owner <live>.1) with a
// write lock on [100, 199]. A planted key is written with {file} for the
// file's folder, {A} and {B} for two leases granted for the test, and {live}
// for the live process's lease.
struct Plant {
  const char* key;
  const char* value;
  const char* lease;  // "A", "B", "live" or "-" (none)
};

struct FaultCase {
  const char* name;
  std::vector<Plant> plants;
  const char* finding;  // the one finding's text
  const char* metOn;    // the key it names first
};

class EtcdKeyFaultTest : public EtcdKeyCheckTest,
                         public ::testing::WithParamInterface<FaultCase> {};

std::string Fill(std::string text, const std::string& placeholder, const std::string& value) {
  for (size_t at; (at = text.find(placeholder)) != std::string::npos;) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

TEST_P(EtcdKeyFaultTest, FoundOnThePlantedKey) {
  const FaultCase& c = GetParam();
  auto live = Process("live", XantRead | XantWrite, 1);
  ASSERT_EQ("0", live->Call("lock 0 2 100 199"));
  std::string liveLease;
  for (const std::string& key : Lines(live->Call("keys " + fileDir_ + "s/"))) {
    if (key.empty()) continue;
    const size_t begin = key.rfind('/') + 1;
    liveLease = key.substr(begin, key.rfind('.') - begin);
  }
  ASSERT_FALSE(liveLease.empty());
  ASSERT_EQ("0 1 1 1 0 1 1 1", checker_->Call("check"));

  const std::string leaseA = checker_->Call("grant");
  const std::string leaseB = checker_->Call("grant");
  auto fill = [&](std::string text) {
    text = Fill(text, "{file}", fileDir_);
    text = Fill(text, "{A}", leaseA);
    text = Fill(text, "{B}", leaseB);
    return Fill(text, "{live}", liveLease);
  };
  for (const Plant& p : c.plants) {
    std::string lease = p.lease;
    lease = lease == "A" ? leaseA : lease == "B" ? leaseB : lease == "live" ? liveLease : "-";
    ASSERT_EQ("0", checker_->Call("put " + fill(p.key) + " " + fill(p.value) + " " + lease));
  }
  std::vector<std::string> lines = Lines(checker_->Call("check"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("0 0", lines[0].substr(0, 3)) << lines[0];
  ASSERT_EQ(2u, lines.size()) << "expected exactly one finding:\n" << checker_->Call("check");
  EXPECT_EQ(std::string(c.finding) + ": " + fill(c.metOn),
            lines[1].substr(0, lines[1].find(" and ")));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EtcdKeyFaultTest,
    ::testing::Values(FaultCase{"KeyWithoutLease",
                                {{"{file}s/{A}.5:0", "1 1 elsewhere", "-"}},
                                "key on no lease",
                                "{file}s/{A}.5:0"},
                      FaultCase{"KeyOnAnotherOwnersLease",
                                {{"{file}s/{A}.5:0", "1 1 elsewhere", "B"}},
                                "key on another lease than its owner's",
                                "{file}s/{A}.5:0"},
                      FaultCase{"KeyThatDoesNotParse",
                                {{"{file}x/{A}.5:0", "1 1 elsewhere", "A"}},
                                "key of no session, lock or wait",
                                "{file}x/{A}.5:0"},
                      FaultCase{"LockKeyWithoutItsOpenNumber",
                                {{"{file}s/{A}.5:0", "1 1 elsewhere", "A"},
                                 {"{file}l/{A}.5:0", "1 500 599 2 0 3 0 1 elsewhere", "A"}},
                                "key of no session, lock or wait",
                                "{file}l/{A}.5:0"},
                      FaultCase{"SessionValueThatDoesNotParse",
                                {{"{file}s/{A}.5:0", "read", "A"}},
                                "session value does not parse",
                                "{file}s/{A}.5:0"},
                      FaultCase{"ConflictingWriteLocksOfTwoOwners",
                                {{"{file}s/{A}.5:0", "3 1 elsewhere", "A"},
                                 {"{file}o/{A}.5:0", "l0", "A"},
                                 {"{file}l/{A}.5:0:0", "2 50 150 2 0 3 0 1 elsewhere", "A"}},
                                "locks of two owners conflict",
                                "{file}l/{A}.5:0:0"},
                      FaultCase{"ReadLockReachingIntoAnotherOwnersWriteLock",
                                {{"{file}s/{A}.5:0", "1 1 elsewhere", "A"},
                                 {"{file}o/{A}.5:0", "l0", "A"},
                                 {"{file}l/{A}.5:0:0", "1 50 100 2 0 3 0 1 elsewhere", "A"}},
                                "locks of two owners conflict",
                                "{file}l/{A}.5:0:0"},
                      FaultCase{"LockWhoseSessionIsMissing",
                                {{"{file}l/{A}.5:0:0", "1 500 599 2 0 3 0 1 elsewhere", "A"}},
                                "lock without its session",
                                "{file}l/{A}.5:0:0"},
                      FaultCase{"LockOfAnotherOpenOfTheOwner",
                                {{"{file}s/{A}.5:0", "1 1 elsewhere", "A"},
                                 {"{file}l/{A}.5:1:0", "1 500 599 2 0 3 0 1 elsewhere", "A"}},
                                "lock without its session",
                                "{file}l/{A}.5:1:0"},
                      FaultCase{"LockNeitherReadNorWrite",
                                {{"{file}s/{A}.5:0", "1 1 elsewhere", "A"},
                                 {"{file}o/{A}.5:0", "l0", "A"},
                                 {"{file}l/{A}.5:0:0", "4 500 599 2 0 3 0 1 elsewhere", "A"}},
                                "lock neither read nor write",
                                "{file}l/{A}.5:0:0"},
                      // A lock that its open does not list is held by nobody
                      // who knows of it (a late copy of a lock's write).
                      FaultCase{"LockThatNoOpenClaims",
                                {{"{file}s/{A}.5:0", "1 1 elsewhere", "A"},
                                 {"{file}o/{A}.5:0", "l1", "A"},
                                 {"{file}l/{A}.5:0:0", "1 500 599 2 0 3 0 1 elsewhere", "A"}},
                                "lock or queue place that no open claims",
                                "{file}l/{A}.5:0:0"},
                      FaultCase{"LockOfAnOpenWithoutClaims",
                                {{"{file}s/{A}.5:0", "1 1 elsewhere", "A"},
                                 {"{file}l/{A}.5:0:0", "1 500 599 2 0 3 0 1 elsewhere", "A"}},
                                "lock or queue place that no open claims",
                                "{file}l/{A}.5:0:0"},
                      FaultCase{"PlaceThatNoOpenClaims",
                                {{"{file}s/{A}.5:0", "1 1 elsewhere", "A"},
                                 {"{file}o/{A}.5:0", "l3", "A"},
                                 {"{file}q/{A}.5:0:3", "2 100 120 2 0 3 0 1 elsewhere", "A"}},
                                "lock or queue place that no open claims",
                                "{file}q/{A}.5:0:3"},
                      FaultCase{"ClaimsThatDoNotParse",
                                {{"{file}s/{A}.5:0", "1 1 elsewhere", "A"},
                                 {"{file}o/{A}.5:0", "lock 0", "A"}},
                                "claims of an open do not parse",
                                "{file}o/{A}.5:0"},
                      FaultCase{"ClaimsWithoutTheirSession",
                                {{"{file}o/{A}.5:0", "", "A"}},
                                "claims of an open without its session",
                                "{file}o/{A}.5:0"},
                      FaultCase{"AnchorOnAnotherLease",
                                {{"/xantnlm/a/{A}", "1 elsewhere", "B"}},
                                "key on another lease than its owner's",
                                "/xantnlm/a/{A}"},
                      FaultCase{"ConflictingDenyModes",
                                {{"{file}s/{A}.5:0", "33 1 elsewhere", "A"}},  // read, deny write
                                "deny modes conflict",
                                "{file}s/{A}.5:0"},
                      FaultCase{"WaitOfAnOwnerWithoutSession",
                                {{"/xantnlm/w/{A}.5:0:0", "{live}.1", "A"}},
                                "wait of an owner without a session",
                                "/xantnlm/w/{A}.5:0:0"},
                      // Every wait has a key of its own: the owner alone is
                      // not a wait key.
                      FaultCase{"WaitKeyWithoutItsWaitNumber",
                                {{"{file}s/{A}.5:0", "1 1 elsewhere", "A"},
                                 {"/xantnlm/w/{A}.5:0", "{live}.1", "A"}},
                                "key of no session, lock or wait",
                                "/xantnlm/w/{A}.5:0"},
                      FaultCase{"WaitNamingNoOwner",
                                {{"{file}s/{A}.5:0", "1 1 elsewhere", "A"},
                                 {"/xantnlm/w/{A}.5:0:0", "somebody", "A"}},
                                "wait names no owner it waits for",
                                "/xantnlm/w/{A}.5:0:0"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

}  // namespace
