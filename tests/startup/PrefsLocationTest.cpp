// Which preferences file a start-up reads (gPrefsFile set by the host, else
// XANT_PREFS, else the default file) and where the database goes when there
// is no preferences file at the default place. The defaults are moved into
// the test's folder through Config.h's seam, so nothing here reaches /etc or
// /run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "XantNLM.h"
#include "config/Config.h"
#include "support/PrefsFile.h"
#include "support/TempDir.h"

namespace {

using xant_test::FileExists;

// The defaults in the test's folder, XANT_PREFS unset and gPrefsFile at its
// starting value for the test's run; everything put back afterwards.
class PrefsLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fSavedPrefsFile = gPrefsFile;
    const char* env = std::getenv("XANT_PREFS");
    fHadEnv = env != nullptr;
    if (fHadEnv) fSavedEnv = env;
    ASSERT_EQ(0, unsetenv("XANT_PREFS"));
    gPrefsFile = kDefaultPrefsFileSetting;
    fDefaultPrefs = fDir.Path("etc/xantnlm.plist");
    fDefaultDB = fDir.Path("run/xantnlm/nlm.db");
    ASSERT_EQ(0, mkdir(fDir.Path("etc").c_str(), 0755));
    ASSERT_EQ(0, mkdir(fDir.Path("run").c_str(), 0755));
    SetDefaultLocationsForTesting(fDefaultPrefs.c_str(), fDefaultDB.c_str());
  }
  void TearDown() override {
    if (fStarted) (void)XantClose();
    SetDefaultLocationsForTesting(nullptr, nullptr);
    gPrefsFile = fSavedPrefsFile;
    if (fHadEnv) {
      setenv("XANT_PREFS", fSavedEnv.c_str(), 1);
    } else {
      unsetenv("XANT_PREFS");
    }
  }

  // A small preferences file at path whose database is the file name in
  // the test's folder.
  void WritePrefs(const std::string& path, const std::string& name) {
    xant_test::DBConfig config;
    config.location = fDir.Path(name);
    config.size = 64 * 1024;
    config.hashSlots = 64;
    config.procSlots = 8;
    ASSERT_TRUE(xant_test::WritePrefsFile(path, config));
  }

  XantStatus Start() {
    XantStatus status = XantInit();
    fStarted = status == XantNoErr;
    return status;
  }

  xant_test::TempDir fDir;
  std::string fDefaultPrefs;
  std::string fDefaultDB;

 private:
  const char* fSavedPrefsFile = nullptr;
  bool fHadEnv = false;
  std::string fSavedEnv;
  bool fStarted = false;
};

// One row: which files exist and what names them, and which database the
// start-up made (or the words its refusal has).
struct PrecedenceCase {
  const char* name;
  // gPrefsFile: null untouched, "file" host.plist (which names host.db),
  // "missing" host.plist not written, "null" the null pointer.
  const char* host;
  const char* env;  // XANT_PREFS: null unset, "env" for env.plist, else as is
  bool envFileExists;
  bool defaultFileExists;  // the default file names default.db
  XantStatus status;
  const char* database;  // made; "<run>" for the default database; "" none
  const char* reason;    // part of XantLastError; "" when it succeeded
};

void PrintTo(const PrecedenceCase& c, std::ostream* os) { *os << c.name; }

class PrecedenceTest : public PrefsLocationTest,
                       public ::testing::WithParamInterface<PrecedenceCase> {};

TEST_P(PrecedenceTest, StartsOnTheChosenDatabase) {
  const PrecedenceCase& c = GetParam();
  std::string hostPrefs = fDir.Path("host.plist");
  std::string envPrefs = fDir.Path("env.plist");
  std::string host = c.host != nullptr ? c.host : "";
  if (host == "file") WritePrefs(hostPrefs, "host.db");
  if (c.envFileExists) WritePrefs(envPrefs, "env.db");
  if (c.defaultFileExists) WritePrefs(fDefaultPrefs, "default.db");
  if (host == "file" || host == "missing") gPrefsFile = hostPrefs.c_str();
  if (host == "null") gPrefsFile = nullptr;
  if (c.env != nullptr) {
    std::string value = std::string(c.env) == "env" ? envPrefs : c.env;
    ASSERT_EQ(0, setenv("XANT_PREFS", value.c_str(), 1));
  }

  EXPECT_EQ(c.status, Start());
  std::string made = std::string(c.database) == "<run>" ? fDefaultDB
                     : c.database[0] != '\0'            ? fDir.Path(c.database)
                                                        : "";
  for (const std::string& db :
       {fDir.Path("host.db"), fDir.Path("env.db"), fDir.Path("default.db"), fDefaultDB}) {
    EXPECT_EQ(db == made, FileExists(db)) << db;
  }
  if (c.status == XantNoErr) {
    EXPECT_STREQ("", XantLastError());
  } else {
    EXPECT_NE(nullptr, std::strstr(XantLastError(), c.reason)) << XantLastError();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, PrecedenceTest,
    ::testing::Values(
        PrecedenceCase{"HostWinsOverEnvironmentAndDefault", "file", "env", true, true, XantNoErr,
                       "host.db", ""},
        PrecedenceCase{"EnvironmentWinsOverDefault", nullptr, "env", true, true, XantNoErr,
                       "env.db", ""},
        PrecedenceCase{"DefaultFile", nullptr, nullptr, false, true, XantNoErr, "default.db", ""},
        PrecedenceCase{"EmptyEnvironmentCountsAsUnset", nullptr, "", false, true, XantNoErr,
                       "default.db", ""},
        PrecedenceCase{"NoFileAtTheDefaultPlace", nullptr, nullptr, false, false, XantNoErr,
                       "<run>", ""},
        // Null from the host: no preferences file at all, whatever the
        // environment says.
        PrecedenceCase{"HostNullMeansNoFile", "null", "env", true, true, XantNoErr, "<run>", ""},
        // A file that someone named and that is missing is a mistake, not a
        // reason to use the default database.
        PrecedenceCase{"MissingHostFileIsRefused", "missing", "env", true, true, XantDBOpenErr, "",
                       "(named by gPrefsFile) does not exist"},
        PrecedenceCase{"MissingEnvironmentFileIsRefused", nullptr, "env", false, true,
                       XantDBOpenErr, "", "(named by XANT_PREFS) does not exist"}),
    [](const ::testing::TestParamInfo<PrecedenceCase>& info) { return info.param.name; });

// The whole sentence of a missing file that the host named.
TEST_F(PrefsLocationTest, MissingHostFileNamesTheFileAndItsSource) {
  std::string missing = fDir.Path("nowhere.plist");
  gPrefsFile = missing.c_str();
  EXPECT_EQ(XantDBOpenErr, Start());
  EXPECT_EQ("the preferences file " + missing + " (named by gPrefsFile) does not exist",
            std::string(XantLastError()));
  EXPECT_FALSE(FileExists(fDefaultDB));
}

// The default database's folder is made 0755 whatever the umask, so that a
// file shared by DB_Mode stays reachable to the other users; the file gets
// the default DB_Mode, 0600.
TEST_F(PrefsLocationTest, DefaultFolderIsMadeReachableWhateverTheUmask) {
  mode_t saved = umask(077);
  XantStatus status = Start();
  umask(saved);
  ASSERT_EQ(XantNoErr, status) << XantLastError();
  struct stat folder = {};
  ASSERT_EQ(0, stat(fDir.Path("run/xantnlm").c_str(), &folder));
  EXPECT_EQ(0755u, folder.st_mode & 07777);
  struct stat file = {};
  ASSERT_EQ(0, lstat(fDefaultDB.c_str(), &file));
  EXPECT_TRUE(S_ISREG(file.st_mode));
  EXPECT_EQ(0600u, file.st_mode & 07777);
  EXPECT_EQ(geteuid(), file.st_uid);
}

// Only the last folder is made: a missing parent is reported, not built.
TEST_F(PrefsLocationTest, OnlyTheLastFolderIsMade) {
  ASSERT_EQ(0, rmdir(fDir.Path("run").c_str()));
  EXPECT_EQ(XantDBOpenErr, Start());
  EXPECT_EQ("cannot make the folder of the database " + fDefaultDB +
                ": No such file or directory (mkdir)",
            std::string(XantLastError()));
  EXPECT_FALSE(FileExists(fDir.Path("run")));
}

// The same safe-open rules hold at the default place: a link planted as
// the database is not followed.
TEST_F(PrefsLocationTest, DefaultDatabaseIsNotFollowedThroughALink) {
  ASSERT_EQ(0, mkdir(fDir.Path("run/xantnlm").c_str(), 0755));
  std::string target = fDir.Path("target");
  ASSERT_EQ(0, symlink(target.c_str(), fDefaultDB.c_str()));
  EXPECT_EQ(XantDBOpenErr, Start());
  EXPECT_NE(nullptr, std::strstr(XantLastError(), "is a symbolic link")) << XantLastError();
  EXPECT_FALSE(FileExists(target));
}

// Without the seam, the test build's defaults lie under a folder that does
// not exist: a test that forgot the seam fails here instead of writing to
// /run or reading /etc.
TEST_F(PrefsLocationTest, TestBuildDefaultsReachNoSystemPath) {
  SetDefaultLocationsForTesting(nullptr, nullptr);
  EXPECT_STREQ("/nonexistent/xantnlm-tests/xantnlm.plist", DefaultPrefsFile());
  EXPECT_STREQ("/nonexistent/xantnlm-tests/nlm.db", DefaultDBFile());
  EXPECT_EQ(XantDBOpenErr, Start());
  EXPECT_STREQ(
      "cannot make the folder of the database /nonexistent/xantnlm-tests/nlm.db: No such file or "
      "directory (mkdir)",
      XantLastError());
}

// The choice alone, as the tools make it.
TEST_F(PrefsLocationTest, ChoiceNamesItsSource) {
  EXPECT_EQ(fDefaultPrefs, ChoosePrefsFile(kDefaultPrefsFileSetting).path);
  EXPECT_EQ(PrefsSource::kDefault, ChoosePrefsFile(kDefaultPrefsFileSetting).source);
  ASSERT_EQ(0, setenv("XANT_PREFS", "/x/env.plist", 1));
  EXPECT_STREQ("/x/env.plist", ChoosePrefsFile(kDefaultPrefsFileSetting).path);
  EXPECT_EQ(PrefsSource::kEnvironment, ChoosePrefsFile(kDefaultPrefsFileSetting).source);
  // A copy of the default's text is still the host's own choice.
  std::string copy = kDefaultPrefsFileSetting;
  EXPECT_EQ(PrefsSource::kHost, ChoosePrefsFile(copy.c_str()).source);
  EXPECT_EQ(copy, ChoosePrefsFile(copy.c_str()).path);
}

}  // namespace
