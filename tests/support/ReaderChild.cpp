/*
 * Forks a child that gives up root, opens one file read-only and then sets or clears POSIX record
 * locks on it, one text command at a time. Lock commands need the constructor's "drop" first,
 * since they use the descriptor it leaves in the child's copy of gReaderFile.
 */
#include "support/ReaderChild.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace xant_test {

namespace {

// The child's descriptor of the file, opened after the drop; -1 until then.
int gReaderFile = -1;

std::string SetLock(const std::vector<std::string>& words, short type, int command) {
  struct flock request = {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  // Base 0 takes the radix from the prefix: "0x10" is 16, but "010" is octal 8.
  request.l_start = static_cast<off_t>(std::stoull(words.at(1), nullptr, 0));
  request.l_len = static_cast<off_t>(std::stoull(words.at(2), nullptr, 0));
  int result;
  // A signal can interrupt a waiting F_SETLKW, so EINTR means ask again.
  do {
    result = fcntl(gReaderFile, command, &request);
  } while (result != 0 && errno == EINTR);
  return std::to_string(result == 0 ? 0 : errno);
}

Child::Handler ReaderHandler(const std::string& path) {
  return [path](const std::string& command) -> std::string {
    std::vector<std::string> words = SplitWords(command);
    const std::string& verb = words.at(0);
    if (verb == "drop") {
      if (!DropToUser("nobody")) return "cannot run as nobody";
      // Permissions are checked at open, so opening before the drop would test root's rights
      // instead.
      gReaderFile = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (gReaderFile < 0)
        return "cannot open " + path + " for reading: errno " + std::to_string(errno);
      // The point of the reader: it cannot open the file for writing.
      int writable = open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (writable >= 0) {
        close(writable);
        return "nobody may write " + path;
      }
      return "ready";
    }
    if (verb == "pid") return std::to_string(getpid());
    if (verb == "rdlock") return SetLock(words, F_RDLCK, F_SETLK);
    if (verb == "rdlockw") return SetLock(words, F_RDLCK, F_SETLKW);
    if (verb == "unlock") return SetLock(words, F_UNLCK, F_SETLK);
    return "unknown command: " + command;
  };
}

}  // namespace

// The leading "0" makes an empty reply pid 0 where stoi would throw; "1234" becomes "01234", still
// 1234.
ReaderChild::ReaderChild(const std::string& path)
    : child(ReaderHandler(path), "reader"), pid(std::stoi("0" + child.Call("pid"))) {
  fReady = child.Call("drop");
}

bool ReaderChild::Possible() { return geteuid() == 0; }

bool ReaderChild::LetOthersRead(const TestDatabase& db) {
  return db.Dir().AllowAllUsers() && chmod(db.DBPath().c_str(), 0644) == 0;
}

}  // namespace xant_test
