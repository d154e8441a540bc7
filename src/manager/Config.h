// Config: the configuration of the database file, read from the preferences
// file. The start-up of the library and the diagnostics tools read it the
// same way, so that a tool finds the file the library would use, with the
// layout the library would compute, and refuses what the library refuses.
//
//   Key                   Field            When absent     When not convertible
//   "DB_Location"         path             "" (no file)    not a string: refused;
//                                                          a string of 1024 bytes
//                                                          or more: "nlm_test.db"
//   "DB_INIT_SIZE"        size             2097152         2097152
//   "DB_HASH_TABLE_MAX"   hashSlots        4096            4096
//   "DB_PROC_TABLE_MAX"   procSlots        1000            1000
//   "DB_AllowOtherOwner"  allowOtherOwner  false           false
//
// A preferences file that cannot be read leaves every field at its
// "absent" value. Numbers are read as signed 32-bit values and kept as their
// unsigned 32-bit patterns; ConfigUsable refuses a negative one (a pattern
// above INT32_MAX) rather than letting -5 stand for 4294967291 bytes.
//
// Concurrency: plain functions; safe from any thread.
#ifndef XANT_MANAGER_CONFIG_H_
#define XANT_MANAGER_CONFIG_H_

#include <cstddef>
#include <cstdint>

constexpr size_t kDBPathBufferSize = 1024;

struct DBConfig {
  char path[kDBPathBufferSize];  // NUL-terminated, as the preferences give it
  uint32_t size;
  uint32_t hashSlots;
  uint32_t procSlots;
  bool allowOtherOwner;    // a database file of another user may be used
  bool locationNotString;  // "DB_Location" is there with a value of another type
  bool prefsLoaded;        // the preferences file was read and parsed
};

// Reads the configuration from the preferences file at prefsPath (null:
// nothing is read and the defaults apply).
DBConfig ReadConfig(const char* prefsPath) noexcept;

// Room for any reason ConfigUsable gives.
constexpr size_t kConfigReasonSize = 256;

// Whether the library may use the configuration: "DB_Location" is no other
// type than a string, no number is negative, and the layout is one that
// db/LayoutBounds.h accepts. When not, the reason in words (naming the key
// and its value) goes into reason, cut to reasonSize bytes with its NUL.
// An empty path is not judged here: opening it fails later.
bool ConfigUsable(const DBConfig& config, char* reason, size_t reasonSize) noexcept;

#endif  // XANT_MANAGER_CONFIG_H_
