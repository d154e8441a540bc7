#include "host/CheckedOpen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "host/GuardedFile.h"
#include "host/HostFileRetry.h"

namespace host {

namespace {

int Fail(int error, int* outError) noexcept {
  *outError = error;
  return -1;
}

// What the file behind a descriptor says about the open: 0 to go on, or the
// refusal.
int Judge(const struct stat& st, const FileNumbers* expected) noexcept {
  if (S_ISLNK(st.st_mode)) return ELOOP;  // an O_PATH | O_NOFOLLOW look reached the link
  if (IsGuardedFile(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino))) {
    return kGuardedFileError;
  }
  if (expected != nullptr && (static_cast<uint64_t>(st.st_dev) != expected->device ||
                              static_cast<uint64_t>(st.st_ino) != expected->inode)) {
    return ESTALE;
  }
  return 0;
}

// The open by path, never with O_TRUNC before the descriptor is checked. A
// guarded file reached here is parked, not closed (see GuardedFile.h).
int OpenThenCheck(int dirFd, const char* path, int flags, unsigned mode,
                  const FileNumbers* expected, int* outError) noexcept {
  const bool truncate = (flags & O_TRUNC) != 0;
  int fd = RetryOnEintr([&] { return openat(dirFd, path, flags & ~O_TRUNC, mode); });
  if (fd < 0) return Fail(errno, outError);
  struct stat st;
  int refusal = fstat(fd, &st) != 0 ? errno : Judge(st, expected);
  if (refusal == kGuardedFileError) {
    ParkGuardedDescriptor(fd, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
    return Fail(refusal, outError);
  }
  // An empty file that a read-only descriptor cannot cut (a read-only
  // creating open's new file) has nothing to lose.
  const bool readOnly = (flags & O_ACCMODE) == O_RDONLY;
  if (refusal == 0 && truncate && S_ISREG(st.st_mode) && !(readOnly && st.st_size == 0)) {
    refusal = RetryOnEintr([&] { return ftruncate(fd, 0); }) != 0 ? errno : 0;
  }
  if (refusal != 0) {
    (void)close(fd);  // never retried: see HostFileRetry.h
    return Fail(refusal, outError);
  }
  return fd;
}

// Opens the file behind the look with the caller's flags. The /proc entry
// names the file itself, not a path: O_NOFOLLOW would refuse the entry (a
// link), and O_CREAT and O_EXCL have nothing left to do.
int Reopen(int look, int flags, unsigned mode, int* outError) noexcept {
  char name[40];
  std::snprintf(name, sizeof name, "/proc/self/fd/%d", look);
  int fd = RetryOnEintr([&] { return open(name, flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW), mode); });
  if (fd < 0) *outError = errno;
  return fd;
}

// The read-only open with O_TRUNC: look, check, then open the file looked
// at.
int LookThenOpen(int dirFd, const char* path, int flags, unsigned mode, const FileNumbers* expected,
                 int* outError) noexcept {
  const int lookFlags = O_PATH | O_CLOEXEC | (flags & (O_NOFOLLOW | O_DIRECTORY));
  int look = RetryOnEintr([&] { return openat(dirFd, path, lookFlags); });
  if (look < 0) return Fail(errno, outError);
  struct stat st;
  int refusal = fstat(look, &st) != 0 ? errno : Judge(st, expected);
  if (refusal != 0) {
    (void)close(look);  // an O_PATH descriptor: its close drops no lock
    return Fail(refusal, outError);
  }
  int error = 0;
  int fd = Reopen(look, flags, mode, &error);
  (void)close(look);
  if (fd >= 0) return fd;
  if (error != ENOENT) return Fail(error, outError);
  // No /proc: the file at the path must still be the one looked at.
  const FileNumbers seen{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return OpenThenCheck(dirFd, path, flags, mode, &seen, outError);
}

}  // namespace

int CheckedOpenAt(int dirFd, const char* path, int flags, unsigned mode,
                  const FileNumbers* expected, int* outError) noexcept {
  // O_EXCL opens only a file it makes itself.
  if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
    int fd = RetryOnEintr([&] { return openat(dirFd, path, flags, mode); });
    return fd >= 0 ? fd : Fail(errno, outError);
  }
  if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) == O_RDONLY) {
    int error = 0;
    int fd = LookThenOpen(dirFd, path, flags, mode, expected, &error);
    // Nothing at the path for a creating open (or a dangling link, whose
    // target it makes): the open by path makes the file.
    if (fd >= 0) return fd;
    if (error != ENOENT || (flags & O_CREAT) == 0) return Fail(error, outError);
  }
  return OpenThenCheck(dirFd, path, flags, mode, expected, outError);
}

}  // namespace host
