// CheckedOpen: the open(2) through which the library opens files for its
// callers (XantPosixOpen, and the host file manager's forks). It looks at
// what the path names before it opens it for real, so that it never opens
// a guarded file (GuardedFile.h: the library's own database) and, when told
// which file the path must name, no other one either.
//
// The look is an open with O_PATH: it reads nothing, truncates nothing,
// waits on no FIFO, needs no permission on the file itself, and its close
// drops no record lock. The file it reached is checked with fstat, and that
// very file is then opened with the caller's flags through its /proc entry
// (/proc/self/fd/N), so that a path renamed over in between cannot lead the
// real open elsewhere. A file the call creates is created with O_EXCL: it
// is new, no file that already existed.
//
// Without /proc (a chroot or a container that does not mount it) the file
// is opened by its path again without O_TRUNC, checked on the descriptor,
// and truncated after the check; should the path have been swapped for a
// guarded file in between, the descriptor is kept open for the life of the
// process rather than closed, since its close would drop the process's
// locks on that file. Only a process that races the path on such a system
// can cost one descriptor so.
//
// Concurrency: safe from any thread; errno is per thread.
#ifndef XANT_HOST_CHECKEDOPEN_H_
#define XANT_HOST_CHECKEDOPEN_H_

#include <cstdint>

namespace host {

// The numbers of the file a path must name.
struct FileNumbers {
  uint64_t device;
  uint64_t inode;
};

// The error of a checked open that found a guarded file at the path; no
// errno value is negative. Each caller turns it into its own answer.
constexpr int kGuardedFileError = -1;

// openat(2) of path (relative to dirFd, or AT_FDCWD) with flags and mode,
// retrying on EINTR, but through the look described above. Returns the
// descriptor, or -1 with *outError: kGuardedFileError for a guarded file,
// ESTALE when expected is given and the path names another file, ELOOP for
// a symbolic link under O_NOFOLLOW, or the errno value of the failed call.
// expected is not looked at for an O_CREAT | O_EXCL open.
int CheckedOpenAt(int dirFd, const char* path, int flags, unsigned mode,
                  const FileNumbers* expected, int* outError) noexcept;

}  // namespace host

#endif  // XANT_HOST_CHECKEDOPEN_H_
