// The sample preferences file that the install puts among the examples: a
// property list the library reads, every key it sets usable and equal to
// the default (so copying it in place changes nothing until it is edited).
#include <gtest/gtest.h>

#include <string>

#include "config/Config.h"
#include "db/Layout.h"

namespace {

TEST(SamplePrefsTest, ReadsAsTheDefaults) {
  DBConfig config = ReadConfig(XANT_SAMPLE_PREFS);
  ASSERT_TRUE(config.prefsLoaded) << XANT_SAMPLE_PREFS;
  char reason[kConfigReasonSize];
  EXPECT_TRUE(ConfigUsable(config, reason, sizeof reason)) << reason;
  EXPECT_EQ(std::string(XANT_CONFIGURED_DB_FILE), config.path);
  EXPECT_EQ(layout::kDefaultDBSize, config.size);
  EXPECT_EQ(layout::kDefaultHashTableMax, config.hashSlots);
  EXPECT_EQ(layout::kDefaultProcTableMax, config.procSlots);
  EXPECT_EQ(0600u, config.mode);
  EXPECT_EQ(-1, config.groupID);
  EXPECT_FALSE(config.allowOtherOwner);
}

}  // namespace
