#include "support/TempDir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace xant_test {

namespace {

// Removes the entry at path and, for a folder, everything below it. Never
// follows a symbolic link: a link is removed, not its target. True when
// nothing is left.
bool RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0 || errno == ENOENT;

  // A test may leave a folder read-only or unsearchable (to provoke an open
  // error); its owner can still open it up again before emptying it.
  if ((st.st_mode & S_IRWXU) != S_IRWXU) chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);

  // Read every name first and remove afterwards: whether readdir still sees
  // the rest of a folder that changes under it is left open by POSIX.
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return false;
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  closedir(dir);

  bool ok = true;
  for (const std::string& name : names) ok = RemoveTree(path + "/" + name) && ok;
  return rmdir(path.c_str()) == 0 && ok;
}

}  // namespace

namespace {

std::string DefaultBase() {
  const char* base = std::getenv("TMPDIR");
  return base == nullptr || base[0] == '\0' ? "/tmp" : base;
}

}  // namespace

TempDir::TempDir() : TempDir(DefaultBase()) {}

TempDir::TempDir(const std::string& base) : fOwner(getpid()) {
  std::string pattern = base + "/xant-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    throw std::runtime_error("TempDir: mkdtemp(" + pattern + ") failed: " + std::strerror(errno));
  }
  fPath = buffer.data();
}

TempDir::~TempDir() {
  if (getpid() != fOwner) return;
  if (!RemoveTree(fPath)) {
    std::fprintf(stderr, "TempDir: could not remove all of %s\n", fPath.c_str());
  }
}

std::string TempDir::Path(const std::string& name) const { return fPath + "/" + name; }

bool TempDir::AllowAllUsers() const { return chmod(fPath.c_str(), 0777) == 0; }

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return bytes;
  uint8_t chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  std::fclose(file);
  return bytes;
}

bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  ok = std::fclose(file) == 0 && ok;
  return ok;
}

bool WriteFileText(const std::string& path, const std::string& text) {
  return WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

bool FileExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace xant_test
