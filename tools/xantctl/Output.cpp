// The configuration, messages and words that the subcommands of xantctl share.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Tool.h"

namespace xantctl {

namespace {

// A function-local static is made at first use and keeps its storage until exit, as the pointer
// kept in gPrefsFile needs.
std::string& PrefsStorage() {
  static std::string path;
  return path;
}

}  // namespace

std::string VersionText() {
  return std::string("xantctl ") + XANT_VERSION_STRING + " (libxantnlm " + XantVersion() + ")";
}

// gPrefsFile is a bare pointer into the stored string. Assigning a new path may move the
// characters, so the pointer is taken again after each assignment.
void UsePrefsFile(const std::string& path) {
  PrefsStorage() = path;
  gPrefsFile = PrefsStorage().c_str();
}

// Only a missing default file is reported as absent. A file that was chosen in another way, or
// that failed with another error, is still named by its path.
std::string PrefsFileRead(const DBConfig& config) {
  if (config.prefsPath == nullptr) return "no preferences file (gPrefsFile is NULL)";
  if (!config.prefsLoaded && config.prefsSource == PrefsSource::kDefault &&
      config.prefsError == ENOENT) {
    return std::string("no preferences file (the default ") + config.prefsPath + " does not exist)";
  }
  return std::string("the preferences file ") + config.prefsPath;
}

// True only for a permission error (EACCES or EPERM). If the file does not exist yet, the question
// becomes whether its folder would let it be created.
bool DatabaseAccessRefused(const char* path) {
  auto refused = [] { return errno == EACCES || errno == EPERM; };
  if (access(path, R_OK | W_OK) == 0) return false;
  if (errno != ENOENT) return refused();
  std::string folder = path;
  size_t slash = folder.rfind('/');
  // "locks.db" gives ".", "/locks.db" gives "/", and "/srv/x/locks.db" gives "/srv/x".
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
  // refused() reads errno, so it must run straight after the failed access(), which the order of
  // && ensures.
  return access(folder.c_str(), W_OK | X_OK) != 0 && refused();
}

// Asks whether a write lock on the first four bytes would meet another process's record lock,
// without taking one. A file that cannot be opened counts as not held.
bool InitLockHeldByOther(const char* path) {
  // This process holds no record lock on the file after a failed start-up,
  // so the close of this descriptor drops nothing.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct flock request;
  std::memset(&request, 0, sizeof request);
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 4;
  // F_GETLK sets l_type to F_UNLCK when nothing conflicts, and otherwise overwrites the request
  // with the lock in the way.
  bool held = fcntl(fd, F_GETLK, &request) == 0 && request.l_type != F_UNLCK;
  (void)close(fd);
  return held;
}

// RunStatus calls this before the other xant_private_ functions, since those take structures whose
// layout the tool and the library must agree on.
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
    // Saved at once, because building and printing the message may change errno before the exit
    // code is chosen.
    int error = errno;
    Fail("cannot read the preferences file " + PrefsStorage() + ": " + std::strerror(error));
    return error == EACCES || error == EPERM ? kExitNoPerm : kExitNoInput;
  }
  char reason[kConfigReasonSize];
  XantStatus status = xant_private_load_config(gPrefsFile, config, geometry, reason, sizeof reason);
  switch (status) {
    case XantNoErr:
      return kExitOK;
    case XantDBOpenErr:
      // The system's error text is added only when prefsError holds one; with 0 the library's
      // reason stands alone.
      Fail(reason + (config->prefsError != 0 ? std::string(": ") + std::strerror(config->prefsError)
                                             : std::string()));
      return config->prefsError == EACCES || config->prefsError == EPERM ? kExitNoPerm
                                                                         : kExitNoInput;
    case XantParamErr:
      Fail(std::string("the preferences give a configuration the library refuses: ") + reason);
      return kExitConfig;
    default:
      Fail(std::string("cannot read the preferences: ") + StatusText(status));
      return kExitSoftware;
  }
}

// The message is passed as an argument and not as the format, so a percent sign in a path is
// printed as it is.
void Fail(const std::string& message) { std::fprintf(stderr, "xantctl: %s\n", message.c_str()); }

std::string StatusText(XantStatus status) { return XantStatusName(status); }

// Adds the library's last error text after the status name, and leaves out the colon when that
// text is null or empty.
std::string FailureText(XantStatus status) {
  std::string text = XantStatusName(status);
  const char* last = XantLastError();
  if (last != nullptr && last[0] != '\0') text += std::string(": ") + last;
  return text;
}

std::string PermissionWords(int32_t permissions) {
  std::string words = permStr(permissions);
  while (!words.empty() && words.back() == ' ') words.pop_back();
  return words;
}

const char* ForkWord(uint32_t forkType) { return forkType == XantDataFork ? "data" : "resource"; }

const char* LockWord(uint32_t lockType) {
  switch (lockType) {
    case XantReadLock:
      return "READ";
    case XantWriteLock:
      return "WRITE";
    default:
      return "?";
  }
}

}  // namespace xantctl
