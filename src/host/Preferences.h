// Preferences: the reader of the property-list preferences file.
//
// It reads XML and binary property lists alike (users edit such files with
// tools that write either) through libplist. A file that cannot be read, is
// larger than 1 MiB, holds more than 4096 arrays and dictionaries (the
// parser and the release of a parsed document recurse once per level of
// nesting), is not a property list, or whose top level is not a dictionary
// is unreadable: Load answers false and every lookup answers kAbsent, and
// LoadError tells a file that could not be opened or read (its errno value,
// ENOENT for a missing one) from one that is no usable property list (0).
//
// Concurrency: an object belongs to one thread. Load parses under the C
// locale (uselocale) and restores the caller's, so a locale with a decimal
// comma does not change how reals read.
#ifndef XANT_HOST_PREFERENCES_H_
#define XANT_HOST_PREFERENCES_H_

#include <cstddef>
#include <cstdint>

namespace host {

class Preferences {
 public:
  enum class Lookup {
    kAbsent,    // the key is not in the dictionary
    kFound,     // the value was converted
    kBadValue,  // the key is there but its value does not convert
  };

  Preferences() = default;
  ~Preferences();
  Preferences(const Preferences&) = delete;
  Preferences& operator=(const Preferences&) = delete;

  // Reads and parses the file; false when it is unreadable (see above).
  bool Load(const char* path) noexcept;
  // Why the last Load failed: the errno value of the open or the read, or
  // 0 when the file was read (or Load succeeded, or was given no path).
  int LoadError() const noexcept { return fLoadError; }

  // A string value as UTF-8 with its NUL in a buffer of bufferSize bytes.
  // kBadValue when the value is not a string or does not fit.
  Lookup GetString(const char* key, char* buffer, size_t bufferSize) const noexcept;

  // A number converted exactly to a signed 32-bit integer: an integer within
  // the range, or a real with no fraction within the range. Anything else is
  // kBadValue.
  Lookup GetInt32(const char* key, int32_t* out) const noexcept;

  // Whether the value is a number (an integer or a real), and if so its
  // text in a buffer of bufferSize bytes: the integer exactly (above
  // INT64_MAX too), the real with the digits that give it back. So that a
  // number GetInt32 cannot convert can be named where it is refused.
  bool NumberText(const char* key, char* buffer, size_t bufferSize) const noexcept;

  // A boolean value (<true/> or <false/>). Anything else is kBadValue.
  Lookup GetBool(const char* key, bool* out) const noexcept;

  // Whether the key is there with a value of another type than a string
  // (a string too long for GetString's buffer is still a string).
  bool HasNonString(const char* key) const noexcept;

 private:
  void* fDict = nullptr;  // plist_t of the whole parsed file
  int fLoadError = 0;
};

// The preferences file that the environment variable XANT_PREFS names, or
// null when it is unset or empty. Read with secure_getenv: a set-user-ID or
// set-group-ID program is not steered to a file of the caller's choosing.
const char* PreferencesFileFromEnvironment() noexcept;

}  // namespace host

#endif  // XANT_HOST_PREFERENCES_H_
