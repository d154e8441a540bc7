// The configuration, messages and words that the subcommands of xantctl share.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "Tool.h"

namespace xantctl {

namespace {

// The string lives in a function-local static because gPrefsFile keeps a bare pointer into its
// buffer for the rest of the run.
std::string& PrefsStorage() {
  static std::string path;
  return path;
}

}  // namespace

std::string VersionText() {
  return std::string("xantctl ") + XANT_VERSION_STRING + " (libxantnlm " + XantVersion() + ")";
}

void UsePrefsFile(const std::string& path) {
  PrefsStorage() = path;
  // Taken again after each assignment, since the assignment may move the string's buffer and leave
  // an earlier pointer dangling.
  gPrefsFile = PrefsStorage().c_str();
}

const char* PrefsFile() { return gPrefsFile != nullptr ? gPrefsFile : "(none)"; }

// Must run before the first call that hands a structure such as DBConfig or DBStatus to the
// library, because both sides have to agree on its layout. RunStatus therefore calls it ahead of
// LoadConfig.
int CheckLibraryBuild() {
  if (xant_private_abi() == kToolEntryABI) return kExitOK;
  Fail(std::string("this xantctl (") + XANT_VERSION_STRING + ") and the loaded libxantnlm.so.1 (" +
       XantVersion() + ") come from different builds; install them from one");
  return kExitSoftware;
}

int LoadConfig(DBConfig* config, DBGeometry* geometry) {
  // A preferences file named on the command line must be there: the
  // library would otherwise go on with its defaults, and the tool would
  // show another database than the one asked about.
  struct stat st;
  if (!PrefsStorage().empty() && stat(PrefsStorage().c_str(), &st) != 0) {
    Fail("cannot read the preferences file " + PrefsStorage() + ": " + std::strerror(errno));
    return kExitNoInput;
  }
  char reason[kConfigReasonSize];
  XantStatus status = xant_private_load_config(gPrefsFile, config, geometry, reason, sizeof reason);
  switch (status) {
    case XantNoErr:
      return kExitOK;
    case XantDBOpenErr:
      Fail(reason);
      return kExitNoInput;
    case XantParamErr:
      Fail(std::string("the preferences give a configuration the library refuses: ") + reason);
      return kExitConfig;
    default:
      Fail(std::string("cannot read the preferences: ") + StatusText(status));
      return kExitSoftware;
  }
}

void Fail(const std::string& message) { std::fprintf(stderr, "xantctl: %s\n", message.c_str()); }

std::string StatusText(XantStatus status) { return XantStatusName(status); }

std::string FailureText(XantStatus status) {
  std::string text = XantStatusName(status);
  // The library's detail is added only when there is one, so a null or empty text leaves the bare
  // status name without a dangling colon.
  const char* last = XantLastError();
  if (last != nullptr && last[0] != '\0') text += std::string(": ") + last;
  return text;
}

std::string PermissionWords(int32_t permissions) {
  // Only blanks at the end are cut; those between words stay, and a text of blanks alone becomes
  // empty.
  std::string words = permStr(permissions);
  while (!words.empty() && words.back() == ' ') words.pop_back();
  return words;
}

// Any value other than XantDataFork reads as resource, so there is no word for an unknown fork
// type.
const char* ForkWord(uint32_t forkType) { return forkType == XantDataFork ? "data" : "resource"; }

const char* LockWord(uint32_t lockType) {
  switch (lockType) {
    case XantReadLock:
      return "READ";
    case XantWriteLock:
      return "WRITE";
    // A type outside the two still gets a word, so a listing can show the record instead of
    // stopping at it.
    default:
      return "?";
  }
}

}  // namespace xantctl
