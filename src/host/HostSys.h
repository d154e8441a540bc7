// HostSys: the narrow operating-system pieces that the rest of the library
// is built on: the database file's descriptor and mapping, POSIX record
// locks on byte ranges, the process probe, the clock and the ways to give
// up the processor.
//
// This folder is the only code that includes <fcntl.h>, <sys/mman.h> or
// <sys/file.h>. Every call retries on EINTR where the call may be
// interrupted, and every descriptor opened here is O_CLOEXEC, so that a file
// server's child programs inherit neither the database file nor its locks.
//
// Concurrency: every function is safe to call from any thread.
#ifndef XANT_HOST_HOSTSYS_H_
#define XANT_HOST_HOSTSYS_H_

#include <cstddef>
#include <cstdint>

namespace host {

// Why OpenDatabaseFile did not give a descriptor.
enum class DatabaseFileRefusal {
  kNone,
  kCannotOpen,    // a system call failed; error holds its errno, step its name
  kSymbolicLink,  // the path names a symbolic link (dangling or not)
  kNotRegular,    // a FIFO, a device, a socket...
  kOtherOwner,    // a regular file that another user owns, not shared by the rules
};

// How OpenDatabaseFile creates the file and whom it trusts.
struct DatabaseFileRules {
  bool allowOtherOwner = false;  // accept a file of any owner
  uint32_t mode = 0600;          // permission bits of a file it creates
  int64_t groupID = -1;          // group of a file it creates; -1: the creator's
  bool makeFolder = false;       // create the file's folder (0755) when missing
};

struct DatabaseFileOpen {
  int fd = -1;
  DatabaseFileRefusal refusal = DatabaseFileRefusal::kNone;
  int error = 0;              // kCannotOpen: the errno value
  const char* step = "open";  // kCannotOpen: the call that failed (open, mkdir, fchown...)
  uint32_t ownerUID = 0;      // kOtherOwner: the file's owner
  uint32_t processUID = 0;    // kOtherOwner: the effective uid of this process
  uint32_t fileGroupID = 0;   // kOtherOwner: the file's group
  uint32_t fileMode = 0;      // kOtherOwner: the file's permission bits
};

// Opens the database file for reading and writing, creating it when
// missing. The path is never followed through a symbolic link in its last
// component (O_NOFOLLOW), so that a link planted at the path (for instance
// by another user in a sticky world-writable folder) can neither make a
// privileged process overwrite the link's target nor create it. A missing
// file is created with O_CREAT | O_EXCL and mode 0600, then given the
// rules' group (fchown) and mode (fchmod, exactly, whatever the umask) on
// the new descriptor: until then only this user can open it. When that
// fails, the file, still empty, is removed while the path names it. When
// another process wins the race to create it, the file it made is opened
// instead. Only a regular file is accepted, and, unless allowOtherOwner,
// only one that the process's effective user owns or one shared with the
// rules' group: its group is groupID, its permission bits are exactly mode,
// and mode gives the group access (such a file was made by a member of the
// group under the same rules, and every member may write it anyway).
// Nothing but a regular file is opened at all when the path shows another
// kind of file beforehand; should one appear in between, O_NONBLOCK keeps
// the open of a FIFO from blocking and fstat refuses it. With makeFolder,
// a missing folder of the file (the last component only) is made first,
// mode 0755 whatever the umask.
DatabaseFileOpen OpenDatabaseFile(const char* path, const DatabaseFileRules& rules) noexcept;
// Opens an existing database file for reading and writing without creating
// it, under the same rules for links and kinds of files (any owner is
// accepted: the tools inspect the file). Returns the descriptor, or -1
// (errno tells why: ELOOP for a link, EINVAL for a file that is not a
// regular one).
int OpenExistingDatabaseFile(const char* path) noexcept;
void CloseFile(int fd) noexcept;
// The size of the open file, or -1 when fstat fails.
int64_t FileSize(int fd) noexcept;
// Writes all of the bytes at the offset; true when every byte was written.
bool WriteAt(int fd, const void* bytes, size_t length, uint64_t offset) noexcept;
// Removes the file; 0 or an errno value.
int RemoveFile(const char* path) noexcept;
// Whether the path names the very file open on fd (same device and inode),
// the path not followed through a symbolic link: false when it names
// another file, a link, nothing, or a question fails.
bool PathNamesDescriptor(const char* path, int fd) noexcept;
// A shared read-write mapping of the first length bytes, or nullptr.
// Whether the two descriptors are open on the same file (device and inode).
bool SameOpenFile(int fdA, int fdB) noexcept;
void* MapShared(int fd, size_t length) noexcept;
void Unmap(void* base, size_t length) noexcept;

// POSIX record locks (F_SETLK / F_GETLK). They belong to the process, are
// dropped when it dies, and are all dropped when the process closes any
// descriptor of the file.
enum class RangeLock { kTaken, kBusy, kFailed };
// One attempt at a write lock on [start, start + length).
RangeLock TryWriteLockRange(int fd, uint64_t start, uint64_t length) noexcept;
// Drops this process's lock on the range; true when the request succeeded.
bool UnlockRange(int fd, uint64_t start, uint64_t length) noexcept;
// A lock of another process on a range, as F_GETLK reports the first one it
// meets: its kind and the pid of its owner, in this process's pid namespace.
// That pid is 0 when the owner lives in a pid namespace this process cannot
// see, and -1 for a lock that belongs to an open file description (F_OFD_*)
// rather than to a process.
struct RangeHolder {
  enum class Kind { kNone, kRead, kWrite, kFailed };
  Kind kind = Kind::kFailed;
  int32_t pid = 0;
};
// A write lock of another process on the range, read locks unseen:
// F_GETLK asks whether a read lock could be had, and only a write lock
// stands in its way. A user who can only read the file can take read locks
// anywhere in it, but no write lock at all (that needs a descriptor open
// for writing); so a write lock found here is a writer's. Kind kNone,
// kWrite or kFailed.
RangeHolder WriteLockHolder(int fd, uint64_t start, uint64_t length) noexcept;
// Any lock of another process on the range (the first F_GETLK meets):
// kNone, kRead, kWrite or kFailed.
RangeHolder AnyLockHolder(int fd, uint64_t start, uint64_t length) noexcept;

// Whether the process this one sees as visiblePID is known in its own,
// innermost pid namespace as innerPID (the last number of the NSpid line of
// /proc/visiblePID/status). kUnknown when the system cannot tell: no /proc
// of this process's pid namespace, a kernel without NSpid, or the process
// ended meanwhile.
enum class PidAnswer { kYes, kNo, kUnknown };
PidAnswer ProcessKnownInItsNamespaceAs(int32_t visiblePID, int32_t innerPID) noexcept;

// getpid().
int32_t CurrentProcessID() noexcept;
// Has handler run in the child of every later fork(2) of this process
// (pthread_atfork), before fork returns there. The handler runs in a
// process with one thread, and must only change the process's own memory.
// False when it could not be registered.
[[nodiscard]] bool RunInEveryForkedChild(void (*handler)()) noexcept;
// True when no process has the id: a negative one (no process has it;
// kill(2) would take -1 for every process and -n for a process group, and
// find some), or one for which kill(pid, 0) fails with ESRCH.
bool ProcessMissing(int32_t pid) noexcept;

// The monotonic tick counter and its timebase (ticks * numer / denom = ns).
uint64_t MonotonicTicks() noexcept;
void TickTimebase(uint32_t* numer, uint32_t* denom) noexcept;
// The coarse monotonic clock in nanoseconds: cheaper to read, but a reading
// may lag the time by up to its resolution.
uint64_t CoarseMonotonicNanoseconds() noexcept;
// The coarse clock's resolution in nanoseconds; UINT64_MAX when unknown.
uint64_t CoarseMonotonicResolution() noexcept;

// sched_yield().
void Yield() noexcept;
// Blocks the calling thread for the number of milliseconds.
void SleepMilliseconds(uint32_t milliseconds) noexcept;

}  // namespace host

#endif  // XANT_HOST_HOSTSYS_H_
