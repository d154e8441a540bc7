// xantctl hold: opens a file through the library with deny modes, takes
// range locks, then runs a command (or waits for a signal or the end of
// standard input) while they are held, as flock(1) does for flock locks.
//
// The open and the locks belong to xantctl's own session, not to the
// command: the command inherits no descriptor of them (every descriptor the
// library opens is close-on-exec, which is what flock -o does by choice),
// and the library frees them when xantctl ends, in whatever way it ends. A
// SIGKILL of xantctl therefore frees them while the command runs on.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "LockRows.h"
#include "ProcFiles.h"
#include "SessionWatch.h"
#include "StopSignals.h"
#include "Tool.h"

namespace xantctl {

namespace {

struct LockRequest {
  std::string text;
  XantLockType type;
  uint64_t offset;
  uint64_t length;
};

// A decimal or 0x hex number, digits only: strtoull would take leading
// blanks and a sign.
bool ParseNumber(const std::string& text, uint64_t* value) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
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
    } else {
      return false;  // an empty word too: "--perm ''" or "--perm r,"
    }
  }
  return true;
}

// How often a refused open is tried again. Chosen somewhat arbitrarily:
// short enough to feel immediate, long enough not to load the database.
constexpr uint32_t kOpenRetryMilliseconds = 50;

// The longest -w taken as a limit: beyond it (about 31 years) a wait is
// one without limit in all but name.
constexpr double kLongestWaitSeconds = 1e9;

// -w SECONDS: a decimal number of seconds, fractions allowed, not negative.
bool ParseSeconds(const std::string& text, uint64_t* milliseconds) {
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.')) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  double seconds = std::strtod(text.c_str(), &end);
  if (errno == ERANGE && seconds != 0) return false;
  if (end == nullptr || *end != '\0' || !std::isfinite(seconds) || seconds < 0) return false;
  // Rounded up: a wait of 0.0001 s waits a millisecond, not none.
  *milliseconds = static_cast<uint64_t>(std::ceil(std::fmin(seconds, kLongestWaitSeconds) * 1000));
  return true;
}

// How long the next attempt may wait: -n not at all, -w until the deadline,
// otherwise without limit.
class Patience {
 public:
  Patience(bool noWait, bool limited, uint64_t milliseconds)
      : fNoWait(noWait),
        fLimited(limited),
        fDeadline(limited ? GetElapsedMilliSeconds() + milliseconds : 0) {}

  bool Waits() const { return !fNoWait; }

  // The time limit for XantByteRangeLockWait: 0 one attempt, -1 none.
  int32_t Slice() const {
    if (fNoWait) return 0;
    if (!fLimited) return -1;
    uint64_t now = GetElapsedMilliSeconds();
    if (now >= fDeadline) return 0;
    return static_cast<int32_t>(std::min<uint64_t>(fDeadline - now, INT32_MAX));
  }

  bool TimeLeft() const { return !fNoWait && (!fLimited || GetElapsedMilliSeconds() < fDeadline); }

  // Said of a refusal that waiting could have ended: only when -w was
  // given and its time ran out.
  const char* GaveUp() const {
    return fLimited && !fNoWait && !TimeLeft() ? " (gave up after the -w time)" : "";
  }

 private:
  bool fNoWait;
  bool fLimited;
  uint64_t fDeadline;
};

// Whether an open refused now may succeed later: a deny-mode refusal, or a
// whole-file flock held by another open.
bool OpenMayBeRetried(XantStatus status) {
  return status == XantOpenDenied || status == EWOULDBLOCK || status == EAGAIN;
}

// The exit code of a call that failed for a cause of the back end's: an
// etcd back end that lost the session, or whose members no longer answer
// (XantDBOpenErr, which the database file's calls never give), as status
// and check exit for it.
int CallFailureCode(XantStatus status) {
  switch (status) {
    case XantSessionLostErr:
      return kExitSessionLost;
    case XantDBOpenErr:
      return kExitUnavailable;
    case XantMemErr:
      return kExitOSErr;
    default:
      return kExitSoftware;
  }
}

// The exit code of an open that failed for good.
int OpenFailureCode(XantStatus status) {
  if (status > 0 && status < 30000) {
    if (status == EROFS || status == ENOSPC || status == EDQUOT) return kExitCantCreate;
    if (status == ENOMEM) return kExitOSErr;
    if (status == EACCES || status == EPERM) return kExitNoPerm;
    return kExitNoInput;
  }
  return CallFailureCode(status);
}

// The exit code of a failed XantInit. Its XantDBOpenErr is the cluster's
// silence (or refusal) with the etcd back end, as for status and check; on
// the database file, an init lock that stayed held (as status and check
// say of a database mutex that stays held), else a file that cannot be
// opened, for want of permission or of the file.
int StartUpFailureCode(XantStatus status, const DBConfig& config) {
  switch (status) {
    case XantParamErr:
      return kExitConfig;
    case XantDBOpenErr:
      if (config.backend == BackendKind::kEtcd) return kExitUnavailable;
      if (DatabaseAccessRefused(config.path)) return kExitNoPerm;
      return InitLockHeldByOther(config.path) ? kExitTempFail : kExitNoInput;
    case XantDBInvalidErr:
      return kExitDataErr;
    case XantMemErr:
      return kExitOSErr;
    default:
      return kExitSoftware;
  }
}

// Whether an open with these permissions and one with those refuse each
// other: one denies what the other asks for.
bool DenyConflict(int32_t a, int32_t b) {
  auto refuses = [](int32_t asks, int32_t denies) {
    return ((asks & XantRead) != 0 && (denies & XantDenyRead) != 0) ||
           ((asks & XantWrite) != 0 && (denies & XantDenyWrite) != 0);
  };
  return refuses(a, b) || refuses(b, a);
}

// Who holds what refused us: read after our own start-up has ended (the
// reader may not run beside the library), so a holder that let go in
// between is no longer named. "" when no one is found.
std::string ConflictingHolders(const std::string& path, int32_t permissions,
                               const LockRequest* lock) {
  uint32_t nodeID = 0, check = 0;
  DBConfig config;
  DBGeometry geometry;
  char reason[kConfigReasonSize];
  DBStatus status;
  if (!IdentityOfPath(path, &nodeID, &check) ||
      xant_private_load_config(gPrefsFile, &config, &geometry, reason, sizeof reason) !=
          XantNoErr ||
      xant_private_read_status(config.path, &geometry, 1000, &status) != XantNoErr) {
    return "";
  }
  ProcFiles proc;
  std::string text;
  int named = 0;
  auto add = [&](int32_t pid, const std::string& what) {
    if (++named > 3) return;  // enough to act on
    const std::string& command = proc.Command(pid);
    text += std::string(text.empty() ? "" : "; ") + "pid " + std::to_string(pid) +
            (command.empty() ? "" : " (" + command + ")") + " " + what;
  };
  for (const StatusFile& file : status.files) {
    if (file.nodeID != nodeID || file.identityCheck != check || file.forkType != XantDataFork) {
      continue;
    }
    if (lock != nullptr) {
      WaitRequest request{0,
                          0,
                          true,
                          static_cast<uint32_t>(lock->type),
                          lock->offset,
                          lock->offset + (lock->length - 1),
                          0};
      for (const StatusLock& l : file.locks) {
        bool overlaps = l.start <= request.end && request.start <= l.end;
        bool exclusive = l.lockType == XantWriteLock || lock->type == XantWriteLock;
        if (l.alive && overlaps && exclusive) {
          add(l.pid, std::string("holds ") + LockWord(l.lockType) + " " + std::to_string(l.start) +
                         "-" + std::to_string(l.end) + " (session " + std::to_string(l.sessionID) +
                         ")");
        }
      }
      // No holder in the way: the wait queued behind an earlier waiter
      // (waits are granted in the order they began), which is named.
      if (named == 0) {
        for (const StatusWait& w : file.waits) {
          bool overlaps = w.start <= request.end && request.start <= w.end;
          bool exclusive = w.lockType == XantWriteLock || lock->type == XantWriteLock;
          if (w.alive && overlaps && exclusive) {
            add(w.pid, std::string("waits ahead for ") + LockWord(w.lockType) + " " +
                           std::to_string(w.start) + "-" + std::to_string(w.end) + " (session " +
                           std::to_string(w.sessionID) + ")");
          }
        }
      }
    } else {
      for (const StatusSession& s : file.sessions) {
        if (s.alive && DenyConflict(permissions, s.permissions)) {
          add(s.pid, "has it open as " + PermissionWords(s.permissions) + " (session " +
                         std::to_string(s.sessionID) + ")");
        }
      }
    }
  }
  if (named > 3) text += "; and " + std::to_string(named - 3) + " more";
  return text;
}

// Ends the hold that a stop signal interrupted before everything was held,
// by the signal's own default action, with what was written flushed.
[[noreturn]] void DieOf(int signal) {
  std::fflush(nullptr);
  EndBy(signal);
}

// Blocks until SIGINT, SIGTERM, the end of standard input or the loss of
// the session.
void HoldUntilTold(const SessionWatch& watch) {
  StopSignals& signals = StopSignals::Get();
  for (;;) {
    pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0},
                     {signals.WakeDescriptor(), POLLIN, 0},
                     {watch.WakeDescriptor(), POLLIN, 0}};
    int ready = poll(fds, 3, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[1].revents != 0 || fds[2].revents != 0 || signals.Received() != 0) return;
    if (fds[0].revents & POLLNVAL) return;
    char buffer[256];
    ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got == 0) return;
    if (got < 0 && errno != EINTR && errno != EAGAIN) return;
  }
}

// Runs the command and waits for it; its exit code as a shell gives it, or
// kExitUnavailable when it cannot be run at all.
int RunCommand(const std::vector<std::string>& command, SessionWatch* watch) {
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  // The child tells a failed exec through this pipe; a successful exec
  // closes it (close-on-exec), and the parent reads nothing.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    Fail(std::string("cannot start ") + command[0] + ": " + std::strerror(errno));
    return kExitOSErr;
  }
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    Fail(std::string("cannot start ") + command[0] + ": " + std::strerror(errno));
    close(report[0]);
    close(report[1]);
    return kExitOSErr;
  }
  if (pid == 0) {
    close(report[0]);
    StopSignals::Get().UnblockInChild();
    execvp(argv[0], argv.data());
    int error = errno;
    (void)!write(report[1], &error, sizeof error);
    _exit(kExitUnavailable);
  }
  close(report[1]);
  StopSignals::Get().SetChild(pid);
  watch->SetChild(pid);
  int execError = 0;
  ssize_t got;
  do {
    got = read(report[0], &execError, sizeof execError);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  int code = kExitSoftware;
  for (;;) {
    int status = 0;
    pid_t ended = waitpid(pid, &status, 0);
    if (ended == pid) {
      if (WIFEXITED(status)) {
        code = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        code = 128 + WTERMSIG(status);
      } else {
        continue;
      }
      break;
    }
    if (ended < 0 && errno != EINTR) break;
  }
  StopSignals::Get().SetChild(0);
  watch->SetChild(0);
  if (got == static_cast<ssize_t>(sizeof execError)) {
    Fail(std::string("cannot run ") + command[0] + ": " + std::strerror(execError));
    return execError == ENOMEM ? kExitOSErr : kExitUnavailable;
  }
  return code;
}

// The shell -c runs its string with: $SHELL, as flock(1) takes it, else sh.
std::string Shell() {
  const char* shell = std::getenv("SHELL");
  return shell != nullptr && shell[0] != '\0' ? shell : "/bin/sh";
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
  uint64_t waitMilliseconds = 0;
  bool limited = options.waitGiven || !options.waitSeconds.empty();
  if (limited && !ParseSeconds(options.waitSeconds, &waitMilliseconds)) {
    Fail("-w " + options.waitSeconds +
         ": expected a number of seconds, not negative, for example 2 or 0.5");
    return kExitUsage;
  }
  if (!options.shellCommand.empty() && !options.command.empty()) {
    Fail("-c STRING and -- COMMAND: give one of them");
    return kExitUsage;
  }
  int lostSignal = SIGTERM;
  if (!ParseSignal(options.lostSignal, &lostSignal)) {
    Fail("--lost-signal " + options.lostSignal +
         ": expected a signal, for example TERM, KILL or 9");
    return kExitUsage;
  }
  std::vector<std::string> command = options.command;
  if (!options.shellCommand.empty()) command = {Shell(), "-c", options.shellCommand};
  if (int code = CheckLibraryBuild()) return code;
  DBConfig config;
  DBGeometry geometry;
  if (int code = LoadConfig(&config, &geometry)) return code;

  StopSignals& signals = StopSignals::Get();
  if (!signals.Start()) {
    Fail(std::string("cannot watch for signals: ") + std::strerror(errno));
    return kExitOSErr;
  }
  signals.SetStartingUp(true);
  XantStatus status = XantInit();
  signals.SetStartingUp(false);
  if (status != XantNoErr) {
    Fail("cannot start the library with " + PrefsFileRead(config) + ": " + FailureText(status));
    (void)XantClose();
    return StartUpFailureCode(status, config);
  }
  Patience patience(options.noWait, limited, waitMilliseconds);
  NLMData* ref = nullptr;
  bool saidRetrying = false;
  for (;;) {
    status = XantPosixOpen(options.path.c_str(), XantDataFork, permissions, O_CREAT, 0666, &ref,
                           options.session, false);
    if (status == XantNoErr) break;
    bool retry = OpenMayBeRetried(status);
    if (retry && patience.TimeLeft() && signals.Received() == 0) {
      // There is no waiting open: a refusal is tried again until the time
      // runs out.
      if (!saidRetrying) {
        Fail(options.path + " refuses the open as " + PermissionWords(permissions) + " (" +
             StatusText(status) + "); the library has no waiting open, so trying again every " +
             std::to_string(kOpenRetryMilliseconds) + " ms");
        saidRetrying = true;
      }
      nlm_sleep(kOpenRetryMilliseconds);
      continue;
    }
    (void)XantClose();
    if (signals.Received() != 0) DieOf(signals.Received());
    std::string holders = retry ? ConflictingHolders(options.path, permissions, nullptr) : "";
    Fail("cannot open " + options.path + " as " + PermissionWords(permissions) + ": " +
         StatusText(status) + (retry ? patience.GaveUp() : "") +
         (holders.empty() ? "" : "; " + holders));
    return retry ? options.conflictCode : OpenFailureCode(status);
  }
  for (const LockRequest& lock : locks) {
    // The waiting call sleeps until the range is free, the time runs out
    // or a stop signal cancels it; the loop only cuts a -w of more than
    // INT32_MAX milliseconds into slices.
    signals.SetWaitRef(ref);
    for (;;) {
      status = XantByteRangeLockWait(ref, lock.type, lock.offset, lock.length, patience.Slice());
      if (status != XantLockConflict || !patience.TimeLeft() || patience.Slice() < 0) break;
    }
    signals.SetWaitRef(nullptr);
    if (status == XantNoErr) continue;
    (void)XantClose();  // closes the reference, its locks with it
    if (signals.Received() != 0) DieOf(signals.Received());
    bool conflict = status == XantLockConflict;
    std::string holders = conflict ? ConflictingHolders(options.path, permissions, &lock) : "";
    Fail("cannot lock " + lock.text + " of " + options.path + ": " + StatusText(status) +
         (conflict ? patience.GaveUp() : "") + (holders.empty() ? "" : "; " + holders));
    if (conflict || status == XantDeadlockErr) return options.conflictCode;
    return CallFailureCode(status);
  }

  // Everything is held: from now on the loss of the session (the etcd
  // lease) is told by the library's descriptor, since no call of ours
  // would meet it while the command runs.
  SessionWatch watch;
  if (!watch.Start(XantSessionLostFD(), options.path, lostSignal)) {
    Fail(std::string("cannot watch for the loss of the session: ") + std::strerror(errno));
    (void)XantClose();
    return kExitOSErr;
  }
  int code = kExitOK;
  if (command.empty()) {
    std::fprintf(stderr, "xantctl: holding %s; end with Ctrl-C, SIGTERM or the end of input\n",
                 options.path.c_str());
    HoldUntilTold(watch);
  } else {
    code = RunCommand(command, &watch);
  }
  watch.Stop();
  (void)XantCloseRef(ref);
  (void)XantClose();
  return watch.Lost() ? kExitSessionLost : code;
}

}  // namespace xantctl
