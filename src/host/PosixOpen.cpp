/*
 * Thin wrappers over descriptor system calls that keep no state between calls; most hand back the
 * errno value themselves, so callers need not read errno.
 */
#include "host/PosixOpen.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

const OpenFlagBits& OpenFlags() noexcept {
  static const OpenFlagBits bits = {O_RDONLY, O_WRONLY, O_RDWR,     O_ACCMODE,
                                    O_CREAT,  O_EXCL,   O_NONBLOCK, O_TRUNC};
  return bits;
}

int OpenPath(const char* path, int flags, unsigned mode, const FileNumbers* expected,
             int* outError) noexcept {
  int error = 0;
  int fd = CheckedOpenAt(AT_FDCWD, path, flags, mode, expected, &error);
  // On success *outError stays untouched, so the returned descriptor must be checked first.
  if (fd < 0 && outError != nullptr) *outError = error;
  return fd;
}

int ClearNonBlocking(int fd) noexcept {
  int flags = ::fcntl(fd, F_GETFL);
  // F_SETFL replaces the whole set, hence the read first: O_APPEND, say, survives.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  return 0;
}

int TruncateToEmpty(int fd) noexcept {
  int result;
  do {
    // The file offset does not move with the cut.
    result = ::ftruncate(fd, 0);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

int LockWholeFile(int fd, bool exclusive) noexcept {
  int result;
  do {
    // Relocking converts a held lock, but not atomically: a failed conversion can lose it.
    result = ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

bool DescriptorIdentity(int fd, uint64_t* outDevice, uint64_t* outInode) noexcept {
  struct stat st;
  // On failure neither output is written.
  if (::fstat(fd, &st) != 0) return false;
  *outDevice = static_cast<uint64_t>(st.st_dev);
  *outInode = static_cast<uint64_t>(st.st_ino);
  return true;
}

}  // namespace host
