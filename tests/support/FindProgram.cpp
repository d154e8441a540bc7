/*
 * Searches the $PATH folders in order, then the fallbacks, and returns the first path for which
 * access() grants execution to the real user id.
 */
#include "support/FindProgram.h"

#include <unistd.h>

#include <cstdlib>

namespace xant_test {

std::string FindProgram(const std::string& name, const std::vector<std::string>& fallbacks) {
  if (const char* path = std::getenv("PATH")) {
    const std::string all = path;
    size_t begin = 0;
    while (begin <= all.size()) {
      size_t end = all.find(':', begin);
      if (end == std::string::npos) end = all.size();
      // An empty entry (the current folder) is passed over.
      const std::string candidate = all.substr(begin, end - begin) + "/" + name;
      if (end > begin && access(candidate.c_str(), X_OK) == 0) return candidate;
      // With "/a:/b" begin runs 0, 3, 6; the last entry takes it past the size, 5, which ends the
      // loop.
      begin = end + 1;
    }
  }
  for (const std::string& candidate : fallbacks) {
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace xant_test
