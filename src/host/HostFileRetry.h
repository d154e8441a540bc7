// HostFileRetry: the one helper of the host layer that repeats a system call
// interrupted by a signal.
//
// A file server installs signal handlers of its own, often without
// SA_RESTART, so any call that may block (open of a slow file, fcntl, read,
// write, nanosleep) can fail with EINTR although nothing went wrong. Every
// such call in src/host/ goes through RetryOnEintr.
//
// close() is the exception and is never retried: on Linux the descriptor is
// gone even when close reports EINTR, and a second close could close a
// descriptor that another thread has just been given.
//
// Concurrency: stateless; errno is per thread.
#ifndef XANT_HOST_HOSTFILERETRY_H_
#define XANT_HOST_HOSTFILERETRY_H_

#include <cerrno>

namespace host {

// Calls call() until it returns something other than -1 with errno EINTR.
template <typename Call>
inline auto RetryOnEintr(Call&& call) noexcept -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

}  // namespace host

#endif  // XANT_HOST_HOSTFILERETRY_H_
