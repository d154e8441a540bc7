#include "host/GroupName.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace host {

int LookUpGroup(const char* name, uint32_t* outGroupID) noexcept {
  if (name == nullptr || outGroupID == nullptr) return EINVAL;
  long suggested = sysconf(_SC_GETGR_R_SIZE_MAX);
  size_t size = suggested > 0 ? static_cast<size_t>(suggested) : 1024;
  // A group with many members needs a larger buffer than the suggestion;
  // ERANGE asks for it. Beyond 1 MiB the entry is given up on (chosen
  // somewhat arbitrarily, far above any real group line).
  for (;;) {
    char* buffer = static_cast<char*>(std::malloc(size));
    if (buffer == nullptr) return ENOMEM;
    struct group entry;
    struct group* found = nullptr;
    int error = getgrnam_r(name, &entry, buffer, size, &found);
    if (error == 0 && found != nullptr) *outGroupID = static_cast<uint32_t>(found->gr_gid);
    std::free(buffer);
    if (error == ERANGE && size < (size_t{1} << 20)) {
      size *= 2;
      continue;
    }
    if (error != 0) return error;
    return found != nullptr ? 0 : ENOENT;
  }
}

}  // namespace host
