// The operating-system pieces of HostSys.h: the database file, its mapping,
// record locks on byte ranges, the process probe, the clock and the ways to
// give up the processor.
#include "host/HostSys.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>

#include "host/HostFileRetry.h"

namespace host {

namespace {

constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

// Fills a record-lock request for [start, start + length). False when the
// range does not fit off_t (the caller's ranges reach about 2^40, far below).
// A length of 0 keeps its POSIX meaning: from start to the end of any file.
bool FillRange(struct flock* request, short type, uint64_t start, uint64_t length) noexcept {
  if (start > kMaxOffset || length > kMaxOffset - start) return false;
  *request = {};
  request->l_type = type;
  request->l_whence = SEEK_SET;
  request->l_start = static_cast<off_t>(start);
  request->l_len = static_cast<off_t>(length);
  return true;
}

}  // namespace

namespace {

constexpr int kDatabaseOpenFlags = O_RDWR | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;

// Another opener may create or remove the file between our open and our
// create; after this many turns the path is given up as unstable (chosen
// somewhat arbitrarily: each turn means another process changed the path).
constexpr int kCreateAttempts = 16;

// Whether a file of another owner is one shared with the rules' group: made
// under the same DB_Group and DB_Mode by a member of the group.
bool SharedWithGroup(const struct stat& st, const DatabaseFileRules& rules) noexcept {
  return rules.groupID >= 0 && (rules.mode & 0060) != 0 &&
         static_cast<int64_t>(st.st_gid) == rules.groupID &&
         (static_cast<uint32_t>(st.st_mode) & 07777) == rules.mode;
}

// The file open on fd, checked: a regular file, and the owner's (or shared
// with the group) when asked. Closes fd and fills the refusal otherwise;
// clears O_NONBLOCK on success.
bool AcceptDatabaseFile(int fd, const DatabaseFileRules& rules, DatabaseFileOpen* result) noexcept {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    result->refusal = DatabaseFileRefusal::kCannotOpen;
    result->error = errno;
    result->step = "fstat";
  } else if (!S_ISREG(st.st_mode)) {
    result->refusal = DatabaseFileRefusal::kNotRegular;
  } else if (!rules.allowOtherOwner && st.st_uid != geteuid() && !SharedWithGroup(st, rules)) {
    result->refusal = DatabaseFileRefusal::kOtherOwner;
    result->ownerUID = static_cast<uint32_t>(st.st_uid);
    result->processUID = static_cast<uint32_t>(geteuid());
    result->fileGroupID = static_cast<uint32_t>(st.st_gid);
    result->fileMode = static_cast<uint32_t>(st.st_mode) & 07777;
  } else {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    result->fd = fd;
    return true;
  }
  (void)close(fd);
  return false;
}

DatabaseFileRefusal RefusalOfOpenError(int error) noexcept {
  // O_NOFOLLOW reports a link in the last component as ELOOP.
  return error == ELOOP ? DatabaseFileRefusal::kSymbolicLink : DatabaseFileRefusal::kCannotOpen;
}

// Makes the folder of path (its last component only) when it is missing,
// mode 0755: every user may reach the file, whose own mode decides who
// opens it, and only the folder's owner may add, remove or rename entries,
// so that nobody else can plant or replace a database there. The mode is
// set on the new folder's descriptor, so a umask such as 077 does not take
// the other users' way to a file shared by DB_Mode. 0 or an errno value.
int MakeFolderOf(const char* path) noexcept {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr || slash == path) return 0;  // the current folder or /
  char folder[PATH_MAX];
  size_t length = static_cast<size_t>(slash - path);
  if (length >= sizeof folder) return ENAMETOOLONG;
  std::memcpy(folder, path, length);
  folder[length] = '\0';
  // Made 0700 first: nobody else reaches it before its mode is set.
  if (mkdir(folder, 0700) != 0) return errno == EEXIST ? 0 : errno;
  int fd =
      RetryOnEintr([&] { return open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return errno;
  int error = fchmod(fd, 0755) == 0 ? 0 : errno;
  (void)close(fd);
  return error;
}

// Gives a file just created on fd the rules' group and mode. On failure,
// fills the refusal, removes the (empty) file while path still names it and
// closes fd.
bool ApplyCreationRules(int fd, const char* path, const DatabaseFileRules& rules,
                        DatabaseFileOpen* result) noexcept {
  const char* step = nullptr;
  if (rules.groupID >= 0 &&
      fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(rules.groupID)) != 0) {
    step = "fchown";
  } else if (fchmod(fd, static_cast<mode_t>(rules.mode)) != 0) {
    step = "fchmod";
  }
  if (step == nullptr) return true;
  result->refusal = DatabaseFileRefusal::kCannotOpen;
  result->error = errno;
  result->step = step;
  if (PathNamesDescriptor(path, fd)) (void)unlink(path);
  (void)close(fd);
  return false;
}

}  // namespace

DatabaseFileOpen OpenDatabaseFile(const char* path, const DatabaseFileRules& rules) noexcept {
  DatabaseFileOpen result;
  if (path == nullptr) {
    result.refusal = DatabaseFileRefusal::kCannotOpen;
    result.error = EINVAL;
    return result;
  }
  if (rules.makeFolder) {
    int error = MakeFolderOf(path);
    if (error != 0) {
      result.refusal = DatabaseFileRefusal::kCannotOpen;
      result.error = error;
      result.step = "mkdir";
      return result;
    }
  }
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    // A first look, so that a device (whose open alone may have effects) or
    // a FIFO is not opened at all; the fstat after the open decides.
    struct stat named;
    if (lstat(path, &named) == 0) {
      if (S_ISLNK(named.st_mode)) {
        result.refusal = DatabaseFileRefusal::kSymbolicLink;
        return result;
      }
      if (!S_ISREG(named.st_mode) && !S_ISDIR(named.st_mode)) {
        result.refusal = DatabaseFileRefusal::kNotRegular;
        return result;
      }
    }
    int fd = RetryOnEintr([&] { return open(path, kDatabaseOpenFlags); });
    bool created = false;
    if (fd < 0 && errno == ENOENT) {
      fd = RetryOnEintr([&] { return open(path, kDatabaseOpenFlags | O_CREAT | O_EXCL, 0600); });
      // Something is at the path now: another opener made the file, or a
      // link was planted. Look again and open what is there.
      if (fd < 0 && errno == EEXIST) continue;
      created = fd >= 0;
    }
    if (fd < 0) {
      result.error = errno;
      result.refusal = RefusalOfOpenError(result.error);
      return result;
    }
    if (created && !ApplyCreationRules(fd, path, rules, &result)) return result;
    (void)AcceptDatabaseFile(fd, rules, &result);
    return result;
  }
  result.refusal = DatabaseFileRefusal::kCannotOpen;
  result.error = EEXIST;
  return result;
}

int OpenExistingDatabaseFile(const char* path) noexcept {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int fd = RetryOnEintr([&] { return open(path, kDatabaseOpenFlags); });
  if (fd < 0) return -1;
  DatabaseFileOpen result;
  DatabaseFileRules anyOwner;
  anyOwner.allowOtherOwner = true;
  if (AcceptDatabaseFile(fd, anyOwner, &result)) return fd;
  errno = result.refusal == DatabaseFileRefusal::kCannotOpen ? result.error : EINVAL;
  return -1;
}

void CloseFile(int fd) noexcept {
  // Not retried on EINTR: see HostFileRetry.h.
  if (fd >= 0) (void)close(fd);
}

int64_t FileSize(int fd) noexcept {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool WriteAt(int fd, const void* bytes, size_t length, uint64_t offset) noexcept {
  const char* next = static_cast<const char*>(bytes);
  while (length > 0) {
    if (offset > kMaxOffset) return false;
    ssize_t written =
        RetryOnEintr([&] { return pwrite(fd, next, length, static_cast<off_t>(offset)); });
    // 0 bytes for a request of more would repeat forever: count it a failure.
    if (written <= 0) return false;
    next += written;
    length -= static_cast<size_t>(written);
    offset += static_cast<uint64_t>(written);
  }
  return true;
}

int RemoveFile(const char* path) noexcept {
  if (path == nullptr) return EINVAL;
  return std::remove(path) == 0 ? 0 : errno;
}

bool PathNamesDescriptor(const char* path, int fd) noexcept {
  if (path == nullptr) return false;
  struct stat open;
  struct stat named;
  if (fstat(fd, &open) != 0 || lstat(path, &named) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

bool SameOpenFile(int fdA, int fdB) noexcept {
  struct stat a;
  struct stat b;
  if (fstat(fdA, &a) != 0 || fstat(fdB, &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void* MapShared(int fd, size_t length) noexcept {
  if (length == 0) return nullptr;
  void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return base == MAP_FAILED ? nullptr : base;
}

void Unmap(void* base, size_t length) noexcept {
  if (base != nullptr) (void)munmap(base, length);
}

RangeLock TryWriteLockRange(int fd, uint64_t start, uint64_t length) noexcept {
  struct flock request;
  if (!FillRange(&request, F_WRLCK, start, length)) return RangeLock::kFailed;
  if (RetryOnEintr([&] { return fcntl(fd, F_SETLK, &request); }) == 0) return RangeLock::kTaken;
  // POSIX lets F_SETLK report a conflicting lock with either value.
  return errno == EACCES || errno == EAGAIN ? RangeLock::kBusy : RangeLock::kFailed;
}

bool UnlockRange(int fd, uint64_t start, uint64_t length) noexcept {
  struct flock request;
  if (!FillRange(&request, F_UNLCK, start, length)) return false;
  return RetryOnEintr([&] { return fcntl(fd, F_SETLK, &request); }) == 0;
}

namespace {

RangeHolder AskHolder(int fd, short asked, uint64_t start, uint64_t length) noexcept {
  RangeHolder holder;
  struct flock request;
  if (!FillRange(&request, asked, start, length)) return holder;
  if (RetryOnEintr([&] { return fcntl(fd, F_GETLK, &request); }) != 0) return holder;
  if (request.l_type == F_UNLCK) {
    holder.kind = RangeHolder::Kind::kNone;
    return holder;
  }
  holder.kind = request.l_type == F_WRLCK ? RangeHolder::Kind::kWrite : RangeHolder::Kind::kRead;
  holder.pid = static_cast<int32_t>(request.l_pid);
  return holder;
}

// The status file of a process read whole (it is about 1.5 KiB; the lines
// looked for come first), NUL-terminated; false when it cannot be read.
bool ReadStatusFile(const char* name, char* text, size_t size) noexcept {
  int fd = RetryOnEintr([&] { return open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY); });
  if (fd < 0) return false;
  size_t used = 0;
  while (used + 1 < size) {
    ssize_t got = RetryOnEintr([&] { return read(fd, text + used, size - 1 - used); });
    if (got <= 0) break;
    used += static_cast<size_t>(got);
  }
  (void)close(fd);
  text[used] = '\0';
  return used > 0;
}

// The numbers after "key" at the start of a line of a status file: the
// last one in *last, the first in *first. False when there is no such line.
bool StatusNumbers(const char* text, const char* key, long* first, long* last) noexcept {
  size_t keyLength = std::strlen(key);
  for (const char* line = text; *line != '\0';) {
    const char* end = std::strchr(line, '\n');
    if (end == nullptr) end = line + std::strlen(line);
    if (std::strncmp(line, key, keyLength) == 0) {
      bool any = false;
      for (const char* at = line + keyLength; at < end;) {
        if (*at < '0' || *at > '9') {
          ++at;
          continue;
        }
        long value = 0;
        while (at < end && *at >= '0' && *at <= '9' && value < 100000000) {
          value = value * 10 + (*at++ - '0');
        }
        if (!any) *first = value;
        *last = value;
        any = true;
      }
      return any;
    }
    line = *end == '\n' ? end + 1 : end;
  }
  return false;
}

// Whether /proc shows this process's pid namespace: its own status file says
// getpid(). A /proc mounted for another namespace numbers processes by that
// one. Asked once per process (a child made after an unshare of the pid
// namespace is another process, with another getpid()): the word packs the
// pid that asked (high 32 bits) and 1 for yes, 2 for no.
std::atomic<uint64_t> gProcIsOurs{0};

bool ProcShowsOurNamespace() noexcept {
  uint32_t self = static_cast<uint32_t>(getpid());
  uint64_t word = gProcIsOurs.load(std::memory_order_relaxed);
  if (word >> 32 == self && (word & 3) != 0) return (word & 3) == 1;
  char text[4096];
  long first = 0, last = 0;
  bool ours = ReadStatusFile("/proc/self/status", text, sizeof text) &&
              StatusNumbers(text, "Pid:", &first, &last) && first == static_cast<long>(self);
  gProcIsOurs.store((uint64_t{self} << 32) | (ours ? 1u : 2u), std::memory_order_relaxed);
  return ours;
}

}  // namespace

RangeHolder WriteLockHolder(int fd, uint64_t start, uint64_t length) noexcept {
  return AskHolder(fd, F_RDLCK, start, length);
}

RangeHolder AnyLockHolder(int fd, uint64_t start, uint64_t length) noexcept {
  return AskHolder(fd, F_WRLCK, start, length);
}

PidAnswer ProcessKnownInItsNamespaceAs(int32_t visiblePID, int32_t innerPID) noexcept {
  if (visiblePID <= 0) return PidAnswer::kUnknown;
  if (visiblePID == innerPID) return PidAnswer::kYes;
  if (!ProcShowsOurNamespace()) return PidAnswer::kUnknown;
  char name[64];
  std::snprintf(name, sizeof name, "/proc/%d/status", static_cast<int>(visiblePID));
  char text[4096];
  if (!ReadStatusFile(name, text, sizeof text)) return PidAnswer::kUnknown;
  long outer = 0, inner = 0;
  // NSpid lists the process's pid in each namespace from this /proc's own
  // down to the process's: its first number is visiblePID, its last the pid
  // the process itself knows (getpid() there).
  if (!StatusNumbers(text, "NSpid:", &outer, &inner) || outer != visiblePID) {
    return PidAnswer::kUnknown;
  }
  return inner == innerPID ? PidAnswer::kYes : PidAnswer::kNo;
}

int32_t CurrentProcessID() noexcept { return static_cast<int32_t>(getpid()); }

bool RunInEveryForkedChild(void (*handler)()) noexcept {
  return pthread_atfork(nullptr, nullptr, handler) == 0;
}

bool ProcessMissing(int32_t pid) noexcept {
  return pid < 0 || (kill(pid, 0) != 0 && errno == ESRCH);
}

uint64_t MonotonicTicks() noexcept {
  struct timespec now;
  // CLOCK_MONOTONIC cannot fail on Linux for a valid pointer.
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

uint64_t CoarseMonotonicNanoseconds() noexcept {
  struct timespec now;
  (void)clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

uint64_t CoarseMonotonicResolution() noexcept {
  struct timespec res;
  if (clock_getres(CLOCK_MONOTONIC_COARSE, &res) != 0 || res.tv_sec < 0) return UINT64_MAX;
  return static_cast<uint64_t>(res.tv_sec) * 1000000000u + static_cast<uint64_t>(res.tv_nsec);
}

void TickTimebase(uint32_t* numer, uint32_t* denom) noexcept {
  // The ticks are nanoseconds already.
  if (numer != nullptr) *numer = 1;
  if (denom != nullptr) *denom = 1;
}

void Yield() noexcept { (void)sched_yield(); }

void SleepMilliseconds(uint32_t milliseconds) noexcept {
  struct timespec left;
  left.tv_sec = static_cast<time_t>(milliseconds / 1000);
  left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // A signal ends nanosleep early with the rest of the time in left: sleep
  // that rest, so that the caller waits the whole time.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace host
