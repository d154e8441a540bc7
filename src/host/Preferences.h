// Preferences: the reader of the property-list preferences file.
//
// It reads XML and binary property lists alike (users edit such files with
// tools that write either) through libplist. A file that cannot be read, is
// larger than 1 MiB, holds more than 4096 arrays and dictionaries (the
// parser and the release of a parsed document recurse once per level of
// nesting), is not a property list, or whose top level is not a dictionary
// is unreadable: Load answers false and every lookup answers kAbsent.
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

  // A string value as UTF-8 with its NUL in a buffer of bufferSize bytes.
  // kBadValue when the value is not a string or does not fit.
  Lookup GetString(const char* key, char* buffer, size_t bufferSize) const noexcept;

  // A number converted exactly to a signed 32-bit integer: an integer within
  // the range, or a real with no fraction within the range. Anything else is
  // kBadValue.
  Lookup GetInt32(const char* key, int32_t* out) const noexcept;

  // A boolean value (<true/> or <false/>). Anything else is kBadValue.
  Lookup GetBool(const char* key, bool* out) const noexcept;

  // Whether the key is there with a value of another type than a string
  // (a string too long for GetString's buffer is still a string).
  bool HasNonString(const char* key) const noexcept;

 private:
  void* fDict = nullptr;  // plist_t of the whole parsed file
};

}  // namespace host

#endif  // XANT_HOST_PREFERENCES_H_
