// CheckedOpen: the open(2) through which the library opens files for its
// callers (XantPosixOpen, and the host file manager's forks). It never lets
// an open harm a guarded file (GuardedFile.h: the library's own database):
// it never truncates one, and never closes a descriptor of one (the close
// would drop every record lock the process holds on the file, its liveness
// lock among them).
//
// The callers stat the path first and refuse a guarded file before they
// get here, so a guarded file is met here only when the path was swapped in
// between. The open is made as asked but without O_TRUNC, the descriptor is
// checked with fstat, and the file is truncated only after the check: a
// guarded file reached so is kept open (GuardedFile.h parks the descriptor
// until the library closes its own) and refused. This costs one fstat over
// a plain open(2).
//
// A read-only open with O_TRUNC cannot truncate after the check through its
// own descriptor. It looks first instead: an open with O_PATH, which reads
// nothing, truncates nothing and drops no lock when closed, is checked, and
// that very file is then opened with the caller's flags through its /proc
// entry (/proc/self/fd/N), so that a path renamed over in between cannot
// lead the open elsewhere. Without /proc it is opened by path again,
// checked, and truncated after the check, which a read-only descriptor
// refuses (EINVAL).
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
// retrying on EINTR, checked as described above. Returns the descriptor, or
// -1 with *outError: kGuardedFileError for a guarded file, ESTALE when
// expected is given and the path names another file, ELOOP for a symbolic
// link under O_NOFOLLOW, or the errno value of the failed call. expected is
// not looked at for an O_CREAT | O_EXCL open.
int CheckedOpenAt(int dirFd, const char* path, int flags, unsigned mode,
                  const FileNumbers* expected, int* outError) noexcept;

}  // namespace host

#endif  // XANT_HOST_CHECKEDOPEN_H_
