// The preferences reader of Preferences.h, on libplist 2.2.
//
// libplist 2.2 has traps that this file works around, each at its place:
//  1. Every integer is kept in one unsigned 64-bit field; a negative value is
//     its two's complement, and a value above INT64_MAX is marked internally
//     as a 16-byte integer. Only plist_compare_node_value tells the two
//     apart (see IntegerValue).
//  2. Reals are parsed with the locale of the calling thread: under a locale
//     with a decimal comma "2.5" reads as 2. Load parses under the C locale.
//  3. The parse functions return nothing and only write the out pointer,
//     which must start at null; any top-level type comes back, so Load checks
//     for a dictionary.
//  4. Dictionary insertion is quadratic in the number of keys, and the
//     binary parser and plist_free recurse once per level of nesting, so a
//     small hostile file could take minutes or overflow the stack. Load
//     refuses files over kMaxFileSize and documents with more containers
//     than a preferences file ever has (see TooManyContainers).
#include "host/Preferences.h"

#include <fcntl.h>
#include <locale.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "host/HostFileRetry.h"

namespace host {

namespace {

constexpr size_t kMaxFileSize = size_t{1} << 20;
// The preferences hold a handful of scalars in one dictionary; a document
// with more containers than this is not one of ours (chosen somewhat
// arbitrarily, far above any real file and far below a depth that
// threatens the stack).
constexpr uint64_t kMaxContainers = 4096;
constexpr char kBinaryMagic[] = "bplist00";
constexpr size_t kBinaryMagicSize = sizeof kBinaryMagic - 1;
constexpr size_t kBinaryTrailerSize = 32;

// Reads the whole regular file into a fresh malloc'd buffer with one spare
// NUL byte after the contents (the XML parser is then never at the mercy of
// a missing terminator). False when the file cannot be read or is larger
// than kMaxFileSize; *outError is then the errno value of a failed open or
// read, else 0.
bool ReadWholeFile(const char* path, char** outBytes, size_t* outLength, int* outError) noexcept {
  *outBytes = nullptr;
  *outLength = 0;
  *outError = 0;
  // O_NONBLOCK: a FIFO planted at the path must not hang the start-up; it is
  // refused below as not a regular file.
  int fd = RetryOnEintr([&] { return open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
  if (fd < 0) {
    *outError = errno;
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
    close(fd);
    return false;
  }
  // Read up to one byte beyond the limit, so that a file that grows while it
  // is read is still caught as too large.
  char* bytes = static_cast<char*>(std::malloc(kMaxFileSize + 2));
  if (bytes == nullptr) {
    close(fd);
    return false;
  }
  size_t length = 0;
  while (length <= kMaxFileSize) {
    ssize_t got = RetryOnEintr([&] { return read(fd, bytes + length, kMaxFileSize + 1 - length); });
    if (got < 0) {
      *outError = errno;
      std::free(bytes);
      close(fd);
      return false;
    }
    if (got == 0) break;
    length += static_cast<size_t>(got);
  }
  close(fd);
  if (length > kMaxFileSize) {
    std::free(bytes);
    return false;
  }
  bytes[length] = '\0';
  *outBytes = bytes;
  *outLength = length;
  return true;
}

bool IsBinary(const char* bytes, size_t length) noexcept {
  return length >= kBinaryMagicSize && std::memcmp(bytes, kBinaryMagic, kBinaryMagicSize) == 0;
}

// Trap 4. For a binary list the trailer names the number of objects, and no
// level of nesting comes without an object. For XML every container starts
// with "<array" or "<dict"; counting every such text (also inside comments
// or as "<array/>") can only overcount, never miss one.
bool TooManyContainers(const char* bytes, size_t length) noexcept {
  if (IsBinary(bytes, length)) {
    if (length < kBinaryMagicSize + kBinaryTrailerSize) return false;  // the parser refuses it
    const unsigned char* count =
        reinterpret_cast<const unsigned char*>(bytes + length - kBinaryTrailerSize + 8);
    uint64_t objects = 0;
    for (int i = 0; i < 8; ++i) objects = (objects << 8) | count[i];  // stored big-endian
    return objects > kMaxContainers;
  }
  uint64_t containers = 0;
  for (const char* at = bytes;
       (at = static_cast<const char*>(std::memchr(at, '<', length - (at - bytes)))) != nullptr;
       ++at) {
    size_t rest = length - (at - bytes);
    if ((rest >= 6 && std::memcmp(at, "<array", 6) == 0) ||
        (rest >= 5 && std::memcmp(at, "<dict", 5) == 0)) {
      if (++containers > kMaxContainers) return true;
    }
  }
  return false;
}

// Trap 2: parses under the C locale on this thread and gives the caller's
// locale back. Should the C locale object be unobtainable (no memory), the
// parse runs under the caller's locale: only reals in a comma locale suffer.
plist_t ParseUnderCLocale(const char* bytes, size_t length) noexcept {
  plist_t root = nullptr;  // trap 3: the parser reads it
  locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  locale_t callers =
      cLocale != static_cast<locale_t>(0) ? uselocale(cLocale) : static_cast<locale_t>(0);
  // XML or binary, told apart by the "bplist00" magic.
  plist_from_memory(bytes, static_cast<uint32_t>(length), &root);
  if (cLocale != static_cast<locale_t>(0)) {
    uselocale(callers);
    freelocale(cLocale);
  }
  return root;
}

// Trap 1: the integer as a signed 64-bit value, or false when it lies above
// INT64_MAX (libplist then marks it as a 16-byte integer, which compares
// unequal to a plain 8-byte integer of the same bits).
bool IntegerValue(plist_t node, int64_t* out) noexcept {
  uint64_t bits = 0;
  plist_get_uint_val(node, &bits);
  plist_t plain = plist_new_uint(bits);
  if (plain == nullptr) return false;
  bool eightBytes = plist_compare_node_value(node, plain) != 0;
  plist_free(plain);
  if (!eightBytes) return false;
  int64_t value;
  std::memcpy(&value, &bits, sizeof value);  // two's complement
  *out = value;
  return true;
}

}  // namespace

Preferences::~Preferences() {
  if (fDict != nullptr) plist_free(static_cast<plist_t>(fDict));
}

bool Preferences::Load(const char* path) noexcept {
  if (fDict != nullptr) {
    plist_free(static_cast<plist_t>(fDict));
    fDict = nullptr;
  }
  fLoadError = 0;
  if (path == nullptr) return false;
  char* bytes = nullptr;
  size_t length = 0;
  if (!ReadWholeFile(path, &bytes, &length, &fLoadError)) return false;
  plist_t root = nullptr;
  if (length > 0 && !TooManyContainers(bytes, length)) root = ParseUnderCLocale(bytes, length);
  std::free(bytes);
  if (root == nullptr) return false;
  if (plist_get_node_type(root) != PLIST_DICT) {
    plist_free(root);
    return false;
  }
  fDict = root;
  return true;
}

Preferences::Lookup Preferences::GetString(const char* key, char* buffer,
                                           size_t bufferSize) const noexcept {
  if (fDict == nullptr || key == nullptr) return Lookup::kAbsent;
  plist_t node = plist_dict_get_item(static_cast<plist_t>(fDict), key);
  if (node == nullptr) return Lookup::kAbsent;
  if (buffer == nullptr || plist_get_node_type(node) != PLIST_STRING) return Lookup::kBadValue;
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (text == nullptr) return Lookup::kBadValue;
  // The value must fit with its NUL, and a NUL inside it would cut the
  // string short without a word: both are values we cannot give back.
  if (length >= bufferSize || std::memchr(text, '\0', length) != nullptr) return Lookup::kBadValue;
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  return Lookup::kFound;
}

Preferences::Lookup Preferences::GetInt32(const char* key, int32_t* out) const noexcept {
  if (fDict == nullptr || key == nullptr) return Lookup::kAbsent;
  plist_t node = plist_dict_get_item(static_cast<plist_t>(fDict), key);
  if (node == nullptr) return Lookup::kAbsent;
  if (out == nullptr) return Lookup::kBadValue;
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  switch (plist_get_node_type(node)) {
    case PLIST_UINT: {
      int64_t value = 0;
      if (!IntegerValue(node, &value) || value < kMin || value > kMax) return Lookup::kBadValue;
      *out = static_cast<int32_t>(value);
      return Lookup::kFound;
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      // NaN fails every comparison, infinities the range test.
      if (!(value >= kMin && value <= kMax) || std::trunc(value) != value) {
        return Lookup::kBadValue;
      }
      *out = static_cast<int32_t>(value);
      return Lookup::kFound;
    }
    default:
      return Lookup::kBadValue;
  }
}

bool Preferences::NumberText(const char* key, char* buffer, size_t bufferSize) const noexcept {
  if (fDict == nullptr || key == nullptr || buffer == nullptr || bufferSize == 0) return false;
  plist_t node = plist_dict_get_item(static_cast<plist_t>(fDict), key);
  if (node == nullptr) return false;
  switch (plist_get_node_type(node)) {
    case PLIST_UINT: {
      int64_t value = 0;
      if (IntegerValue(node, &value)) {
        std::snprintf(buffer, bufferSize, "%lld", static_cast<long long>(value));
      } else {
        uint64_t bits = 0;  // trap 1: above INT64_MAX, kept unsigned
        plist_get_uint_val(node, &bits);
        std::snprintf(buffer, bufferSize, "%llu", static_cast<unsigned long long>(bits));
      }
      return true;
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      std::snprintf(buffer, bufferSize, "%.17g", value);
      return true;
    }
    default:
      return false;
  }
}

Preferences::Lookup Preferences::GetBool(const char* key, bool* out) const noexcept {
  if (fDict == nullptr || key == nullptr) return Lookup::kAbsent;
  plist_t node = plist_dict_get_item(static_cast<plist_t>(fDict), key);
  if (node == nullptr) return Lookup::kAbsent;
  if (out == nullptr || plist_get_node_type(node) != PLIST_BOOLEAN) return Lookup::kBadValue;
  uint8_t value = 0;
  plist_get_bool_val(node, &value);
  *out = value != 0;
  return Lookup::kFound;
}

bool Preferences::HasNonString(const char* key) const noexcept {
  if (fDict == nullptr || key == nullptr) return false;
  plist_t node = plist_dict_get_item(static_cast<plist_t>(fDict), key);
  return node != nullptr && plist_get_node_type(node) != PLIST_STRING;
}

const char* PreferencesFileFromEnvironment() noexcept {
  const char* named = secure_getenv("XANT_PREFS");
  return named != nullptr && named[0] != '\0' ? named : nullptr;
}

}  // namespace host
