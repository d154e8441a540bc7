#include "manager/Config.h"

#include <cstring>

#include "db/Layout.h"
#include "host/Preferences.h"

namespace {

// The path used when "DB_Location" is there but not a string that fits.
constexpr char kFallbackPath[] = "nlm_test.db";

void ReadNumber(const host::Preferences& prefs, const char* key, uint32_t fallback,
                uint32_t* value) noexcept {
  int32_t number = 0;
  switch (prefs.GetInt32(key, &number)) {
    case host::Preferences::Lookup::kFound:
      *value = static_cast<uint32_t>(number);
      return;
    case host::Preferences::Lookup::kBadValue:
      *value = fallback;
      return;
    case host::Preferences::Lookup::kAbsent:
      return;
  }
}

}  // namespace

DBConfig ReadConfig(const char* prefsPath) noexcept {
  DBConfig config;
  std::memset(&config, 0, sizeof config);
  config.size = layout::kDefaultDBSize;
  config.hashSlots = layout::kDefaultHashTableMax;
  config.procSlots = layout::kDefaultProcTableMax;
  host::Preferences prefs;
  if (prefsPath == nullptr || !prefs.Load(prefsPath)) return config;
  config.prefsLoaded = true;
  if (prefs.GetString("DB_Location", config.path, sizeof config.path) ==
      host::Preferences::Lookup::kBadValue) {
    std::memset(config.path, 0, sizeof config.path);
    std::memcpy(config.path, kFallbackPath, sizeof kFallbackPath);
  }
  ReadNumber(prefs, "DB_INIT_SIZE", layout::kDefaultDBSize, &config.size);
  ReadNumber(prefs, "DB_HASH_TABLE_MAX", layout::kDefaultHashTableMax, &config.hashSlots);
  ReadNumber(prefs, "DB_PROC_TABLE_MAX", layout::kDefaultProcTableMax, &config.procSlots);
  return config;
}
