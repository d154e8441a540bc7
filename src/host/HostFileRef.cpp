// File references (HostFileRef.h) and the two exported calls on them,
// HostMakeFileRefFromPath and HostGetNodeInfo.
#include "host/HostFileRef.h"

#include <stdlib.h>
#include <string.h>

#include <cerrno>
#include <cstring>

#include "host/HostFilePathStore.h"
#include "host/HostPathIdentity.h"

namespace host {

#ifdef XANT_TEST_HOOKS
uint32_t (*gNodeIDHook)(uint64_t device, uint64_t inode, uint32_t mixed) = nullptr;
#endif

namespace {

constexpr size_t kMagicOffset = 0;
constexpr size_t kDeviceOffset = 4;
constexpr size_t kInodeOffset = 12;
constexpr size_t kPrefixOffset = 20;
constexpr size_t kTailOffset = 24;
static_assert(kTailOffset + kRefTailSize == sizeof(HostFileRef));

template <typename T>
void Put(HostFileRef* ref, size_t offset, T value) noexcept {
  std::memcpy(ref->opaque + offset, &value, sizeof value);
}

template <typename T>
T Get(const HostFileRef* ref, size_t offset) noexcept {
  T value;
  std::memcpy(&value, ref->opaque + offset, sizeof value);
  return value;
}

// Chooses the prefix and tail of a resolved path (see HostFileRef.h) and
// fills them in; 0 or an errno value.
int32_t StorePath(const char* path, size_t length, HostFileRef* ref) noexcept {
  if (length <= kRefTailSize) {
    std::memcpy(ref->opaque + kTailOffset, path, length);
    return 0;
  }
  // Prefer the directory in the store and "/name" in the tail: directories
  // repeat across references, names do not.
  const char* slash = static_cast<const char*>(memrchr(path, '/', length));
  size_t prefixLength = length;
  if (slash != nullptr && slash != path &&
      static_cast<size_t>(path + length - slash) <= kRefTailSize) {
    prefixLength = static_cast<size_t>(slash - path);
  }
  uint32_t index = 0;
  switch (InternPathPrefix(path, prefixLength, &index)) {
    case InternResult::kStored:
      break;
    case InternResult::kFull:
      return ENAMETOOLONG;
    case InternResult::kNoMemory:
      return ENOMEM;
  }
  Put<uint32_t>(ref, kPrefixOffset, index + 1);
  std::memcpy(ref->opaque + kTailOffset, path + prefixLength, length - prefixLength);
  return 0;
}

}  // namespace

int32_t MakeFileRef(const char* path, HostFileRef* outRef) noexcept {
  if (outRef == nullptr) return EINVAL;
  std::memset(outRef, 0, sizeof *outRef);
  if (path == nullptr) return EINVAL;
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr) return errno;
  // The numbers of whatever the resolved path names now: the file that the
  // reference will insist on from here on.
  struct stat st;
  if (stat(resolved, &st) != 0) return errno;
  int32_t result = StorePath(resolved, std::strlen(resolved), outRef);
  if (result != 0) {
    std::memset(outRef, 0, sizeof *outRef);
    return result;
  }
  Put<uint64_t>(outRef, kDeviceOffset, static_cast<uint64_t>(st.st_dev));
  Put<uint64_t>(outRef, kInodeOffset, static_cast<uint64_t>(st.st_ino));
  Put<uint32_t>(outRef, kMagicOffset, kRefMagic);
  return 0;
}

int32_t ReadFileRef(const HostFileRef* ref, FileRefContents* out) noexcept {
  if (ref == nullptr || Get<uint32_t>(ref, kMagicOffset) != kRefMagic) return EINVAL;
  out->device = Get<uint64_t>(ref, kDeviceOffset);
  out->inode = Get<uint64_t>(ref, kInodeOffset);
  size_t length = 0;
  uint32_t prefix = Get<uint32_t>(ref, kPrefixOffset);
  if (prefix != 0 && !CopyPathPrefix(prefix - 1, out->path, sizeof out->path, &length)) {
    return EINVAL;
  }
  const char* tail = reinterpret_cast<const char*>(ref->opaque + kTailOffset);
  const char* end = static_cast<const char*>(std::memchr(tail, '\0', kRefTailSize));
  size_t tailLength = end != nullptr ? static_cast<size_t>(end - tail) : kRefTailSize;
  if (length + tailLength >= sizeof out->path) return EINVAL;
  std::memcpy(out->path + length, tail, tailLength);
  length += tailLength;
  out->path[length] = '\0';
  if (length == 0 || out->path[0] != '/') return EINVAL;
  return 0;
}

int32_t CheckFileRef(const FileRefContents& contents) noexcept {
  struct stat st;
  if (stat(contents.path, &st) != 0) return errno;
  return SameFile(st, contents.device, contents.inode) ? 0 : ESTALE;
}

int32_t PathIdentity(const char* path, uint64_t* outDevice, uint64_t* outInode) noexcept {
  if (path == nullptr || outDevice == nullptr || outInode == nullptr) return EINVAL;
  struct stat st;
  if (stat(path, &st) != 0) return errno;
  // Refused before anything is opened: an open(2) of a FIFO without a
  // writer, or of some devices, waits, and the path open runs its open
  // inside the database lock.
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return ENXIO;
  *outDevice = static_cast<uint64_t>(st.st_dev);
  *outInode = static_cast<uint64_t>(st.st_ino);
  return 0;
}

}  // namespace host

extern "C" int32_t HostMakeFileRefFromPath(const char* path, HostFileRef* outRef) noexcept {
  return host::MakeFileRef(path, outRef);
}

extern "C" int32_t HostGetNodeInfo(const HostFileRef* ref, uint32_t* outNodeID) noexcept {
  if (outNodeID == nullptr) return EINVAL;
  *outNodeID = 0;
  // One PATH_MAX buffer on the stack, as realpath itself needs.
  host::FileRefContents contents;
  int32_t result = host::ReadFileRef(ref, &contents);
  if (result == 0) result = host::CheckFileRef(contents);
  if (result == 0) *outNodeID = host::NodeIDFrom(contents.device, contents.inode);
  return result;
}
