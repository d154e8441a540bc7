/*
 * Walks /proc/self/fd once per call and hands each descriptor number to a callback. The public
 * functions share that walk and differ in what their callback gathers: a set, a count, or the
 * numbers whose link names a given file.
 */
#include "support/Descriptors.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <functional>

namespace xant_test {
namespace {

// Calls visit with each descriptor open in this process but the walk's own;
// false when /proc/self/fd cannot be read.
bool ForEachOpenDescriptor(const std::function<void(int fd)>& visit) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  // The walk's own descriptor is listed too, so it is filtered out below.
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != own) visit(fd);
  }
  closedir(dir);
  return true;
}

}  // namespace

std::set<int> OpenDescriptorSet() {
  std::set<int> fds;
  ForEachOpenDescriptor([&fds](int fd) { fds.insert(fd); });
  return fds;
}

int CountOpenDescriptors() {
  int count = 0;
  if (!ForEachOpenDescriptor([&count](int) { ++count; })) return -1;
  return count;
}

std::vector<int> DescriptorsOf(const std::string& path) {
  std::vector<int> fds;
  char wanted[PATH_MAX];
  // The links in /proc hold resolved paths, so a symlink must be resolved first; a path that does
  // not exist matches nothing.
  if (realpath(path.c_str(), wanted) == nullptr) return fds;
  ForEachOpenDescriptor([&fds, &wanted](int fd) {
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[PATH_MAX];
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) return;
    // readlink writes no terminator; the buffer kept one byte free for it.
    target[length] = '\0';
    if (std::strcmp(target, wanted) == 0) fds.push_back(fd);
  });
  return fds;
}

}  // namespace xant_test
