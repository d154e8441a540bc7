// ProcFiles: what /proc tells about the processes that hold sessions and
// locks: their command name, and the path of a file they hold open.
//
// A file record knows its file only by identity (the node ID and the check
// that host/HostFileRef.h mixes from the device and inode numbers), not by
// name. The path is found as lslocks(8) finds the path of a lock: among the
// holder's open descriptors (/proc/PID/fd), the one whose file (stat through
// the link) has that identity, named by its link. A resource fork is held
// through its sidecar dir/.rsrc/name, so such a descriptor stands for
// dir/name, whose identity the record keeps.
//
// Anything that cannot be read (a process gone, another user's process, a
// descriptor closed in between) gives an empty answer, never an error: a
// listing must not fail because a holder moved.
//
// Concurrency: one thread. Each pid's descriptors are read once per object,
// so one listing shows one look at each process.
#ifndef XANT_TOOLS_XANTCTL_PROCFILES_H_
#define XANT_TOOLS_XANTCTL_PROCFILES_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace xantctl {

// The identity of the file at path (symbolic links followed); false when
// it cannot be had.
bool IdentityOfPath(const std::string& path, uint32_t* nodeID, uint32_t* check);

class ProcFiles {
 public:
  // procRoot: where proc(5) is mounted.
  explicit ProcFiles(std::string procRoot = "/proc") : fRoot(std::move(procRoot)) {}

  // /proc/PID/comm without its newline; "" when it cannot be read.
  const std::string& Command(int32_t pid);

  // The path under which pid holds open the fork (data or resource) of the
  // file with this identity; "" when no descriptor of it is found.
  std::string PathOf(int32_t pid, uint32_t nodeID, uint32_t check, bool resourceFork);

 private:
  struct Descriptor {
    uint32_t nodeID;
    uint32_t check;
    bool resourceFork;  // a sidecar: the path is its file's
    std::string path;
  };
  const std::vector<Descriptor>& DescriptorsOf(int32_t pid);

  std::string fRoot;
  std::map<int32_t, std::string> fCommands;
  std::map<int32_t, std::vector<Descriptor>> fDescriptors;
};

}  // namespace xantctl

#endif  // XANT_TOOLS_XANTCTL_PROCFILES_H_
