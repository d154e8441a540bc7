// TestDatabase: a private database for one test. It owns a TempDir, writes a
// preferences file there (prefs.plist) whose "DB_Location" is the database
// file in the same folder (nlm.db), and starts and stops the library in the
// calling process against it:
//
//   xant_test::TestDatabase db(xant_test::TestDatabase::Small());
//   ASSERT_EQ(XantNoErr, db.Start());        // gPrefsFile = db.PrefsPath(); XantInit()
//   ... XantPosixOpen(db.Path("file").c_str(), ...) ...
//   EXPECT_EQ(XantNoErr, db.Stop());         // XantClose()
//   std::vector<uint8_t> image = db.ReadFileBytes();
//
// The destructor stops the library when it is still started, puts back the
// gPrefsFile it found at construction and removes the folder. Objects nest in
// the usual last-made, first-gone order.
//
// Processes: a child forked with Child or RunInChild (Child.h) gets a copy of
// the object and starts the library itself with db.Start(): the preferences
// and the database file are the same, the process is another. A child forked
// while the parent is started does not share the parent's start-up (its
// calls answer XantNotInitializedErr until it starts); its own XantInit lets
// go of the copy, but forking before the parent starts keeps the child's
// state plain.
//
// Concurrency: one object per test, used from the thread that runs the test.
// Start and Stop have the library's own rule: no other call of the library
// may run while XantInit or XantClose does.
#ifndef XANT_TESTS_SUPPORT_TESTDATABASE_H_
#define XANT_TESTS_SUPPORT_TESTDATABASE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "XantNLM.h"
#include "support/PrefsFile.h"
#include "support/TempDir.h"

namespace xant_test {

class TestDatabase {
 public:
  // A database of the library's default sizes (2 MiB, 4096 hash slots, 1000
  // processes).
  TestDatabase();
  // A database described by config. An empty config.location (not omitted and
  // without a raw value) stands for DBPath(); to write a really empty
  // location, give rawLocation = "<string></string>".
  explicit TestDatabase(const DBConfig& config);
  ~TestDatabase();

  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // A small, quick database: 64 KiB, 64 hash slots, 8 processes. Use it unless
  // the test needs the room (many records, many processes).
  static DBConfig Small();

  // Points gPrefsFile at PrefsPath() and returns what XantInit() returns. The
  // object counts as started afterwards when XantInit succeeded (a failed
  // start-up leaves the library as it was).
  XantStatus Start();
  // Returns XantClose() when started (and then no longer counts as started);
  // XantNoErr otherwise. A test that started twice calls XantClose itself for
  // the second start.
  XantStatus Stop();
  bool Started() const { return fStarted; }

  // Rewrites the preferences file (for the next Start), with the same rule for
  // an empty location as the constructor. True on success.
  bool WritePrefs(const DBConfig& config);
  // The configuration last written, with the location filled in.
  const DBConfig& Config() const { return fConfig; }

  // The preferences file; the pointer lives as long as the object.
  const char* PrefsPath() const { return fPrefsPath.c_str(); }
  // The database file named by the default location (it need not exist).
  std::string DBPath() const { return fDir.Path("nlm.db"); }
  // Another file in the test's folder.
  std::string Path(const std::string& name) const { return fDir.Path(name); }
  const TempDir& Dir() const { return fDir; }

  // The whole database file as it is on disk now; empty when it is missing.
  std::vector<uint8_t> ReadFileBytes() const;

 private:
  TempDir fDir;
  std::string fPrefsPath;
  DBConfig fConfig;
  const char* fSavedPrefsFile;  // gPrefsFile as found at construction
  bool fStarted = false;
};

}  // namespace xant_test

#endif  // XANT_TESTS_SUPPORT_TESTDATABASE_H_
