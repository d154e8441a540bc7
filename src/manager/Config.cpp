/*
 * Turns the preferences file into a DBConfig and judges whether that configuration can make a
 * database. ReadConfig stores the defaults first and then overwrites them key by key, so a file
 * that cannot be loaded or a missing key leaves the default in place. It refuses nothing itself:
 * doubtful values travel on in the result, as flags or as unsigned patterns. ConfigUsable takes
 * that result, stops at the first fault and describes it in the caller's buffer.
 */
#include "manager/Config.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "db/LayoutBounds.h"
#include "host/Preferences.h"

namespace {

// The path used when "DB_Location" is a string too long for the buffer.
constexpr char kFallbackPath[] = "nlm_test.db";

// An absent key leaves *value untouched, so the caller must have stored a default there first; a
// value that does not convert is replaced by fallback.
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

// The numbers come from signed 32-bit values: a pattern above INT32_MAX was
// negative in the file.
bool Negative(uint32_t value) noexcept { return value > 0x7fffffffu; }

}  // namespace

DBConfig ReadConfig(const char* prefsPath) noexcept {
  DBConfig config;
  // Makes the path empty and the flags false, so that the early return below hands back a complete
  // configuration.
  std::memset(&config, 0, sizeof config);
  config.size = layout::kDefaultDBSize;
  config.hashSlots = layout::kDefaultHashTableMax;
  config.procSlots = layout::kDefaultProcTableMax;
  host::Preferences prefs;
  if (prefsPath == nullptr || !prefs.Load(prefsPath)) return config;
  config.prefsLoaded = true;
  if (prefs.HasNonString("DB_Location")) {
    // No path at all: a number or a dictionary there is a mistake that a
    // path relative to whatever folder the server runs in would hide.
    config.locationNotString = true;
  } else if (prefs.GetString("DB_Location", config.path, sizeof config.path) ==
             host::Preferences::Lookup::kBadValue) {
    // Wipes whatever the failed read may have left in the buffer; the copy then takes 12 bytes,
    // the 11 characters and the NUL.
    std::memset(config.path, 0, sizeof config.path);
    std::memcpy(config.path, kFallbackPath, sizeof kFallbackPath);
  }
  ReadNumber(prefs, "DB_INIT_SIZE", layout::kDefaultDBSize, &config.size);
  ReadNumber(prefs, "DB_HASH_TABLE_MAX", layout::kDefaultHashTableMax, &config.hashSlots);
  ReadNumber(prefs, "DB_PROC_TABLE_MAX", layout::kDefaultProcTableMax, &config.procSlots);
  bool allow = false;
  // A value that does not convert counts like an absent one: only a readable true lets another
  // user's file in.
  if (prefs.GetBool("DB_AllowOtherOwner", &allow) == host::Preferences::Lookup::kFound) {
    config.allowOtherOwner = allow;
  }
  return config;
}

bool ConfigUsable(const DBConfig& config, char* reason, size_t reasonSize) noexcept {
  // Stands in for the caller's buffer when only the verdict is wanted, so the code below can write
  // a reason without testing for null.
  char scratch[kConfigReasonSize];
  if (reason == nullptr || reasonSize == 0) {
    reason = scratch;
    reasonSize = sizeof scratch;
  }
  reason[0] = '\0';
  if (config.locationNotString) {
    std::snprintf(reason, reasonSize, "DB_Location is not a string");
    return false;
  }
  const struct {
    const char* key;
    uint32_t value;
  } numbers[] = {{"DB_INIT_SIZE", config.size},
                 {"DB_HASH_TABLE_MAX", config.hashSlots},
                 {"DB_PROC_TABLE_MAX", config.procSlots}};
  // Signs are checked before the layout so that the message shows the number as the file has it:
  // -1 is held as 4294967295, which is above 2147483647, and the cast prints it as -1 again.
  for (const auto& number : numbers) {
    if (Negative(number.value)) {
      std::snprintf(reason, reasonSize, "%s is %" PRId32 ", a negative number", number.key,
                    static_cast<int32_t>(number.value));
      return false;
    }
  }
  switch (layout::CheckLayout(config.size, config.hashSlots, config.procSlots)) {
    case layout::LayoutFault::kNone:
      return true;
    case layout::LayoutFault::kNoProcSlots:
      std::snprintf(reason, reasonSize,
                    "DB_PROC_TABLE_MAX is 0: the process table needs at least one entry");
      return false;
    case layout::LayoutFault::kNoHashSlots:
      std::snprintf(reason, reasonSize,
                    "DB_HASH_TABLE_MAX is 0: the hash table needs at least one slot");
      return false;
    case layout::LayoutFault::kSizeAboveMaximum:
      std::snprintf(reason, reasonSize,
                    "DB_INIT_SIZE is %" PRIu32 " bytes, above the largest database of %" PRIu32
                    " bytes",
                    config.size, layout::kMaxDBSize);
      return false;
    case layout::LayoutFault::kSizeBelowMinimum:
      std::snprintf(reason, reasonSize,
                    "DB_INIT_SIZE is %" PRIu32 " bytes; %" PRIu32 " hash slots and %" PRIu32
                    " process entries need at least %" PRIu64 " bytes",
                    config.size, config.hashSlots, config.procSlots,
                    layout::MinimumDBSize(config.hashSlots, config.procSlots));
      return false;
  }
  // Reached only for a result that no case names: refused, with reason left empty.
  return false;
}
