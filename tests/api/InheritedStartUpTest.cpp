// A child forked from a process that has the library started inherits a copy
// of that start-up, not a start-up of its own: every call of the child
// answers XantNotInitializedErr until it calls XantInit itself, whatever it
// does with the parent's references, and nothing of the parent's (sessions,
// locks, its entry in the process table, its liveness) changes. The child's
// own XantInit then works as in any process.
//
// Three processes: the test process P (the parent, started, holding a
// deny-write open and a write lock), the child K forked after P started, and
// a witness W forked before, which tries P's deny mode and lock from outside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "XantHost.h"
#include "XantNLM.h"
#include "api/ApiProbe.h"
#include "filestore/NLMDB.h"
#include "support/Child.h"
#include "support/TestDatabase.h"

namespace {

using api_test::RecordSnapshot;
using api_test::Snapshot;
using xant_test::Child;
using xant_test::SplitWords;
using xant_test::TestDatabase;

std::string Status(XantStatus status) { return std::to_string(status); }
const std::string kNotStarted = Status(XantNotInitializedErr);

class InheritedStartUp : public testing::Test {
 protected:
  void SetUp() override {
    path_ = db_.Path("shared");
    other_ = db_.Path("other");
    ASSERT_TRUE(xant_test::WriteFileText(path_, "contents"));
    ASSERT_TRUE(xant_test::WriteFileText(other_, "other"));
    witness_ = std::make_unique<Child>(
        [this](const std::string& command) -> std::string {
          std::vector<std::string> w = SplitWords(command);
          if (w.at(0) == "start") return Status(db_.Start());
          if (w.at(0) == "open") {
            NLMData* ref = nullptr;
            XantStatus status = XantPosixOpen(path_.c_str(), XantDataFork, std::stoi(w.at(1)), 0, 0,
                                              &ref, 7, false);
            if (status == XantNoErr) status = XantCloseRef(ref);
            return Status(status);
          }
          if (w.at(0) == "canread") {
            NLMData* ref = nullptr;
            XantStatus status =
                XantPosixOpen(path_.c_str(), XantDataFork, XantRead, 0, 0, &ref, 7, false);
            if (status != XantNoErr) return "open: " + Status(status);
            status = XantCanRead(ref, 0, 10);
            XantStatus closed = XantCloseRef(ref);
            return closed == XantNoErr ? Status(status) : "close: " + Status(closed);
          }
          return "unknown command: " + command;
        },
        "witness");
    ASSERT_EQ("0", witness_->Call("start"));
    ASSERT_EQ(XantNoErr, db_.Start());
    ASSERT_EQ(XantNoErr,
              XantPosixOpen(path_.c_str(), XantDataFork, XantRead | XantWrite | XantDenyWrite, 0, 0,
                            &ref_, 1, false));
    ASSERT_EQ(XantNoErr, XantByteRangeLock(ref_, XantWriteLock, 0, 100));
  }

  void TearDown() override {
    if (ref_ != nullptr) {
      EXPECT_EQ(XantNoErr, XantCloseRef(ref_));
    }
  }

  // Whether the process table lists the pid (read without its mutex: only
  // this test's processes change it, and none does while this reads).
  bool Listed(int32_t pid) {
    const DB& db = *NLMDB::gNLMDB->fDatabase;
    for (uint32_t i = 0; i < db.fProcTableMax; ++i) {
      const DBPIDEntry* entry = db.fPIDTable->Entry(i);
      if (entry != nullptr && entry->pid == pid) return true;
    }
    return false;
  }

  // P's deny-write, its write lock and its table entry all stand, as seen
  // from W and from P.
  void ExpectParentUntouched() {
    EXPECT_EQ(Status(XantOpenDenied), witness_->Call("open " + std::to_string(XantWrite)));
    EXPECT_EQ(Status(XantLockConflict), witness_->Call("canread"));
    RecordSnapshot snap = Snapshot(path_);
    ASSERT_EQ(1u, snap.sessions.size());
    EXPECT_EQ(gPID, snap.sessions[0].sessionKey.pid);
    ASSERT_EQ(1u, snap.locks.size()) << "a lock was added under the parent's pid";
    EXPECT_EQ(gPID, snap.locks[0].sessionKey.pid);
    EXPECT_TRUE(Listed(gPID));
    EXPECT_EQ(XantNoErr, XantCanWrite(ref_, 0, 100));
  }

  TestDatabase db_{TestDatabase::Small()};
  std::string path_;
  std::string other_;
  NLMData* ref_ = nullptr;  // P's open; K sees the same address
  std::unique_ptr<Child> witness_;
};

TEST_F(InheritedStartUp, ChildAnswersNotInitializedUntilItStartsItself) {
  NLMData* own = nullptr;  // K's own open, once it has started
  // K is forked now, with P started. Each command makes one call.
  Child child(
      [&](const std::string& command) -> std::string {
        std::vector<std::string> w = SplitWords(command);
        const std::string& verb = w.at(0);
        NLMData* ref = w.size() > 1 && w[1] == "own" ? own : ref_;
        if (verb == "close") return Status(XantCloseRef(ref));
        if (verb == "lock") return Status(XantByteRangeLock(ref, std::stoul(w.at(2)), 200, 10));
        if (verb == "readlock0") return Status(XantByteRangeLock(ref, XantReadLock, 0, 10));
        if (verb == "unlock") return Status(XantByteRangeUnlock(ref, XantWriteLock, 0, 100));
        if (verb == "canread") return Status(XantCanRead(ref, 0, 10));
        if (verb == "canwrite") return Status(XantCanWrite(ref, 0, 100));
        if (verb == "descriptor") return std::to_string(XantGetDescriptor(ref));
        if (verb == "open") {
          NLMData* out = nullptr;
          XantStatus status =
              XantPosixOpen(path_.c_str(), XantDataFork, XantRead, 0, 0, &out, 2, false);
          if (status == XantNoErr) own = out;
          return Status(status);
        }
        if (verb == "openbyref") {
          HostFileRef hostRef;
          if (HostMakeFileRefFromPath(other_.c_str(), &hostRef) != 0) return "no reference";
          NLMData* out = nullptr;
          return Status(XantVerdaOpen(&hostRef, XantDataFork, XantRead, &out, 2));
        }
        if (verb == "debug") return Status(NLMDebug(1));
        if (verb == "start") return Status(XantInit());
        if (verb == "stop") return Status(XantClose());
        return "unknown command: " + command;
      },
      "forked child");

  // Before its own start-up: every call is refused, the parent's references
  // included, and XantClose changes nothing.
  struct Step {
    const char* command;
    std::string reply;
  };
  const Step kRefused[] = {
      {"close", kNotStarted},  {"lock parent 2", kNotStarted}, {"lock parent 1", kNotStarted},
      {"unlock", kNotStarted}, {"canread", kNotStarted},       {"canwrite", kNotStarted},
      {"open", kNotStarted},   {"openbyref", kNotStarted},     {"debug", kNotStarted},
      {"descriptor", "-1"},    {"stop", kNotStarted},          {"stop", kNotStarted},
      {"close", kNotStarted},
  };
  for (const Step& step : kRefused) {
    SCOPED_TRACE(step.command);
    EXPECT_EQ(step.reply, child.Call(step.command));
  }
  ExpectParentUntouched();

  // Its own start-up: K is a process of its own, which meets P's deny mode
  // and lock like any other, and its shut-down leaves P as it was.
  ASSERT_EQ("0", child.Call("start"));
  EXPECT_EQ(Status(XantDBInvalidRefErr), child.Call("close parent"));
  ASSERT_EQ("0", child.Call("open"));
  EXPECT_EQ("0", child.Call("lock own 2"));
  EXPECT_EQ(Status(XantLockConflict), child.Call("readlock0 own"));
  EXPECT_EQ(Status(XantLockConflict), child.Call("canread own"));
  RecordSnapshot snap = Snapshot(path_);
  EXPECT_EQ(2u, snap.sessions.size());
  EXPECT_EQ(2u, snap.locks.size());
  EXPECT_TRUE(Listed(child.Pid()));
  EXPECT_EQ("0", child.Call("stop"));
  EXPECT_FALSE(Listed(child.Pid()));
  ExpectParentUntouched();
  EXPECT_EQ(0, child.Wait());
}

// A child that ends without starting the library leaves the parent as it
// was, and so does one killed with SIGKILL after its own start-up.
TEST_F(InheritedStartUp, ChildsEndLeavesTheParentAlone) {
  EXPECT_EQ(0, xant_test::RunInChild([&] {
              return XantCloseRef(ref_) == XantNotInitializedErr &&
                             XantClose() == XantNotInitializedErr
                         ? 0
                         : 1;
            }));
  ExpectParentUntouched();
  Child child([&](const std::string&) { return Status(db_.Start()); }, "started child");
  ASSERT_EQ("0", child.Call("start"));
  EXPECT_EQ(128 + SIGKILL, child.Kill());
  ExpectParentUntouched();
}

}  // namespace
