// The forks of the host file manager (XantHost.h): their names, opening a
// named fork through a file reference, the fork reference numbers.
//
// The data fork is the file itself. The resource fork of dir/name is the
// sidecar file dir/.rsrc/name: an open for writing creates the .rsrc folder
// and the sidecar (with the file's read and write mode bits), a read-only
// open of a missing one reads as empty (/dev/null). The sidecar belongs to a
// path, not to the inode: two hard links of one file have two resource
// forks.
//
// Before a fork is opened the reference is checked against the file system:
// when its path no longer names its file the open fails (ENOENT, ESTALE),
// never opening another file. The data fork is checked again on the open
// descriptor, so that a file swapped in between the two steps is caught.
// Checking first matters as well: closing any descriptor of a file drops the
// process's POSIX record locks on it, so the library opens a file that is
// not the referenced one only when it loses that race; and the library's
// own database, which such a race may reach, is refused (EPERM) but never
// closed (CheckedOpen.h): its close would drop the process's liveness lock.
//
// Permission codes: 0 and 1 read-only, 5 write-only, 3 and 4 read-write;
// every other code is EINVAL. The host layer takes no locks of its own
// (neither flock nor fcntl locks): deny modes and byte ranges are the lock
// manager's.
//
// Concurrency: the calls are safe from any thread; the fork table has its
// own mutex (HostFileForkTable.h), references are values.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "XantHost.h"
#include "host/CheckedOpen.h"
#include "host/GuardedFile.h"
#include "host/HostFileForkTable.h"
#include "host/HostFileRef.h"
#include "host/HostFileRetry.h"

namespace host {

ForkTable& ProcessForkTable() noexcept {
  static ForkTable table;  // made on first use, which C++ makes safe for threads
  return table;
}

namespace {

constexpr char kResourceFolder[] = ".rsrc";
constexpr uint16_t kDataForkName[] = {'d', 'a', 't', 'a'};
constexpr uint16_t kResourceForkName[] = {'r', 's', 'r', 'c'};
constexpr uint16_t kForkNameLength = 4;

enum class Fork { kData, kResource, kUnknown };

Fork ForkNamed(uint16_t length, const uint16_t* name) noexcept {
  if (length != kForkNameLength || name == nullptr) return Fork::kUnknown;
  if (std::memcmp(name, kDataForkName, sizeof kDataForkName) == 0) return Fork::kData;
  if (std::memcmp(name, kResourceForkName, sizeof kResourceForkName) == 0) return Fork::kResource;
  return Fork::kUnknown;
}

// The access mode of a permission code, or -1 for a code that has none.
int AccessModeOf(int8_t permission) noexcept {
  switch (permission) {
    case 0:
    case 1:
      return O_RDONLY;
    case 5:
      return O_WRONLY;
    case 3:
    case 4:
      return O_RDWR;
    default:
      return -1;
  }
}

void FillName(HostForkName* out, const uint16_t* units) noexcept {
  std::memset(out, 0, sizeof *out);
  out->length = kForkNameLength;
  std::memcpy(out->unicode, units, kForkNameLength * sizeof(uint16_t));
}

void CloseQuietly(int fd) noexcept {
  if (fd >= 0) (void)close(fd);  // never retried: see HostFileRetry.h
}

// The opens below pass O_NONBLOCK so that a FIFO or device swapped in at the
// path cannot hang the open before the check refuses it; a regular file
// ignores the flag, and it is taken off again before the caller sees the
// descriptor.
int32_t ClearNonBlocking(int fd) noexcept {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  return 0;
}

// The error of a checked open as the host file manager reports it: the
// library's own database is EPERM.
int32_t OpenError(int error) noexcept { return error == kGuardedFileError ? EPERM : error; }

// The open is checked (CheckedOpen.h): a path that names another file than
// the reference's by then is refused with ESTALE, and the library's own
// database with EPERM, never closed.
int32_t OpenDataFork(const FileRefContents& file, int accessMode, int* outFd) noexcept {
  struct stat st;
  if (stat(file.path, &st) != 0) return errno;
  if (!SameFile(st, file.device, file.inode)) return ESTALE;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (IsGuardedFile(file.device, file.inode)) return EPERM;
  const FileNumbers expected{file.device, file.inode};
  int error = 0;
  int fd = CheckedOpenAt(AT_FDCWD, file.path, accessMode | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0,
                         &expected, &error);
  if (fd < 0) return OpenError(error);
  // The checked open has compared the descriptor's numbers already.
  int32_t result = ClearNonBlocking(fd);
  if (result != 0) {
    CloseQuietly(fd);
    return result;
  }
  *outFd = fd;
  return 0;
}

// An empty read-only stream for the missing resource fork: reads end at
// once, pread and lseek work, fstat gives a size of 0, and writes fail.
int32_t OpenEmptyFork(int* outFd) noexcept {
  int fd = RetryOnEintr([] { return open("/dev/null", O_RDONLY | O_CLOEXEC | O_NOCTTY); });
  if (fd < 0) return errno;
  *outFd = fd;
  return 0;
}

// Splits an absolute path into its folder and its last name, in place of
// copies; false for "/" (which has no name).
bool SplitPath(char* path, const char** outFolder, const char** outName) noexcept {
  char* slash = std::strrchr(path, '/');
  if (slash == nullptr || slash[1] == '\0') return false;
  *outName = slash + 1;
  if (slash == path) {
    *outFolder = "/";
  } else {
    *slash = '\0';
    *outFolder = path;
  }
  return true;
}

// Closes a descriptor when it goes out of scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) noexcept : fFd(fd) {}
  ~ScopedFd() { CloseQuietly(fFd); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int Get() const noexcept { return fFd; }
  int Release() noexcept {
    int fd = fFd;
    fFd = -1;
    return fd;
  }

 private:
  int fFd;
};

// The sidecar is reached through descriptors of the folder and of .rsrc, so
// that the file checked and the sidecar opened are in one folder even when
// folders are renamed meanwhile, and O_NOFOLLOW keeps a symbolic link
// planted as .rsrc or as the sidecar from leading the open elsewhere.
int32_t OpenResourceFork(FileRefContents* file, int accessMode, int* outFd) noexcept {
  const char* folderPath = nullptr;
  const char* name = nullptr;
  if (!SplitPath(file->path, &folderPath, &name)) return EISDIR;
  bool writing = accessMode != O_RDONLY;

  ScopedFd folder(RetryOnEintr([&] { return open(folderPath, O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (folder.Get() < 0) return errno;
  struct stat st;
  if (fstatat(folder.Get(), name, &st, 0) != 0) return errno;
  if (!SameFile(st, file->device, file->inode)) return ESTALE;
  if (S_ISDIR(st.st_mode)) return EISDIR;

  if (writing && mkdirat(folder.Get(), kResourceFolder, 0755) != 0 && errno != EEXIST) {
    return errno;
  }
  ScopedFd rsrc(RetryOnEintr([&] {
    return openat(folder.Get(), kResourceFolder, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (rsrc.Get() < 0) return errno == ENOENT && !writing ? OpenEmptyFork(outFd) : errno;

  int flags = accessMode | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
  if (writing) flags |= O_CREAT;
  mode_t mode = st.st_mode & 0666;  // the resource fork is as readable as the file
  // A sidecar that is a hard link to the library's database is refused
  // before it is opened (and, should it become one in between, by the
  // checked open).
  struct stat existing;
  if (fstatat(rsrc.Get(), name, &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      IsGuardedFile(static_cast<uint64_t>(existing.st_dev),
                    static_cast<uint64_t>(existing.st_ino))) {
    return EPERM;
  }
  int error = 0;
  ScopedFd fork(CheckedOpenAt(rsrc.Get(), name, flags, mode, nullptr, &error));
  if (fork.Get() < 0) return error == ENOENT && !writing ? OpenEmptyFork(outFd) : OpenError(error);

  struct stat sidecar;
  if (fstat(fork.Get(), &sidecar) != 0) return errno;
  if (!S_ISREG(sidecar.st_mode)) return EINVAL;  // not a sidecar file that sits in .rsrc
  int32_t result = ClearNonBlocking(fork.Get());
  if (result != 0) return result;
  *outFd = fork.Release();
  return 0;
}

int32_t OpenFork(const HostFileRef* ref, uint16_t nameLength, const uint16_t* name,
                 int8_t permission, int16_t* outForkRefNum) noexcept {
  if (outForkRefNum == nullptr) return EINVAL;
  *outForkRefNum = 0;
  int accessMode = AccessModeOf(permission);
  Fork fork = ForkNamed(nameLength, name);
  if (ref == nullptr || accessMode < 0 || fork == Fork::kUnknown) return EINVAL;
  FileRefContents file;
  int32_t result = ReadFileRef(ref, &file);
  if (result != 0) return result;

  // The number first, the descriptor second (see HostFileForkTable.h).
  ForkTable& table = ProcessForkTable();
  int16_t number = table.Reserve();
  if (number == 0) return EMFILE;
  int fd = -1;
  result = fork == Fork::kData ? OpenDataFork(file, accessMode, &fd)
                               : OpenResourceFork(&file, accessMode, &fd);
  if (result != 0) {
    table.Abandon(number);
    return result;
  }
  table.Fill(number, fd);
  *outForkRefNum = number;
  return 0;
}

int32_t CloseFork(int16_t forkRefNum) noexcept {
  int fd = ProcessForkTable().Take(forkRefNum);
  if (fd < 0) return EBADF;
  // Not retried on EINTR (see HostFileRetry.h); an EINTR close has closed.
  if (close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

}  // namespace

}  // namespace host

extern "C" int32_t HostGetDataForkName(HostForkName* outName) noexcept {
  if (outName == nullptr) return EINVAL;
  host::FillName(outName, host::kDataForkName);
  return 0;
}

extern "C" int32_t HostGetResourceForkName(HostForkName* outName) noexcept {
  if (outName == nullptr) return EINVAL;
  host::FillName(outName, host::kResourceForkName);
  return 0;
}

extern "C" int32_t HostOpenForkByRef(const HostFileRef* ref, uint16_t nameLength,
                                     const uint16_t* name, int8_t permission,
                                     int16_t* outForkRefNum) noexcept {
  return host::OpenFork(ref, nameLength, name, permission, outForkRefNum);
}

extern "C" int32_t HostCloseFork(int16_t forkRefNum) noexcept {
  return host::CloseFork(forkRefNum);
}

extern "C" int HostGetForkDescriptor(int16_t forkRefNum) noexcept {
  return host::ProcessForkTable().Descriptor(forkRefNum);
}
