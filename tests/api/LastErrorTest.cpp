// XantLastError: the sentence a failed XantInit leaves in its thread (which
// file, which step, which errno text), the same one the debug stream gets;
// cleared by a start-up that succeeds, and never seen by another thread.
//
// The failures are ones that root meets too (the tests run as root in CI):
// a missing folder, a path through a regular file, a folder in place of the
// file, a link, preferences that cannot be read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Two tables of failures and two plain tests check the status and the full text of the sentence
// together. A start-up row breaks the preferences or the database path before the library starts,
// while an open row works on a running library and a prepared folder. In both, the expected
// sentence carries a placeholder for the folder, filled in once the test's own folder is known.
// The rows run in one process and share its globals gNLMDebugFile and gPrefsFile, so a test must
// not leave either pointing at something it has released.
struct FailureCase {
  const char* name;
  // Prepares the failure; returns the preferences file to start with, or ""
  // for the test database's own.
  std::string (*setUp)(TestDatabase& db);
  // Checked twice: as the return value, and through errStr as the word before the sentence on the
  // debug stream.
  XantStatus status;
  // The sentence, with <dir> for the test's folder.
  const char* sentence;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FailureCase. Without it a failing row is printed as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Writes preferences that differ from the small configuration in the location alone. The empty
// result lets a row return this call directly and sends the test down the db.Start() branch.
// EXPECT is used because ASSERT needs a function returning void.
std::string Located(TestDatabase& db, const std::string& location) {
  DBConfig config = TestDatabase::Small();
  config.location = location;
  EXPECT_TRUE(db.WritePrefs(config));
  return "";
}

// Replaces every occurrence in its own copy of text; from must not be empty, or the loop never
// ends.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains from is not
  // replaced again. With "<dir>/nlm.db" and "/tmp/t", the match is at 0, the next search starts at
  // 6, and the result is "/tmp/t/nlm.db".
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class FailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureTest, SaysWhichFileWhichStepWhichError) {
  const FailureCase& c = GetParam();
  TestDatabase db(TestDatabase::Small());
  // Owns the characters gPrefsFile may point to below, so it must stay alive and unchanged through
  // XantInit.
  std::string prefs = c.setUp(db);
  char* said = nullptr;
  size_t saidLength = 0;
  // The stream has to be in place before the start-up, since the line is written while XantInit
  // fails.
  gNLMDebugFile = open_memstream(&said, &saidLength);
  ASSERT_NE(nullptr, gNLMDebugFile);
  XantStatus status;
  if (prefs.empty()) {
    status = db.Start();
  } else {
    gPrefsFile = prefs.c_str();  // the database object puts the old value back
    // Called directly, not through db.Start(), so that the path just set is the one read.
    status = XantInit();
  }
  // said and saidLength are valid only after a flush or close, so the close comes before any
  // comparison.
  std::fclose(gNLMDebugFile);
  // Later library output, such as during the clean-up of db, must not reach the closed stream.
  gNLMDebugFile = nullptr;
  std::string sentence = Replace(c.sentence, "<dir>", db.Dir().Path());
  EXPECT_EQ(c.status, status);
  EXPECT_EQ(sentence, XantLastError());
  // Compares everything the stream received, leading space and newline included, so a second line
  // or a repeated sentence fails too.
  EXPECT_EQ(" XantInit: " + std::string(errStr(c.status)) + ": " + sentence + "\n",
            std::string(said, saidLength));
  // open_memstream allocates the buffer with malloc and leaves it to the caller, even after
  // fclose.
  std::free(said);
}

// The lambdas capture nothing, which lets them convert to the plain function pointer setUp. Row
// names become part of the test names, so they must be unique and hold only letters, digits or
// underscores.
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
                      // A regular file used as a folder makes the open fail with ENOTDIR, where a
                      // missing folder gives ENOENT.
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
                      // The target is never created: the link itself is refused, whatever it
                      // points to.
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
                      // A valid location leaves the size as the only thing wrong, so the sentence
                      // cannot come from the location check.
                      config.location = db.DBPath();
                      config.size = -5;
                      EXPECT_TRUE(db.WritePrefs(config));
                      return std::string();
                    },
                    XantParamErr, "DB_INIT_SIZE is -5, a negative number"},
        FailureCase{"PrefsThroughARegularFile",
                    [](TestDatabase& db) {
                      EXPECT_TRUE(xant_test::WriteFileText(db.Path("plain"), "x"));
                      // The one row with a non-empty result: the preferences path itself is the
                      // failure, so the test points gPrefsFile at it.
                      return db.Path("plain/prefs.plist");
                    },
                    XantDBOpenErr,
                    "cannot read the preferences file <dir>/plain/prefs.plist: Not a directory "
                    "(open)"},
        FailureCase{"PrefsNotAPropertyList",
                    [](TestDatabase& db) {
                      // Replaces the database's own preferences file, hence the empty result:
                      // db.Start() reads this text.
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
  // Copied into a string, because the sentence is compared again after the other thread has run
  // and is cleared by the later start-up.
  std::string failed = XantLastError();
  EXPECT_NE("", failed);

  // Neither empty nor the failure's sentence, so the "" expected below proves that the thread ran
  // and stored its answer.
  std::string seenByAnother = "unset";
  std::thread other([&] { seenByAnother = XantLastError(); });
  other.join();
  EXPECT_EQ("", seenByAnother);
  EXPECT_EQ(failed, XantLastError()) << "another thread's look changes nothing";

  // The same object starts again after its failed start, now with a usable location.
  ASSERT_TRUE(db.WritePrefs(TestDatabase::Small()));
  ASSERT_EQ(XantNoErr, db.Start());
  EXPECT_STREQ("", XantLastError());
}

}  // namespace

// ---- Open failures leave their sentence too ---------------------------------

struct OpenFailureCase {
  const char* name;
  // The path to open, under the test's folder ("" for NULL); the folder
  // holds "file", a folder "folder" and "denied", open with DenyWrite.
  const char* path;
  int32_t permissions;
  int openFlags;
  // Either one of the library's own codes or a plain errno value such as EISDIR or ENOENT,
  // compared as returned.
  XantStatus status;
  const char* sentence;  // with <dir> for the test's folder
};

void PrintTo(const OpenFailureCase& c, std::ostream* os) { *os << c.name; }

class OpenFailureTest : public ::testing::TestWithParam<OpenFailureCase> {};

TEST_P(OpenFailureTest, SaysWhichFileAndWhy) {
  const OpenFailureCase& c = GetParam();
  TestDatabase db(TestDatabase::Small());
  ASSERT_TRUE(xant_test::WriteFileText(db.Path("file"), "x"));
  ASSERT_TRUE(xant_test::WriteFileText(db.Path("denied"), "x"));
  ASSERT_EQ(0, mkdir(db.Path("folder").c_str(), 0755));
  ASSERT_EQ(XantNoErr, db.Start());
  NLMData* holder = nullptr;
  // Session 1 of this same process holds the deny mode. The rows open with session 2, so a deny
  // mode also counts between two sessions of one process.
  ASSERT_EQ(XantNoErr, XantPosixOpen(db.Path("denied").c_str(), XantDataFork,
                                     XantRead | XantDenyWrite, O_RDONLY, 0, &holder, 1, false));
  // An earlier failure's sentence is not taken for this one's.
  NLMData* ref = nullptr;
  // Leaves a sentence about NULL in this thread, which the open under test has to replace.
  ASSERT_EQ(XantParamErr,
            XantPosixOpen(nullptr, XantDataFork, XantRead, O_RDONLY, 0, &ref, 2, false));
  const std::string path = c.path[0] == '\0' ? "" : db.Path(c.path);
  // The mode 0644 matters only to rows with O_CREAT.
  EXPECT_EQ(c.status, XantPosixOpen(c.path[0] == '\0' ? nullptr : path.c_str(), XantDataFork,
                                    c.permissions, c.openFlags, 0644, &ref, 2, false));
  EXPECT_EQ(nullptr, ref);
  // The pattern takes the slash along because db.Path("") already ends in one; replacing "<dir>"
  // alone would double it.
  EXPECT_EQ(Replace(c.sentence, "<dir>/", db.Path("")), XantLastError());
  EXPECT_EQ(XantNoErr, XantCloseRef(holder));
  EXPECT_EQ(XantNoErr, db.Stop());
}

// The words after "as" follow the permissions, not the open flags: DenyReadAlone opens with
// O_RDONLY and still reads DenyRead. A missing file without O_CREAT answers XantSysErr, while a
// missing folder with O_CREAT passes errno 2 through.
INSTANTIATE_TEST_SUITE_P(
    Rows, OpenFailureTest,
    ::testing::Values(
        OpenFailureCase{"DeniedByAnotherOpen", "denied", XantRead | XantWrite, O_RDWR,
                        XantOpenDenied,
                        "XantPosixOpen of <dir>/denied as Read|Write: another open's deny mode "
                        "refuses the access asked for, or it holds an access this open denies "
                        "(XantOpenDenied)"},
        OpenFailureCase{"MissingWithoutCreate", "nothing", XantRead, O_RDONLY, XantSysErr,
                        "XantPosixOpen of <dir>/nothing as Read: the file is not there (and no "
                        "O_CREAT), is no longer the file its reference named, or was replaced "
                        "during the open (XantSysErr)"},
        OpenFailureCase{"Folder", "folder", XantRead, O_RDONLY, EISDIR,
                        "XantPosixOpen of <dir>/folder as Read: errno 21 (Is a directory)"},
        OpenFailureCase{"MissingFolderWithCreate", "no-folder/file", XantRead | XantWrite,
                        O_RDWR | O_CREAT, ENOENT,
                        "XantPosixOpen of <dir>/no-folder/file as Read|Write: errno 2 (No such "
                        "file or directory)"},
        // The bits in words as they are, without padding, whatever permStr
        // calls them.
        OpenFailureCase{"AllFourBits", "nothing",
                        XantRead | XantWrite | XantDenyRead | XantDenyWrite, O_RDWR, XantSysErr,
                        "XantPosixOpen of <dir>/nothing as Read|Write|DenyRead|DenyWrite: the file "
                        "is not there (and no O_CREAT), is no longer the file its reference named, "
                        "or was replaced during the open (XantSysErr)"},
        OpenFailureCase{"DenyReadAlone", "nothing", XantDenyRead, O_RDONLY, XantSysErr,
                        "XantPosixOpen of <dir>/nothing as DenyRead: the file is not there (and "
                        "no O_CREAT), is no longer the file its reference named, or was replaced "
                        "during the open (XantSysErr)"},
        OpenFailureCase{"NullPath", "", XantRead, O_RDONLY, XantParamErr,
                        "XantPosixOpen of NULL as Read: an argument is refused (a NULL pointer, "
                        "or a permission bit beyond the four) (XantParamErr)"}),
    [](const ::testing::TestParamInfo<OpenFailureCase>& info) { return info.param.name; });

// XantVerdaOpen leaves one as well, and a call before the start-up says
// that the library is not started.
TEST(LastErrorTest, VerdaOpenAndOpensBeforeTheStartUp) {
  // Has to run before db.Start(), with the library stopped by whichever test ran earlier in this
  // process. The path need not exist, since the start-up check answers first.
  NLMData* ref = nullptr;
  EXPECT_EQ(XantNotInitializedErr,
            XantPosixOpen("/nowhere", XantDataFork, XantRead, O_RDONLY, 0, &ref, 1, false));
  EXPECT_STREQ(
      "XantPosixOpen of /nowhere as Read: the library is not started in this process "
      "(XantNotInitializedErr)",
      XantLastError());
  TestDatabase db(TestDatabase::Small());
  ASSERT_EQ(XantNoErr, db.Start());
  EXPECT_EQ(XantParamErr, XantVerdaOpen(nullptr, XantDataFork, XantRead, &ref, 1));
  // Only the beginning is compared: the call's name, NULL for the reference and the permission
  // word.
  EXPECT_NE(std::string::npos, std::string(XantLastError()).find("XantVerdaOpen of NULL as Read"))
      << XantLastError();
  EXPECT_EQ(XantNoErr, db.Stop());
}
