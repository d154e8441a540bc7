#include "host/GuardedFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace host {

namespace {

// Eight: a process opens one database at a time, or two for a moment while
// a tool reads another file; chosen with room to spare.
constexpr int kSlots = 8;

struct Slot {
  std::atomic<uint64_t> inode{0};   // 0: free; claimed first, cleared last
  std::atomic<uint64_t> device{0};  // stored once the slot is claimed
};

Slot gSlots[kSlots];

// Sixteen: a descriptor is parked only when an open loses a race with a
// rename of its path; chosen somewhat arbitrarily.
constexpr int kParked = 16;

struct Parked {
  std::atomic<int> fd{-1};  // -1: free (numbers 0); claimed first, the numbers after
  std::atomic<uint64_t> device{0};
  std::atomic<uint64_t> inode{0};
};

Parked gParked[kParked];

bool Numbers(int fd, uint64_t* device, uint64_t* inode) noexcept {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_ino == 0) return false;
  *device = static_cast<uint64_t>(st.st_dev);
  *inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

}  // namespace

bool GuardFile(int fd) noexcept {
  uint64_t device = 0, inode = 0;
  if (!Numbers(fd, &device, &inode)) return false;
  for (Slot& slot : gSlots) {
    uint64_t expected = 0;
    if (slot.inode.compare_exchange_strong(expected, inode, std::memory_order_acq_rel)) {
      slot.device.store(device, std::memory_order_release);
      return true;
    }
  }
  return false;
}

void UnguardFile(int fd) noexcept {
  uint64_t device = 0, inode = 0;
  if (!Numbers(fd, &device, &inode)) return;
  for (Slot& slot : gSlots) {
    if (slot.inode.load(std::memory_order_acquire) != inode ||
        slot.device.load(std::memory_order_acquire) != device) {
      continue;
    }
    // The device first: a reader that still sees the inode then sees no
    // match, and the slot is free for the next claim only once both are 0.
    slot.device.store(0, std::memory_order_release);
    slot.inode.store(0, std::memory_order_release);
    if (IsGuardedFile(device, inode)) return;
    // The last guard: the library's own descriptor closes next, and drops
    // the process's locks on the file anyway.
    for (Parked& parked : gParked) {
      int fd = parked.fd.load(std::memory_order_acquire);
      if (fd < 0 || parked.inode.load(std::memory_order_acquire) != inode ||
          parked.device.load(std::memory_order_acquire) != device) {
        continue;
      }
      // The numbers go first, so that the place is free with numbers of 0.
      parked.inode.store(0, std::memory_order_release);
      parked.device.store(0, std::memory_order_release);
      if (parked.fd.compare_exchange_strong(fd, -1, std::memory_order_acq_rel)) {
        (void)close(fd);  // never retried: see HostFileRetry.h
      }
    }
    return;
  }
}

void ParkGuardedDescriptor(int fd, uint64_t device, uint64_t inode) noexcept {
  for (Parked& parked : gParked) {
    int expected = -1;
    // A free place's numbers are 0 (see UnguardFile): until its numbers are
    // in, a claimed place matches no file.
    if (parked.fd.compare_exchange_strong(expected, fd, std::memory_order_acq_rel)) {
      parked.device.store(device, std::memory_order_release);
      parked.inode.store(inode, std::memory_order_release);
      return;
    }
  }
}

bool IsGuardedFile(uint64_t device, uint64_t inode) noexcept {
  if (inode == 0) return false;
  for (const Slot& slot : gSlots) {
    if (slot.inode.load(std::memory_order_acquire) == inode &&
        slot.device.load(std::memory_order_acquire) == device) {
      return true;
    }
  }
  return false;
}

}  // namespace host
