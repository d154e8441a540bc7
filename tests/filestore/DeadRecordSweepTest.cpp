// The records that a killed process leaves in files nobody opens again are
// reclaimed before the file is called full: a process fills the database
// with opens and locks and is killed; a process that was running all along
// and one that starts afterwards then open files again, while the records
// of live processes (a lock held by a third process, the survivor's own
// opens) stay as they are, and a file full of live records still answers
// XantMemErr.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "XantNLM.h"
#include "diag/BackendInspector.h"
#include "filestore/NLMDB.h"
#include "support/Child.h"
#include "support/TestDatabase.h"

namespace {

using xant_test::TestDatabase;

class DeadRecordSweepTest : public testing::Test {
 protected:
  // A process that opens files f<first>, f<first + 1>, ... (made when
  // missing) and write-locks bytes 0-9 of each, for commands:
  //   start                 XantInit; replies the status
  //   fill <first> <count>  replies "<opened> <status>": how many opens and
  //                         locks succeeded before the first failure (status
  //                         0 when none failed)
  //   lock <i>              open and lock f<i>; replies the first failure or 0
  xant_test::Child::Handler User() {
    return [this](const std::string& command) -> std::string {
      std::vector<std::string> words = xant_test::SplitWords(command);
      if (words.at(0) == "start") return std::to_string(db_.Start());
      if (words.at(0) == "fill") {
        int first = std::stoi(words.at(1));
        int count = std::stoi(words.at(2));
        int opened = 0;
        XantStatus status = XantNoErr;
        for (; opened < count; ++opened) {
          status = OpenAndLock(first + opened);
          if (status != XantNoErr) break;
        }
        return std::to_string(opened) + " " + std::to_string(status);
      }
      if (words.at(0) == "lock") return std::to_string(OpenAndLock(std::stoi(words.at(1))));
      if (words.at(0) == "check") {
        // "<sound> <sessions> <locks>" as the checker reads the file now.
        BackendCheckReport report;
        if (NLMDB::gNLMDB->Inspector().Check(&report) != XantNoErr || !report.checked) {
          return "no check";
        }
        return std::to_string(report.sound) + " " + std::to_string(report.sessions) + " " +
               std::to_string(report.locks);
      }
      return "unknown command: " + command;
    };
  }

  XantStatus OpenAndLock(int i) {
    std::string path = db_.Path("f" + std::to_string(i));
    NLMData* ref = nullptr;
    XantStatus status = XantPosixOpen(path.c_str(), XantDataFork, XantRead | XantWrite, O_CREAT,
                                      0644, &ref, 1, false);
    if (status != XantNoErr) return status;
    status = XantByteRangeLock(ref, XantWriteLock, 0, 10);
    if (status != XantNoErr) (void)XantCloseRef(ref);
    return status;
  }

  // "<opened> <status>" split.
  static void Parse(const std::string& reply, int* opened, long* status) {
    *opened = -1;
    *status = -1;
    (void)std::sscanf(reply.c_str(), "%d %ld", opened, status);
  }

  TestDatabase db_{TestDatabase::Small()};
};

TEST_F(DeadRecordSweepTest, AKilledFillersRecordsMakeRoomForSurvivorsAndNewcomers) {
  xant_test::Child holder(User(), "holder");
  xant_test::Child survivor(User(), "survivor");
  xant_test::Child filler(User(), "filler");
  ASSERT_EQ("0", holder.Call("start"));
  ASSERT_EQ("0", survivor.Call("start"));
  ASSERT_EQ("0", filler.Call("start"));
  ASSERT_EQ("0", holder.Call("lock 0"));

  int filled = 0;
  long status = 0;
  Parse(filler.Call("fill 1000 100000"), &filled, &status);
  ASSERT_EQ(XantMemErr, status) << "the filler never filled the file";
  ASSERT_GT(filled, 100);

  // Full of live records: nothing is taken from a live process.
  int opened = 0;
  Parse(survivor.Call("fill 200000 1"), &opened, &status);
  EXPECT_EQ(0, opened);
  EXPECT_EQ(XantMemErr, status);

  EXPECT_EQ(128 + SIGKILL, filler.Kill());

  // The room the filler held is had again, by the survivor that had just
  // been refused and by a process that starts now.
  const int half = filled / 2;
  Parse(survivor.Call("fill 200000 " + std::to_string(half)), &opened, &status);
  EXPECT_EQ(half, opened) << "status " << status;
  xant_test::Child newcomer(User(), "newcomer");
  ASSERT_EQ("0", newcomer.Call("start"));
  const int third = filled / 3;
  Parse(newcomer.Call("fill 300000 " + std::to_string(third)), &opened, &status);
  EXPECT_EQ(third, opened) << "status " << status;

  // The holder's live lock is still there.
  EXPECT_EQ(std::to_string(XantLockConflict), newcomer.Call("lock 0"));
  EXPECT_EQ(0, holder.Wait());
  EXPECT_EQ(0, survivor.Wait());
  EXPECT_EQ(0, newcomer.Wait());
}

// The same after the filler is killed before anyone met the full file: the
// first failing allocation of the survivor sweeps (no newcomer's start is
// needed for it), and the checker then finds a sound file holding the
// survivor's records alone.
TEST_F(DeadRecordSweepTest, TheFirstAllocationAfterTheKillSweeps) {
  xant_test::Child survivor(User(), "survivor");
  xant_test::Child filler(User(), "filler");
  ASSERT_EQ("0", survivor.Call("start"));
  ASSERT_EQ("0", filler.Call("start"));
  int filled = 0;
  long status = 0;
  Parse(filler.Call("fill 1000 100000"), &filled, &status);
  ASSERT_EQ(XantMemErr, status);
  EXPECT_EQ(128 + SIGKILL, filler.Kill());
  int opened = 0;
  Parse(survivor.Call("fill 200000 " + std::to_string(filled)), &opened, &status);
  // The whole room again, less the few blocks that the hot placement of
  // records may leave between pairs.
  EXPECT_GE(opened, filled - filled / 10) << "status " << status;
  // Nothing of the filler is left, and the file is sound: the survivor's
  // sessions and locks are all there is.
  EXPECT_EQ("1 " + std::to_string(opened) + " " + std::to_string(opened), survivor.Call("check"));
  EXPECT_EQ(0, survivor.Wait());
}

}  // namespace
