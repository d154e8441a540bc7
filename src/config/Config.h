// Config: the configuration read from the preferences file. The start-up
// of the library and the diagnostics tools read it the same way, so that a
// tool finds the file the library would use, with the layout the library
// would compute, and refuses what the library refuses.
//
// The keys, their defaults, what is refused and which preferences file is
// read are described once, in libxantnlm(3) (PREFERENCES). Each key fills
// the field of its name: DB_Location path, DB_INIT_SIZE size,
// DB_HASH_TABLE_MAX hashSlots, DB_PROC_TABLE_MAX procSlots, DB_Mode mode,
// DB_Group groupID, DB_AllowOtherOwner allowOtherOwner, DB_AllowOthers
// allowOthers, DB_InitLockWaitMilliseconds initLockWait, DB_Backend
// backend; the etcd keys (DB_Endpoints, DB_LeaseSeconds, DB_Prefix, ...)
// fill the fields of their names below, read only with DB_Backend "etcd".
// Numbers are read as signed 32-bit values and kept as their
// unsigned 32-bit patterns; ConfigUsable refuses a negative one rather than
// letting -5 stand for 4294967291 bytes.
//
// Concurrency: plain functions; safe from any thread, except
// SetDefaultLocationsForTesting, which a test calls while no start-up runs.
#ifndef XANT_CONFIG_CONFIG_H_
#define XANT_CONFIG_CONFIG_H_

#include <cstddef>
#include <cstdint>

constexpr size_t kDBPathBufferSize = 1024;

// Which back end keeps the locks: the mapped database file of this machine,
// or an etcd cluster shared by several.
enum class BackendKind : uint32_t { kFile, kEtcd };

// Chosen somewhat arbitrarily: a lease of an hour leaves a dead machine's
// locks standing for an hour, which no one means to ask for.
constexpr int32_t kMaxLeaseSeconds = 3600;
// Chosen somewhat arbitrarily, as the lease: an hour.
constexpr int32_t kMaxInitLockWaitMilliseconds = 3600000;
constexpr size_t kEtcdTextSize = 256;

// Where the name of the preferences file came from: gPrefsFile, set by the
// host; the environment variable XANT_PREFS; or the default file.
enum class PrefsSource { kHost, kEnvironment, kDefault };

struct DBConfig {
  char path[kDBPathBufferSize];  // NUL-terminated, as the preferences give it
  uint32_t size;
  uint32_t hashSlots;
  uint32_t procSlots;
  uint32_t mode;           // permission bits of a database file made anew
  int64_t groupID;         // its group; -1 for the creator's
  bool allowOtherOwner;    // a database file of another user may be used
  bool allowOthers;        // DB_Mode may give others access
  uint32_t initLockWait;   // milliseconds a start-up waits for the init lock
  bool locationNotString;  // "DB_Location" is there with a value of another type
  bool prefsLoaded;        // the preferences file was read and parsed
  bool defaultLocation;    // path is the default database (no preferences file)
  int prefsError;          // errno of opening or reading the file; 0 when read
  PrefsSource prefsSource;
  const char* prefsPath;  // the file read (or not); null for none
  char keyFault[160];  // why a key is refused (DB_Mode, DB_Group, the back end's); "" when usable
  // The back end and, for etcd, how to reach it.
  BackendKind backend;
  int32_t leaseSeconds;
  char endpoints[kDBPathBufferSize];
  char prefix[kEtcdTextSize];
  char caFile[kDBPathBufferSize];
  char certFile[kDBPathBufferSize];
  char keyFile[kDBPathBufferSize];
  char user[kEtcdTextSize];
  char passwordFile[kDBPathBufferSize];
  char fileSystemName[kEtcdTextSize];
};

// Reads the configuration from the preferences file at prefsPath (null:
// nothing is read and the defaults apply). The path stays as the file
// gives it: "" without DB_Location, also when the file is missing.
DBConfig ReadConfig(const char* prefsPath) noexcept;

// The preferences file chosen, first that applies: gPrefsFile when the host
// set it, XANT_PREFS, the default file; gPrefsFile's value given.
struct PrefsChoice {
  const char* path;  // null when the host set gPrefsFile to null
  PrefsSource source;
};
PrefsChoice ChoosePrefsFile(const char* hostSetting) noexcept;
// "gPrefsFile", "XANT_PREFS" or "the default".
const char* PrefsSourceName(PrefsSource source) noexcept;

// The configuration of a start-up: the chosen file read, and the default
// database when there is no preferences file at the default place.
DBConfig ReadStartUpConfig(const char* hostSetting) noexcept;

// The value gPrefsFile starts with: the host has set gPrefsFile exactly when
// it holds another pointer. Its text is XANT_DEFAULT_PREFS_FILE.
extern const char kDefaultPrefsFileSetting[];
// The default preferences file and database now in force.
const char* DefaultPrefsFile() noexcept;
const char* DefaultDBFile() noexcept;
// The test seam: puts other defaults in force (null restores a built-in
// one), so that a test reaches neither /etc nor /run. The strings must
// outlive their use.
void SetDefaultLocationsForTesting(const char* prefsFile, const char* dbFile) noexcept;

// Room for any reason ConfigUsable gives.
constexpr size_t kConfigReasonSize = 256;

// Whether the library may use the configuration: "DB_Location" is no other
// type than a string, no number is negative, and the layout is one that
// db/LayoutBounds.h accepts. When not, the reason in words (naming the key
// and its value) goes into reason, cut to reasonSize bytes with its NUL.
// An empty path is not judged here: opening it fails later.
bool ConfigUsable(const DBConfig& config, char* reason, size_t reasonSize) noexcept;

// Whether the configuration names a database file; when not, and the
// preferences file is to blame (one named by the host or XANT_PREFS that
// does not exist, one that cannot be read or is no property list), false
// with the reason. An empty path from a file that was read (no DB_Location)
// passes: opening it fails with its own reason.
bool ConfigLocated(const DBConfig& config, char* reason, size_t reasonSize) noexcept;

#endif  // XANT_CONFIG_CONFIG_H_
