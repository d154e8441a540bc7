// xantctl hold: opens a file through the library with deny modes, takes
// range locks, then runs a command (or waits for a signal or the end of
// standard input) while they are held, like flock(1) does for flock locks.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Tool.h"
#include "host/PosixOpen.h"

namespace xantctl {

namespace {

// The signal that asked us to stop (SIGINT or SIGTERM), 0 while none did.
std::atomic<int> gStopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "read and written in a signal handler");

void OnStopSignal(int signal) { gStopSignal.store(signal); }

void InstallStopHandlers() {
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking read or wait returns EINTR
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

struct LockRequest {
  std::string text;
  XantLockType type;
  uint64_t offset;
  uint64_t length;
};

bool ParseNumber(const std::string& text, uint64_t* value) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  *value = parsed;
  return true;
}

bool ParseLock(const std::string& text, LockRequest* lock) {
  size_t first = text.find(':');
  size_t second = first == std::string::npos ? first : text.find(':', first + 1);
  if (second == std::string::npos) return false;
  std::string kind = text.substr(0, first);
  if (kind == "r") {
    lock->type = XantReadLock;
  } else if (kind == "w") {
    lock->type = XantWriteLock;
  } else {
    return false;
  }
  lock->text = text;
  if (!ParseNumber(text.substr(first + 1, second - first - 1), &lock->offset) ||
      !ParseNumber(text.substr(second + 1), &lock->length)) {
    return false;
  }
  // A range holds at least one byte and its last byte must not wrap.
  return lock->length > 0 && lock->length - 1 <= UINT64_MAX - lock->offset;
}

bool ParsePermissions(const std::vector<std::string>& words, int32_t* permissions) {
  *permissions = 0;
  for (const std::string& word : words) {
    if (word == "r") {
      *permissions |= XantRead;
    } else if (word == "w") {
      *permissions |= XantWrite;
    } else if (word == "dr") {
      *permissions |= XantDenyRead;
    } else if (word == "dw") {
      *permissions |= XantDenyWrite;
    } else if (!word.empty()) {
      return false;
    }
  }
  return true;
}

// When the next attempt may be made: -n never, -w until the deadline,
// otherwise always (until a stop signal).
class Patience {
 public:
  explicit Patience(const HoldOptions& options)
      : fNoWait(options.noWait),
        fLimited(options.waitSeconds >= 0),
        fDeadline(fLimited ? GetElapsedMilliSeconds() + Milliseconds(options.waitSeconds) : 0) {}

  bool WaitForNextAttempt() const {
    if (fNoWait || gStopSignal.load() != 0) return false;
    if (fLimited && GetElapsedMilliSeconds() >= fDeadline) return false;
    nlm_sleep(kRetryMilliseconds);
    return gStopSignal.load() == 0;
  }

  const char* GaveUp() const {
    if (gStopSignal.load() != 0) return " (interrupted)";
    if (fNoWait) return "";
    return " (gave up after the -w time)";
  }

 private:
  // Seconds as milliseconds, capped far beyond any wait that matters so
  // that the conversion stays defined.
  static uint64_t Milliseconds(double seconds) {
    double ms = seconds * 1000;
    return ms < 1e15 ? static_cast<uint64_t>(ms) : uint64_t{1000000000000000};
  }
  // Chosen somewhat arbitrarily: short enough to feel immediate, long
  // enough not to load the database mutex.
  static constexpr uint32_t kRetryMilliseconds = 50;
  bool fNoWait;
  bool fLimited;
  uint64_t fDeadline;
};

// Whether an open refused now may succeed later: a deny-mode refusal, or a
// whole-file flock held by another open.
bool OpenMayBeRetried(XantStatus status) {
  return status == XantOpenDenied || status == EWOULDBLOCK || status == EAGAIN;
}

// Blocks until SIGINT, SIGTERM or the end of standard input.
void HoldUntilTold() {
  char buffer[256];
  for (;;) {
    if (gStopSignal.load() != 0) return;
    ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got == 0) return;
    if (got < 0 && errno != EINTR) return;
  }
}

// Runs the command and waits for it; its exit code as a shell gives it.
int RunCommand(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    Fail(std::string("cannot start ") + command[0] + ": " + std::strerror(errno));
    return kExitUsage;
  }
  if (pid == 0) {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execvp(argv[0], argv.data());
    int error = errno;
    std::fprintf(stderr, "xantctl: cannot run %s: %s\n", argv[0], std::strerror(error));
    _exit(error == ENOENT ? 127 : 126);
  }
  int forwarded = 0;
  for (;;) {
    int status = 0;
    pid_t got = waitpid(pid, &status, 0);
    if (got == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      continue;
    }
    if (got < 0 && errno != EINTR) return kExitUsage;
    // A stop signal for us is passed on once; we go on waiting for the
    // command to end, so the locks outlive it.
    int signal = gStopSignal.load();
    if (signal != 0 && forwarded == 0) {
      kill(pid, signal);
      forwarded = signal;
    }
  }
}

}  // namespace

int RunHold(const HoldOptions& options) {
  int32_t permissions = 0;
  if (!ParsePermissions(options.permissions, &permissions)) {
    Fail("--perm takes a list of r, w, dr and dw, for example --perm r,w,dw");
    return kExitUsage;
  }
  std::vector<LockRequest> locks;
  bool anyWrite = false;
  for (const std::string& text : options.locks) {
    LockRequest lock;
    if (!ParseLock(text, &lock)) {
      Fail("--lock " + text + ": expected r:OFFSET:LENGTH or w:OFFSET:LENGTH, LENGTH at least 1");
      return kExitUsage;
    }
    anyWrite = anyWrite || lock.type == XantWriteLock;
    locks.push_back(lock);
  }
  if (options.permissions.empty()) permissions = XantRead | (anyWrite ? XantWrite : 0);

  InstallStopHandlers();
  XantStatus status = XantInit();
  if (status != XantNoErr) {
    Fail(std::string("cannot start the library with ") + PrefsFile() + ": " + StatusText(status));
    (void)XantClose();
    return kExitUsage;
  }
  Patience patience(options);
  NLMData* ref = nullptr;
  for (;;) {
    status = XantPosixOpen(options.path.c_str(), XantDataFork, permissions,
                           host::OpenFlags().create, 0666, &ref, options.session, false);
    if (status == XantNoErr) break;
    if (!OpenMayBeRetried(status) || !patience.WaitForNextAttempt()) {
      Fail("cannot open " + options.path + " as " + PermissionWords(permissions) + ": " +
           StatusText(status) + patience.GaveUp());
      (void)XantClose();
      return kExitFailed;
    }
  }
  for (const LockRequest& lock : locks) {
    for (;;) {
      status = XantByteRangeLock(ref, lock.type, lock.offset, lock.length);
      if (status == XantNoErr) break;
      if (status != XantLockConflict || !patience.WaitForNextAttempt()) {
        Fail("cannot lock " + lock.text + " of " + options.path + ": " + StatusText(status) +
             patience.GaveUp());
        (void)XantClose();  // closes the reference, its locks with it
        return kExitFailed;
      }
    }
  }

  int code = kExitOK;
  if (options.command.empty()) {
    std::fprintf(stderr, "xantctl: holding %s; end with Ctrl-C, SIGTERM or the end of input\n",
                 options.path.c_str());
    HoldUntilTold();
  } else {
    code = RunCommand(options.command);
  }
  (void)XantCloseRef(ref);
  (void)XantClose();
  return code;
}

}  // namespace xantctl
