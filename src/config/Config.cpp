/*
 * Turns a preferences property list into a DBConfig and judges whether a database can be set up
 * from it. ReadStartUpConfig chooses the file, has ReadConfig lay its values over the built-in
 * defaults, and supplies a default database path when there is no file to read. Reading does not
 * stop the caller: what went wrong is left in the config, as prefsError, locationNotString or a
 * sentence in keyFault. ConfigLocated then explains a file that could not be loaded, and
 * ConfigUsable reports bad keys and a layout that does not hold together. The replaced default
 * paths are the only state kept between calls.
 */
#include "config/Config.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "db/DB.h"
#include "db/LayoutBounds.h"
#include "host/GroupName.h"
#include "host/Preferences.h"

#ifndef XANT_DEFAULT_PREFS_FILE
// The guard lets a build define another path on the compiler's command line; the same holds for
// the database file below.
#define XANT_DEFAULT_PREFS_FILE "/etc/xantnlm/xantnlm.plist"
#endif
#ifndef XANT_DEFAULT_DB_FILE
#define XANT_DEFAULT_DB_FILE "/run/xantnlm/nlm.db"
#endif

// The address of this array is a mark as well as its text: ChoosePrefsFile compares pointers with
// it to see whether the host left its setting alone.
const char kDefaultPrefsFileSetting[] = XANT_DEFAULT_PREFS_FILE;

namespace {

constexpr char kDefaultDBFile[] = XANT_DEFAULT_DB_FILE;
// Owner only. It passes the checks of ReadMode and CheckModeAudience, so a config without DB_Mode
// raises no fault there.
constexpr uint32_t kDefaultMode = 0600;

// The test seam's replacements; null for the built-in defaults.
const char* gTestPrefsFile = nullptr;
const char* gTestDBFile = nullptr;

// The path used when "DB_Location" is a string too long for the buffer.
constexpr char kFallbackPath[] = "nlm_test.db";

// A number of the layout. A value of another type (a string, a boolean)
// takes the default, as it always has; a number that is no whole signed
// 32-bit value is refused, with the reason in config->keyFault (the first
// such key's): its default in its place would give a file of another size
// than the one the administrator wrote, without a word.
void ReadNumber(const host::Preferences& prefs, const char* key, uint32_t fallback, uint32_t* value,
                DBConfig* config) noexcept {
  int32_t number = 0;
  switch (prefs.GetInt32(key, &number)) {
    case host::Preferences::Lookup::kFound:
      *value = static_cast<uint32_t>(number);
      // The cast keeps the bit pattern, so -1 is stored as 4294967295; ConfigUsable refuses it
      // later through Negative.
      return;
    case host::Preferences::Lookup::kBadValue: {
      *value = fallback;
      char text[48];
      // NumberText fails for a value that is no number, and the default then stands without a
      // fault. A reason already written is kept, so the first bad number is the one reported.
      if (!prefs.NumberText(key, text, sizeof text) || config->keyFault[0] != '\0') return;
      std::snprintf(config->keyFault, sizeof config->keyFault,
                    "%s is %s, not a whole number from -2147483648 to 2147483647", key, text);
      return;
    }
    case host::Preferences::Lookup::kAbsent:
      // The value keeps the default that ReadConfig stored before the call.
      return;
  }
}

// The numbers come from signed 32-bit values: a pattern above INT32_MAX was
// negative in the file.
bool Negative(uint32_t value) noexcept { return value > 0x7fffffffu; }

// DB_Mode: "0660" or "660", permission bits that let the owner read and
// write. False with the reason in config->keyFault.
void ReadMode(const host::Preferences& prefs, DBConfig* config) noexcept {
  char text[16];
  switch (prefs.GetString("DB_Mode", text, sizeof text)) {
    case host::Preferences::Lookup::kAbsent:
      return;
    case host::Preferences::Lookup::kBadValue:
      std::snprintf(config->keyFault, sizeof config->keyFault,
                    "DB_Mode is not a short string; write the mode as an octal string such as "
                    "\"0660\"");
      return;
    case host::Preferences::Lookup::kFound:
      break;
  }
  // The length is checked first: with at most four octal digits the mode cannot pass 07777, so the
  // sum below cannot overflow.
  size_t length = std::strlen(text);
  bool octal = length == 3 || length == 4;
  uint32_t mode = 0;
  for (size_t i = 0; octal && i < length; ++i) {
    octal = text[i] >= '0' && text[i] <= '7';
    // "0660" goes 0, 6, 54, 432, which is 0660 in octal. A character that is no octal digit spoils
    // the sum, but it also clears octal, which ends the loop and leaves the sum unused.
    mode = mode * 8 + static_cast<uint32_t>(text[i] - '0');
  }
  if (!octal) {
    std::snprintf(config->keyFault, sizeof config->keyFault,
                  "DB_Mode is \"%s\", not an octal mode of three or four digits such as \"0660\"",
                  text);
  } else if ((mode & ~0777u) != 0) {
    std::snprintf(config->keyFault, sizeof config->keyFault,
                  "DB_Mode is \"%s\": the set-user-ID, set-group-ID and sticky bits have no place "
                  "on the database file",
                  text);
  } else if ((mode & 0600u) != 0600u) {
    std::snprintf(config->keyFault, sizeof config->keyFault,
                  "DB_Mode is \"%s\": the owner must be able to read and write the database file",
                  text);
  } else {
    // Stored only after every test has passed; on a fault the config keeps the default mode.
    config->mode = mode;
  }
}

// DB_Mode's audience: the group and others read only together with write,
// and others have nothing unless DB_AllowOthers says so.
void CheckModeAudience(DBConfig* config) noexcept {
  uint32_t mode = config->mode;
  const char* who = nullptr;
  // 0640 names the group and 0644 the group and others, while 0660 passes. Write without read, as
  // in 0620, is not refused here.
  if ((mode & 0040u) != 0 && (mode & 0020u) == 0) who = "the group";
  if ((mode & 0004u) != 0 && (mode & 0002u) == 0) {
    who = who != nullptr ? "the group and others" : "others";
  }
  if (who != nullptr) {
    std::snprintf(config->keyFault, sizeof config->keyFault,
                  "DB_Mode is %04o: %s may read the database file but not write it, which "
                  "gives them nothing but the power to stall its users",
                  mode, who);
  } else if ((mode & 0007u) != 0 && !config->allowOthers) {
    // Any bit for others counts, execute included, so 0661 is refused as 0666 is. The answer
    // depends on allowOthers, which must have been read before this call.
    std::snprintf(config->keyFault, sizeof config->keyFault,
                  "DB_Mode is %04o: every user of the system may reach the database file and "
                  "stall its users (DB_AllowOthers allows it)",
                  mode);
  }
}

// DB_InitLockWaitMilliseconds: from 0 to kMaxInitLockWaitMilliseconds.
void ReadInitLockWait(const host::Preferences& prefs, DBConfig* config) noexcept {
  int32_t wait = 0;
  switch (prefs.GetInt32("DB_InitLockWaitMilliseconds", &wait)) {
    case host::Preferences::Lookup::kAbsent:
      return;
    case host::Preferences::Lookup::kBadValue:
      std::snprintf(config->keyFault, sizeof config->keyFault,
                    "DB_InitLockWaitMilliseconds is not an integer");
      return;
    case host::Preferences::Lookup::kFound:
      break;
  }
  if (wait < 0 || wait > kMaxInitLockWaitMilliseconds) {
    std::snprintf(config->keyFault, sizeof config->keyFault,
                  "DB_InitLockWaitMilliseconds is %" PRId32 ", not from 0 to %" PRId32, wait,
                  kMaxInitLockWaitMilliseconds);
    return;
  }
  // The range test has ruled out negative values, so the cast changes nothing. Zero is a valid
  // wait.
  config->initLockWait = static_cast<uint32_t>(wait);
}

// DB_Group: a group name, a string of digits or an integer.
void ReadGroup(const host::Preferences& prefs, DBConfig* config) noexcept {
  int32_t number = 0;
  // The integer form is tried first. Whatever is not found as a 32-bit integer goes on to the
  // string form, which also reports a value that is neither.
  if (prefs.GetInt32("DB_Group", &number) == host::Preferences::Lookup::kFound) {
    if (number < 0) {
      std::snprintf(config->keyFault, sizeof config->keyFault,
                    "DB_Group is %" PRId32 ", a negative number", number);
    } else {
      // Taken as given: a number is not looked up, so it need not belong to a known group.
      config->groupID = number;
    }
    return;
  }
  char name[64];
  switch (prefs.GetString("DB_Group", name, sizeof name)) {
    case host::Preferences::Lookup::kAbsent:
      return;
    case host::Preferences::Lookup::kBadValue:
      std::snprintf(config->keyFault, sizeof config->keyFault,
                    "DB_Group is neither a group name of up to 63 bytes nor a group number");
      return;
    case host::Preferences::Lookup::kFound:
      break;
  }
  // An empty string is not a number; it is reported below as naming no group.
  bool digits = name[0] != '\0';
  uint64_t value = 0;
  for (const char* at = name; digits && *at != '\0'; ++at) {
    digits = *at >= '0' && *at <= '9';
    value = value * 10 + static_cast<uint64_t>(*at - '0');
    // Checking at each digit keeps the 64-bit sum from overflowing, however long the string.
    // "2147483647" is still a number; "2147483648" is not, and is looked up as a name instead.
    if (value > 0x7fffffffu) digits = false;
  }
  if (digits) {
    config->groupID = static_cast<int64_t>(value);
    return;
  }
  uint32_t groupID = 0;
  // ENOENT stands for "no such group" and is kept apart from a lookup that failed, whose error
  // text goes into the reason.
  int error = name[0] == '\0' ? ENOENT : host::LookUpGroup(name, &groupID);
  if (error == 0) {
    config->groupID = groupID;
  } else if (error == ENOENT) {
    std::snprintf(config->keyFault, sizeof config->keyFault,
                  "DB_Group is \"%s\", which names no group of this system", name);
  } else {
    std::snprintf(config->keyFault, sizeof config->keyFault,
                  "DB_Group \"%s\": cannot look the group up: %s (getgrnam_r)", name,
                  std::strerror(error));
  }
}

// A string key of the etcd back end into buffer; false, with the reason in
// config->keyFault, for a value that is no string or does not fit.
bool ReadText(const host::Preferences& prefs, const char* key, char* buffer, size_t size,
              DBConfig* config) noexcept {
  // An absent key is a success too: the callers decide later which empty values they accept.
  if (prefs.GetString(key, buffer, size) != host::Preferences::Lookup::kBadValue) return true;
  // Leaves no partial text behind for a value that was refused.
  buffer[0] = '\0';
  std::snprintf(config->keyFault, sizeof config->keyFault,
                "%s is not a string of fewer than %zu bytes", key, size);
  return false;
}

// Two keys that only make sense together: the reason when one is set alone.
bool BothOrNeither(const char* first, const char* firstKey, const char* second,
                   const char* secondKey, DBConfig* config) noexcept {
  // Both set or both empty is fine. With a certificate file and no key file the reason reads
  // "DB_CertFile is set without DB_KeyFile".
  if ((first[0] == '\0') == (second[0] == '\0')) return true;
  const char* given = first[0] != '\0' ? firstKey : secondKey;
  const char* missing = first[0] != '\0' ? secondKey : firstKey;
  std::snprintf(config->keyFault, sizeof config->keyFault, "%s is set without %s", given, missing);
  return false;
}

// DB_Backend, and with "etcd" the keys that reach the cluster.
void ReadBackend(const host::Preferences& prefs, DBConfig* config) noexcept {
  // Only the key's presence matters, so no buffer is passed and any answer but kAbsent refuses it,
  // whatever its type. This comes before the back end is read and therefore holds for "file" as
  // well.
  if (prefs.GetString("DB_Password", nullptr, 0) != host::Preferences::Lookup::kAbsent) {
    std::snprintf(config->keyFault, sizeof config->keyFault,
                  "DB_Password is refused: name a file that holds the password with "
                  "DB_PasswordFile instead");
    return;
  }
  char name[16];
  switch (prefs.GetString("DB_Backend", name, sizeof name)) {
    case host::Preferences::Lookup::kAbsent:
      return;
    case host::Preferences::Lookup::kBadValue:
      std::snprintf(config->keyFault, sizeof config->keyFault,
                    "DB_Backend is not \"file\" or \"etcd\"");
      return;
    case host::Preferences::Lookup::kFound:
      break;
  }
  // The back end is already kFile from ReadConfig. The etcd keys are not read in this case, so a
  // mistake in one of them raises no fault.
  if (std::strcmp(name, "file") == 0) return;
  if (std::strcmp(name, "etcd") != 0) {
    std::snprintf(config->keyFault, sizeof config->keyFault,
                  "DB_Backend is \"%s\", not \"file\" or \"etcd\"", name);
    return;
  }
  // Set before the keys below are checked: a config can say kEtcd and still carry a keyFault, so
  // the back end alone does not show that its settings are complete.
  config->backend = BackendKind::kEtcd;
  // The chain stops at the first key that fails, so a later one cannot overwrite its reason.
  if (!ReadText(prefs, "DB_Endpoints", config->endpoints, sizeof config->endpoints, config) ||
      !ReadText(prefs, "DB_Prefix", config->prefix, sizeof config->prefix, config) ||
      !ReadText(prefs, "DB_CAFile", config->caFile, sizeof config->caFile, config) ||
      !ReadText(prefs, "DB_CertFile", config->certFile, sizeof config->certFile, config) ||
      !ReadText(prefs, "DB_KeyFile", config->keyFile, sizeof config->keyFile, config) ||
      !ReadText(prefs, "DB_User", config->user, sizeof config->user, config) ||
      !ReadText(prefs, "DB_PasswordFile", config->passwordFile, sizeof config->passwordFile,
                config) ||
      !ReadText(prefs, "DB_FileSystemName", config->fileSystemName, sizeof config->fileSystemName,
                config)) {
    return;
  }
  // Looks for one character that is not a separator: " , ," names no endpoint. The form of an
  // endpoint is not checked here.
  bool anyEndpoint = false;
  for (const char* at = config->endpoints; *at != '\0'; ++at) {
    if (*at != ',' && *at != ' ' && *at != '\t') anyEndpoint = true;
  }
  if (!anyEndpoint) {
    std::snprintf(config->keyFault, sizeof config->keyFault,
                  "DB_Backend is \"etcd\", but DB_Endpoints names no endpoint");
    return;
  }
  // ReadConfig has put a default prefix in place, so the key is asked for again to tell an empty
  // value in the file from a missing key.
  if (prefs.GetString("DB_Prefix", nullptr, 0) != host::Preferences::Lookup::kAbsent &&
      config->prefix[0] == '\0') {
    std::snprintf(config->keyFault, sizeof config->keyFault, "DB_Prefix is empty");
    return;
  }
  if (std::strcmp(config->prefix, "/") == 0) {
    std::snprintf(config->keyFault, sizeof config->keyFault,
                  "DB_Prefix is \"/\", the whole keyspace; give the store a prefix of its own");
    return;
  }
  // An empty prefix at this point can only come from an absent key, since one given as empty was
  // refused above.
  if (config->prefix[0] == '\0') std::snprintf(config->prefix, sizeof config->prefix, "/xantnlm/");
  int32_t lease = 0;
  switch (prefs.GetInt32("DB_LeaseSeconds", &lease)) {
    case host::Preferences::Lookup::kAbsent:
      // The lease stays at the 10 seconds set by ReadConfig.
      break;
    case host::Preferences::Lookup::kBadValue:
      std::snprintf(config->keyFault, sizeof config->keyFault, "DB_LeaseSeconds is not an integer");
      return;
    case host::Preferences::Lookup::kFound:
      if (lease < 1 || lease > kMaxLeaseSeconds) {
        std::snprintf(config->keyFault, sizeof config->keyFault,
                      "DB_LeaseSeconds is %" PRId32 ", not from 1 to %" PRId32, lease,
                      kMaxLeaseSeconds);
        return;
      }
      config->leaseSeconds = lease;
      break;
  }
  // Returning here keeps the next pair's check from replacing this reason.
  if (!BothOrNeither(config->certFile, "DB_CertFile", config->keyFile, "DB_KeyFile", config)) {
    return;
  }
  (void)BothOrNeither(config->user, "DB_User", config->passwordFile, "DB_PasswordFile", config);
}

}  // namespace

// Always returns a config, complete with defaults for what the file does not give; failures are
// recorded in it. It keeps the prefsPath pointer and not a copy, so the string must live as long
// as the config's path is used.
DBConfig ReadConfig(const char* prefsPath) noexcept {
  DBConfig config;
  // Zeroing makes each text empty and each flag false. The later steps rely on it: an empty
  // keyFault means that no fault has been found.
  std::memset(&config, 0, sizeof config);
  config.size = layout::kDefaultDBSize;
  config.hashSlots = layout::kDefaultHashTableMax;
  config.procSlots = layout::kDefaultProcTableMax;
  config.mode = kDefaultMode;
  // Means that no group was asked for. Zero could not serve, as it is a valid group number.
  config.groupID = -1;
  config.initLockWait = DB::kDefaultInitLockWaitMilliseconds;
  config.prefsSource = PrefsSource::kHost;
  config.prefsPath = prefsPath;
  config.backend = BackendKind::kFile;
  config.leaseSeconds = 10;
  std::snprintf(config.prefix, sizeof config.prefix, "/xantnlm/");
  host::Preferences prefs;
  // Without a path there is nothing to load and no error: the defaults are the whole config, and
  // ConfigLocated accepts it.
  if (prefsPath == nullptr) return config;
  if (!prefs.Load(prefsPath)) {
    // Zero here means that the file could be read but is no usable property list; ConfigLocated
    // words the two cases differently.
    config.prefsError = prefs.LoadError();
    return config;
  }
  config.prefsLoaded = true;
  if (prefs.HasNonString("DB_Location")) {
    // No path at all: a number or a dictionary there is a mistake that a
    // path relative to whatever folder the server runs in would hide.
    config.locationNotString = true;
  } else if (prefs.GetString("DB_Location", config.path, sizeof config.path) ==
             host::Preferences::Lookup::kBadValue) {
    std::memset(config.path, 0, sizeof config.path);
    // The size of the array includes the terminator.
    std::memcpy(config.path, kFallbackPath, sizeof kFallbackPath);
  }
  ReadNumber(prefs, "DB_INIT_SIZE", layout::kDefaultDBSize, &config.size, &config);
  ReadNumber(prefs, "DB_HASH_TABLE_MAX", layout::kDefaultHashTableMax, &config.hashSlots, &config);
  ReadNumber(prefs, "DB_PROC_TABLE_MAX", layout::kDefaultProcTableMax, &config.procSlots, &config);
  // Shared by both lookups, but copied only after a found value, so the first answer cannot leak
  // into the second key.
  bool allow = false;
  if (prefs.GetBool("DB_AllowOtherOwner", &allow) == host::Preferences::Lookup::kFound) {
    config.allowOtherOwner = allow;
  }
  // Must come before CheckModeAudience, which consults allowOthers.
  if (prefs.GetBool("DB_AllowOthers", &allow) == host::Preferences::Lookup::kFound) {
    config.allowOthers = allow;
  }
  ReadMode(prefs, &config);
  // From here on each step runs only while no fault is recorded, so a later check neither replaces
  // the reason nor works on a mode that was refused.
  if (config.keyFault[0] == '\0') CheckModeAudience(&config);
  if (config.keyFault[0] == '\0') ReadInitLockWait(prefs, &config);
  if (config.keyFault[0] == '\0') ReadGroup(prefs, &config);
  // Either group bit is enough. DB_Group with the default mode 0600 ends here, because the group
  // would get nothing from it.
  if (config.keyFault[0] == '\0' && config.groupID >= 0 && (config.mode & 0060u) == 0) {
    std::snprintf(config.keyFault, sizeof config.keyFault,
                  "DB_Group is set, but DB_Mode %04o gives the group no access to the database "
                  "file",
                  config.mode);
  }
  // Last, so after an earlier fault the back end stays kFile whatever DB_Backend says.
  if (config.keyFault[0] == '\0') ReadBackend(prefs, &config);
  return config;
}

const char* DefaultPrefsFile() noexcept {
  return gTestPrefsFile != nullptr ? gTestPrefsFile : kDefaultPrefsFileSetting;
}

const char* DefaultDBFile() noexcept {
  return gTestDBFile != nullptr ? gTestDBFile : kDefaultDBFile;
}

// Keeps the pointers, so the strings must outlive their use; null brings the built-in default
// back. The two are set without a lock.
void SetDefaultLocationsForTesting(const char* prefsFile, const char* dbFile) noexcept {
  gTestPrefsFile = prefsFile;
  gTestDBFile = dbFile;
}

// The host's own setting comes first, then the environment, then the default. A null setting from
// the host also counts as its choice and is passed on as null.
PrefsChoice ChoosePrefsFile(const char* hostSetting) noexcept {
  // The pointer, not the text: a host that sets gPrefsFile to a copy of the
  // default name has still chosen the file itself.
  if (hostSetting != kDefaultPrefsFileSetting) return {hostSetting, PrefsSource::kHost};
  const char* named = host::PreferencesFileFromEnvironment();
  if (named != nullptr) return {named, PrefsSource::kEnvironment};
  return {DefaultPrefsFile(), PrefsSource::kDefault};
}

const char* PrefsSourceName(PrefsSource source) noexcept {
  switch (source) {
    case PrefsSource::kHost:
      return "gPrefsFile";
    case PrefsSource::kEnvironment:
      return "XANT_PREFS";
    case PrefsSource::kDefault:
      return "the default";
  }
  // Reached only for a value outside the enumerators.
  return "the default";
}

// Reads the chosen file and decides what its absence means. A missing default file is a normal
// start with built-in values, while a missing file that the host or the environment named stays an
// error for ConfigLocated to report.
DBConfig ReadStartUpConfig(const char* hostSetting) noexcept {
  PrefsChoice choice = ChoosePrefsFile(hostSetting);
  DBConfig config = ReadConfig(choice.path);
  // ReadConfig cannot know who named the file and has put kHost there.
  config.prefsSource = choice.source;
  bool noFile = choice.path == nullptr ||
                (choice.source == PrefsSource::kDefault && config.prefsError == ENOENT);
  if (noFile) {
    const char* dbFile = DefaultDBFile();
    size_t length = std::strlen(dbFile);
    // The copy takes the terminator along. A path that does not fit is left out whole rather than
    // cut, and defaultLocation then stays false.
    if (length < sizeof config.path) {
      std::memcpy(config.path, dbFile, length + 1);
      config.defaultLocation = true;
    }
  }
  return config;
}

// Tells whether the settings could be obtained at all, not whether they are valid, which is
// ConfigUsable's task. On true the reason is empty.
bool ConfigLocated(const DBConfig& config, char* reason, size_t reasonSize) noexcept {
  char scratch[kConfigReasonSize];
  // A caller that wants only the answer may pass null or a size of 0; the texts then go to the
  // local buffer, and the code below needs no further test.
  if (reason == nullptr || reasonSize == 0) {
    reason = scratch;
    reasonSize = sizeof scratch;
  }
  reason[0] = '\0';
  // A file that was loaded passes even without DB_Location in it. A path that is already set, as
  // ReadStartUpConfig does for a missing default file, outweighs the load error.
  if (config.path[0] != '\0' || config.prefsLoaded || config.prefsPath == nullptr) return true;
  if (config.prefsError == ENOENT) {
    std::snprintf(reason, reasonSize, "the preferences file %s (named by %s) does not exist",
                  config.prefsPath, PrefsSourceName(config.prefsSource));
  } else if (config.prefsError != 0) {
    std::snprintf(reason, reasonSize, "cannot read the preferences file %s: %s (open)",
                  config.prefsPath, std::strerror(config.prefsError));
  } else {
    std::snprintf(reason, reasonSize,
                  "the preferences file %s is not a property list with a dictionary at its top "
                  "(or is larger than 1 MiB)",
                  config.prefsPath);
  }
  return false;
}

// Reports the first problem only: faults noted while reading, then the type of DB_Location, then
// negative numbers, then the layout as a whole.
bool ConfigUsable(const DBConfig& config, char* reason, size_t reasonSize) noexcept {
  char scratch[kConfigReasonSize];
  if (reason == nullptr || reasonSize == 0) {
    reason = scratch;
    reasonSize = sizeof scratch;
  }
  reason[0] = '\0';
  if (config.keyFault[0] != '\0') {
    std::snprintf(reason, reasonSize, "%s", config.keyFault);
    return false;
  }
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
  // Signs are checked before the layout, so that -1 is reported as negative and not as a size of
  // 4294967295 bytes.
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
    // With 1000 slots the mask would be 999, which has eight bits set, so files could reach only
    // 256 of the slots.
    case layout::LayoutFault::kHashSlotsNotPowerOfTwo:
      std::snprintf(reason, reasonSize,
                    "DB_HASH_TABLE_MAX is %" PRIu32
                    ", not a power of two: a file's slot is its node number masked with the "
                    "slots less one, so most slots would stay unused",
                    config.hashSlots);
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
  // A result outside the enumerators counts as unusable.
  return false;
}
