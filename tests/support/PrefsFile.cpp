/*
 * Builds the property list as one string, entry by entry in a fixed order, and hands it to
 * WriteFileText. For each key the omit flag is tested first, then a non-empty raw value wins over
 * the typed one. Only the typed location is escaped; raw values and the extra XML go in as given,
 * so a test can produce malformed files.
 */
#include "support/PrefsFile.h"

#include "support/TempDir.h"

namespace xant_test {

namespace {

// One "<key>...</key>value" line of the dictionary, or nothing when omitted.
void AppendEntry(std::string* out, const char* key, bool omit, const std::string& raw,
                 const std::string& typed) {
  if (omit) return;
  *out += "\t<key>";
  *out += key;
  *out += "</key>\n\t";
  *out += raw.empty() ? typed : raw;
  *out += "\n";
}

std::string Integer(int64_t value) { return "<integer>" + std::to_string(value) + "</integer>"; }

}  // namespace

std::string XmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Each input character is looked at once, so an ampersand produced here is not escaped again:
    // "a<b&c" becomes "a&lt;b&amp;c".
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

std::string PrefsXml(const DBConfig& config) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n";
  AppendEntry(&xml, kLocationKey, config.omitLocation, config.rawLocation,
              "<string>" + XmlEscape(config.location) + "</string>");
  // The default size gives "<integer>2097152</integer>"; a rawSize of "<real>2.5</real>" replaces
  // that whole element, tags included.
  AppendEntry(&xml, kSizeKey, config.omitSize, config.rawSize, Integer(config.size));
  AppendEntry(&xml, kHashSlotsKey, config.omitHashSlots, config.rawHashSlots,
              Integer(config.hashSlots));
  AppendEntry(&xml, kProcSlotsKey, config.omitProcSlots, config.rawProcSlots,
              Integer(config.procSlots));
  if (!config.extraXml.empty()) xml += "\t" + config.extraXml + "\n";
  xml +=
      "</dict>\n"
      "</plist>\n";
  return xml;
}

bool WritePrefsFile(const std::string& path, const DBConfig& config) {
  return WriteFileText(path, PrefsXml(config));
}

}  // namespace xant_test
