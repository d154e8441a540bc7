// xantctl demo: a walk-through of the library with real processes. It makes
// a temporary folder with a preferences file and a database, forks two
// processes of itself that use the library on command, and shows one step
// at a time what the library answers them. Every answer is compared with the
// one the library must give; a different one ends the demo with exit 1.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "RecordsView.h"
#include "Tool.h"

namespace xantctl {

namespace {

// The embedded configuration: a small database, quick to create.
constexpr uint32_t kDemoSize = 256 * 1024;
// Small tables suffice, as just two actor processes and one data file take part. Setup writes
// these values into the preferences file.
constexpr uint32_t kDemoHashSlots = 256;
constexpr uint32_t kDemoProcSlots = 16;
// Bounds how long Ask waits for an actor, so a hung library call shows up as "no answer" instead
// of stopping the demo. The actors themselves wait for commands without limit.
constexpr int kReplyTimeoutMs = 10000;

// Makes a path fit for the text of an XML element. TMPDIR is the user's choice and may hold an
// ampersand, which would break the plist. Quotes may stay, since they matter only inside
// attributes. Building a new string in one pass keeps the added ampersands from being escaped
// again.
std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // A failed open or write leaves the stream in its error state, so this one test after the flush
  // covers all three steps.
  return static_cast<bool>(out.flush());
}

// Reads one line (without its newline) from fd; false at the end or after
// timeoutMs without a whole line.
bool ReadLine(int fd, std::string* buffer, std::string* line, int timeoutMs) {
  for (;;) {
    // The buffer is searched before reading, since one read may bring more than a line. If "0\n5"
    // arrives, this call returns "0" and "5" stays in the buffer until its newline comes. The
    // caller must therefore pass the same buffer each time for one descriptor.
    size_t newline = buffer->find('\n');
    if (newline != std::string::npos) {
      *line = buffer->substr(0, newline);
      buffer->erase(0, newline + 1);
      return true;
    }
    // A negative timeout skips poll and lets read block, which is how an idle actor waits for its
    // next command.
    if (timeoutMs >= 0) {
      pollfd entry = {fd, POLLIN, 0};
      int ready = poll(&entry, 1, timeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
    }
    char chunk[512];
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // Zero is end of input. An unfinished line is left in the buffer and not returned, so a
    // cut-off number is never taken for an answer.
    if (got <= 0) return false;
    buffer->append(chunk, static_cast<size_t>(got));
  }
}

bool WriteLine(int fd, const std::string& line) {
  std::string text = line + "\n";
  const char* data = text.data();
  size_t left = text.size();
  // A pipe may accept part of the text, so the loop goes on from the first unwritten byte until
  // the newline is out as well; without it the reader would keep waiting.
  while (left > 0) {
    ssize_t put = write(fd, data, left);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    left -= static_cast<size_t>(put);
  }
  return true;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    // Empty pieces are skipped, so repeated or trailing spaces yield no empty words and the
    // numbers keep their positions. "lock 1 0 100" gives four words.
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// The command loop of an actor process: one command per line, one status
// number per line back. It owns at most one reference.
[[noreturn]] void ServeActor(int in, int out, const std::string& dataFile) {
  NLMData* ref = nullptr;
  std::string buffer, line;
  while (ReadLine(in, &buffer, &line, -1)) {
    std::vector<std::string> w = Words(line);
    // The answer for an empty or unknown command. Something must be sent back for each line, or
    // the demo would wait out its timeout.
    XantStatus status = XantParamErr;
    auto n = [&](size_t i) { return std::strtoull(w.at(i).c_str(), nullptr, 10); };
    // The empty branch keeps w[0] from being read when the line has no words; the status stays
    // XantParamErr.
    if (w.empty()) {
    } else if (w[0] == "start") {
      status = XantInit();
    } else if (w[0] == "open") {
      status = XantPosixOpen(dataFile.c_str(), XantDataFork, static_cast<int32_t>(n(1)), O_CREAT,
                             0644, &ref, 1, false);
    } else if (w[0] == "lock") {
      status = XantByteRangeLock(ref, static_cast<XantLockType>(n(1)), n(2), n(3));
    } else if (w[0] == "canread") {
      status = XantCanRead(ref, n(1), n(2));
    } else if (w[0] == "canwrite") {
      status = XantCanWrite(ref, n(1), n(2));
    } else if (w[0] == "close") {
      status = XantCloseRef(ref);
      // Cleared whatever the status was, so the closed reference is not used by a later command.
      ref = nullptr;
    } else if (w[0] == "stop") {
      status = XantClose();
    }
    if (!WriteLine(out, std::to_string(status))) break;
  }
  // The child runs on a copy of the demo's stack. Returning would run the destructors of its
  // copied objects, among them Demo's, which deletes the shared folder; _exit also skips the exit
  // handlers inherited from the parent.
  _exit(0);
}

// The demo's handle on one forked process, which it owns along with two pipe ends: commands go out
// on fTo and statuses come back on fFrom. fPid above zero means the process is still to be reaped.
// A constructor that fails leaves Running false instead of throwing.
class Actor {
 public:
  Actor(const char* name, const std::string& dataFile) : fName(name) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
    pid_t parent = getpid();
    // Empties the stdio buffers before the fork, so the child does not inherit pending text that
    // could be printed twice.
    std::fflush(nullptr);
    fPid = fork();
    if (fPid == 0) {
      // An actor never outlives the demo.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The death signal covers only a parent that dies after prctl. If it died between fork and
      // prctl, the child already has another parent, and this comparison catches that.
      if (getppid() != parent) _exit(1);
      // Had the child kept its own copy of the write end, its input would never end and Finish
      // would wait forever.
      close(toChild[1]);
      close(fromChild[0]);
      ServeActor(toChild[0], fromChild[1], dataFile);
    }
    close(toChild[0]);
    // With the parent's copy of the write end closed, a dead child gives end of input at once, and
    // Ask need not wait out the timeout.
    close(fromChild[1]);
    fTo = toChild[1];
    fFrom = fromChild[0];
    if (fPid < 0) End();
  }
  ~Actor() {
    if (fPid > 0) Kill();
    End();
  }

  bool Running() const { return fPid > 0; }
  pid_t Pid() const { return fPid; }
  const char* Name() const { return fName; }

  // The status the actor's library call returned; -1 when no answer came.
  XantStatus Ask(const std::string& command) {
    std::string line;
    if (fPid <= 0 || !WriteLine(fTo, command) ||
        !ReadLine(fFrom, &fBuffer, &line, kReplyTimeoutMs)) {
      return -1;
    }
    return static_cast<XantStatus>(std::strtol(line.c_str(), nullptr, 10));
  }

  void Kill() {
    if (fPid <= 0) return;
    kill(fPid, SIGKILL);
    // Waiting here means the process is fully gone, not a zombie that still holds its pid, before
    // the demo asks B for the dead actor's range.
    Reap();
  }

  // Ends the actor after a "stop": it leaves its loop when its input ends.
  void Finish() {
    // The demo holds the last write end of B's input, because A was forked before that pipe
    // existed. Closing it ends ReadLine in the child, which then leaves its loop, and Reap can
    // return.
    if (fTo >= 0) close(fTo);
    fTo = -1;
    Reap();
  }

 private:
  void Reap() {
    int status = 0;
    while (fPid > 0 && waitpid(fPid, &status, 0) < 0 && errno == EINTR) {
    }
    // Forgetting the pid makes Running false and keeps a later Kill or the destructor from
    // signalling a number the system may have given to another process.
    fPid = -1;
  }
  void End() {
    if (fTo >= 0) close(fTo);
    if (fFrom >= 0) close(fFrom);
    fTo = fFrom = -1;
  }

  // The pointer is kept, not the text, so the name must outlive the actor; Run passes string
  // literals.
  const char* fName;
  pid_t fPid = -1;
  int fTo = -1;
  int fFrom = -1;
  std::string fBuffer;
};

// Owns the temporary folder and counts the wrong answers. Setup must succeed before Run, since the
// actors need the data file and the preferences in place when they start.
class Demo {
 public:
  bool Setup() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/xantctl-demo-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable array with a
    // closing zero byte.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
      Fail(std::string("cannot make a temporary folder: ") + std::strerror(errno));
      return false;
    }
    // Set only once the folder exists. The destructor skips empty paths, so after a failed mkdtemp
    // it removes nothing.
    fDir = name.data();
    fPrefs = fDir + "/prefs.plist";
    fDatabase = fDir + "/nlm.db";
    fDataFile = fDir + "/shared.txt";
    std::string plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n"
        "  <key>DB_Location</key><string>" +
        XmlEscape(fDatabase) +
        "</string>\n"
        "  <key>DB_INIT_SIZE</key><integer>" +
        std::to_string(kDemoSize) +
        "</integer>\n"
        "  <key>DB_HASH_TABLE_MAX</key><integer>" +
        std::to_string(kDemoHashSlots) +
        "</integer>\n"
        "  <key>DB_PROC_TABLE_MAX</key><integer>" +
        std::to_string(kDemoProcSlots) +
        "</integer>\n"
        "</dict>\n</plist>\n";
    if (!WriteText(fPrefs, plist) || !WriteText(fDataFile, "hello, shared world\n")) {
      Fail("cannot write the demo files in " + fDir);
      return false;
    }
    // Done before Run forks the actors, so that state set in this process is copied into both of
    // them.
    UsePrefsFile(fPrefs);
    return true;
  }

  // Runs after Run has returned and its local actors are gone, so no actor still uses the files.
  // The unlink results are ignored because a file may not have been made yet; rmdir then reports
  // anything left in the folder.
  ~Demo() {
    for (const std::string& path : {fPrefs, fDatabase, fDataFile}) {
      if (!path.empty()) unlink(path.c_str());
    }
    if (!fDir.empty() && rmdir(fDir.c_str()) != 0) {
      Fail("could not remove " + fDir + ": " + std::strerror(errno));
    }
  }

  int Run() {
    Actor a("A", fDataFile);
    Actor b("B", fDataFile);
    if (!a.Running() || !b.Running()) {
      Fail("cannot start the demo processes");
      return kExitOSErr;
    }
    std::printf(
        "xantctl demo: two processes, A (pid %d) and B (pid %d), share a database in\n"
        "%s, and both work on the file shared.txt.\n",
        static_cast<int>(a.Pid()), static_cast<int>(b.Pid()), fDir.c_str());

    Step("1. Both start the library.");
    Expect(a, "start", XantNoErr, "XantInit");
    Expect(b, "start", XantNoErr, "XantInit");

    Step("2. Deny modes: A opens shared.txt to read and write, and denies others writing.");
    // The mode flags are joined into one number and sent as decimal text, which the actor turns
    // back into the mode argument.
    Expect(a, "open " + std::to_string(XantRead | XantWrite | XantDenyWrite), XantNoErr,
           "open for Read|Write|DenyWrite");
    Expect(b, "open " + std::to_string(XantRead | XantWrite), XantOpenDenied,
           "open for Read|Write: refused, A denies writing");
    Expect(b, "open " + std::to_string(XantRead), XantNoErr,
           "open for Read: allowed, nobody denies reading");

    Step("3. Range locks: a write lock is exclusive, read locks are shared.");
    Expect(a, Lock(XantWriteLock, 0, 100), XantNoErr, "write lock on bytes 0-99");
    // Bytes 50-59 lie inside A's 0-99, so this must be refused. The next two requests overlap as
    // well, 250-259 within 200-299, but both are read locks and must succeed.
    Expect(b, Lock(XantReadLock, 50, 10), XantLockConflict,
           "read lock on bytes 50-59: conflicts with A's write lock");
    Expect(b, Lock(XantReadLock, 200, 100), XantNoErr, "read lock on bytes 200-299");
    Expect(a, Lock(XantReadLock, 250, 10), XantNoErr,
           "read lock on bytes 250-259: shared with B's read lock");

    Step("4. Access checks: may this open read or write these bytes now?");
    Expect(b, "canread 0 10", XantLockConflict, "may B read bytes 0-9? no, A write-locked them");
    Expect(b, "canread 200 10", XantNoErr, "may B read bytes 200-209? yes");
    Expect(a, "canwrite 200 10", XantLockConflict,
           "may A write bytes 200-209? no, B holds a read lock there");
    Expect(a, "canwrite 0 10", XantNoErr, "may A write bytes 0-9? yes, under its own lock");
    ShowStatus();

    Step("5. A is killed with SIGKILL, closing nothing: its sessions and locks stop counting.");
    // Taken before Kill, which resets the stored pid to -1.
    pid_t killed = a.Pid();
    a.Kill();
    std::printf("   A (pid %d) killed\n", static_cast<int>(killed));
    Expect(b, Lock(XantWriteLock, 0, 100), XantNoErr,
           "write lock on bytes 0-99: A's write lock is gone");
    // The actor holds a single reference, so it must close the read-only open before the next open
    // stores a new one.
    Expect(b, "close", XantNoErr, "close the read-only open");
    Expect(b, "open " + std::to_string(XantRead | XantWrite), XantNoErr,
           "open for Read|Write: A's deny mode is gone too");
    ShowStatus();

    Step("6. B closes its open and shuts the library down.");
    Expect(b, "close", XantNoErr, "close");
    Expect(b, "stop", XantNoErr, "XantClose");
    b.Finish();
    ShowStatus();

    if (fUnexpected > 0) {
      std::printf("\n%d answer(s) differed from what the library must answer.\n", fUnexpected);
      return kExitConflict;
    }
    std::printf("\nEvery answer was the expected one. The temporary folder is removed.\n");
    return kExitOK;
  }

 private:
  // Builds the text ServeActor parses: the type's number, the first byte and the length, not the
  // last byte. An offset of 50 and a length of 10 mean bytes 50-59.
  static std::string Lock(XantLockType type, uint64_t offset, uint64_t length) {
    return "lock " + std::to_string(type) + " " + std::to_string(offset) + " " +
           std::to_string(length);
  }

  void Step(const char* title) { std::printf("\n%s\n", title); }

  // A wrong answer is counted and the demo goes on, so one run shows every difference; Run turns a
  // count above zero into exit 1.
  void Expect(Actor& actor, const std::string& command, XantStatus expected, const char* what) {
    XantStatus got = actor.Ask(command);
    bool good = got == expected;
    // -1 is Ask's own mark for a missing reply and not a library status, so it gets its own
    // wording.
    std::printf("   %s: %-58s -> %s%s\n", actor.Name(), what,
                got == -1 ? "no answer" : StatusText(got).c_str(), good ? "" : "   UNEXPECTED");
    if (!good) {
      std::printf("      (expected %s)\n", StatusText(expected).c_str());
      ++fUnexpected;
    }
    std::fflush(stdout);
  }

  // Reads the database from the demo process itself, through the same preferences file the actors
  // use. A failure to read counts as an unexpected answer, so the demo cannot end with exit 0
  // after one.
  void ShowStatus() {
    std::printf("\n   --- xantctl status --records ---\n");
    DBConfig config;
    DBGeometry geometry;
    char reason[kConfigReasonSize];
    DBStatus status;
    XantStatus result =
        xant_private_load_config(fPrefs.c_str(), &config, &geometry, reason, sizeof reason);
    if (result == XantNoErr) {
      result =
          xant_private_read_status(config.path, &geometry, kStatusMutexWaitMilliseconds, &status);
    }
    if (result != XantNoErr) {
      std::printf("   (status not readable: %s)\n", StatusText(result).c_str());
      ++fUnexpected;
      return;
    }
    std::fflush(stdout);
    PrintRecordsText(stdout, config.path, status.geometry, status);
    std::printf("   ----------------------\n");
    std::fflush(stdout);
  }

  std::string fDir, fPrefs, fDatabase, fDataFile;
  int fUnexpected = 0;
};

}  // namespace

int RunDemo() {
  Demo demo;
  // Returning early still destroys demo, which clears away whatever Setup had made by then.
  if (!demo.Setup()) return kExitSoftware;
  return demo.Run();
}

}  // namespace xantctl
