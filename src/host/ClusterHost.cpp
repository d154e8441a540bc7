/*
 * Turns a file's file system id and inode into a name, and reads small files whole into strings.
 * The two naming functions differ only in asking by path or by descriptor; both end in Compose, so
 * the name has one form either way. The two readers share OpenToRead and ReadAndClose, and the
 * secret one judges the mode of the open descriptor between them. Nothing is kept between calls,
 * and a call that returns false leaves its result parameter untouched.
 */
#include "host/ClusterHost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace host {

namespace {

std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

void Compose(const struct statfs& fs, const struct stat& st, ClusterFileName* out) {
  uint32_t words[2];
  // Stops the build where the id is not exactly two 32-bit words, since the memcpy below relies on
  // that size.
  static_assert(sizeof(fs.f_fsid) == sizeof words);
  std::memcpy(words, &fs.f_fsid, sizeof words);
  // The first word becomes the high half: words 1 and 2 give 0x100000002, written "100000002".
  uint64_t fsid = (static_cast<uint64_t>(words[0]) << 32) | words[1];
  if (fsid != 0) {
    out->fileSystem = "fs" + Hex(static_cast<uint64_t>(fs.f_type)) + "-" + Hex(fsid);
    out->fromDevice = false;
  } else {
    out->fileSystem = "dev" + Hex(static_cast<uint64_t>(st.st_dev));
    out->fromDevice = true;
  }
  out->inode = static_cast<uint64_t>(st.st_ino);
}

}  // namespace

bool ClusterNameOfPath(const std::string& path, ClusterFileName* out, std::string* error) {
  struct statfs fs;
  struct stat st;
  int rc;
  do rc = statfs(path.c_str(), &fs);
  while (rc != 0 && errno == EINTR);
  // After a failed statfs the stat is skipped, so rc and errno still describe the call that
  // failed.
  if (rc == 0) {
    do rc = stat(path.c_str(), &st);
    while (rc != 0 && errno == EINTR);
  }
  if (rc != 0) {
    if (error != nullptr) *error = path + ": " + std::strerror(errno);
    return false;
  }
  Compose(fs, st, out);
  return true;
}

bool ClusterNameOfDescriptor(int fd, ClusterFileName* out, std::string* error) {
  struct statfs fs;
  struct stat st;
  if (fstatfs(fd, &fs) != 0 || fstat(fd, &st) != 0) {
    if (error != nullptr) *error = std::string("descriptor: ") + std::strerror(errno);
    return false;
  }
  Compose(fs, st, out);
  return true;
}

std::string MachineName() {
  // Zero-filled and passed one byte short, so the name stays terminated even if gethostname cuts
  // it without a terminator.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

namespace {

int OpenToRead(const std::string& path, std::string* error) {
  int fd;
  do fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0 && error != nullptr) *error = path + ": " + std::strerror(errno);
  return fd;
}

// Reads all of fd (at most maxBytes) and closes it.
bool ReadAndClose(int fd, const std::string& path, size_t maxBytes, std::string* out,
                  std::string* error) {
  std::string text;
  char buffer[4096];
  bool tooLarge = false;
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // Tested after the append: with a limit of 4096, a file of 4096 bytes passes and one of 4097
    // is refused on the second read.
    if (text.size() > maxBytes) {
      tooLarge = true;
      break;
    }
  }
  close(fd);
  if (tooLarge) {
    if (error != nullptr) *error = path + ": larger than " + std::to_string(maxBytes) + " bytes";
    return false;
  }
  *out = std::move(text);
  return true;
}

}  // namespace

bool ReadSmallFile(const std::string& path, size_t maxBytes, std::string* out, std::string* error) {
  int fd = OpenToRead(path, error);
  return fd >= 0 && ReadAndClose(fd, path, maxBytes, out, error);
}

bool ReadSecretFile(const std::string& path, std::string* out, std::string* error) {
  int fd = OpenToRead(path, error);
  if (fd < 0) return false;
  // Judged on the file opened, not on the path, so that no other file can
  // be put in its place between the look and the read.
  struct stat st;
  if (fstat(fd, &st) != 0) {
    if (error != nullptr) *error = path + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  // Any group or other bit refuses the file: 0640 leaves 040, while 0600 leaves 0 and passes.
  if ((st.st_mode & 077) != 0) {
    if (error != nullptr) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      *error = path + ": mode " + mode +
               " lets users other than its owner at the password; it is refused, as ssh "
               "refuses a private key that others can read (chmod 600 " +
               path + ")";
    }
    close(fd);
    return false;
  }
  std::string text;
  // ReadAndClose owns fd from here and closes it on either result, unlike the returns above, which
  // close it themselves.
  if (!ReadAndClose(fd, path, 4096, &text, error)) return false;
  size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  *out = text;
  return true;
}

}  // namespace host
