// The database file's mode and group (DB_Mode, DB_Group): applied when the
// file is made, refused when the preferences give a value that cannot be
// one, and the rule by which a process of another user joins a file shared
// with a group.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "XantNLM.h"
#include "support/Child.h"
#include "support/PrefsFile.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

namespace {

using xant_test::DBConfig;
using xant_test::TestDatabase;

// A group no account of a test machine has; only root can give a file to it.
constexpr gid_t kSharedGroup = 4242;
constexpr uid_t kNobody = 65534;

std::string ModeXml(const std::string& mode) {
  return "<key>DB_Mode</key><string>" + mode + "</string>";
}

std::string GroupXml(const std::string& value) { return "<key>DB_Group</key>" + value; }

std::string AllowOthersXml(bool allow) {
  return std::string("<key>DB_AllowOthers</key>") + (allow ? "<true/>" : "<false/>");
}

struct stat StatOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
  return st;
}

// The name of this process's own group, for a DB_Group given by name.
std::string OwnGroupName() {
  struct group* entry = getgrgid(getegid());
  return entry != nullptr ? entry->gr_name : "";
}

// ---------------------------------------------------------------------------
// Applied at creation, exactly, whatever the umask.

struct CreationCase {
  const char* name;
  std::string (*extraXml)();
  mode_t mode;
};

void PrintTo(const CreationCase& c, std::ostream* os) { *os << c.name; }

class CreationTest : public ::testing::TestWithParam<CreationCase> {};

TEST_P(CreationTest, NewFileHasTheModeAndGroup) {
  const CreationCase& c = GetParam();
  DBConfig config = TestDatabase::Small();
  config.extraXml = c.extraXml();
  TestDatabase db(config);
  // A umask that would take every bit but the owner's: DB_Mode is applied
  // as given.
  mode_t saved = umask(077);
  XantStatus status = db.Start();
  umask(saved);
  ASSERT_EQ(XantNoErr, status) << XantLastError();
  struct stat st = StatOf(db.DBPath());
  EXPECT_EQ(c.mode, st.st_mode & 07777);
  EXPECT_EQ(getegid(), st.st_gid);
  EXPECT_EQ(geteuid(), st.st_uid);
  // A second start-up of the same user joins the file as it is.
  ASSERT_EQ(XantNoErr, db.Stop());
  ASSERT_EQ(XantNoErr, db.Start()) << XantLastError();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CreationTest,
    ::testing::Values(
        CreationCase{"Default", [] { return std::string(); }, 0600},
        CreationCase{"OwnerOnly", [] { return ModeXml("0600"); }, 0600},
        CreationCase{"ThreeDigits", [] { return ModeXml("660"); }, 0660},
        CreationCase{"GroupReadWrite", [] { return ModeXml("0660"); }, 0660},
        CreationCase{"GroupNothingOthersNothing", [] { return ModeXml("0700"); }, 0700},
        CreationCase{"EveryoneReadsAndWritesWhenAllowed",
                     [] { return ModeXml("0666") + AllowOthersXml(true); }, 0666},
        // Others write without reading: nothing a reader could stall with.
        CreationCase{"OthersWriteOnlyWhenAllowed",
                     [] { return ModeXml("0662") + AllowOthersXml(true); }, 0662},
        CreationCase{"AllowedButNotUsed", [] { return ModeXml("0660") + AllowOthersXml(true); },
                     0660},
        CreationCase{"GroupByNumber",
                     [] {
                       return ModeXml("0660") +
                              GroupXml("<string>" + std::to_string(getegid()) + "</string>");
                     },
                     0660},
        CreationCase{"GroupAsInteger",
                     [] {
                       return ModeXml("0660") +
                              GroupXml("<integer>" + std::to_string(getegid()) + "</integer>");
                     },
                     0660},
        CreationCase{
            "GroupByName",
            [] { return ModeXml("0660") + GroupXml("<string>" + OwnGroupName() + "</string>"); },
            0660}),
    [](const ::testing::TestParamInfo<CreationCase>& info) { return info.param.name; });

// Root gives the file to a group it is not in, before anyone else can open
// it; an existing file keeps its mode (only a new one gets DB_Mode).
TEST(DBModeGroupTest, RootGivesTheNewFileToTheGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another group";
  DBConfig config = TestDatabase::Small();
  config.extraXml = ModeXml("0660") + GroupXml("<integer>4242</integer>");
  TestDatabase db(config);
  ASSERT_EQ(XantNoErr, db.Start()) << XantLastError();
  EXPECT_EQ(kSharedGroup, StatOf(db.DBPath()).st_gid);
  EXPECT_EQ(0660u, StatOf(db.DBPath()).st_mode & 07777);
  ASSERT_EQ(XantNoErr, db.Stop());

  DBConfig other = db.Config();
  other.extraXml = ModeXml("0600");
  ASSERT_TRUE(db.WritePrefs(other));
  ASSERT_EQ(XantNoErr, db.Start()) << XantLastError();
  EXPECT_EQ(0660u, StatOf(db.DBPath()).st_mode & 07777);
}

// ---------------------------------------------------------------------------
// Values that cannot be a mode or a group: XantParamErr, the reason, and no
// file made.

struct BadValueCase {
  const char* name;
  std::string extraXml;
  const char* reason;  // XantLastError, whole
};

void PrintTo(const BadValueCase& c, std::ostream* os) { *os << c.name; }

class BadValueTest : public ::testing::TestWithParam<BadValueCase> {};

TEST_P(BadValueTest, RefusedWithTheReason) {
  const BadValueCase& c = GetParam();
  DBConfig config = TestDatabase::Small();
  config.extraXml = c.extraXml;
  TestDatabase db(config);
  char* said = nullptr;
  size_t saidLength = 0;
  gNLMDebugFile = open_memstream(&said, &saidLength);
  ASSERT_NE(nullptr, gNLMDebugFile);
  EXPECT_EQ(XantParamErr, db.Start());
  std::fclose(gNLMDebugFile);
  gNLMDebugFile = nullptr;
  EXPECT_STREQ(c.reason, XantLastError());
  EXPECT_EQ(std::string(" XantInit: XantParamErr: ") + c.reason + "\n",
            std::string(said, saidLength));
  std::free(said);
  EXPECT_FALSE(xant_test::FileExists(db.DBPath()));
}

INSTANTIATE_TEST_SUITE_P(
    Preferences, BadValueTest,
    ::testing::Values(
        BadValueCase{"ModeNotOctal", ModeXml("0680"),
                     "DB_Mode is \"0680\", not an octal mode of three or four digits such as "
                     "\"0660\""},
        BadValueCase{"ModeTooLong", ModeXml("00660"),
                     "DB_Mode is \"00660\", not an octal mode of three or four digits such as "
                     "\"0660\""},
        BadValueCase{"ModeEmpty", ModeXml(""),
                     "DB_Mode is \"\", not an octal mode of three or four digits such as "
                     "\"0660\""},
        BadValueCase{"ModeSetUserID", ModeXml("4600"),
                     "DB_Mode is \"4600\": the set-user-ID, set-group-ID and sticky bits have no "
                     "place on the database file"},
        BadValueCase{"ModeOwnerCannotWrite", ModeXml("0460"),
                     "DB_Mode is \"0460\": the owner must be able to read and write the database "
                     "file"},
        // 0660 as a decimal number would be a mode nobody meant.
        BadValueCase{"ModeAsNumber", "<key>DB_Mode</key><integer>432</integer>",
                     "DB_Mode is not a short string; write the mode as an octal string such as "
                     "\"0660\""},
        BadValueCase{"GroupUnknownName",
                     ModeXml("0660") + GroupXml("<string>no-such-group-xant</string>"),
                     "DB_Group is \"no-such-group-xant\", which names no group of this system"},
        BadValueCase{"GroupEmpty", ModeXml("0660") + GroupXml("<string></string>"),
                     "DB_Group is \"\", which names no group of this system"},
        BadValueCase{"GroupNegative", ModeXml("0660") + GroupXml("<integer>-1</integer>"),
                     "DB_Group is -1, a negative number"},
        BadValueCase{"GroupNotANameOrNumber", ModeXml("0660") + GroupXml("<true/>"),
                     "DB_Group is neither a group name of up to 63 bytes nor a group number"},
        BadValueCase{"GroupWithoutGroupAccess", GroupXml("<integer>0</integer>"),
                     "DB_Group is set, but DB_Mode 0600 gives the group no access to the database "
                     "file"},
        // Read without write: a reader gains nothing but the power to stall
        // (read locks on the init bytes and the liveness bytes).
        BadValueCase{"GroupReadsWithoutWrite", ModeXml("0640"),
                     "DB_Mode is 0640: the group may read the database file but not write it, "
                     "which gives them nothing but the power to stall its users"},
        BadValueCase{"GroupReadsWithoutWriteThreeDigits", ModeXml("640"),
                     "DB_Mode is 0640: the group may read the database file but not write it, "
                     "which gives them nothing but the power to stall its users"},
        BadValueCase{"EveryoneReads", ModeXml("0644"),
                     "DB_Mode is 0644: the group and others may read the database file but not "
                     "write it, which gives them nothing but the power to stall its users"},
        BadValueCase{"OthersReadWithoutWrite", ModeXml("0664") + AllowOthersXml(true),
                     "DB_Mode is 0664: others may read the database file but not write it, "
                     "which gives them nothing but the power to stall its users"},
        BadValueCase{"GroupReadsWithoutWriteInItsGroup",
                     ModeXml("0640") + GroupXml("<integer>0</integer>"),
                     "DB_Mode is 0640: the group may read the database file but not write it, "
                     "which gives them nothing but the power to stall its users"},
        // Others at all: only with the key.
        BadValueCase{"OthersReadAndWrite", ModeXml("0666"),
                     "DB_Mode is 0666: every user of the system may reach the database file and "
                     "stall its users (DB_AllowOthers allows it)"},
        BadValueCase{"OthersWithTheKeyFalse", ModeXml("0606") + AllowOthersXml(false),
                     "DB_Mode is 0606: every user of the system may reach the database file and "
                     "stall its users (DB_AllowOthers allows it)"},
        BadValueCase{"OthersExecuteOnly", ModeXml("0601"),
                     "DB_Mode is 0601: every user of the system may reach the database file and "
                     "stall its users (DB_AllowOthers allows it)"},
        BadValueCase{"InitLockWaitNegative",
                     "<key>DB_InitLockWaitMilliseconds</key><integer>-1</integer>",
                     "DB_InitLockWaitMilliseconds is -1, not from 0 to 3600000"},
        BadValueCase{"InitLockWaitAboveAnHour",
                     "<key>DB_InitLockWaitMilliseconds</key><integer>3600001</integer>",
                     "DB_InitLockWaitMilliseconds is 3600001, not from 0 to 3600000"},
        BadValueCase{"InitLockWaitNotAnInteger",
                     "<key>DB_InitLockWaitMilliseconds</key><string>10s</string>",
                     "DB_InitLockWaitMilliseconds is not an integer"}),
    [](const ::testing::TestParamInfo<BadValueCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Another user joins root's file through the group, and only then.

// Runs as kNobody with the given supplementary groups (none: nobody's own
// group only) and answers the status of a start-up and its reason.
std::string StartAsNobody(TestDatabase& db, std::vector<gid_t> groups) {
  xant_test::Child child(
      [&db, groups](const std::string&) -> std::string {
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(kNobody) != 0 ||
            setuid(kNobody) != 0) {
          return "cannot drop to nobody";
        }
        XantStatus status = db.Start();
        return std::to_string(status) + "|" + XantLastError();
      },
      "nobody");
  return child.Call("start");
}

class GroupShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    DBConfig config = TestDatabase::Small();
    config.extraXml = ModeXml("0660") + GroupXml("<integer>4242</integer>");
    fDB = std::make_unique<TestDatabase>(config);
    ASSERT_TRUE(fDB->Dir().AllowAllUsers());
    ASSERT_EQ(0, chmod(fDB->PrefsPath(), 0644));
    // Root makes the file, shared with the group, and stays in it.
    ASSERT_EQ(XantNoErr, fDB->Start()) << XantLastError();
  }

  std::unique_ptr<TestDatabase> fDB;
};

TEST_F(GroupShareTest, MemberOfTheGroupJoins) {
  EXPECT_EQ("0|", StartAsNobody(*fDB, {kSharedGroup}));
}

// Not in the group: the file's mode keeps it out, and it says so.
TEST_F(GroupShareTest, OutsiderCannotOpenAndSaysWhy) {
  EXPECT_EQ(std::to_string(XantDBOpenErr) + "|cannot open the database " + fDB->DBPath() +
                ": Permission denied (open)",
            StartAsNobody(*fDB, {}));
}

// A file whose mode is no longer DB_Mode (its owner widened it) is not the
// one the preferences describe: a member is refused, with both modes named.
TEST_F(GroupShareTest, FileOfAnotherModeIsNotTrusted) {
  ASSERT_EQ(0, chmod(fDB->DBPath().c_str(), 0666));
  std::string reply = StartAsNobody(*fDB, {kSharedGroup});
  EXPECT_EQ(0u, reply.find(std::to_string(XantDBOpenErr) + "|")) << reply;
  EXPECT_NE(std::string::npos,
            reply.find("is not shared with DB_Group 4242 and DB_Mode 0660 (it has group 4242 and "
                       "mode 0666)"))
      << reply;
}

// A user who may not give a file to the group makes none: the new, empty
// file is removed again, and the reason names the step.
TEST(DBModeGroupTest, CreatorOutsideTheGroupLeavesNoFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  DBConfig config = TestDatabase::Small();
  config.extraXml = ModeXml("0660") + GroupXml("<integer>4242</integer>");
  TestDatabase db(config);
  ASSERT_TRUE(db.Dir().AllowAllUsers());
  ASSERT_EQ(0, chmod(db.PrefsPath(), 0644));
  EXPECT_EQ(std::to_string(XantDBOpenErr) + "|cannot open the database " + db.DBPath() +
                ": Operation not permitted (fchown)",
            StartAsNobody(db, {}));
  EXPECT_FALSE(xant_test::FileExists(db.DBPath()));
}

}  // namespace
