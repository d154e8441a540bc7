// Config: the configuration of the database file, read from the preferences
// file. The start-up of the library and the diagnostics tools read it the
// same way, so that a tool finds the file the library would use, with the
// layout the library would compute.
//
//   Key                  Field      When absent        When not convertible
//   "DB_Location"        path       "" (no file)       "nlm_test.db"
//   "DB_INIT_SIZE"       size       2097152            2097152
//   "DB_HASH_TABLE_MAX"  hashSlots  4096               4096
//   "DB_PROC_TABLE_MAX"  procSlots  1000               1000
//
// A preferences file that cannot be read leaves every field at its
// "absent" value. Numbers are read as signed 32-bit values and kept as their
// unsigned 32-bit patterns (a negative size becomes a huge one, which the
// opening of the file then refuses).
//
// Concurrency: a plain function of the file; safe from any thread.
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
  bool prefsLoaded;  // the preferences file was read and parsed
};

// Reads the configuration from the preferences file at prefsPath (null:
// nothing is read and the defaults apply).
DBConfig ReadConfig(const char* prefsPath) noexcept;

#endif  // XANT_MANAGER_CONFIG_H_
