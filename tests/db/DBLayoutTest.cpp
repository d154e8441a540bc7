// The layout the database file records in its header (size, hash slots,
// process entries): a start-up whose preferences give other numbers never
// joins a file in use, says both sets of numbers, and leaves the users'
// opens and locks as they were; once nobody uses the file, it is rebuilt to
// the newcomer's numbers.
//
// Every user is a child process with a preferences file of its own; the test
// process looks at the database file only from processes forked for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "XantNLM.h"
#include "db/DBTestKit.h"
#include "diag/Checker.h"
#include "support/Child.h"
#include "support/PrefsFile.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

namespace {

using xant_test::DBConfig;
using xant_test::Geometry;
using xant_test::TestDatabase;

// Files the live user holds: the first half opened with every deny mode,
// the second half opened for reading and writing and write-locked.
constexpr int kFiles = 16;
constexpr int kDenied = kFiles / 2;

// A library user whose preferences file is prefsPath:
//   start   XantInit ["status|XantLastError()"]
//   hold    opens and locks the files as above ["ok" or what failed]
//   probe   for each file, what another session gets: "D" its open denied,
//           "C" its write lock of the held range refused, else the status
//   pid     its pid
xant_test::Child LayoutUser(const TestDatabase& db, const std::string& prefsPath,
                            const std::string& name) {
  return xant_test::Child(
      [&db, prefsPath](const std::string& command) -> std::string {
        auto file = [&db](int i) { return db.Path("file" + std::to_string(i)); };
        if (command == "start") {
          gPrefsFile = prefsPath.c_str();
          XantStatus status = XantInit();
          return std::to_string(status) + "|" + XantLastError();
        }
        if (command == "hold") {
          for (int i = 0; i < kFiles; ++i) {
            NLMData* ref = nullptr;
            int32_t perms = i < kDenied ? XantRead | XantWrite | XantDenyRead | XantDenyWrite
                                        : XantRead | XantWrite;
            XantStatus status = XantPosixOpen(file(i).c_str(), XantDataFork, perms,
                                              O_RDWR | O_CREAT, 0644, &ref, 1, false);
            if (status != XantNoErr) return "open " + std::to_string(i) + ": " + errStr(status);
            if (i < kDenied) continue;
            status = XantByteRangeLock(ref, XantWriteLock, 0, 100);
            if (status != XantNoErr) return "lock " + std::to_string(i) + ": " + errStr(status);
          }
          return "ok";
        }
        if (command == "probe") {
          std::string seen;
          for (int i = 0; i < kFiles; ++i) {
            NLMData* ref = nullptr;
            XantStatus status = XantPosixOpen(file(i).c_str(), XantDataFork, XantRead | XantWrite,
                                              O_RDWR, 0644, &ref, 2, false);
            if (status == XantNoErr) {
              status = XantByteRangeLock(ref, XantWriteLock, 50, 10);
              (void)XantCloseRef(ref);
            }
            seen += status == XantOpenDenied     ? "D"
                    : status == XantLockConflict ? "C"
                                                 : std::string("[") + errStr(status) + "]";
          }
          return seen;
        }
        if (command == "pid") return std::to_string(getpid());
        return "unknown command: " + command;
      },
      name);
}

struct LayoutCase {
  const char* name;
  Geometry user;      // the layout the live user made the file with
  Geometry newcomer;  // the preferences of the start-up that comes later
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

DBConfig ConfigOf(const Geometry& g) {
  DBConfig config;
  config.size = g.size;
  config.hashSlots = g.hashSlots;
  config.procSlots = g.procSlots;
  return config;
}

std::string Numbers(const Geometry& g) {
  return std::to_string(g.size) + ", " + std::to_string(g.hashSlots) + " and " +
         std::to_string(g.procSlots);
}

class LayoutMismatchTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutMismatchTest, RefusedWhileInUseRebuiltOnceAlone) {
  const LayoutCase& c = GetParam();
  TestDatabase db(ConfigOf(c.user));
  DBConfig newcomerConfig = ConfigOf(c.newcomer);
  newcomerConfig.location = db.DBPath();
  std::string newcomerPrefs = db.Path("newcomer.plist");
  ASSERT_TRUE(xant_test::WritePrefsFile(newcomerPrefs, newcomerConfig));

  xant_test::Child user = LayoutUser(db, db.PrefsPath(), "live user");
  ASSERT_EQ("0|", user.Call("start"));
  ASSERT_EQ("ok", user.Call("hold"));
  std::vector<uint8_t> before = xant_test::ReadDBFile(db.DBPath());

  xant_test::Child newcomer = LayoutUser(db, newcomerPrefs, "newcomer");
  std::string reply = newcomer.Call("start");
  EXPECT_EQ(0u, reply.find(std::to_string(XantDBOpenErr) + "|")) << reply;
  // Both sets of numbers: the file's, and the newcomer's.
  EXPECT_NE(std::string::npos,
            reply.find("was made with DB_INIT_SIZE " + std::to_string(c.user.size) +
                       ", DB_HASH_TABLE_MAX " + std::to_string(c.user.hashSlots) +
                       " and DB_PROC_TABLE_MAX " + std::to_string(c.user.procSlots)))
      << reply;
  EXPECT_NE(std::string::npos, reply.find("this configuration gives " + Numbers(c.newcomer)))
      << reply;
  // Nothing of the user's is lost: the file is as it was, every deny mode
  // and lock still holds for a peer of the user's layout, and the file is
  // sound in it.
  EXPECT_TRUE(before == xant_test::ReadDBFile(db.DBPath())) << "the refused start changed it";
  xant_test::Child peer = LayoutUser(db, db.PrefsPath(), "peer");
  ASSERT_EQ("0|", peer.Call("start"));
  EXPECT_EQ(std::string(kDenied, 'D') + std::string(kFiles - kDenied, 'C'), peer.Call("probe"));
  DBGeometry userGeometry{c.user.size, c.user.hashSlots, c.user.procSlots};
  CheckReport report = CheckDatabaseFile(db.DBPath().c_str(), userGeometry);
  EXPECT_TRUE(report.sound) << (report.errors.empty() ? "" : report.errors[0].what);
  EXPECT_EQ(uint32_t{kFiles}, report.fileRecords);

  // Once the users are dead, the newcomer rebuilds the file to its numbers.
  EXPECT_EQ(128 + SIGKILL, user.Kill());
  EXPECT_EQ(128 + SIGKILL, peer.Kill());
  ASSERT_EQ("0|", newcomer.Call("start"));
  xant_test::FileImage image = xant_test::Snapshot(db.DBPath(), c.newcomer);
  xant_test::ExpectFreshLayout(image, std::stoi(newcomer.Call("pid")));
  EXPECT_LE(uint64_t{c.newcomer.size}, static_cast<uint64_t>(xant_test::FileSize(db.DBPath())));
  // Sound in its new layout, even when the file is longer than it (its
  // trailer stands at the new size's end).
  DBGeometry newGeometry{c.newcomer.size, c.newcomer.hashSlots, c.newcomer.procSlots};
  CheckReport rebuilt = CheckDatabaseFile(db.DBPath().c_str(), newGeometry);
  EXPECT_TRUE(rebuilt.sound) << (rebuilt.errors.empty() ? "" : rebuilt.errors[0].what);
}

// The library's defaults are 2097152 bytes, 4096 slots and 1000 entries.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutMismatchTest,
    ::testing::Values(LayoutCase{"FewerHashSlots", {2097152, 4096, 1000}, {2097152, 1024, 1000}},
                      LayoutCase{"MoreHashSlots", {2097152, 1024, 1000}, {2097152, 4096, 1000}},
                      LayoutCase{"MoreProcessEntries", {2097152, 4096, 100}, {2097152, 4096, 1000}},
                      LayoutCase{
                          "FewerProcessEntries", {2097152, 4096, 1000}, {2097152, 4096, 100}},
                      // A file larger than the newcomer's size: it once joined and mapped
                      // only part of the region.
                      LayoutCase{"SmallerSize", {2097152, 4096, 1000}, {1048576, 4096, 1000}},
                      LayoutCase{"LargerSize", {1048576, 4096, 1000}, {2097152, 4096, 1000}},
                      LayoutCase{"AllThreeOther", {2097152, 4096, 1000}, {4194304, 1024, 100}}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

// A file in use whose layout words were damaged from outside is refused as
// one of another layout: its users keep what they hold.
TEST(DBLayoutTest, DamagedLayoutWordRefusedWhileInUse) {
  TestDatabase db(TestDatabase::Small());
  xant_test::Child user = LayoutUser(db, db.PrefsPath(), "live user");
  ASSERT_EQ("0|", user.Call("start"));
  ASSERT_EQ("ok", user.Call("hold"));
  std::string words = xant_test::InOtherProcess([&db] {
    int fd = open(db.DBPath().c_str(), O_RDWR | O_CLOEXEC);
    uint32_t slots = 128;
    bool written = fd >= 0 && pwrite(fd, &slots, sizeof slots, 32) == sizeof slots;
    if (fd >= 0) close(fd);
    return std::string(written ? "ok" : "failed");
  });
  ASSERT_EQ("ok", words);
  xant_test::Child newcomer = LayoutUser(db, db.PrefsPath(), "newcomer");
  std::string reply = newcomer.Call("start");
  EXPECT_EQ(0u, reply.find(std::to_string(XantDBOpenErr) + "|")) << reply;
  EXPECT_NE(std::string::npos, reply.find("DB_HASH_TABLE_MAX 128")) << reply;
  EXPECT_EQ(65536, xant_test::FileSize(db.DBPath()));
}

// A file of the format before, which records no layout, is refused while in
// use (its users would join any layout) and rebuilt with this one's layout
// once alone.
TEST(DBLayoutTest, FileOfTheFormatBeforeRecordsNoLayout) {
  TestDatabase db(TestDatabase::Small());
  Geometry g = Geometry::Of(db.Config());
  xant_test::Child user = LayoutUser(db, db.PrefsPath(), "live user");
  ASSERT_EQ("0|", user.Call("start"));
  std::string patched = xant_test::InOtherProcess([&db] {
    int fd = open(db.DBPath().c_str(), O_RDWR | O_CLOEXEC);
    uint32_t words[5] = {3, 0, 0, 0, 0};  // format 3; its heads 1 to 3 were 0
    bool ok = fd >= 0 && pread(fd, &words[1], 4, 24) == 4 &&
              pwrite(fd, words, sizeof words, 20) == sizeof words;
    if (fd >= 0) close(fd);
    return std::string(ok ? "ok" : "failed");
  });
  ASSERT_EQ("ok", patched);
  xant_test::Child newcomer = LayoutUser(db, db.PrefsPath(), "newcomer");
  std::string reply = newcomer.Call("start");
  EXPECT_EQ(0u, reply.find(std::to_string(XantDBOpenErr) + "|")) << reply;
  EXPECT_NE(std::string::npos, reply.find("has format 3")) << reply;
  EXPECT_EQ(128 + SIGKILL, user.Kill());
  ASSERT_EQ("0|", newcomer.Call("start"));
  xant_test::ExpectFreshLayout(xant_test::Snapshot(db.DBPath(), g),
                               std::stoi(newcomer.Call("pid")));
}

}  // namespace
