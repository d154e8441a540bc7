#include "ProcFiles.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>

#include "host/HostFileRef.h"

namespace xantctl {

namespace {

constexpr char kSidecarFolder[] = "/.rsrc/";

bool IdentityOfStat(const std::string& path, uint32_t* nodeID, uint32_t* check) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  host::FileIdentity identity =
      host::IdentityOf(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  *nodeID = identity.nodeID;
  *check = identity.check;
  return true;
}

}  // namespace

bool IdentityOfPath(const std::string& path, uint32_t* nodeID, uint32_t* check) {
  return IdentityOfStat(path, nodeID, check);
}

const std::string& ProcFiles::Command(int32_t pid) {
  auto found = fCommands.find(pid);
  if (found != fCommands.end()) return found->second;
  std::string name;
  if (pid > 0) {
    std::ifstream comm(fRoot + "/" + std::to_string(pid) + "/comm");
    std::getline(comm, name);
  }
  return fCommands.emplace(pid, name).first->second;
}

std::string ProcFiles::PathOf(int32_t pid, uint32_t nodeID, uint32_t check, bool resourceFork) {
  // The descriptor of the fork asked for first; a data descriptor of the
  // file names it as well when the process holds only that one open.
  const Descriptor* other = nullptr;
  for (const Descriptor& d : DescriptorsOf(pid)) {
    if (d.nodeID != nodeID || d.check != check) continue;
    if (d.resourceFork == resourceFork) return d.path;
    if (other == nullptr) other = &d;
  }
  return other != nullptr ? other->path : std::string();
}

const std::vector<ProcFiles::Descriptor>& ProcFiles::DescriptorsOf(int32_t pid) {
  auto found = fDescriptors.find(pid);
  if (found != fDescriptors.end()) return found->second;
  std::vector<Descriptor>& list = fDescriptors[pid];
  if (pid <= 0) return list;
  std::string folder = fRoot + "/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return list;  // gone, or not ours to look into
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string link = folder + "/" + entry->d_name;
    char target[PATH_MAX];
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0 || target[0] != '/') continue;  // pipes, sockets, anon inodes
    target[length] = '\0';
    Descriptor d{0, 0, false, target};
    size_t sidecar = d.path.rfind(kSidecarFolder);
    if (sidecar != std::string::npos &&
        d.path.find('/', sidecar + sizeof kSidecarFolder - 1) == std::string::npos) {
      // dir/.rsrc/name holds the resource fork of dir/name.
      std::string file =
          d.path.substr(0, sidecar + 1) + d.path.substr(sidecar + sizeof kSidecarFolder - 1);
      if (IdentityOfStat(file, &d.nodeID, &d.check)) {
        d.resourceFork = true;
        d.path = file;
        list.push_back(d);
      }
      continue;
    }
    // stat through the link reaches the open file itself, even one removed
    // or renamed since it was opened.
    if (IdentityOfStat(link, &d.nodeID, &d.check)) list.push_back(d);
  }
  closedir(dir);
  return list;
}

}  // namespace xantctl
