// The opening of the database file against what it must not take or change:
// a symbolic link, a FIFO or a device at the path, a file of another user,
// and a file that live processes use with another configuration.
//
// The openers are children; the test process looks at the files from
// outside and never starts the library itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "XantNLM.h"
#include "db/DBTestKit.h"
#include "filestore/NLMDB.h"
#include "support/Child.h"
#include "support/PrefsFile.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

namespace {

using xant_test::DBConfig;
using xant_test::Geometry;
using xant_test::TestDatabase;

constexpr char kAllowOtherOwner[] = "<key>DB_AllowOtherOwner</key><true/>";

// A library user on command:
//   start    XantInit with the debug stream caught ["status|what it said"]
//   lock     opens the shared file and write-locks bytes 0 to 99 [status]
//   started  whether a manager is installed [1 or 0]
struct User {
  User(TestDatabase& db, const std::string& name)
      : child(
            [&db, file = db.Path("shared")](const std::string& command) -> std::string {
              static NLMData* ref = nullptr;
              if (command == "start") {
                char* said = nullptr;
                size_t length = 0;
                gNLMDebugFile = open_memstream(&said, &length);
                XantStatus status = db.Start();
                std::fclose(gNLMDebugFile);
                gNLMDebugFile = nullptr;
                std::string reply = std::to_string(status) + "|" + std::string(said, length);
                std::free(said);
                return reply;
              }
              if (command == "lock") {
                XantStatus status = XantPosixOpen(file.c_str(), XantDataFork, XantRead | XantWrite,
                                                  O_RDWR | O_CREAT, 0644, &ref, 1, false);
                if (status != XantNoErr) return "open " + std::to_string(status);
                return std::to_string(XantByteRangeLock(ref, XantWriteLock, 0, 100));
              }
              if (command == "started") return NLMDB::gNLMDB != nullptr ? "1" : "0";
              return "unknown command: " + command;
            },
            name) {}

  // The status of a start-up; the reason it gave goes into *said.
  XantStatus Start(std::string* said = nullptr) {
    std::string reply = child.Call("start");
    size_t bar = reply.find('|');
    if (said != nullptr) *said = bar == std::string::npos ? "" : reply.substr(bar + 1);
    return static_cast<XantStatus>(std::atoi(reply.substr(0, bar).c_str()));
  }

  xant_test::Child child;
};

struct stat LinkStat(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
  return st;
}

// ---------------------------------------------------------------------------
// What lies at the path.

struct PathCase {
  const char* name;
  // Puts something at the database's path (or points the preferences
  // elsewhere).
  void (*plant)(TestDatabase& db);
  // Checks that it is as it was.
  void (*expectUntouched)(TestDatabase& db);
  const char* reason;  // a part of what the start-up says
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class RefusedPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(RefusedPathTest, DBOpenErrAndNothingChanged) {
  const PathCase& c = GetParam();
  TestDatabase db(TestDatabase::Small());
  c.plant(db);
  User opener(db, "opener");
  std::string said;
  EXPECT_EQ(XantDBOpenErr, opener.Start(&said));
  EXPECT_EQ(0u, said.find(" XantInit: XantDBOpenErr: ")) << said;
  EXPECT_NE(std::string::npos, said.find(c.reason)) << said;
  EXPECT_EQ("0", opener.child.Call("started"));
  c.expectUntouched(db);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RefusedPathTest,
    ::testing::Values(
        // As root, following it would overwrite the target with a database.
        PathCase{"LinkToAnExistingFile",
                 [](TestDatabase& db) {
                   ASSERT_TRUE(xant_test::WriteFileText(db.Path("target"), "precious"));
                   ASSERT_EQ(0, symlink(db.Path("target").c_str(), db.DBPath().c_str()));
                 },
                 [](TestDatabase& db) {
                   EXPECT_TRUE(S_ISLNK(LinkStat(db.DBPath()).st_mode));
                   EXPECT_EQ(8, xant_test::FileSize(db.Path("target")));
                   std::vector<uint8_t> bytes = xant_test::ReadDBFile(db.Path("target"));
                   EXPECT_EQ("precious", std::string(bytes.begin(), bytes.end()));
                 },
                 "is a symbolic link"},
        PathCase{"DanglingLink",
                 [](TestDatabase& db) {
                   ASSERT_EQ(0, symlink(db.Path("nowhere").c_str(), db.DBPath().c_str()));
                 },
                 [](TestDatabase& db) {
                   EXPECT_TRUE(S_ISLNK(LinkStat(db.DBPath()).st_mode));
                   EXPECT_FALSE(xant_test::FileExists(db.Path("nowhere")));
                 },
                 "is a symbolic link"},
        // A link to a link is refused at the first.
        PathCase{"LinkToALinkToAFile",
                 [](TestDatabase& db) {
                   ASSERT_TRUE(xant_test::WriteFileText(db.Path("target"), "precious"));
                   ASSERT_EQ(0, symlink(db.Path("target").c_str(), db.Path("hop").c_str()));
                   ASSERT_EQ(0, symlink(db.Path("hop").c_str(), db.DBPath().c_str()));
                 },
                 [](TestDatabase& db) { EXPECT_EQ(8, xant_test::FileSize(db.Path("target"))); },
                 "is a symbolic link"},
        // Opened without O_NONBLOCK for reading only, it would block.
        PathCase{"FIFO", [](TestDatabase& db) { ASSERT_EQ(0, mkfifo(db.DBPath().c_str(), 0600)); },
                 [](TestDatabase& db) { EXPECT_TRUE(S_ISFIFO(LinkStat(db.DBPath()).st_mode)); },
                 "is not a regular file"},
        // Mapped, it gives each process private zeroes: no coordination.
        PathCase{"DevZero",
                 [](TestDatabase& db) {
                   DBConfig config = TestDatabase::Small();
                   config.location = "/dev/zero";
                   ASSERT_TRUE(db.WritePrefs(config));
                 },
                 [](TestDatabase&) { EXPECT_TRUE(S_ISCHR(LinkStat("/dev/zero").st_mode)); },
                 "/dev/zero is not a regular file"}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; });

// A database of another user: refused unless the preferences allow it. The
// case that matters is root's server meeting a file that a user made.
TEST(DBOpenSafetyTest, FileOfAnotherOwnerRefusedUnlessAllowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  TestDatabase db(TestDatabase::Small());
  Geometry g = Geometry::Of(db.Config());
  {
    User creator(db, "creator");
    ASSERT_EQ(XantNoErr, creator.Start());
  }
  const uid_t kOther = 65534;
  ASSERT_EQ(0, chown(db.DBPath().c_str(), kOther, kOther));
  std::vector<uint8_t> before = xant_test::ReadDBFile(db.DBPath());

  User refused(db, "refused");
  std::string said;
  EXPECT_EQ(XantDBOpenErr, refused.Start(&said));
  EXPECT_NE(std::string::npos, said.find("is owned by uid 65534, not by uid 0")) << said;
  EXPECT_NE(std::string::npos, said.find("DB_AllowOtherOwner")) << said;
  EXPECT_TRUE(before == xant_test::ReadDBFile(db.DBPath())) << "the file changed";

  DBConfig allowing = db.Config();
  allowing.extraXml = kAllowOtherOwner;
  ASSERT_TRUE(db.WritePrefs(allowing));
  User allowed(db, "allowed");
  ASSERT_EQ(XantNoErr, allowed.Start());
  EXPECT_EQ(kOther, LinkStat(db.DBPath()).st_uid);
  EXPECT_EQ(g.size, static_cast<uint64_t>(xant_test::FileSize(db.DBPath())));
}

// Openers that find no file all end up in the one file that the first of
// them made: the loser of the exclusive create opens the winner's file.
TEST(DBOpenSafetyTest, ConcurrentCreatorsShareOneFile) {
  TestDatabase db(TestDatabase::Small());
  Geometry g = Geometry::Of(db.Config());
  std::vector<std::unique_ptr<xant_test::ActorChild>> openers;
  for (int i = 0; i < 4; ++i) {
    openers.push_back(std::make_unique<xant_test::ActorChild>(db, "opener " + std::to_string(i)));
  }
  for (auto& opener : openers) ASSERT_TRUE(opener->child.Send("start"));
  std::vector<int32_t> expected;
  for (auto& opener : openers) {
    EXPECT_EQ("0", opener->child.WaitReply());
    expected.push_back(opener->pid);
  }
  std::vector<int32_t> listed = xant_test::Snapshot(db.DBPath(), g).ListedPIDs();
  listed.erase(std::remove(listed.begin(), listed.end(), 0), listed.end());
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, listed);
}

// ---------------------------------------------------------------------------
// A file in use is never made anew under its users.

struct InUseCase {
  const char* name;
  // Changes what the second opener meets: its configuration or the file.
  void (*change)(TestDatabase& db);
  const char* reason;
  bool rebuiltInPlace;  // after the user died: rebuilt in the same file (else replaced)
};

void PrintTo(const InUseCase& c, std::ostream* os) { *os << c.name; }

class FileInUseTest : public ::testing::TestWithParam<InUseCase> {};

TEST_P(FileInUseTest, RefusedWhileAUserLivesAndMadeAnewAfter) {
  const InUseCase& c = GetParam();
  TestDatabase db(TestDatabase::Small());
  Geometry small = Geometry::Of(db.Config());
  User live(db, "live user");
  ASSERT_EQ(XantNoErr, live.Start());
  ASSERT_EQ("0", live.child.Call("lock"));
  DBConfig usersConfig = db.Config();
  c.change(db);
  DBConfig secondConfig = db.Config();
  struct stat before = LinkStat(db.DBPath());
  std::vector<uint8_t> bytesBefore = xant_test::ReadDBFile(db.DBPath());

  User second(db, "second");
  std::string said;
  EXPECT_EQ(XantDBOpenErr, second.Start(&said));
  EXPECT_NE(std::string::npos, said.find(c.reason)) << said;
  EXPECT_NE(std::string::npos, said.find("other processes use it")) << said;
  EXPECT_EQ("0", second.child.Call("started"));
  struct stat after = LinkStat(db.DBPath());
  EXPECT_EQ(before.st_ino, after.st_ino) << "replaced under its user";
  EXPECT_EQ(before.st_size, after.st_size);
  EXPECT_TRUE(bytesBefore == xant_test::ReadDBFile(db.DBPath())) << "changed under its user";

  // The user's lock still holds for a process of its own configuration.
  if (after.st_size >= static_cast<off_t>(small.size)) {
    ASSERT_TRUE(db.WritePrefs(usersConfig));
    User peer(db, "peer");
    ASSERT_EQ(XantNoErr, peer.Start());
    EXPECT_EQ(std::to_string(XantLockConflict), peer.child.Call("lock"));
    peer.child.Kill();
    ASSERT_TRUE(db.WritePrefs(secondConfig));
  }

  live.child.Kill();
  EXPECT_EQ(XantNoErr, second.Start());
  Geometry g = Geometry::Of(secondConfig);
  EXPECT_LE(g.size, static_cast<uint64_t>(xant_test::FileSize(db.DBPath())));
  xant_test::FileImage image = xant_test::Snapshot(db.DBPath(), g);
  EXPECT_EQ(second.child.Pid(), image.Entry(0).pid);
  // A replacement may get the freed inode number back, so only a rebuild in
  // place is told by it.
  if (c.rebuiltInPlace) {
    EXPECT_EQ(before.st_ino, LinkStat(db.DBPath()).st_ino);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FileInUseTest,
    ::testing::Values(
        InUseCase{"LargerSize",
                  [](TestDatabase& db) {
                    DBConfig config = db.Config();
                    config.size *= 2;
                    ASSERT_TRUE(db.WritePrefs(config));
                  },
                  "DB_PROC_TABLE_MAX 8, and other processes use it; this configuration gives "
                  "131072, 64 and 8",
                  false},
        // The user's table has 8 entries, more than the newcomer's layout
        // holds: once taken for a stale file and rebuilt.
        InUseCase{"FewerProcessEntries",
                  [](TestDatabase& db) {
                    DBConfig config = db.Config();
                    config.procSlots = 4;
                    ASSERT_TRUE(db.WritePrefs(config));
                  },
                  "DB_PROC_TABLE_MAX 8, and other processes use it; this configuration gives "
                  "65536, 64 and 4",
                  true},
        // The file is cut short from outside (its users would die of SIGBUS
        // at the first touch beyond the cut; that is not defended against).
        InUseCase{"TruncatedFromOutside",
                  [](TestDatabase& db) { ASSERT_EQ(0, truncate(db.DBPath().c_str(), 4096)); },
                  "is smaller than DB_INIT_SIZE", false}),
    [](const ::testing::TestParamInfo<InUseCase>& info) { return info.param.name; });

// Another start-up of the same process counts as a user too: a process must
// not rebuild the file under its own earlier start-up.
TEST(DBOpenSafetyTest, OwnEarlierStartUpIsAUser) {
  TestDatabase db(TestDatabase::Small());
  xant_test::Child twice([&](const std::string& command) -> std::string {
    if (command == "first") return std::to_string(db.Start());
    DBConfig larger = db.Config();
    larger.size *= 2;
    if (!db.WritePrefs(larger)) return "cannot write";
    XantStatus second = XantInit();
    bool firstKept = NLMDB::Ready() && NLMDB::gNLMDB->fDatabase->fDBSize == 65536;
    return std::to_string(second) + (firstKept ? " kept" : " lost");
  });
  ASSERT_EQ("0", twice.Call("first"));
  ino_t inode = LinkStat(db.DBPath()).st_ino;
  EXPECT_EQ(std::to_string(XantDBOpenErr) + " kept", twice.Call("second"));
  EXPECT_EQ(inode, LinkStat(db.DBPath()).st_ino);
  EXPECT_EQ(65536, xant_test::FileSize(db.DBPath()));
}

}  // namespace
