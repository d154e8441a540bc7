#include "host/EventFD.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace host {

int MakeEventFD() noexcept { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void RaiseEventFD(int fd) noexcept {
  if (fd < 0) return;
  const uint64_t one = 1;
  ssize_t written;
  // EAGAIN only when the count is at its largest: readable all the same.
  do written = write(fd, &one, sizeof one);
  while (written < 0 && errno == EINTR);
}

void CloseEventFD(int fd) noexcept {
  if (fd >= 0) (void)close(fd);
}

}  // namespace host
