// ReadConfig: the configuration the tools read, which must be the one the
// library's start-up reads from the same preferences file.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "diag/Checker.h"
#include "manager/Config.h"
#include "support/PrefsFile.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

namespace {

struct ConfigRow {
  const char* name;
  xant_test::DBConfig prefs;
  std::string path;  // expected; "<db>" for the test's database path
  uint32_t size, hashSlots, procSlots;
};

xant_test::DBConfig Prefs(std::function<void(xant_test::DBConfig*)> edit) {
  xant_test::DBConfig config;
  config.location = "<db>";
  config.size = 65536;
  config.hashSlots = 64;
  config.procSlots = 8;
  edit(&config);
  return config;
}

TEST(ReadConfig, ValuesDefaultsAndFallbacks) {
  xant_test::TempDir dir;
  std::string db = dir.Path("nlm.db");
  ConfigRow rows[] = {
      {"all four keys", Prefs([](auto*) {}), "<db>", 65536, 64, 8},
      {"keys absent", Prefs([](auto* c) {
         c->omitLocation = c->omitSize = c->omitHashSlots = c->omitProcSlots = true;
       }),
       "", 2097152, 4096, 1000},
      {"numbers that do not convert", Prefs([](auto* c) {
         c->rawSize = "<real>2.5</real>";
         c->rawHashSlots = "<string>64</string>";
         c->rawProcSlots = "<integer>4294967296</integer>";
       }),
       "<db>", 2097152, 4096, 1000},
      {"location not a string", Prefs([](auto* c) { c->rawLocation = "<integer>3</integer>"; }),
       "nlm_test.db", 65536, 64, 8},
      {"whole real and negative size", Prefs([](auto* c) {
         c->rawHashSlots = "<real>32.0</real>";
         c->size = -1;
       }),
       "<db>", 0xFFFFFFFFu, 32, 8},
  };
  for (ConfigRow& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.prefs.location == "<db>") row.prefs.location = db;
    ASSERT_TRUE(xant_test::WritePrefsFile(dir.Path("prefs.plist"), row.prefs));
    DBConfig config = ReadConfig(dir.Path("prefs.plist").c_str());
    EXPECT_TRUE(config.prefsLoaded);
    EXPECT_EQ(row.path == "<db>" ? db : row.path, std::string(config.path));
    EXPECT_EQ(row.size, config.size);
    EXPECT_EQ(row.hashSlots, config.hashSlots);
    EXPECT_EQ(row.procSlots, config.procSlots);
  }
  for (const char* unreadable : {"missing.plist", "garbage.plist"}) {
    SCOPED_TRACE(unreadable);
    ASSERT_TRUE(xant_test::WriteFileText(dir.Path("garbage.plist"), "not a property list"));
    DBConfig config = ReadConfig(dir.Path(unreadable).c_str());
    EXPECT_FALSE(config.prefsLoaded);
    EXPECT_STREQ("", config.path);
    EXPECT_EQ(2097152u, config.size);
  }
  EXPECT_FALSE(ReadConfig(nullptr).prefsLoaded);
}

TEST(ReadConfig, AgreesWithTheStartUp) {
  xant_test::DBConfig prefs = xant_test::TestDatabase::Small();
  prefs.hashSlots = 128;
  prefs.procSlots = 5;
  xant_test::TestDatabase db(prefs);
  ASSERT_EQ(XantNoErr, db.Start());
  DBGeometry running{};
  ASSERT_TRUE(RunningGeometry(&running));
  DBConfig config = ReadConfig(db.PrefsPath());
  EXPECT_EQ(db.DBPath(), std::string(config.path));
  EXPECT_EQ(running.dbSize, config.size);
  EXPECT_EQ(running.hashTableMax, config.hashSlots);
  EXPECT_EQ(running.procTableMax, config.procSlots);
}

}  // namespace
