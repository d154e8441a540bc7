// ReadConfig: the configuration the tools read, which must be the one the
// library's start-up reads from the same preferences file.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/Config.h"
#include "db/LayoutBounds.h"
#include "diag/Checker.h"
#include "filestore/FileStoreInspector.h"
#include "support/PrefsFile.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

namespace {

// One case for ReadConfig: the preferences to write and the values that must come back. The sizes
// are unsigned, so a negative preference is expected here in its wrapped 32-bit form.
struct ConfigRow {
  const char* name;
  xant_test::DBConfig prefs;
  std::string path;  // expected; "<db>" for the test's database path
  uint32_t size, hashSlots, procSlots;
};

// Builds preferences with all four keys valid, then lets the row's edit change just what it tests.
// The location stays the marker "<db>" because the temporary path is not known here; each test
// must replace it before writing the file.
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
      // No path: ConfigUsable refuses it (below).
      {"location not a string", Prefs([](auto* c) { c->rawLocation = "<integer>3</integer>"; }), "",
       65536, 64, 8},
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
  // 128 and 5 differ from each other and from the defaults 4096 and 1000, so swapped fields or a
  // fallback on one side would show up below.
  prefs.hashSlots = 128;
  prefs.procSlots = 5;
  xant_test::TestDatabase db(prefs);
  ASSERT_EQ(XantNoErr, db.Start());
  DBGeometry running{};
  // The geometry is taken from the running library, so this has to follow Start. Without the
  // assertion, a failure would compare the configuration with zeros.
  ASSERT_TRUE(RunningGeometry(&running));
  DBConfig config = ReadConfig(db.PrefsPath());
  EXPECT_EQ(db.DBPath(), std::string(config.path));
  EXPECT_EQ(running.dbSize, config.size);
  EXPECT_EQ(running.hashTableMax, config.hashSlots);
  EXPECT_EQ(running.procTableMax, config.procSlots);
}

// What the start-up refuses with XantParamErr, and the tools with it: each
// row names the key in its reason.
TEST(ConfigUsable, RefusedSettingsNameTheirKey) {
  xant_test::TempDir dir;
  struct Row {
    const char* name;
    xant_test::DBConfig prefs;
    const char* reason;  // "" for a usable configuration
  };
  const Row rows[] = {
      {"usable", Prefs([](auto*) {}), ""},
      {"location not a string", Prefs([](auto* c) { c->rawLocation = "<array/>"; }),
       "DB_Location is not a string"},
      // Too long is still a string: the documented fallback path.
      {"location too long", Prefs([](auto* c) { c->location = std::string(1500, 'a'); }), ""},
      {"negative size", Prefs([](auto* c) { c->size = -5; }), "DB_INIT_SIZE is -5, a negative"},
      {"negative hash slots", Prefs([](auto* c) { c->hashSlots = -64; }),
       "DB_HASH_TABLE_MAX is -64, a negative"},
      {"negative process entries", Prefs([](auto* c) { c->procSlots = -2147483647 - 1; }),
       "DB_PROC_TABLE_MAX is -2147483648, a negative"},
      {"no process entry", Prefs([](auto* c) { c->procSlots = 0; }), "DB_PROC_TABLE_MAX is 0"},
      {"no hash slot", Prefs([](auto* c) { c->hashSlots = 0; }), "DB_HASH_TABLE_MAX is 0"},
      {"size too small", Prefs([](auto* c) { c->size = 463; }),
       "DB_INIT_SIZE is 463 bytes; 64 hash slots and 8 process entries need at least 464 bytes"},
      {"smallest size", Prefs([](auto* c) { c->size = 464; }), ""},
      {"largest size", Prefs([](auto* c) { c->size = layout::kMaxDBSize; }), ""},
      {"size above the largest", Prefs([](auto* c) { c->size = int64_t{layout::kMaxDBSize} + 1; }),
       "above the largest database"},
      // A value of another type than a number still takes its default.
      {"size not a number", Prefs([](auto* c) { c->rawSize = "<string>-5</string>"; }), ""},
      // A number that is no whole 32-bit value is refused, not defaulted.
      {"size of 2^31", Prefs([](auto* c) { c->rawSize = "<integer>2147483648</integer>"; }),
       "DB_INIT_SIZE is 2147483648, not a whole number from -2147483648 to 2147483647"},
      {"size of 2^64 - 1",
       Prefs([](auto* c) { c->rawSize = "<integer>18446744073709551615</integer>"; }),
       "DB_INIT_SIZE is 18446744073709551615, not a whole number"},
      {"hash slots of -2^32",
       Prefs([](auto* c) { c->rawHashSlots = "<integer>-4294967296</integer>"; }),
       "DB_HASH_TABLE_MAX is -4294967296, not a whole number"},
      {"process entries with a fraction",
       Prefs([](auto* c) { c->rawProcSlots = "<real>2.5</real>"; }),
       "DB_PROC_TABLE_MAX is 2.5, not a whole number"},
      {"hash slots not a power of two", Prefs([](auto* c) { c->hashSlots = 48; }),
       "DB_HASH_TABLE_MAX is 48, not a power of two"},
      {"one hash slot", Prefs([](auto* c) { c->hashSlots = 1; }), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    xant_test::DBConfig prefs = row.prefs;
    if (prefs.location == "<db>") prefs.location = dir.Path("nlm.db");
    ASSERT_TRUE(xant_test::WritePrefsFile(dir.Path("prefs.plist"), prefs));
    DBConfig config = ReadConfig(dir.Path("prefs.plist").c_str());
    char reason[kConfigReasonSize];
    bool usable = ConfigUsable(config, reason, sizeof reason);
    EXPECT_EQ(row.reason[0] == '\0', usable) << reason;
    if (!usable) {
      EXPECT_NE(std::string::npos, std::string(reason).find(row.reason)) << reason;
    }
    // The tools judge the layout alike.
    if (!config.locationNotString && usable) {
      EXPECT_TRUE(GeometryUsable(DBGeometry{config.size, config.hashSlots, config.procSlots}));
    }
  }
  // A short buffer gets the start of the reason, terminated.
  xant_test::DBConfig negative = Prefs([](auto* c) { c->size = -5; });
  negative.location = dir.Path("nlm.db");
  ASSERT_TRUE(xant_test::WritePrefsFile(dir.Path("prefs.plist"), negative));
  char shortBuffer[8];
  EXPECT_FALSE(ConfigUsable(ReadConfig(dir.Path("prefs.plist").c_str()), shortBuffer, 8));
  EXPECT_STREQ("DB_INIT", shortBuffer);
}

// The checker never calls a layout sound that the library would refuse.
TEST(ConfigUsable, CheckerRefusesWhatTheStartUpRefuses) {
  const DBGeometry refused[] = {
      {0xFFFFFFFBu, 64, 8},  // DB_INIT_SIZE -5
      {layout::kMaxDBSize + 1, 64, 8},
      {65536, 64, 0},
      {65536, 0, 8},
      {463, 64, 8},
      {65536, 48, 8},
      {65536, 4097, 8},
  };
  for (const DBGeometry& g : refused) {
    SCOPED_TRACE(std::to_string(g.dbSize) + "/" + std::to_string(g.hashTableMax) + "/" +
                 std::to_string(g.procTableMax));
    EXPECT_FALSE(GeometryUsable(g));
    std::vector<uint8_t> image(65536, 0);
    CheckReport report = CheckDatabaseImage(image.data(), image.size(), g);
    EXPECT_FALSE(report.readable);
    EXPECT_FALSE(report.sound);
  }
}

// Reads back the preferences of a database in dir with the keys of xml
// added. False when the file could not be written.
bool ReadWithKeys(const xant_test::TempDir& dir, const char* xml, DBConfig* config) {
  xant_test::DBConfig prefs = Prefs([](auto*) {});
  prefs.location = dir.Path("nlm.db");
  prefs.extraXml = xml;
  if (!xant_test::WritePrefsFile(dir.Path("prefs.plist"), prefs)) return false;
  *config = ReadConfig(dir.Path("prefs.plist").c_str());
  return true;
}

TEST(ReadConfig, AllowOtherOwnerIsABooleanFalseByDefault) {
  xant_test::TempDir dir;
  struct Row {
    const char* xml;  // "" leaves the key out
    bool allowed;
  };
  const Row rows[] = {{"", false},
                      {"<key>DB_AllowOtherOwner</key><true/>", true},
                      {"<key>DB_AllowOtherOwner</key><false/>", false},
                      {"<key>DB_AllowOtherOwner</key><integer>1</integer>", false},
                      {"<key>DB_AllowOtherOwner</key><string>YES</string>", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.xml);
    DBConfig config;
    ASSERT_TRUE(ReadWithKeys(dir, row.xml, &config));
    EXPECT_EQ(row.allowed, config.allowOtherOwner);
    EXPECT_TRUE(ConfigUsable(config, nullptr, 0));
  }
}

// DB_AllowOthers, a boolean (false unless exactly true), opens DB_Mode to
// others with read and write; DB_InitLockWaitMilliseconds is 10000 unless
// given.
TEST(ReadConfig, AllowOthersAndInitLockWait) {
  xant_test::TempDir dir;
  struct Row {
    const char* xml;  // "" leaves the keys out
    bool allowed;
    uint32_t wait;
  };
  const Row rows[] = {
      {"", false, 10000},
      {"<key>DB_AllowOthers</key><true/><key>DB_Mode</key><string>0666</string>", true, 10000},
      {"<key>DB_AllowOthers</key><integer>1</integer>", false, 10000},
      {"<key>DB_AllowOthers</key><string>YES</string>", false, 10000},
      {"<key>DB_InitLockWaitMilliseconds</key><integer>0</integer>", false, 0},
      {"<key>DB_InitLockWaitMilliseconds</key><integer>3600000</integer>", false, 3600000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.xml);
    DBConfig config;
    ASSERT_TRUE(ReadWithKeys(dir, row.xml, &config));
    EXPECT_EQ(row.allowed, config.allowOthers);
    EXPECT_EQ(row.wait, config.initLockWait);
    char reason[kConfigReasonSize];
    EXPECT_TRUE(ConfigUsable(config, reason, sizeof reason)) << reason;
  }
}

}  // namespace
