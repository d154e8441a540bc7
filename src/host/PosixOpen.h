// PosixOpen: what the path open of the client interface needs from the
// operating system: open(2) itself, the whole-file lock that stands in for
// the O_SHLOCK and O_EXLOCK flags that Linux does not have, and the open
// flags the library composes.
//
// Concurrency: every function is safe to call from any thread.
#ifndef XANT_HOST_POSIXOPEN_H_
#define XANT_HOST_POSIXOPEN_H_

#include <cstdint>

#include "host/CheckedOpen.h"

namespace host {

// The open(2) flags the library composes for a path open.
struct OpenFlagBits {
  int readOnly;
  int writeOnly;
  int readWrite;
  int accessMask;
  int create;
  int exclusive;
  int nonBlock;
  int truncate;
};
const OpenFlagBits& OpenFlags() noexcept;

// open(2) of the caller's path, retrying on EINTR, through the look of
// CheckedOpen.h: never of the library's own database, and, given expected,
// of that file only. Returns the descriptor, or -1 with *outError: the
// errno value, kGuardedFileError for the database, ESTALE for another file
// than expected. The flags are used as given.
int OpenPath(const char* path, int flags, unsigned mode, const FileNumbers* expected,
             int* outError) noexcept;

// Takes O_NONBLOCK off the descriptor's status flags; 0 or the errno value.
int ClearNonBlocking(int fd) noexcept;

// Cuts the file behind the descriptor to length 0 (ftruncate(2), retrying
// on EINTR); 0 or the errno value.
int TruncateToEmpty(int fd) noexcept;

// One non-blocking attempt at a shared or exclusive whole-file lock
// (flock(2)) on the descriptor; 0, or the errno value (EWOULDBLOCK when
// another open file description holds a conflicting one).
int LockWholeFile(int fd, bool exclusive) noexcept;

// The device and inode numbers of the file behind the descriptor.
bool DescriptorIdentity(int fd, uint64_t* outDevice, uint64_t* outInode) noexcept;

}  // namespace host

#endif  // XANT_HOST_POSIXOPEN_H_
