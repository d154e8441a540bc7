// HostFileRef: what the 80 opaque bytes of a HostFileRef hold, and how a
// reference is made from a path and checked against the file system again.
//
// A reference names the file that was at a path when it was made, by its
// device and inode numbers, and keeps the path along with them so that it
// can reach the file again without holding a descriptor (the caller copies
// and drops references freely, with no close). The path is the resolved
// absolute path (realpath: no ".", "..", or symbolic links), so it does not
// change its meaning when the process changes its working directory.
//
// Bytes of the reference (the host's byte order, read through memcpy):
//
//   Off Size Field
//     0    4 magic   kRefMagic; anything else is not a reference
//     4    8 device  st_dev of the file when the reference was made
//    12    8 inode   st_ino of the file when the reference was made
//    20    4 prefix  0: none; n: entry n - 1 of the process's path store
//    24   56 tail    the rest of the path, NUL-padded (56 bytes: no NUL)
//
// The path is prefix + tail. A path of up to 56 bytes lies wholly in tail and
// the reference is a plain value that means the same in every process. A
// longer path keeps its directory in the process's path store
// (HostFilePathStore.h) and only "/name" in tail (or, when even that is
// longer than 56 bytes, the whole path in the store); such a reference means
// something only in the process that made it and its forked children.
//
// A reference follows the path, not the file: once the file is removed,
// renamed away or replaced by another, every use of the reference fails
// (ENOENT when nothing is at the path, ESTALE when another file is). It never
// reaches a different file. Identity is the device and inode numbers, the
// same pair the node ID is made of: a file removed and followed at the path
// by a new one that the file system gave the freed inode number is taken for
// the same file, here as by the lock manager.
//
// Concurrency: references are values; making and reading them is safe from
// any thread (the path store has its own lock).
#ifndef XANT_HOST_HOSTFILEREF_H_
#define XANT_HOST_HOSTFILEREF_H_

#include <limits.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "XantHost.h"

namespace host {

constexpr uint32_t kRefMagic = 0x46524858;  // "XHRF" in little-endian memory
constexpr size_t kRefTailSize = 56;

// What a reference holds, unpacked.
struct FileRefContents {
  uint64_t device;
  uint64_t inode;
  char path[PATH_MAX];  // NUL-terminated, absolute
};

// The identity of a file, made from its device and inode numbers.
//
// Both numbers go into one 64-bit mix whole (inode numbers of large file
// systems use all 64 bits, and two file systems hand out the same inode
// numbers): h = mix(mix(device ^ c) ^ inode), where mix is the finaliser of
// MurmurHash3 (fmix64) and c a fixed constant. The lock manager keeps h in
// two 32-bit words:
//
//   nodeID  lo(h) ^ hi(h)   the hash key, and the identity every record
//                           begins with (other processes and the dumps read it)
//   check   hi(h)           kept by the file record beside the node ID
//
// The pair gives back all 64 bits of h (lo(h) = nodeID ^ check), so two files
// whose pairs match have equal h:
//   1. On one device they are the same file: mix is a bijection, so h is
//      one-to-one in the inode number for a fixed device.
//   2. On two devices d1, d2 they match only when inode1 ^ inode2 equals
//      mix(d1 ^ c) ^ mix(d2 ^ c), one pseudo-random 64-bit mask of the two
//      device numbers: odds of about 2^-64 for a pair of files.
// The node ID alone is 32 bits: among the 21 549 open forks a default
// database holds, two unrelated files share one with a chance of about 5 %.
// That is why a match on it is never taken for the same file.
struct FileIdentity {
  uint32_t nodeID;
  uint32_t check;
};

#ifdef XANT_TEST_HOOKS
// When set, gives the node ID of the file with these numbers in place of the
// mixed one, which it is passed (tests only: two real files can be made to
// share a node ID). The check stays the mixed one.
extern uint32_t (*gNodeIDHook)(uint64_t device, uint64_t inode, uint32_t mixed);
#endif

inline FileIdentity IdentityOf(uint64_t device, uint64_t inode) noexcept {
  auto mix = [](uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
  };
  uint64_t h = mix(mix(device ^ 0x9e3779b97f4a7c15ull) ^ inode);
  FileIdentity identity{static_cast<uint32_t>(h ^ (h >> 32)), static_cast<uint32_t>(h >> 32)};
#ifdef XANT_TEST_HOOKS
  if (gNodeIDHook != nullptr) identity.nodeID = gNodeIDHook(device, inode, identity.nodeID);
#endif
  return identity;
}

// The 32-bit node ID of the file with these numbers (IdentityOf's nodeID).
inline uint32_t NodeIDFrom(uint64_t device, uint64_t inode) noexcept {
  return IdentityOf(device, inode).nodeID;
}

// Whether st describes the file with these numbers.
inline bool SameFile(const struct stat& st, uint64_t device, uint64_t inode) noexcept {
  return static_cast<uint64_t>(st.st_dev) == device && static_cast<uint64_t>(st.st_ino) == inode;
}

// Makes a reference to the object at path; 0 or an errno value (EINVAL for
// null arguments, what realpath or stat report, ENAMETOOLONG when the path
// store is full, ENOMEM). On failure *outRef is all zero (not a reference).
[[nodiscard]] int32_t MakeFileRef(const char* path, HostFileRef* outRef) noexcept;

// Unpacks a reference; 0, or EINVAL when ref is null or is not a reference
// of this process.
[[nodiscard]] int32_t ReadFileRef(const HostFileRef* ref, FileRefContents* out) noexcept;

// Checks that the path of the reference still names its file: 0, the errno
// of stat (ENOENT: nothing is there), or ESTALE (another file is there).
[[nodiscard]] int32_t CheckFileRef(const FileRefContents& contents) noexcept;

}  // namespace host

#endif  // XANT_HOST_HOSTFILEREF_H_
