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

// A path that keeps being made and removed under the open is given up
// after this many looks; chosen somewhat arbitrarily.
constexpr int kLooks = 3;

int Fail(int error, int* outError) noexcept {
  *outError = error;
  return -1;
}

// What the file behind the look says about the open: 0 to go on, or the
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

// The open by path again, for a system without /proc: never with O_TRUNC
// before the descriptor is checked. A guarded file reached here (the path
// was swapped after the look) is left open, since closing it would drop
// this process's record locks on it.
int OpenThenCheck(int dirFd, const char* path, int flags, unsigned mode,
                  const FileNumbers* expected, int* outError) noexcept {
  const bool truncate = (flags & O_TRUNC) != 0;
  int fd = RetryOnEintr([&] { return openat(dirFd, path, flags & ~O_TRUNC, mode); });
  if (fd < 0) return Fail(errno, outError);
  struct stat st;
  int refusal = fstat(fd, &st) != 0 ? errno : Judge(st, expected);
  if (refusal == kGuardedFileError) return Fail(refusal, outError);  // kept open: see above
  if (refusal == 0 && truncate && S_ISREG(st.st_mode)) {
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

}  // namespace

int CheckedOpenAt(int dirFd, const char* path, int flags, unsigned mode,
                  const FileNumbers* expected, int* outError) noexcept {
  const bool create = (flags & O_CREAT) != 0;
  // O_EXCL opens only a file it makes itself.
  if (create && (flags & O_EXCL) != 0) {
    int fd = RetryOnEintr([&] { return openat(dirFd, path, flags, mode); });
    return fd >= 0 ? fd : Fail(errno, outError);
  }
  const int lookFlags = O_PATH | O_CLOEXEC | (flags & (O_NOFOLLOW | O_DIRECTORY));
  for (int looks = 0; looks < kLooks; ++looks) {
    int look = RetryOnEintr([&] { return openat(dirFd, path, lookFlags); });
    if (look < 0) {
      int error = errno;
      if (error != ENOENT || !create) return Fail(error, outError);
      // Nothing at the path: the file is made, new. One made meanwhile by
      // someone else (or a dangling link at the path) is looked at again.
      int fd = RetryOnEintr([&] { return openat(dirFd, path, flags | O_EXCL, mode); });
      if (fd >= 0) return fd;
      if (errno != EEXIST) return Fail(errno, outError);
      continue;
    }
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
  // A path that keeps changing (or a dangling link with O_CREAT, whose
  // target the plain open would make): the open by path, checked after.
  return OpenThenCheck(dirFd, path, flags, mode, expected, outError);
}

}  // namespace host
