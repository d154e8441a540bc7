// The lock manager's life in a process: XantInit and XantClose, repeated
// and doubled, and what the library answers once it is shut down.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "XantNLM.h"
#include "db/DBTestKit.h"
#include "filestore/NLMDB.h"
#include "support/Child.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

namespace {

using xant_test::ActorChild;
using xant_test::Geometry;
using xant_test::Snapshot;
using xant_test::TestDatabase;

std::vector<int32_t> Listed(const TestDatabase& db) {
  return Snapshot(db.DBPath(), Geometry::Of(db.Config())).ListedPIDs();
}

std::vector<int32_t> Table(std::vector<int32_t> leading, const TestDatabase& db) {
  leading.resize(static_cast<size_t>(db.Config().procSlots), 0);
  return leading;
}

// A second XantInit without XantClose lists the process again; one shut-down
// frees the lower of its two entries, and the process stays alive for the
// others through the start-up it still has.
TEST(StartupTest, InitTwiceListedTwiceAndOneShutDownRemovesOne) {
  TestDatabase db(TestDatabase::Small());
  ActorChild twice(db, "twice"), other(db, "other");
  ASSERT_EQ("0", twice.Call("start"));
  ASSERT_EQ("0", twice.Call("start"));
  EXPECT_EQ(Table({twice.pid, twice.pid}, db), Listed(db));

  ASSERT_EQ("0", twice.Call("stop"));
  xant_test::FileImage image = Snapshot(db.DBPath(), Geometry::Of(db.Config()));
  EXPECT_EQ(Table({0, twice.pid}, db), image.ListedPIDs());
  EXPECT_EQ(0u, image.Entry(0).SyncedAt());
  EXPECT_NE(0u, image.Entry(1).SyncedAt());

  // Not a stale file: the newcomer joins in the freed entry.
  ASSERT_EQ("0", other.Call("start"));
  EXPECT_EQ(Table({other.pid, twice.pid}, db), Listed(db));
}

TEST(StartupTest, StartShutDownStartListedOnce) {
  TestDatabase db(TestDatabase::Small());
  int32_t self = getpid();
  ASSERT_EQ(XantNoErr, db.Start());
  EXPECT_EQ(self, gPID);
  ASSERT_EQ(XantNoErr, db.Stop());
  EXPECT_EQ(nullptr, NLMDB::gNLMDB);
  EXPECT_EQ(Table({}, db), Listed(db));

  ASSERT_EQ(XantNoErr, db.Start());
  EXPECT_TRUE(NLMDB::Ready());
  EXPECT_EQ(Table({self}, db), Listed(db));
  ASSERT_EQ(XantNoErr, db.Stop());
  EXPECT_EQ(Table({}, db), Listed(db));
}

// How the library was left before the calls are made.
struct StateCase {
  const char* name;
  // Brings the library into the state; returns what XantClose then answers.
  // Processes it needs meanwhile go into helpers.
  XantStatus (*prepare)(TestDatabase& db, std::unique_ptr<ActorChild>* helper);
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class NotStartedTest : public ::testing::TestWithParam<StateCase> {};

// Every call that returns a status answers XantNotInitializedErr and changes
// nothing; the getters answer their nothing-values.
TEST_P(NotStartedTest, CallsAnswerNotInitialized) {
  TestDatabase db(TestDatabase::Small());
  std::unique_ptr<ActorChild> helper;
  XantStatus closeAnswer = GetParam().prepare(db, &helper);
  std::string file = db.Path("file");
  NLMData* ref = nullptr;
  HostFileRef hostRef = {};
  // Any address: the calls must not look at it.
  NLMData* bogus = reinterpret_cast<NLMData*>(&hostRef);

  struct Call {
    const char* name;
    std::function<XantStatus()> call;
  };
  const Call calls[] = {
      {"XantPosixOpen",
       [&] {
         return XantPosixOpen(file.c_str(), XantDataFork, XantRead | XantWrite, O_RDWR | O_CREAT,
                              0644, &ref, 1, false);
       }},
      {"XantVerdaOpen", [&] { return XantVerdaOpen(&hostRef, XantDataFork, XantRead, &ref, 1); }},
      {"XantCloseRef", [&] { return XantCloseRef(bogus); }},
      {"XantByteRangeLock", [&] { return XantByteRangeLock(bogus, XantWriteLock, 0, 10); }},
      {"XantByteRangeUnlock", [&] { return XantByteRangeUnlock(bogus, XantWriteLock, 0, 10); }},
      {"XantCanRead", [&] { return XantCanRead(bogus, 0, 10); }},
      {"XantCanWrite", [&] { return XantCanWrite(bogus, 0, 10); }},
      {"NLMDebug", [&] { return NLMDebug(0); }},
  };
  auto expectAllRefused = [&] {
    for (const Call& c : calls) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(XantNotInitializedErr, c.call());
    }
    EXPECT_EQ(nullptr, ref);
    EXPECT_FALSE(xant_test::FileExists(file));
    EXPECT_EQ(-1, XantGetDescriptor(bogus));
    EXPECT_EQ(0, XantGetForkRefNum(bogus));
  };
  expectAllRefused();
  EXPECT_EQ(closeAnswer, XantClose());
  EXPECT_EQ(nullptr, NLMDB::gNLMDB);
  expectAllRefused();
  EXPECT_EQ(XantNotInitializedErr, XantClose());
}

INSTANTIATE_TEST_SUITE_P(
    States, NotStartedTest,
    ::testing::Values(StateCase{"AfterShutDown",
                                [](TestDatabase& db, std::unique_ptr<ActorChild>*) {
                                  EXPECT_EQ(XantNoErr, db.Start());
                                  EXPECT_EQ(XantNoErr, db.Stop());
                                  EXPECT_EQ(nullptr, NLMDB::gNLMDB);
                                  return XantStatus{XantNotInitializedErr};
                                }},
                      // A failed start-up leaves the library not started.
                      StateCase{"AfterDBOpenErr",
                                [](TestDatabase& db, std::unique_ptr<ActorChild>*) {
                                  xant_test::DBConfig config = TestDatabase::Small();
                                  config.omitLocation = true;
                                  EXPECT_TRUE(db.WritePrefs(config));
                                  EXPECT_EQ(XantDBOpenErr, db.Start());
                                  EXPECT_EQ(nullptr, NLMDB::gNLMDB);
                                  return XantStatus{XantNotInitializedErr};
                                }},
                      StateCase{"AfterParamErr",
                                [](TestDatabase& db, std::unique_ptr<ActorChild>*) {
                                  xant_test::DBConfig config = TestDatabase::Small();
                                  config.hashSlots = 0;
                                  EXPECT_TRUE(db.WritePrefs(config));
                                  EXPECT_EQ(XantParamErr, db.Start());
                                  EXPECT_EQ(nullptr, NLMDB::gNLMDB);
                                  return XantStatus{XantNotInitializedErr};
                                }},
                      // The table is full of live processes.
                      StateCase{"AfterDBFullErr",
                                [](TestDatabase& db, std::unique_ptr<ActorChild>* holder) {
                                  xant_test::DBConfig config = TestDatabase::Small();
                                  config.procSlots = 1;
                                  EXPECT_TRUE(db.WritePrefs(config));
                                  *holder = std::make_unique<ActorChild>(db, "holder");
                                  EXPECT_EQ("0", (*holder)->Call("start"));
                                  EXPECT_EQ(XantDBFullErr, db.Start());
                                  EXPECT_EQ(nullptr, NLMDB::gNLMDB);
                                  return XantStatus{XantNotInitializedErr};
                                }}),
    [](const ::testing::TestParamInfo<StateCase>& info) { return info.param.name; });

// The shut-down closes the debug stream that the host set.
TEST(StartupTest, ShutDownClosesTheDebugStream) {
  TestDatabase db(TestDatabase::Small());
  int closes = 0;
  cookie_io_functions_t functions = {};
  functions.write = [](void*, const char*, size_t size) -> ssize_t {
    return static_cast<ssize_t>(size);
  };
  functions.close = [](void* cookie) {
    ++*static_cast<int*>(cookie);
    return 0;
  };
  FILE* stream = fopencookie(&closes, "w", functions);
  ASSERT_NE(nullptr, stream);
  gNLMDebugFile = stream;
  EXPECT_EQ(XantNoErr, db.Start());
  EXPECT_EQ(0, closes);
  EXPECT_EQ(XantNoErr, db.Stop());
  EXPECT_EQ(1, closes);
  // Cleared, so that a later shut-down does not close it again.
  EXPECT_EQ(nullptr, gNLMDebugFile);
  gNLMDebugFile = nullptr;
}

// A start-up that fails says why on the debug stream and leaves the stream
// to the host (there is no shut-down to close it); a later start-up with
// usable preferences succeeds.
TEST(StartupTest, FailedStartUpSaysWhyAndCanBeRetried) {
  TestDatabase db(TestDatabase::Small());
  xant_test::DBConfig config = TestDatabase::Small();
  config.omitLocation = true;
  ASSERT_TRUE(db.WritePrefs(config));
  char* said = nullptr;
  size_t saidLength = 0;
  FILE* stream = open_memstream(&said, &saidLength);
  ASSERT_NE(nullptr, stream);
  gNLMDebugFile = stream;
  EXPECT_EQ(XantDBOpenErr, db.Start());
  EXPECT_EQ(stream, gNLMDebugFile);
  EXPECT_EQ(XantNotInitializedErr, XantClose());
  EXPECT_EQ(stream, gNLMDebugFile);
  gNLMDebugFile = nullptr;
  std::fclose(stream);
  EXPECT_EQ(" XantInit: XantDBOpenErr: no database file is named (DB_Location)\n",
            std::string(said, saidLength));
  std::free(said);

  ASSERT_TRUE(db.WritePrefs(TestDatabase::Small()));
  ASSERT_EQ(XantNoErr, db.Start());
  EXPECT_TRUE(NLMDB::Ready());
  EXPECT_EQ(Table({getpid()}, db), Listed(db));
}

// A second start-up of a started process that fails leaves the first one as
// it was: still current, still listed, and its shut-down the one that ends
// the library.
TEST(StartupTest, FailedSecondStartUpKeepsTheFirst) {
  xant_test::DBConfig config = TestDatabase::Small();
  config.procSlots = 1;
  TestDatabase db(config);
  ASSERT_EQ(XantNoErr, db.Start());
  NLMDB* first = NLMDB::gNLMDB;
  DB* firstDB = fDB;
  ASSERT_EQ(XantDBFullErr, XantInit());
  EXPECT_EQ(first, NLMDB::gNLMDB);
  EXPECT_EQ(firstDB, fDB);
  EXPECT_TRUE(NLMDB::Ready());
  EXPECT_EQ(Table({getpid()}, db), Listed(db));
  NLMData* ref = nullptr;
  std::string file = db.Path("file");
  ASSERT_EQ(XantNoErr, XantPosixOpen(file.c_str(), XantDataFork, XantRead | XantWrite,
                                     O_RDWR | O_CREAT, 0644, &ref, 1, false));
  EXPECT_EQ(XantNoErr, XantByteRangeLock(ref, XantWriteLock, 0, 10));
  // Another process sees this one alive: the failed start-up's close of its
  // descriptor did not drop the liveness byte.
  ActorChild other(db, "other");
  EXPECT_EQ("alive", other.Call("probe " + std::to_string(getpid())));
  ASSERT_EQ(XantNoErr, db.Stop());
  EXPECT_EQ(nullptr, NLMDB::gNLMDB);
  EXPECT_EQ(Table({}, db), Listed(db));
}

}  // namespace
