/*
 * Preferences are written at construction, the global gPrefsFile stays untouched until Start, and
 * fStarted decides whether Stop has anything to close.
 */
#include "support/TestDatabase.h"

#include <gtest/gtest.h>

namespace xant_test {

TestDatabase::TestDatabase() : TestDatabase(DBConfig()) {}

TestDatabase::TestDatabase(const DBConfig& config)
    : fPrefsPath(fDir.Path("prefs.plist")), fSavedPrefsFile(gPrefsFile) {
  EXPECT_TRUE(WritePrefs(config)) << "cannot write " << fPrefsPath;
}

TestDatabase::~TestDatabase() {
  Stop();
  // After Start, gPrefsFile points into fPrefsPath, so it must change before the members are
  // destroyed.
  gPrefsFile = fSavedPrefsFile;
}

DBConfig TestDatabase::Small() {
  DBConfig config;
  config.size = 64 * 1024;
  config.hashSlots = 64;
  config.procSlots = 8;
  return config;
}

XantStatus TestDatabase::Start() {
  gPrefsFile = fPrefsPath.c_str();
  XantStatus status = XantInit();
  // A failed start-up leaves the library as it was.
  if (status == XantNoErr) fStarted = true;
  return status;
}

XantStatus TestDatabase::Stop() {
  if (!fStarted) return XantNoErr;
  // Cleared before the call, so the destructor does not repeat an XantClose that failed.
  fStarted = false;
  return XantClose();
}

bool TestDatabase::WritePrefs(const DBConfig& config) {
  fConfig = config;
  if (fConfig.location.empty() && !fConfig.omitLocation && fConfig.rawLocation.empty()) {
    fConfig.location = DBPath();
  }
  return WritePrefsFile(fPrefsPath, fConfig);
}

std::vector<uint8_t> TestDatabase::ReadFileBytes() const {
  // Needs the qualifier: the member of the same name hides the free function.
  return xant_test::ReadFileBytes(DBPath());
}

}  // namespace xant_test
