// A holder that has died conflicts with nothing, at once: from the moment
// it has been killed and reaped, the first open, lock or access check of
// another process that meets its deny mode or lock succeeds, and frees what
// the dead holder left in the list it walked. This holds even though that
// process saw the holder alive, by a refused attempt, just before the kill,
// so that its cache of live pids still names the holder.
//
// One process B, forked before anything starts the library, makes every
// attempt. Each trial forks a new holder K, which starts the library and
// takes its deny mode or locks; B is refused once; K is killed with SIGKILL
// and reaped; B tries again at once. Many trials, each cheap, so that a
// refusal that survives its holder in any one of them is seen.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "XantNLM.h"
#include "api/ApiProbe.h"
#include "support/Child.h"
#include "support/TestDatabase.h"

namespace {

using xant_test::Child;
using xant_test::TestDatabase;

constexpr int kTrials = 1000;

enum class Attempt { kOpen, kLock, kCanRead, kCanWrite };

struct DeadHolderCase {
  const char* name;
  Attempt attempt;
  // The holder's lock type (for the lock and access rows); the open row's
  // holder denies reading and writing instead.
  XantLockType holderLock;
  XantStatus refusal;  // what B gets while the holder lives
};

const DeadHolderCase kCases[] = {
    {"DenyModeOpen", Attempt::kOpen, XantReadLock, XantOpenDenied},
    {"ReadLockOverWriteLock", Attempt::kLock, XantWriteLock, XantLockConflict},
    {"CanReadUnderWriteLock", Attempt::kCanRead, XantWriteLock, XantLockConflict},
    {"CanWriteUnderReadLock", Attempt::kCanWrite, XantReadLock, XantLockConflict},
};

void PrintTo(const DeadHolderCase& c, std::ostream* os) { *os << c.name; }

std::string CaseName(const testing::TestParamInfo<DeadHolderCase>& info) { return info.param.name; }

constexpr int32_t kDenyAll = XantRead | XantWrite | XantDenyRead | XantDenyWrite;
constexpr uint32_t kHolderSession = 1;
constexpr uint32_t kAttemptSession = 2;
// The holder locks [0, 99] and [100, 199]; B's range [50, 149] meets both,
// so that the walk that finds the first lock's owner gone frees the second
// as well.
constexpr uint64_t kAttemptStart = 50;
constexpr uint64_t kAttemptLength = 100;

std::string Status(XantStatus status) { return std::to_string(status); }

class DeadHolderTest : public testing::TestWithParam<DeadHolderCase> {
 protected:
  void SetUp() override {
    path_ = db_.Path("shared");
    ASSERT_TRUE(xant_test::WriteFileText(path_, "contents"));
    attempter_ = std::make_unique<Child>(
        [this](const std::string& command) { return Attempter(command); }, "B");
    ASSERT_EQ("0", attempter_->Call("start"));
  }

  // B's commands: "start"; "open" and "close" of the open through which it
  // locks and checks; "attempt", whose reply is the attempt's status and,
  // when it succeeded, the number of other processes' records left in the
  // list it walked ("0 left 0"). A successful attempt is undone at once.
  std::string Attempter(const std::string& command) {
    const DeadHolderCase& c = GetParam();
    if (command == "start") return Status(db_.Start());
    if (command == "open") {
      return Status(XantPosixOpen(path_.c_str(), XantDataFork, XantRead | XantWrite, 0, 0, &ref_,
                                  kAttemptSession, false));
    }
    if (command == "close") return Status(XantCloseRef(ref_));
    if (command != "attempt") return "unknown command: " + command;

    XantStatus status = XantNoErr;
    NLMData* opened = nullptr;
    switch (c.attempt) {
      case Attempt::kOpen:
        status = XantPosixOpen(path_.c_str(), XantDataFork, XantRead, 0, 0, &opened,
                               kAttemptSession, false);
        break;
      case Attempt::kLock:
        status = XantByteRangeLock(ref_, XantReadLock, kAttemptStart, kAttemptLength);
        break;
      case Attempt::kCanRead:
        status = XantCanRead(ref_, kAttemptStart, kAttemptLength);
        break;
      case Attempt::kCanWrite:
        status = XantCanWrite(ref_, kAttemptStart, kAttemptLength);
        break;
    }
    if (status != XantNoErr) return Status(status);
    api_test::RecordSnapshot snap = api_test::Snapshot(path_);
    int left = 0;
    if (c.attempt == Attempt::kOpen) {
      for (const NLMDBProcRec& s : snap.sessions) left += s.sessionKey.pid != gPID;
    } else {
      for (const NLMDBBRLRec& l : snap.locks) left += l.sessionKey.pid != gPID;
    }
    XantStatus undone = XantNoErr;
    if (c.attempt == Attempt::kOpen) undone = XantCloseRef(opened);
    if (c.attempt == Attempt::kLock) {
      undone = XantByteRangeUnlock(ref_, XantReadLock, kAttemptStart, kAttemptLength);
    }
    if (undone != XantNoErr) return "undo failed: " + Status(undone);
    return "0 left " + std::to_string(left);
  }

  // K's one command, "hold": start, open, and take the row's deny mode or
  // locks. "0" when all went well, else the step that failed.
  std::string Holder(const std::string& command) {
    const DeadHolderCase& c = GetParam();
    if (command != "hold") return "unknown command: " + command;
    XantStatus status = db_.Start();
    if (status != XantNoErr) return "start " + Status(status);
    NLMData* ref = nullptr;
    int32_t permissions = c.attempt == Attempt::kOpen ? kDenyAll : XantRead | XantWrite;
    status =
        XantPosixOpen(path_.c_str(), XantDataFork, permissions, 0, 0, &ref, kHolderSession, false);
    if (status != XantNoErr || c.attempt == Attempt::kOpen) return Status(status);
    for (uint64_t start : {0u, 100u}) {
      status = XantByteRangeLock(ref, c.holderLock, start, 100);
      if (status != XantNoErr) return "lock " + Status(status);
    }
    return "0";
  }

  TestDatabase db_{TestDatabase::Small()};
  std::string path_;
  NLMData* ref_ = nullptr;  // B's open; meaningful only in B
  std::unique_ptr<Child> attempter_;
};

TEST_P(DeadHolderTest, FirstAttemptAfterTheKillSucceeds) {
  const DeadHolderCase& c = GetParam();
  const bool throughOpen = c.attempt != Attempt::kOpen;
  int stillRefused = 0;
  int firstRefusedTrial = -1;
  std::string firstReply;
  for (int trial = 0; trial < kTrials; ++trial) {
    Child holder([this](const std::string& command) { return Holder(command); }, "K");
    ASSERT_EQ("0", holder.Call("hold")) << "trial " << trial;
    if (throughOpen) {
      ASSERT_EQ("0", attempter_->Call("open")) << "trial " << trial;
    }
    // B sees the holder alive: the refusal asked the system about it.
    ASSERT_EQ(Status(c.refusal), attempter_->Call("attempt")) << "trial " << trial;
    ASSERT_EQ(128 + SIGKILL, holder.Kill()) << "trial " << trial;

    std::string reply = attempter_->Call("attempt");
    if (reply != "0 left 0") {
      if (++stillRefused == 1) {
        firstRefusedTrial = trial;
        firstReply = reply;
      }
    }
    if (throughOpen) {
      ASSERT_EQ("0", attempter_->Call("close")) << "trial " << trial;
    }
  }
  EXPECT_EQ(0, stillRefused) << "the first attempt after the kill failed in " << stillRefused
                             << " of " << kTrials << " trials; first in trial " << firstRefusedTrial
                             << " with reply \"" << firstReply << "\" (\"" << c.refusal
                             << "\" is the refusal; \"0 left N\" a "
                             << "success that left N of the dead holder's records)";
}

INSTANTIATE_TEST_SUITE_P(Attempts, DeadHolderTest, testing::ValuesIn(kCases), CaseName);

}  // namespace
