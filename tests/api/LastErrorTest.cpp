// XantLastError: the sentence a failed XantInit leaves in its thread (which
// file, which step, which errno text), the same one the debug stream gets;
// cleared by a start-up that succeeds, and never seen by another thread.
//
// The failures are ones that root meets too (the tests run as root in CI):
// a missing folder, a path through a regular file, a folder in place of the
// file, a link, preferences that cannot be read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "XantNLM.h"
#include "support/PrefsFile.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

namespace {

using xant_test::DBConfig;
using xant_test::TestDatabase;

struct FailureCase {
  const char* name;
  // Prepares the failure; returns the preferences file to start with, or ""
  // for the test database's own.
  std::string (*setUp)(TestDatabase& db);
  XantStatus status;
  // The sentence, with <dir> for the test's folder.
  const char* sentence;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

std::string Located(TestDatabase& db, const std::string& location) {
  DBConfig config = TestDatabase::Small();
  config.location = location;
  EXPECT_TRUE(db.WritePrefs(config));
  return "";
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class FailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureTest, SaysWhichFileWhichStepWhichError) {
  const FailureCase& c = GetParam();
  TestDatabase db(TestDatabase::Small());
  std::string prefs = c.setUp(db);
  char* said = nullptr;
  size_t saidLength = 0;
  gNLMDebugFile = open_memstream(&said, &saidLength);
  ASSERT_NE(nullptr, gNLMDebugFile);
  XantStatus status;
  if (prefs.empty()) {
    status = db.Start();
  } else {
    gPrefsFile = prefs.c_str();  // the database object puts the old value back
    status = XantInit();
  }
  std::fclose(gNLMDebugFile);
  gNLMDebugFile = nullptr;
  std::string sentence = Replace(c.sentence, "<dir>", db.Dir().Path());
  EXPECT_EQ(c.status, status);
  EXPECT_EQ(sentence, XantLastError());
  EXPECT_EQ(" XantInit: " + std::string(errStr(c.status)) + ": " + sentence + "\n",
            std::string(said, saidLength));
  std::free(said);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, FailureTest,
    ::testing::Values(
        FailureCase{"FolderMissing",
                    [](TestDatabase& db) { return Located(db, db.Path("missing/nlm.db")); },
                    XantDBOpenErr,
                    "cannot open the database <dir>/missing/nlm.db: No such file or directory "
                    "(open)"},
        FailureCase{"PathThroughARegularFile",
                    [](TestDatabase& db) {
                      EXPECT_TRUE(xant_test::WriteFileText(db.Path("plain"), "x"));
                      return Located(db, db.Path("plain/nlm.db"));
                    },
                    XantDBOpenErr,
                    "cannot open the database <dir>/plain/nlm.db: Not a directory (open)"},
        FailureCase{"FolderInPlaceOfTheFile",
                    [](TestDatabase& db) {
                      EXPECT_EQ(0, mkdir(db.DBPath().c_str(), 0755));
                      return std::string();
                    },
                    XantDBOpenErr, "cannot open the database <dir>/nlm.db: Is a directory (open)"},
        FailureCase{"SymbolicLink",
                    [](TestDatabase& db) {
                      EXPECT_EQ(0, symlink(db.Path("target").c_str(), db.DBPath().c_str()));
                      return std::string();
                    },
                    XantDBOpenErr,
                    "<dir>/nlm.db is a symbolic link; the database file is never followed "
                    "through one"},
        FailureCase{"NoLocation",
                    [](TestDatabase& db) {
                      DBConfig config = TestDatabase::Small();
                      config.omitLocation = true;
                      EXPECT_TRUE(db.WritePrefs(config));
                      return std::string();
                    },
                    XantDBOpenErr, "no database file is named (DB_Location)"},
        FailureCase{"NegativeSize",
                    [](TestDatabase& db) {
                      DBConfig config = TestDatabase::Small();
                      config.location = db.DBPath();
                      config.size = -5;
                      EXPECT_TRUE(db.WritePrefs(config));
                      return std::string();
                    },
                    XantParamErr, "DB_INIT_SIZE is -5, a negative number"},
        FailureCase{"PrefsThroughARegularFile",
                    [](TestDatabase& db) {
                      EXPECT_TRUE(xant_test::WriteFileText(db.Path("plain"), "x"));
                      return db.Path("plain/prefs.plist");
                    },
                    XantDBOpenErr,
                    "cannot read the preferences file <dir>/plain/prefs.plist: Not a directory "
                    "(open)"},
        FailureCase{"PrefsNotAPropertyList",
                    [](TestDatabase& db) {
                      EXPECT_TRUE(xant_test::WriteFileText(db.PrefsPath(), "DB_Location=x\n"));
                      return std::string();
                    },
                    XantDBOpenErr,
                    "the preferences file <dir>/prefs.plist is not a property list with a "
                    "dictionary at its top (or is larger than 1 MiB)"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// A start-up that succeeds leaves no sentence, also after a failure; the
// sentence is the failing thread's own.
TEST(LastErrorTest, ClearedBySuccessAndKeptPerThread) {
  TestDatabase db(TestDatabase::Small());
  DBConfig broken = TestDatabase::Small();
  broken.location = db.Path("missing/nlm.db");
  ASSERT_TRUE(db.WritePrefs(broken));
  ASSERT_EQ(XantDBOpenErr, db.Start());
  std::string failed = XantLastError();
  EXPECT_NE("", failed);

  std::string seenByAnother = "unset";
  std::thread other([&] { seenByAnother = XantLastError(); });
  other.join();
  EXPECT_EQ("", seenByAnother);
  EXPECT_EQ(failed, XantLastError()) << "another thread's look changes nothing";

  ASSERT_TRUE(db.WritePrefs(TestDatabase::Small()));
  ASSERT_EQ(XantNoErr, db.Start());
  EXPECT_STREQ("", XantLastError());
}

}  // namespace
