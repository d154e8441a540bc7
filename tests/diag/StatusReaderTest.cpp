// The status reader's time limit: a reading of a file whose record mutex is
// kept by a process that does not go on (stopped by SIGSTOP) gives up at the
// limit, as a reading of a file whose database mutex is kept does, through
// each of the four ways in (a tool's reading and image, the running
// library's own). Once the holder is dead, the next reading breaks its hold
// and succeeds. Throughout a reading the exported fDB names the running
// library's database: the reader goes by a DB object of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "XantNLM.h"
#include "diag/StatusReader.h"
#include "filestore/LockedFileRecord.h"
#include "filestore/NLMDB.h"
#include "records/DBWalk.h"
#include "records/NLMDBFileRec.h"
#include "support/Child.h"
#include "support/TestDatabase.h"

namespace {

using xant_test::Child;
using xant_test::TestDatabase;

constexpr int kLimitMs = 300;

struct ReadCase {
  const char* name;
  std::function<XantStatus(TestDatabase& db, int limitMs)> read;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

DBGeometry GeometryOf(const xant_test::DBConfig& config) {
  return DBGeometry{static_cast<uint32_t>(config.size), static_cast<uint32_t>(config.hashSlots),
                    static_cast<uint32_t>(config.procSlots)};
}

const ReadCase kCases[] = {
    {"ReadDatabaseStatus",
     [](TestDatabase& db, int limitMs) {
       DBStatus status;
       return ReadDatabaseStatus(db.DBPath().c_str(), GeometryOf(db.Config()), limitMs, &status);
     }},
    {"CopyDatabaseImage",
     [](TestDatabase& db, int limitMs) {
       std::vector<uint8_t> image;
       int sysError = 0;
       return CopyDatabaseImage(db.DBPath().c_str(), GeometryOf(db.Config()), limitMs, &image,
                                &sysError);
     }},
    {"OpenDatabaseStatus",
     [](TestDatabase&, int limitMs) {
       DBStatus status;
       return OpenDatabaseStatus(dbwalk::TheDB(), limitMs, &status);
     }},
    {"CopyOpenDatabaseImage",
     [](TestDatabase&, int limitMs) {
       std::vector<uint8_t> image;
       return CopyOpenDatabaseImage(dbwalk::TheDB(), limitMs, &image);
     }},
};

class StatusReaderLimitTest : public testing::TestWithParam<ReadCase> {
 protected:
  TestDatabase db_{TestDatabase::Small()};
};

TEST_P(StatusReaderLimitTest, AStoppedHolderOfARecordMutexEndsTheReadingAtTheLimit) {
  // The holder: a user with one file record whose mutex it keeps.
  Child holder([this](const std::string& command) -> std::string {
    if (command == "start") return std::to_string(db_.Start());
    // A process group of its own before it is stopped: a stopped process
    // in a group that becomes orphaned gets SIGHUP and SIGCONT (the test
    // runner may give the test a session of its own).
    if (command == "ownpgrp") return std::to_string(setpgid(0, 0));
    if (command == "hold") {
      NLMDBFileRec* rec =
          dbwalk::TheManager().FindElseCreateFileRecord({1300, XantDataFork}).Detach();
      return rec != nullptr ? "held" : "none";
    }
    return "unknown command: " + command;
  });
  ASSERT_EQ("0", holder.Call("start"));
  ASSERT_EQ(XantNoErr, db_.Start());
  ASSERT_EQ(XantNoErr, GetParam().read(db_, kLimitMs)) << "a reading of a quiet file";
  ASSERT_EQ("0", holder.Call("ownpgrp"));
  ASSERT_EQ("held", holder.Call("hold"));
  ASSERT_EQ(0, kill(holder.Pid(), SIGSTOP));

  const uint64_t begun = GetElapsedMilliSeconds();
  EXPECT_EQ(XantLockConflict, GetParam().read(db_, kLimitMs));
  const uint64_t took = GetElapsedMilliSeconds() - begun;
  EXPECT_GE(took, static_cast<uint64_t>(kLimitMs));
  EXPECT_LT(took, static_cast<uint64_t>(10 * kLimitMs)) << "the reading overran its limit";

  ASSERT_EQ(128 + SIGKILL, holder.Kill());
  EXPECT_EQ(XantNoErr, GetParam().read(db_, kLimitMs)) << "the dead holder's hold stayed";
}

TEST_P(StatusReaderLimitTest, TheLibrarysDatabaseStaysExportedThroughoutAReading) {
  // A user that keeps a record mutex (alive, and never letting go): the
  // reading waits for it up to its limit, so a watcher has the whole
  // limit to see fDB change.
  Child holder([this](const std::string& command) -> std::string {
    if (command == "start") return std::to_string(db_.Start());
    if (command == "hold") {
      NLMDBFileRec* rec =
          dbwalk::TheManager().FindElseCreateFileRecord({1301, XantDataFork}).Detach();
      return rec != nullptr ? "held" : "none";
    }
    return "unknown command: " + command;
  });
  ASSERT_EQ("0", holder.Call("start"));
  ASSERT_EQ(XantNoErr, db_.Start());
  DB* const library = &dbwalk::TheDB();
  ASSERT_EQ(library, fDB) << "the start-up exports its database";
  ASSERT_EQ("held", holder.Call("hold"));

  std::atomic<bool> reading{true};
  std::atomic<uint32_t> looks{0};
  std::atomic<uint32_t> others{0};
  std::thread watcher([&] {
    while (reading.load()) {
      if (__atomic_load_n(&fDB, __ATOMIC_RELAXED) != library) ++others;
      ++looks;
      std::this_thread::yield();
    }
  });
  EXPECT_EQ(XantLockConflict, GetParam().read(db_, kLimitMs));
  reading = false;
  watcher.join();
  EXPECT_GT(looks.load(), 0u);
  EXPECT_EQ(0u, others.load()) << "fDB named another database during the reading";
  EXPECT_EQ(library, fDB);
  ASSERT_EQ(128 + SIGKILL, holder.Kill());
  EXPECT_EQ(XantNoErr, GetParam().read(db_, kLimitMs)) << "the dead holder's hold stayed";
  EXPECT_EQ(library, fDB);
}

INSTANTIATE_TEST_SUITE_P(Readings, StatusReaderLimitTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ReadCase>& info) {
                           return info.param.name;
                         });

}  // namespace
