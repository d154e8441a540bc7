/*
 * Gives the lock-waiting benchmarks one way to take, await and release a write lock, whether the
 * library or the kernel provides it. A Party picks the implementation by its WaitImpl on each call
 * and turns kernel errors into the library's status codes. Open must succeed before Try, Wait or
 * Unlock, and Close drops whichever handle is held. Kernel waits with a limit borrow the process's
 * SIGALRM timer for their duration. The rest observes and measures: whether a task sleeps,
 * processor time used, and quantiles of samples.
 */
#include "WaitSupport.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>

#include "BenchSupport.h"

namespace xant_bench {
namespace {

// Empty, but it must be installed: SIGALRM's default action would end the process, and an ignored
// signal would not interrupt the wait.
void NoteAlarm(int) {}

// Arms the process's interval timer for one wait of the kernel's: SIGALRM
// with a handler that does not ask for restart, so that the wait returns
// EINTR when the time is up. The old disposition comes back at the end.
class AlarmAfter {
 public:
  explicit AlarmAfter(int32_t millis) {
    struct sigaction note = {};
    note.sa_handler = NoteAlarm;
    sigemptyset(&note.sa_mask);
    note.sa_flags = 0;
    sigaction(SIGALRM, &note, &fOld);
    struct itimerval timer = {};
    // The limit is split into seconds and microseconds: 10250 ms becomes 10 s and 250000 us.
    timer.it_value.tv_sec = millis / 1000;
    timer.it_value.tv_usec = (millis % 1000) * 1000;
    // An all-zero it_value would disarm the timer and leave the wait without a limit, so a limit
    // of 0 becomes 1 us.
    if (millis == 0) timer.it_value.tv_usec = 1;
    setitimer(ITIMER_REAL, &timer, nullptr);
  }
  ~AlarmAfter() {
    struct itimerval off = {};
    // The timer stops before the old disposition returns; otherwise a late SIGALRM could meet the
    // default action and end the process.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &fOld, nullptr);
  }
  AlarmAfter(const AlarmAfter&) = delete;
  AlarmAfter& operator=(const AlarmAfter&) = delete;

 private:
  struct sigaction fOld;
};

// The scheduler state of task tid ('S' asleep, 'R' running), '?' unreadable.
char TaskState(pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain spaces or ')', so the search
  // runs from the end. In "12 (a) b) S 1" the last ')' is followed by a space and then the state,
  // 'S'.
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

XantStatus FromErrno(int error) {
  switch (error) {
    case 0:
      return XantNoErr;
    case EDEADLK:
      return XantDeadlockErr;
    case EINTR:
      return XantLockConflict;
    default:
      return XantSysErr;
  }
}

}  // namespace

const char* ImplName(WaitImpl impl) {
  switch (impl) {
    case WaitImpl::kLibrary:
      return "library";
    case WaitImpl::kFcntl:
      return "fcntl";
    case WaitImpl::kOFD:
      return "ofd";
  }
  return "?";
}

bool Party::Open(const std::string& name, uint32_t session) {
  Close();
  if (fImpl == WaitImpl::kLibrary) {
    std::string path = PathIn(name);
    return XantPosixOpen(path.c_str(), XantDataFork, XantRead | XantWrite, 0, 0644, &fRef, session,
                         false) == XantNoErr;
  }
  fFd = OpenPeerFile(name);
  return fFd >= 0;
}

XantStatus Party::Try(int index) {
  uint64_t start = RangeStart(index);
  switch (fImpl) {
    case WaitImpl::kLibrary:
      return XantByteRangeLock(fRef, XantWriteLock, start, kRangeLength);
    case WaitImpl::kFcntl:
      // The helper's answer is only yes or no here, so every failure counts as a conflict.
      return PosixLock(fFd, start, kRangeLength) ? XantNoErr : XantLockConflict;
    case WaitImpl::kOFD:
      return OFDLock(fFd, start, kRangeLength) ? XantNoErr : XantLockConflict;
  }
  return XantParamErr;
}

XantStatus Party::Wait(int index, int32_t timeoutMillis) {
  uint64_t start = RangeStart(index);
  if (fImpl == WaitImpl::kLibrary) {
    return XantByteRangeLockWait(fRef, XantWriteLock, start, kRangeLength, timeoutMillis);
  }
  auto wait = fImpl == WaitImpl::kFcntl ? PosixLockWait : OFDLockWait;
  if (timeoutMillis < 0) {
    int error;
    // No timer is armed on this path, so an EINTR comes from some other signal and the wait starts
    // again.
    do {
      error = wait(fFd, start, kRangeLength);
    } while (error == EINTR);
    return FromErrno(error);
  }
  AlarmAfter limit(timeoutMillis);
  return FromErrno(wait(fFd, start, kRangeLength));
}

bool Party::Unlock(int index) {
  uint64_t start = RangeStart(index);
  switch (fImpl) {
    case WaitImpl::kLibrary:
      return XantByteRangeUnlock(fRef, XantWriteLock, start, kRangeLength) == XantNoErr;
    case WaitImpl::kFcntl:
      return PosixUnlock(fFd, start, kRangeLength);
    case WaitImpl::kOFD:
      return OFDUnlock(fFd, start, kRangeLength);
  }
  return false;
}

void Party::Close() {
  if (fRef != nullptr) {
    (void)XantCloseRef(fRef);
    fRef = nullptr;
  }
  if (fFd >= 0) {
    close(fFd);
    fFd = -1;
  }
}

bool AwaitSleep(pid_t tid, uint64_t deadlineNanos) {
  for (;;) {
    // The state is read before the clock, so a task already asleep is accepted even when the
    // deadline has passed.
    char state = TaskState(tid);
    if (state == 'S') return true;
    if (state == '?' || NowNanos() >= deadlineNanos) return false;
    usleep(100);
  }
}

pid_t ThisTask() { return static_cast<pid_t>(syscall(SYS_gettid)); }

uint64_t ProcessCpuNanos() {
  struct timespec used;
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) != 0) return 0;
  return static_cast<uint64_t>(used.tv_sec) * 1000000000u + static_cast<uint64_t>(used.tv_nsec);
}

double Samples::Quantile(double q) {
  if (fNanos.empty()) return 0.0;
  if (!fSorted) {
    std::sort(fNanos.begin(), fNanos.end());
    fSorted = true;
  }
  // Adding just under 1 before truncating rounds up: for 5 samples and q = 0.5, 2.5 becomes
  // 3.499999, rank 3, index 2. The clamp below keeps the rank within 1 and the sample count.
  size_t rank = static_cast<size_t>(q * double(fNanos.size()) + 0.999999);
  rank = std::min(std::max<size_t>(rank, 1), fNanos.size());
  return double(fNanos[rank - 1]);
}

}  // namespace xant_bench
