// Tests of the preferences reader (src/host/Preferences.*): XML and binary
// property lists read alike, the exact conversion of numbers, strings that
// must fit, and the files that count as unreadable.
#include <gtest/gtest.h>
#include <langinfo.h>
#include <locale.h>
#include <plist/plist.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "host/Preferences.h"
#include "support/TempDir.h"

#if defined(__SANITIZE_ADDRESS__)
#define XANT_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// A preprocessor without __has_feature could not parse the call in an #elif of its own condition,
// so the test for the operator and its use stand in two nested steps.
#define XANT_TEST_LSAN 1
#endif
#endif
#if defined(XANT_TEST_LSAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using host::Preferences;
using Lookup = Preferences::Lookup;
using xant_test::TempDir;

// The body goes in as it stands, without escaping, so callers pass well-formed XML. A body that is
// not a dictionary still gives a well-formed list, which the top-level cases below rely on.
std::string PlistXml(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         body + "\n</plist>\n";
}

// Entries are alternating key and value elements, as a property list dictionary wants them.
std::string DictXml(const std::string& entries) { return PlistXml("<dict>" + entries + "</dict>"); }

// The same document as a binary property list, written by libplist itself.
std::string ToBinary(const std::string& xml) {
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  EXPECT_NE(nullptr, root) << xml;
  // EXPECT_NE records the failure but does not leave the function, and ASSERT cannot be used where
  // a value is returned; without this return a null tree would go on to the writer.
  if (root == nullptr) return "";
  char* bin = nullptr;
  uint32_t length = 0;
  // The writer allocates the buffer itself and it shares nothing with the tree, so the tree can be
  // freed before the bytes are copied. The length must travel with the buffer, since binary lists
  // contain NUL bytes.
  plist_to_bin(root, &bin, &length);
  plist_free(root);
  std::string bytes(bin, length);
  // The buffer came from libplist and goes back through libplist's own release function, after the
  // string has taken its copy.
  plist_to_bin_free(bin);
  EXPECT_EQ(0, bytes.compare(0, 8, "bplist00"));
  return bytes;
}

class PreferencesTest : public ::testing::Test {
 protected:
  // Writes the contents to a new file of the test's folder and loads it.
  bool LoadText(const std::string& contents, Preferences* prefs) {
    // The counter gives a second load in the same test a path of its own (prefs-0.plist, then
    // prefs-1.plist), so a result cannot come from a file that was overwritten.
    std::string path = dir_.Path("prefs-" + std::to_string(files_++) + ".plist");
    EXPECT_TRUE(xant_test::WriteFileText(path, contents));
    // The result is handed back unchecked because many tests expect the load to fail.
    return prefs->Load(path.c_str());
  }

  TempDir dir_;
  int files_ = 0;
};

TEST_F(PreferencesTest, XmlAndBinaryReadAlike) {
  // DB_INIT_SIZE appears twice: 65536 at the top level and 1 inside Nested. The lookup must answer
  // 65536, so a reader that searched inner dictionaries as well could be caught here. The accented
  // text checks that UTF-8 bytes come back unchanged from both forms.
  const std::string xml = DictXml(
      "<key>DB_Location</key><string>/tmp/some folder/nlm.db</string>"
      "<key>DB_INIT_SIZE</key><integer>65536</integer>"
      "<key>DB_HASH_TABLE_MAX</key><real>64.0</real>"
      "<key>Negative</key><integer>-7</integer>"
      "<key>Unicode</key><string>caf\xC3\xA9 \xE2\x82\xAC</string>"
      "<key>Nested</key><dict><key>DB_INIT_SIZE</key><integer>1</integer></dict>");
  for (const std::string& contents : {xml, ToBinary(xml)}) {
    SCOPED_TRACE(contents.compare(0, 6, "bplist") == 0 ? "binary" : "XML");
    Preferences prefs;
    ASSERT_TRUE(LoadText(contents, &prefs));
    char buffer[1024];
    ASSERT_EQ(Lookup::kFound, prefs.GetString("DB_Location", buffer, sizeof buffer));
    EXPECT_STREQ("/tmp/some folder/nlm.db", buffer);
    ASSERT_EQ(Lookup::kFound, prefs.GetString("Unicode", buffer, sizeof buffer));
    EXPECT_STREQ("caf\xC3\xA9 \xE2\x82\xAC", buffer);
    int32_t value = 0;
    EXPECT_EQ(Lookup::kFound, prefs.GetInt32("DB_INIT_SIZE", &value));
    EXPECT_EQ(65536, value);
    EXPECT_EQ(Lookup::kFound, prefs.GetInt32("DB_HASH_TABLE_MAX", &value));
    EXPECT_EQ(64, value);
    EXPECT_EQ(Lookup::kFound, prefs.GetInt32("Negative", &value));
    EXPECT_EQ(-7, value);
    // A key that is not there and a key holding the wrong type give different answers: kAbsent
    // here, kBadValue for the dictionary and the string below.
    EXPECT_EQ(Lookup::kAbsent, prefs.GetInt32("DB_PROC_TABLE_MAX", &value));
    EXPECT_EQ(Lookup::kBadValue, prefs.GetInt32("Nested", &value));
    EXPECT_EQ(Lookup::kBadValue, prefs.GetInt32("DB_Location", &value));
  }
}

// Numbers convert exactly or not at all, in XML and in binary form.
struct NumberCase {
  const char* name;
  const char* value;  // the XML of the value
  Lookup expected;
  // Cases that expect kBadValue put 0 here, and the test does not look at it.
  int32_t converted;  // when found
};

// GoogleTest finds this overload by its signature and uses it to print the parameter when a case
// fails.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name << ": " << c.value; }

class NumberConversionTest : public PreferencesTest,
                             public ::testing::WithParamInterface<NumberCase> {};

TEST_P(NumberConversionTest, ExactOrRefused) {
  const NumberCase& c = GetParam();
  const std::string xml = DictXml(std::string("<key>N</key>") + c.value);
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "XML");
    Preferences prefs;
    ASSERT_TRUE(LoadText(binary ? ToBinary(xml) : xml, &prefs));
    // 12345 is a marker that no case converts to. After a refusal it must still be there, which
    // shows that GetInt32 leaves the caller's variable, and so a default stored in it, alone.
    int32_t value = 12345;
    EXPECT_EQ(c.expected, prefs.GetInt32("N", &value));
    EXPECT_EQ(c.expected == Lookup::kFound ? c.converted : 12345, value);
  }
}

// The limits are tried from both sides: 2147483647 converts and 2147483648 does not. 4294967301 is
// 2^32 + 5, and 18446744073709551611 is 2^64 - 5, which would turn into -5 if read as signed.
// Reals pass when they are whole and in range, so 3.75e2 gives 375 while 1.0000001 is refused, not
// rounded. The lambda turns the name field into the test's name, so names must be unique and free
// of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Preferences, NumberConversionTest,
    ::testing::Values(
        NumberCase{"InRange", "<integer>4096</integer>", Lookup::kFound, 4096},
        NumberCase{"Zero", "<integer>0</integer>", Lookup::kFound, 0},
        NumberCase{"Negative", "<integer>-5</integer>", Lookup::kFound, -5},
        NumberCase{"Int32Max", "<integer>2147483647</integer>", Lookup::kFound, INT32_MAX},
        NumberCase{"Int32Min", "<integer>-2147483648</integer>", Lookup::kFound, INT32_MIN},
        NumberCase{"AboveInt32Max", "<integer>2147483648</integer>", Lookup::kBadValue, 0},
        NumberCase{"BelowInt32Min", "<integer>-2147483649</integer>", Lookup::kBadValue, 0},
        // Low 32 bits 5: a truncating conversion would take it.
        NumberCase{"Beyond32Bits", "<integer>4294967301</integer>", Lookup::kBadValue, 0},
        // Above INT64_MAX, with the bits of -1 and of -5.
        NumberCase{"Uint64Max", "<integer>18446744073709551615</integer>", Lookup::kBadValue, 0},
        NumberCase{"AboveInt64MaxBitsOfMinus5", "<integer>18446744073709551611</integer>",
                   Lookup::kBadValue, 0},
        NumberCase{"RealWhole", "<real>7.0</real>", Lookup::kFound, 7},
        NumberCase{"RealNegativeWhole", "<real>-3</real>", Lookup::kFound, -3},
        NumberCase{"RealWithFraction", "<real>2.5</real>", Lookup::kBadValue, 0},
        NumberCase{"RealTinyFraction", "<real>1.0000001</real>", Lookup::kBadValue, 0},
        NumberCase{"RealExponent", "<real>3.75e2</real>", Lookup::kFound, 375},
        NumberCase{"RealAboveInt32", "<real>2147483648.0</real>", Lookup::kBadValue, 0},
        NumberCase{"RealInt32Min", "<real>-2147483648.0</real>", Lookup::kFound, INT32_MIN},
        NumberCase{"RealNaN", "<real>nan</real>", Lookup::kBadValue, 0},
        NumberCase{"RealInfinity", "<real>inf</real>", Lookup::kBadValue, 0},
        NumberCase{"String", "<string>12</string>", Lookup::kBadValue, 0},
        NumberCase{"Boolean", "<true/>", Lookup::kBadValue, 0},
        NumberCase{"Array", "<array><integer>1</integer></array>", Lookup::kBadValue, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PreferencesTest, StringMustFitWithItsNul) {
  Preferences prefs;
  ASSERT_TRUE(LoadText(DictXml("<key>S</key><string>abcdefgh</string>"
                               "<key>Empty</key><string></string>"
                               "<key>I</key><integer>1</integer>"),
                       &prefs));
  char buffer[16];
  // The fill makes a write past the end visible: the 8 letters and the NUL take up buffer[0] to
  // buffer[8], and buffer[9] must still be an x.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(Lookup::kFound, prefs.GetString("S", buffer, 9));  // 8 bytes and the NUL
  EXPECT_STREQ("abcdefgh", buffer);
  EXPECT_EQ('x', buffer[9]) << "wrote beyond the string";
  // One byte less leaves no room for the NUL, and the answer is a refusal, not a shortened string.
  // A size of 0 is refused in the same way.
  EXPECT_EQ(Lookup::kBadValue, prefs.GetString("S", buffer, 8));
  EXPECT_EQ(Lookup::kBadValue, prefs.GetString("S", buffer, 0));
  // An empty string still needs one byte, for its NUL.
  EXPECT_EQ(Lookup::kFound, prefs.GetString("Empty", buffer, 1));
  EXPECT_STREQ("", buffer);
  EXPECT_EQ(Lookup::kBadValue, prefs.GetString("I", buffer, sizeof buffer));
  EXPECT_EQ(Lookup::kAbsent, prefs.GetString("Missing", buffer, sizeof buffer));
}

TEST_F(PreferencesTest, LocationOf1023BytesFitsTheLibrarysBuffer) {
  std::string location(1023, 'p');
  Preferences prefs;
  ASSERT_TRUE(LoadText(DictXml("<key>L</key><string>" + location +
                               "</string>"
                               "<key>M</key><string>" +
                               location + "q</string>"),
                       &prefs));
  // L has 1023 bytes and fills the 1024 exactly with its NUL. M is one letter longer, would need
  // 1025, and must be refused.
  std::vector<char> buffer(1024);
  EXPECT_EQ(Lookup::kFound, prefs.GetString("L", buffer.data(), buffer.size()));
  EXPECT_EQ(location, std::string(buffer.data()));
  EXPECT_EQ(Lookup::kBadValue, prefs.GetString("M", buffer.data(), buffer.size()));
}

// Booleans convert only from <true/> and <false/>, in XML and binary lists;
// HasNonString tells a value of another type from a string that does not
// fit (the start-up refuses the one and falls back for the other).
TEST_F(PreferencesTest, BooleansAndTypesOfValues) {
  const std::string xml = DictXml(
      "<key>Yes</key><true/><key>No</key><false/><key>One</key><integer>1</integer>"
      "<key>Word</key><string>true</string><key>Long</key><string>abcdefgh</string>"
      "<key>Dict</key><dict/>");
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "XML");
    Preferences prefs;
    ASSERT_TRUE(LoadText(binary ? ToBinary(xml) : xml, &prefs));
    bool value = false;
    EXPECT_EQ(Lookup::kFound, prefs.GetBool("Yes", &value));
    EXPECT_TRUE(value);
    EXPECT_EQ(Lookup::kFound, prefs.GetBool("No", &value));
    EXPECT_FALSE(value);
    // Set to true first, so that a refused lookup which wrote false would show up in the check
    // below.
    value = true;
    EXPECT_EQ(Lookup::kBadValue, prefs.GetBool("One", &value));
    EXPECT_EQ(Lookup::kBadValue, prefs.GetBool("Word", &value));
    EXPECT_TRUE(value) << "a refused value is not written";
    EXPECT_EQ(Lookup::kAbsent, prefs.GetBool("Missing", &value));
    // The key exists and is a boolean, so the null output pointer alone makes this a bad value.
    EXPECT_EQ(Lookup::kBadValue, prefs.GetBool("Yes", nullptr));

    // Long needs 9 bytes with its NUL, so GetString answers kBadValue, the same as for a value of
    // another type. HasNonString then tells the two apart: false for Long, true for One.
    char small[4];
    EXPECT_EQ(Lookup::kBadValue, prefs.GetString("Long", small, sizeof small));
    EXPECT_FALSE(prefs.HasNonString("Long"));
    EXPECT_FALSE(prefs.HasNonString("Word"));
    // A missing key answers false as well, so false does not mean that a string is there.
    EXPECT_FALSE(prefs.HasNonString("Missing"));
    EXPECT_TRUE(prefs.HasNonString("One"));
    EXPECT_TRUE(prefs.HasNonString("Yes"));
    EXPECT_TRUE(prefs.HasNonString("Dict"));
  }
  // An object that never loaded a file behaves like one with no keys.
  Preferences unloaded;
  bool value = false;
  EXPECT_EQ(Lookup::kAbsent, unloaded.GetBool("Yes", &value));
  EXPECT_FALSE(unloaded.HasNonString("Yes"));
}

// Files that do not load; every lookup on them answers kAbsent.
struct UnreadableCase {
  const char* name;
  std::string contents;  // written to the file; see the missing-file test below
};

// Prints the name alone, since the contents of one case run to more than a megabyte.
void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class UnreadableFileTest : public PreferencesTest,
                           public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableFileTest, DoesNotLoad) {
  Preferences prefs;
  EXPECT_FALSE(LoadText(GetParam().contents, &prefs));
  // N and S are keys that several of these files do contain, so a reader that kept part of a
  // rejected file could answer kFound here.
  int32_t value = 0;
  char buffer[64];
  EXPECT_EQ(Lookup::kAbsent, prefs.GetInt32("N", &value));
  EXPECT_EQ(Lookup::kAbsent, prefs.GetString("S", buffer, sizeof buffer));
}

// Puts depth arrays inside one another under the key N; a depth of 2 gives an array that holds one
// empty array.
std::string Nested(int depth) {
  std::string open;
  std::string close;
  for (int i = 0; i < depth; ++i) {
    open += "<array>";
    close += "</array>";
  }
  return DictXml("<key>N</key>" + open + close);
}

// The first 150 bytes of the truncated document end inside the opening plist tag, before the
// dictionary starts. In OverOneMiB the string alone has 1048577 bytes, so the file passes 1048576
// even before its markup is counted. The three top-level cases are valid property lists that are
// refused because their root is not a dictionary.
INSTANTIATE_TEST_SUITE_P(
    Preferences, UnreadableFileTest,
    ::testing::Values(
        UnreadableCase{"Empty", ""}, UnreadableCase{"Garbage", "this is not a property list\n"},
        UnreadableCase{"TruncatedXml", DictXml("<key>N</key><integer>1</integer>").substr(0, 150)},
        UnreadableCase{"BinaryMagicOnly", "bplist00"},
        UnreadableCase{"BinaryGarbage", "bplist00" + std::string(64, '\x7f')},
        UnreadableCase{"TopLevelArray", PlistXml("<array><integer>1</integer></array>")},
        UnreadableCase{"TopLevelString", PlistXml("<string>N</string>")},
        UnreadableCase{"TopLevelInteger", PlistXml("<integer>1</integer>")},
        // A valid dictionary one byte over the limit.
        UnreadableCase{"OverOneMiB",
                       DictXml("<key>N</key><integer>1</integer><key>S</key><string>" +
                               std::string((1 << 20) + 1, 's') + "</string>")},
        // Nesting that would recurse deeply in the parser and in plist_free.
        UnreadableCase{"DeeplyNestedXml", Nested(5000)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PreferencesTest, DeeplyNestedBinaryDoesNotLoad) {
  Preferences prefs;
  // ToBinary sends the 5000 levels through libplist's own XML parser first. If that gave no tree,
  // its EXPECT would fail the test, so an empty file cannot pass for a refused nesting.
  EXPECT_FALSE(LoadText(ToBinary(Nested(5000)), &prefs));
  // A moderately nested document is still a document.
  EXPECT_TRUE(LoadText(ToBinary(Nested(100)), &prefs));
}

TEST_F(PreferencesTest, ExactlyOneMiBLoads) {
  const std::string head = "<key>N</key><integer>3</integer><key>S</key><string>";
  const std::string tail = "</string>";
  // Built once with an empty string to measure the markup. The next line adds 1048576 minus that
  // size in one-byte letters, so the total lands exactly on the limit and stays there if the
  // header text changes.
  std::string text = DictXml(head + tail);
  text = DictXml(head + std::string((1 << 20) - text.size(), 's') + tail);
  ASSERT_EQ(size_t{1} << 20, text.size());
  Preferences prefs;
  ASSERT_TRUE(LoadText(text, &prefs));
  int32_t value = 0;
  EXPECT_EQ(Lookup::kFound, prefs.GetInt32("N", &value));
  EXPECT_EQ(3, value);
}

TEST_F(PreferencesTest, MissingFileFolderAndNullPath) {
  Preferences prefs;
  EXPECT_FALSE(prefs.Load(dir_.Path("missing.plist").c_str()));
  // The path of a folder, which exists but is no property list.
  EXPECT_FALSE(prefs.Load(dir_.Path().c_str()));
  EXPECT_FALSE(prefs.Load(nullptr));
  int32_t value = 0;
  EXPECT_EQ(Lookup::kAbsent, prefs.GetInt32("N", &value));
}

TEST_F(PreferencesTest, FailedLoadForgetsTheEarlierFile) {
  Preferences prefs;
  ASSERT_TRUE(LoadText(DictXml("<key>N</key><integer>1</integer>"), &prefs));
  // This load reads a different file, so an N found afterwards could only be left over from the
  // first one.
  EXPECT_FALSE(LoadText("garbage", &prefs));
  int32_t value = 0;
  EXPECT_EQ(Lookup::kAbsent, prefs.GetInt32("N", &value));
  // A failed load does not spoil the object: the same one can load again and gives the new value,
  // 2.
  ASSERT_TRUE(LoadText(DictXml("<key>N</key><integer>2</integer>"), &prefs));
  EXPECT_EQ(Lookup::kFound, prefs.GetInt32("N", &value));
  EXPECT_EQ(2, value);
}

// A locale whose decimal separator is a comma: an installed one, or else one
// built for the test with localedef in the test's folder. Empty when neither
// is possible (then the test is skipped).
locale_t CommaLocale(const TempDir& dir) {
  // Takes over the handle it is given: a locale with a comma goes back to the caller, another one
  // is freed here, and a null handle from a failed newlocale passes through as null.
  auto comma = [](locale_t locale) {
    if (locale != static_cast<locale_t>(0) &&
        std::strcmp(nl_langinfo_l(RADIXCHAR, locale), ",") == 0) {
      return locale;
    }
    if (locale != static_cast<locale_t>(0)) freelocale(locale);
    return static_cast<locale_t>(0);
  };
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE"}) {
    if (locale_t found = comma(newlocale(LC_NUMERIC_MASK, name, static_cast<locale_t>(0)))) {
      return found;
    }
  }
  // The source written below copies its rules from de_DE, so localedef needs that definition
  // installed to build anything.
  if (access("/usr/share/i18n/locales/de_DE", R_OK) != 0) return static_cast<locale_t>(0);
  const std::string source = dir.Path("comma.src");
  if (!xant_test::WriteFileText(source, "LC_NUMERIC\ncopy \"de_DE\"\nEND LC_NUMERIC\n")) {
    return static_cast<locale_t>(0);
  }
  // -c: the source defines only LC_NUMERIC, which is all the test needs.
  const std::string command =
      "localedef -c -i '" + source + "' -f UTF-8 '" + dir.Path("xx_XX.UTF-8") + "' >/dev/null 2>&1";
  (void)std::system(command.c_str());
  // glibc looks in LOCPATH for compiled locales, which is how newlocale finds xx_XX in the test's
  // folder. The variable belongs to the whole process, so it is removed again once the locale is
  // loaded.
  setenv("LOCPATH", dir.Path().c_str(), 1);
#if defined(XANT_TEST_LSAN)
  __lsan_disable();  // glibc's newlocale keeps a copy of LOCPATH that it never frees
#endif
  // The exit status of localedef was ignored, so this is where a failed build shows: newlocale
  // returns null, or the separator is not a comma, and the result is null either way.
  locale_t built = comma(newlocale(LC_NUMERIC_MASK, "xx_XX.UTF-8", static_cast<locale_t>(0)));
#if defined(XANT_TEST_LSAN)
  __lsan_enable();
#endif
  unsetenv("LOCPATH");
  // The caller owns the handle and has to free it.
  return built;
}

TEST_F(PreferencesTest, RealsReadAlikeUnderADecimalCommaLocale) {
  locale_t comma = CommaLocale(dir_);
  if (comma == static_cast<locale_t>(0)) GTEST_SKIP() << "no locale with a decimal comma";
  // uselocale changes the calling thread only and returns the previous locale, which is kept so
  // that it can be put back.
  locale_t before = uselocale(comma);
  // Under this locale the C library itself reads "2.5" as 2.
  EXPECT_EQ(2.0, std::strtod("2.5", nullptr));

  Preferences prefs;
  // The result is stored and asserted later: an ASSERT that failed here would return with the
  // comma locale still in force and never freed.
  bool loaded = LoadText(DictXml("<key>Fraction</key><real>2.5</real>"
                                 "<key>Exponent</key><real>3.75e2</real>"),
                         &prefs);
  // A null argument asks for the current locale without changing it, which shows whether Load put
  // back the one it found.
  locale_t during = uselocale(static_cast<locale_t>(0));
  // The thread must leave the locale before it is freed, because freeing a locale that is in use
  // is undefined.
  uselocale(before);
  freelocale(comma);

  EXPECT_EQ(comma, during) << "the caller's locale was not given back";
  ASSERT_TRUE(loaded);
  int32_t value = 0;
  // Had the loader stopped at the point, 2.5 would have become 2 and been found; the refusal shows
  // that the fraction was read. In the same way 3.75e2 would have given 3, not 375.
  EXPECT_EQ(Lookup::kBadValue, prefs.GetInt32("Fraction", &value));
  EXPECT_EQ(Lookup::kFound, prefs.GetInt32("Exponent", &value));
  EXPECT_EQ(375, value);
}

TEST_F(PreferencesTest, NullArguments) {
  Preferences prefs;
  ASSERT_TRUE(LoadText(DictXml("<key>N</key><integer>1</integer>"), &prefs));
  // The null key decides the answer, although the output pointer is null too. With a key that
  // exists, the null output pointer gives kBadValue.
  EXPECT_EQ(Lookup::kAbsent, prefs.GetInt32(nullptr, nullptr));
  EXPECT_EQ(Lookup::kBadValue, prefs.GetInt32("N", nullptr));
  EXPECT_EQ(Lookup::kAbsent, prefs.GetString(nullptr, nullptr, 0));
}

}  // namespace
