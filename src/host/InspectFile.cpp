/*
 * Reads file bytes with pread, so a descriptor's own file position is neither used nor moved. An
 * early end of file is treated in two ways: ReadAt fails, since its caller asked for an exact
 * length, while ReadFilePrefix gives back the shorter copy. No state is kept between calls.
 */
#include "host/InspectFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "host/HostFileRetry.h"

namespace host {

bool ReadAt(int fd, void* buffer, size_t length, uint64_t offset) noexcept {
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    ssize_t got =
        RetryOnEintr([&] { return pread(fd, bytes, length, static_cast<off_t>(offset)); });
    if (got <= 0) {
      // End of file sets no errno, so EIO stands in for it; bytes already read stay in the buffer.
      if (got == 0) errno = EIO;
      return false;
    }
    bytes += got;
    offset += static_cast<uint64_t>(got);
    length -= static_cast<size_t>(got);
  }
  return true;
}

bool ReadFilePrefix(const char* path, uint64_t maxLength, std::vector<uint8_t>* out,
                    int* error) noexcept {
  *error = 0;
  if (path == nullptr) {
    *error = EINVAL;
    return false;
  }
  int fd = RetryOnEintr([&] { return open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY); });
  if (fd < 0) {
    *error = errno;
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = errno;
    (void)close(fd);
    return false;
  }
  uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  uint64_t wanted = size < maxLength ? size : maxLength;
  // The copy is made without exceptions: a failed allocation is ENOMEM.
  bool resized = true;
  try {
    out->resize(static_cast<size_t>(wanted));
  } catch (const std::bad_alloc&) {
    resized = false;
  }
  if (!resized) {
    *error = ENOMEM;
    (void)close(fd);
    return false;
  }
  // A file that shrinks while it is read gives a shorter copy, not an error.
  size_t done = 0;
  while (done < out->size()) {
    ssize_t got = RetryOnEintr([&] {
      return pread(fd, out->data() + done, out->size() - done, static_cast<off_t>(done));
    });
    if (got < 0) {
      *error = errno;
      (void)close(fd);
      return false;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  // This can only shrink the vector, since done never passes its size, so nothing is allocated
  // that could throw out of this noexcept function.
  out->resize(done);
  (void)close(fd);
  return true;
}

bool RegularFileExists(const char* path) noexcept {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file counts as one.
  return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace host
