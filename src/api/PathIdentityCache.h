// PathIdentityCache: the device and inode numbers that the path open last
// found at a path, kept in process memory, so that the next open of the
// same path can go to the file's record and make its deny check before it
// asks the file system anything, and then needs one open(2) and one
// fstat(2) of the descriptor, without the stat(2) of the path before them.
// A path walk (stat) costs about as much as the open itself.
//
// An entry is a hint, never a judgement: the open that uses one compares
// it with the descriptor's numbers (as it compares a fresh stat's), and on
// any other outcome than success (the numbers differ, the open fails, the
// deny check refuses) it gives up everything it took, forgets the entry
// and starts again from a stat of the path. A relative path that a change
// of the working folder points elsewhere, a file renamed over or removed,
// and a path that now names a FIFO or a device are all caught so; only the
// last is opened (non-blocking) and closed again before it is refused, as
// one renamed over the path between the stat and the open already is.
//
// Concurrency: safe for threads, lock-free for the caller: each entry has
// a busy word taken by one compare-and-swap that is never waited for (a
// busy entry is a miss, and a busy entry is not written), so a thread that
// forks while another is inside leaves its child a miss, never a wait.
#ifndef XANT_API_PATHIDENTITYCACHE_H_
#define XANT_API_PATHIDENTITYCACHE_H_

#include <cstdint>

namespace path_identity_cache {

struct Identity {
  uint64_t device;
  uint64_t inode;
};

// The numbers remembered for exactly this path string; false when there
// are none (or the entry is busy, or the path is too long to keep).
[[nodiscard]] bool Find(const char* path, Identity* out) noexcept;

// Remembers the numbers of the regular file that an open of path reached,
// in place of whatever its entry held.
void Remember(const char* path, const Identity& identity) noexcept;

// Forgets the numbers of path, if they are still remembered.
void Forget(const char* path) noexcept;

}  // namespace path_identity_cache

#endif  // XANT_API_PATHIDENTITYCACHE_H_
