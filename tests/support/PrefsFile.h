// PrefsFile: writes the preferences file that XantInit reads, an XML property
// list whose top-level dictionary holds the four keys of the database:
//
//   Key                 Value written          DBConfig field
//   "DB_Location"       <string>               location (XML-escaped)
//   "DB_INIT_SIZE"      <integer>              size
//   "DB_HASH_TABLE_MAX" <integer>              hashSlots
//   "DB_PROC_TABLE_MAX" <integer>              procSlots
//
// The values default to the library's own defaults, so a DBConfig with only a
// location describes a file with the standard layout. For the tests of the
// reader, any key can be left out, or given a raw XML value in place of the
// typed one (a <real>, a <string> where a number belongs, an integer outside
// the 32-bit range), and extra XML can be added to the dictionary:
//
//   xant_test::DBConfig config;
//   config.location = dir.Path("nlm.db");
//   config.rawSize = "<real>2.5</real>";       // not an exact integer
//   config.omitProcSlots = true;               // key absent
//   ASSERT_TRUE(xant_test::WritePrefsFile(dir.Path("prefs.plist"), config));
//
// A file that is not a property list at all is written with WriteFileText
// (TempDir.h); PrefsXml gives the text for a test that damages it by hand.
//
// Concurrency: plain functions over their arguments, safe from any thread.
#ifndef XANT_TESTS_SUPPORT_PREFSFILE_H_
#define XANT_TESTS_SUPPORT_PREFSFILE_H_

#include <cstdint>
#include <string>

namespace xant_test {

// The key names, for tests that build dictionaries of their own.
inline constexpr char kLocationKey[] = "DB_Location";
inline constexpr char kSizeKey[] = "DB_INIT_SIZE";
inline constexpr char kHashSlotsKey[] = "DB_HASH_TABLE_MAX";
inline constexpr char kProcSlotsKey[] = "DB_PROC_TABLE_MAX";

struct DBConfig {
  // Typed values. Integers are 64-bit so that a test can write values that
  // the reader must refuse (negative, or beyond 32 bits).
  std::string location;      // path of the database file ("" writes an empty string)
  int64_t size = 2097152;    // bytes of the database file
  int64_t hashSlots = 4096;  // slots of the file-record hash table
  int64_t procSlots = 1000;  // capacity of the process table

  // Keys to leave out of the dictionary.
  bool omitLocation = false;
  bool omitSize = false;
  bool omitHashSlots = false;
  bool omitProcSlots = false;

  // Raw XML written as the value of the key in place of the typed value, e.g.
  // "<real>2.5</real>", "<string>x</string>", "<integer>4294967296</integer>".
  // Empty: the typed value. Ignored for a key that is left out.
  std::string rawLocation;
  std::string rawSize;
  std::string rawHashSlots;
  std::string rawProcSlots;

  // XML added verbatim inside the <dict> after the four keys, e.g.
  // "<key>Other</key><true/>".
  std::string extraXml;
};

// "&", "<" and ">" as entities; every other byte unchanged (UTF-8 passes).
std::string XmlEscape(const std::string& text);

// The whole preferences file as text: XML declaration, plist DOCTYPE and a
// <plist version="1.0"> holding the dictionary described by config.
std::string PrefsXml(const DBConfig& config);

// Writes PrefsXml(config) to path (created or truncated). True on success.
bool WritePrefsFile(const std::string& path, const DBConfig& config);

}  // namespace xant_test

#endif  // XANT_TESTS_SUPPORT_PREFSFILE_H_
