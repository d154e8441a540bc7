/*
 * Gives the benchmarks their private folder, library start and stop, one-shot kernel lock calls,
 * clocks and child processes. Paths are built through Folder(), which creates the folder on
 * demand, and PrepareDatabase writes the preferences that a later StartLibrary relies on. A Child
 * joins parent and child by two pipes carrying raw 8-byte words, with ChildLink as the child's
 * side of them. Closing the parent's sending end is what tells a child to finish, so the code
 * keeps careful track of who holds which pipe end. The state is plain process globals, which a
 * fork copies.
 */
#include "BenchSupport.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

namespace xant_bench {
namespace {

std::string gFolder;
// gPrefsFile points into this string's buffer, so it must outlive the library's use of it and
// change only where gPrefsFile is set again.
std::string gPrefsPath;
// After a fork each process has its own copy, so a child that starts the library leaves the
// parent's flag as it was.
bool gStarted = false;
uint64_t gEpoch = 0;

std::vector<std::function<void()>>& Finishers() {
  static std::vector<std::function<void()>> work;
  return work;
}

// The parent's ends of every live child's channel: a new child closes them
// all, so that one child never holds another's channel open (a child sees
// the end of its channel only when no process holds the other end).
std::set<int>& ParentEnds() {
  static std::set<int> ends;
  return ends;
}

// Returning 0 keeps nftw walking, so one entry that can't be removed doesn't stop the removal of
// the rest.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  (void)std::remove(path);
  return 0;
}

bool WriteAll(int fd, const void* bytes, size_t length) {
  const char* next = static_cast<const char*>(bytes);
  while (length > 0) {
    ssize_t n = write(fd, next, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    next += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// A pipe may deliver fewer bytes than asked, so this loops until the whole length is in. End of
// file gives false, even after part of the data has arrived.
bool ReadAll(int fd, void* bytes, size_t length) {
  char* next = static_cast<char*>(bytes);
  while (length > 0) {
    ssize_t n = read(fd, next, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    next += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Clearing the whole struct matters: the F_OFD_ commands refuse a request whose l_pid is not 0.
// The range covers start to start + length - 1, so 700 and 100 mean bytes 700 to 799; a length of
// 0 reaches to the end of the file, however far it grows.
void FillLock(struct flock* request, short type, uint64_t start, uint64_t length) {
  *request = {};
  request->l_type = type;
  request->l_whence = SEEK_SET;
  request->l_start = static_cast<off_t>(start);
  request->l_len = static_cast<off_t>(length);
}

bool SetLock(int fd, int command, short type, uint64_t start, uint64_t length) {
  struct flock request;
  FillLock(&request, type, start, length);
  return fcntl(fd, command, &request) == 0;
}

int WaitForLock(int fd, int command, uint64_t start, uint64_t length) {
  struct flock request;
  FillLock(&request, F_WRLCK, start, length);
  return fcntl(fd, command, &request) == 0 ? 0 : errno;
}

// Asks about a write lock, so another owner's read lock counts as a conflict too. The kernel
// changes l_type to F_UNLCK when the lock could be placed, and otherwise overwrites the request
// with a lock that is in the way.
bool QueryFree(int fd, int command, uint64_t start, uint64_t length) {
  struct flock request;
  FillLock(&request, F_WRLCK, start, length);
  return fcntl(fd, command, &request) == 0 && request.l_type == F_UNLCK;
}

}  // namespace

const std::string& Folder() {
  if (gFolder.empty()) {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string.
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/xant-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    gFolder = pattern;
  }
  return gFolder;
}

std::string PathIn(const std::string& name) { return Folder() + "/" + name; }

// FTW_DEPTH visits a folder's contents before the folder itself, which must be empty to be
// removed; FTW_PHYS keeps the walk from following symbolic links.
void RemoveFolder() {
  if (gFolder.empty()) return;
  (void)nftw(gFolder.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  gFolder.clear();
}

void PrepareDatabase(const std::string& name) {
  ++gEpoch;
  // Stopped before the old database is unlinked and the preferences path changes, so the library
  // here isn't still running on either.
  StopLibrary();
  std::string db = PathIn(name + ".db");
  (void)unlink(db.c_str());
  gPrefsPath = PathIn(name + ".plist");
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "\t<key>DB_Location</key>\n\t<string>" +
      db +
      "</string>\n"
      "\t<key>DB_INIT_SIZE</key>\n\t<integer>2097152</integer>\n"
      "\t<key>DB_HASH_TABLE_MAX</key>\n\t<integer>4096</integer>\n"
      "\t<key>DB_PROC_TABLE_MAX</key>\n\t<integer>1000</integer>\n"
      "</dict>\n</plist>\n";
  FILE* file = std::fopen(gPrefsPath.c_str(), "w");
  // fclose is checked as well, because buffered text may fail to be written only at that point.
  if (file == nullptr || std::fputs(xml.c_str(), file) < 0 || std::fclose(file) != 0) {
    std::perror("preferences file");
    std::exit(1);
  }
  gPrefsFile = gPrefsPath.c_str();
}

XantStatus StartLibrary() {
  XantStatus status = XantInit();
  gStarted = true;  // a failed start still installs the manager
  return status;
}

void StopLibrary() {
  if (!gStarted) return;
  (void)XantClose();
  gStarted = false;
}

bool LibraryStarted() { return gStarted; }

uint64_t DatabaseEpoch() { return gEpoch; }

void AtFinish(const std::function<void()>& work) { Finishers().push_back(work); }

void RunFinishers() {
  for (auto& work : Finishers()) work();
  Finishers().clear();
}

std::string TouchFile(const std::string& name) {
  std::string path = PathIn(name);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
  return path;
}

int OpenPeerFile(const std::string& name) {
  std::string path = PathIn(name);
  return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
}

bool PosixLock(int fd, uint64_t start, uint64_t length) {
  return SetLock(fd, F_SETLK, F_WRLCK, start, length);
}
bool PosixReadLock(int fd, uint64_t start, uint64_t length) {
  return SetLock(fd, F_SETLK, F_RDLCK, start, length);
}
bool PosixUnlock(int fd, uint64_t start, uint64_t length) {
  return SetLock(fd, F_SETLK, F_UNLCK, start, length);
}
// These locks belong to the open file description, not the process, so two separate opens conflict
// even within one process.
bool OFDLock(int fd, uint64_t start, uint64_t length) {
  return SetLock(fd, F_OFD_SETLK, F_WRLCK, start, length);
}
bool OFDUnlock(int fd, uint64_t start, uint64_t length) {
  return SetLock(fd, F_OFD_SETLK, F_UNLCK, start, length);
}
bool PosixRangeFree(int fd, uint64_t start, uint64_t length) {
  return QueryFree(fd, F_GETLK, start, length);
}
bool OFDRangeFree(int fd, uint64_t start, uint64_t length) {
  return QueryFree(fd, F_OFD_GETLK, start, length);
}

int PosixLockWait(int fd, uint64_t start, uint64_t length) {
  return WaitForLock(fd, F_SETLKW, start, length);
}
int OFDLockWait(int fd, uint64_t start, uint64_t length) {
  return WaitForLock(fd, F_OFD_SETLKW, start, length);
}

uint64_t NowNanos() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

uint64_t Ticks() {
#if defined(__x86_64__)
  return __rdtsc();
#else
  return NowNanos();
#endif
}

double NanosPerTick() {
  static const double perTick = [] {
#if defined(__x86_64__)
    // 20 ms of both clocks: the counter runs at a fixed rate on the
    // processors that advertise constant_tsc, which every x86-64 server
    // of the last decade does.
    uint64_t nanos0 = NowNanos();
    uint64_t ticks0 = Ticks();
    while (NowNanos() - nanos0 < 20000000) {
    }
    // Read in the same order as at the start, clock then counter, so the delay between the two
    // reads largely cancels out.
    uint64_t nanos1 = NowNanos();
    uint64_t ticks1 = Ticks();
    return ticks1 > ticks0 ? double(nanos1 - nanos0) / double(ticks1 - ticks0) : 1.0;
#else
    return 1.0;
#endif
  }();
  return perTick;
}

int CoreCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

bool ChildLink::Send(uint64_t value) const { return WriteAll(fOut, &value, sizeof value); }

bool ChildLink::Receive(uint64_t* value) const { return ReadAll(fIn, value, sizeof *value); }

Child::Child(const std::function<int(ChildLink&)>& body) {
  int down[2];
  int up[2];
  if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  // Output still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(nullptr);
  fPid = fork();
  if (fPid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (fPid == 0) {
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (int end : ParentEnds()) close(end);
    // While the child held its own copy of this writing end, it would never see the end of its
    // channel.
    close(down[1]);
    close(up[0]);
    ChildLink link(down[0], up[1]);
    // _exit skips the exit handlers and static destructors copied from the parent.
    _exit(body(link));
  }
  close(down[0]);
  close(up[1]);
  fToChild = down[1];
  fFromChild = up[0];
  ParentEnds().insert(fToChild);
  ParentEnds().insert(fFromChild);
}

Child::~Child() { (void)Quit(); }

bool Child::Send(uint64_t value) {
  return fToChild >= 0 && WriteAll(fToChild, &value, sizeof value);
}

// The limit applies to the wait for data to arrive, and starts afresh after an interrupting
// signal. A child that has ended also wakes poll; ReadAll then meets end of file and returns
// false. A killed child keeps its fPid, so Quit still has to reap it.
bool Child::Receive(uint64_t* value, int timeoutMillis) {
  if (fFromChild < 0) return false;
  struct pollfd wait = {fFromChild, POLLIN, 0};
  int ready;
  do {
    ready = poll(&wait, 1, timeoutMillis);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    std::fprintf(stderr, "child %d: no answer in time; killed\n", static_cast<int>(fPid));
    kill(fPid, SIGKILL);
    return false;
  }
  return ReadAll(fFromChild, value, sizeof *value);
}

// May be called again: once the child is reaped fPid is -1 and the call returns at once, as when
// the destructor follows an explicit Quit.
int Child::Quit() {
  if (fPid <= 0) return -1;
  if (fToChild >= 0) {
    // Erased before closing, since the system reuses descriptor numbers and a stale entry would
    // make a later child close an unrelated file.
    ParentEnds().erase(fToChild);
    close(fToChild);
    fToChild = -1;
  }
  // The child holds the other end of fFromChild alone: it closes when the
  // child has ended.
  bool ended = false;
  while (fFromChild >= 0 && !ended) {
    struct pollfd wait = {fFromChild, POLLIN, 0};
    int ready = poll(&wait, 1, 60000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    // Unread words are thrown away, so a child blocked writing to a full pipe can go on and reach
    // its end.
    char drain[64];
    ssize_t n = read(fFromChild, drain, sizeof drain);
    ended = n == 0 || (n < 0 && errno != EINTR);
  }
  if (!ended) kill(fPid, SIGKILL);
  if (fFromChild >= 0) {
    ParentEnds().erase(fFromChild);
    close(fFromChild);
    fFromChild = -1;
  }
  int status = 0;
  pid_t done;
  do {
    done = waitpid(fPid, &status, 0);
  } while (done < 0 && errno == EINTR);
  fPid = -1;
  if (done < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The blocking reads keep the process, and with it the locks it took, alive until the parent
// closes the channel. A failed setup waits as well: a result of 4 is sent as 4, and the exit code
// is then 2.
int HoldUntilQuit(ChildLink& link, const std::function<uint64_t()>& setup) {
  uint64_t result = setup();
  if (!link.Send(result)) return 1;
  uint64_t ignored;
  while (link.Receive(&ignored)) {
  }
  return result == 0 ? 0 : 2;
}

}  // namespace xant_bench
