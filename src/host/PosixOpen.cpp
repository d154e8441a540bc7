/*
 * Wraps single system calls on a path or descriptor: OpenPath yields the descriptor that the other
 * calls take, and failures come back as errno values or false.
 */
#include "host/PosixOpen.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

const OpenFlagBits& OpenFlags() noexcept {
  // Filled by position, so the order here must match the fields of OpenFlagBits.
  static const OpenFlagBits bits = {O_RDONLY, O_WRONLY, O_RDWR,     O_ACCMODE,
                                    O_CREAT,  O_EXCL,   O_NONBLOCK, O_TRUNC};
  return bits;
}

int OpenPath(const char* path, int flags, unsigned mode, int* outErrno) noexcept {
  int fd;
  do {
    fd = ::open(path, flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && outErrno != nullptr) *outErrno = errno;
  return fd;
}

int ClearNonBlocking(int fd) noexcept {
  int flags = ::fcntl(fd, F_GETFL);
  // Writes back the flags just read less one bit, so that others, such as O_APPEND, survive.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  return 0;
}

int TruncateToEmpty(int fd) noexcept {
  int result;
  do {
    result = ::ftruncate(fd, 0);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

int LockWholeFile(int fd, bool exclusive) noexcept {
  int result;
  do {
    // On a descriptor that already holds a lock, flock converts it to the requested kind.
    result = ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

bool DescriptorIdentity(int fd, uint64_t* outDevice, uint64_t* outInode) noexcept {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  *outDevice = static_cast<uint64_t>(st.st_dev);
  *outInode = static_cast<uint64_t>(st.st_ino);
  return true;
}

}  // namespace host
