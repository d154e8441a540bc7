// Config: the configuration of the database file, read from the preferences
// file. The start-up of the library and the diagnostics tools read it the
// same way, so that a tool finds the file the library would use, with the
// layout the library would compute, and refuses what the library refuses.
//
//   Key                   Field            When absent     When not convertible
//   "DB_Location"         path             "" (no file)    not a string: refused;
//                                                          a string of 1024 bytes
//                                                          or more: "nlm_test.db"
//   "DB_INIT_SIZE"        size             2097152         2097152 (*)
//   "DB_HASH_TABLE_MAX"   hashSlots        4096            4096 (*)
//   "DB_PROC_TABLE_MAX"   procSlots        1000            1000 (*)
//   "DB_AllowOtherOwner"  allowOtherOwner  false           false
//   "DB_Mode"             mode             0600            refused
//   "DB_Group"            groupID          -1 (creator's)  refused
//   "DB_AllowOthers"      allowOthers      false           false
//   "DB_InitLockWaitMilliseconds"
//                         initLockWait     10000           refused
//   "DB_Backend"          backend          "file"          refused
//
// The etcd back end (DB_Backend "etcd"; no database file is made or opened,
// and the keys above are not used):
//
//   Key                   Field            When absent     When not convertible
//   "DB_Endpoints"        endpoints        refused         refused
//   "DB_LeaseSeconds"     leaseSeconds     10              refused
//   "DB_Prefix"           prefix           "/xantnlm/"     refused
//   "DB_CAFile"           caFile           "" (none)       refused
//   "DB_CertFile"         certFile         "" (none)       refused
//   "DB_KeyFile"          keyFile          "" (none)       refused
//   "DB_User"             user             "" (none)       refused
//   "DB_PasswordFile"     passwordFile     "" (none)       refused
//   "DB_FileSystemName"   fileSystemName   "" (statfs id)  refused
//
// DB_Endpoints is a comma-separated list of client URLs; DB_LeaseSeconds an
// integer from 1 to kMaxLeaseSeconds. A certificate needs its key and the
// other way round; a user needs a password file and the other way round. A
// "DB_Password" key is refused whatever the back end: a password in a file
// that is read by every user of the library is no secret, so only the name
// of a file that holds it (readable by the server's user alone) is taken.
// The etcd keys are read and checked only with DB_Backend "etcd".
//
// DB_Mode is an octal string of three or four digits ("0660"): permission
// bits only (no set-user-ID, set-group-ID or sticky bit), and at least
// read and write for the owner. DB_Group is a group's name or number (a
// string of digits, or an integer); a name no group of the system has is
// refused, and so is a DB_Group with a DB_Mode that gives the group nothing.
// Both apply when the database file is created; a file of another owner
// with exactly that group and mode is joined (HostSys.h, OpenDatabaseFile).
// A DB_Mode that lets the group or others read the file without writing it
// is refused: such a reader cannot use the library, and its read locks on
// the file's lock bytes can only stall those who do (Liveness.h). Access for
// others at all is refused unless DB_AllowOthers is true: every user of the
// system could then stall, or with write access corrupt, every user's locks.
//
// DB_InitLockWaitMilliseconds, an integer from 0 to
// kMaxInitLockWaitMilliseconds, bounds the wait of a start-up for the init
// lock (DB.h); a start-up that cannot have it in time fails.
//
// (*) A value of another type than a number (a string, a boolean) takes
// the default; a number that is not a whole signed 32-bit value (2147483648,
// 2^64 - 1, -4294967296, 2.5) is refused: its default in its place would
// make a file of other numbers than the ones written, without a word.
//
// A preferences file that cannot be read leaves every field at its
// "absent" value. Numbers are read as signed 32-bit values and kept as their
// unsigned 32-bit patterns; ConfigUsable refuses a negative one (a pattern
// above INT32_MAX) rather than letting -5 stand for 4294967291 bytes, and a
// DB_HASH_TABLE_MAX that is not a power of two (db/LayoutBounds.h).
//
// Which preferences file the start-up reads, first that applies:
//   1. gPrefsFile, when the host program set it (null: no file at all);
//   2. the file that the environment variable XANT_PREFS names;
//   3. the default file, XANT_DEFAULT_PREFS_FILE (/etc/xantnlm/xantnlm.plist).
// When the default file does not exist (or the host set null), every key
// takes its "absent" value and the database is the default one,
// XANT_DEFAULT_DB_FILE (/run/xantnlm/nlm.db), whose folder is made when
// missing. A file that the host or XANT_PREFS names and that does not exist
// is a mistake (a typo would otherwise send the process to another database
// than its peers): the start-up refuses it.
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

// Where the name of the preferences file came from (see above).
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
  // The back end and, for etcd, how to reach it (see above).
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

// The preferences file chosen by the order above, gPrefsFile's value given.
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
