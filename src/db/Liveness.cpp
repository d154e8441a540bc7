#include "db/Liveness.h"

#include <atomic>
#include <cstddef>

#include "XantNLM.h"
#include "db/DB.h"
#include "db/Layout.h"
#include "host/HostSys.h"

namespace liveness {
namespace {

// The database descriptors this process keeps open (one per start-up; a
// process that starts the library twice without shutting it down keeps two).
// Chosen somewhat arbitrarily: more start-ups than this in one process only
// lose the re-taking of the liveness byte after a close.
constexpr size_t kMaxDescriptors = 16;
std::atomic<int> gDescriptors[kMaxDescriptors] = {};

// The cache of pids found alive. Each entry packs the pid (high 32 bits) and
// the low 32 bits of the millisecond clock when it was found alive. A pid
// maps to a set of kWays entries; a new answer replaces the oldest of them.
constexpr size_t kSets = 64;
constexpr size_t kWays = 4;
std::atomic<uint64_t> gAlive[kSets * kWays] = {};

size_t SetOf(int32_t pid) noexcept {
  uint32_t h = static_cast<uint32_t>(pid) * 2654435761u;
  return (h >> 26) % kSets;
}

uint64_t Pack(int32_t pid, uint32_t stamp) noexcept {
  return (uint64_t{static_cast<uint32_t>(pid)} << 32) | stamp;
}

uint32_t NowStamp() noexcept { return static_cast<uint32_t>(GetElapsedMilliSeconds()); }

bool CachedAlive(int32_t pid, uint32_t now) noexcept {
  std::atomic<uint64_t>* set = &gAlive[SetOf(pid) * kWays];
  for (size_t i = 0; i < kWays; ++i) {
    uint64_t entry = set[i].load(std::memory_order_relaxed);
    if (static_cast<int32_t>(entry >> 32) != pid || entry == 0) continue;
    uint32_t age = now - static_cast<uint32_t>(entry);
    if (age <= kAliveCacheMilliseconds) return true;
  }
  return false;
}

void RememberAlive(int32_t pid, uint32_t now) noexcept {
  std::atomic<uint64_t>* set = &gAlive[SetOf(pid) * kWays];
  size_t victim = 0;
  uint32_t oldest = 0;
  for (size_t i = 0; i < kWays; ++i) {
    uint64_t entry = set[i].load(std::memory_order_relaxed);
    if (static_cast<int32_t>(entry >> 32) == pid || entry == 0) {
      victim = i;
      break;
    }
    uint32_t age = now - static_cast<uint32_t>(entry);
    if (age >= oldest) {
      oldest = age;
      victim = i;
    }
  }
  set[victim].store(Pack(pid, now), std::memory_order_relaxed);
}

void Forget(int32_t pid) noexcept {
  std::atomic<uint64_t>* set = &gAlive[SetOf(pid) * kWays];
  for (size_t i = 0; i < kWays; ++i) {
    uint64_t entry = set[i].load(std::memory_order_relaxed);
    if (static_cast<int32_t>(entry >> 32) == pid) {
      set[i].compare_exchange_strong(entry, 0, std::memory_order_relaxed);
    }
  }
}

bool TakeByte(int fd) noexcept {
  uint64_t byte = layout::kLivenessLockBase + static_cast<uint32_t>(gPID);
  return host::TryWriteLockRange(fd, byte, 1) == host::RangeLock::kTaken;
}

// The descriptor through which a stored pid is probed: the current
// database's, else any the process keeps.
int ProbeDescriptor() noexcept {
  if (fDB != nullptr && fDB->fFileDesc >= 0) return fDB->fFileDesc;
  for (auto& slot : gDescriptors) {
    int stored = slot.load(std::memory_order_relaxed);
    if (stored > 0) return stored - 1;
  }
  return -1;
}

}  // namespace

bool TakeLivenessLock(int fd) noexcept {
  if (fd < 0 || !TakeByte(fd)) return false;
  for (auto& slot : gDescriptors) {
    int expected = 0;
    if (slot.compare_exchange_strong(expected, fd + 1)) break;
  }
  return true;
}

void CloseDatabaseDescriptor(int fd) noexcept {
  if (fd < 0) return;
  for (auto& slot : gDescriptors) {
    int expected = fd + 1;
    slot.compare_exchange_strong(expected, 0);
  }
  host::CloseFile(fd);
  // The close dropped every record lock this process had on the file,
  // including the liveness byte that the other start-ups still rely on.
  for (auto& slot : gDescriptors) {
    int stored = slot.load(std::memory_order_relaxed);
    if (stored > 0) (void)TakeByte(stored - 1);
  }
}

bool ProcessGone(int32_t pid) noexcept {
  if (pid == 0 || pid == gPID) return false;
  if (pid < 0) return true;
  uint32_t now = NowStamp();
  if (CachedAlive(pid, now)) return false;
  int fd = ProbeDescriptor();
  int held = fd >= 0 ? host::RangeLockedByOther(fd, layout::kLivenessLockBase +
                                                        static_cast<uint32_t>(pid), 1)
                     : -1;
  // Without a database descriptor, or when the question fails, the plain
  // probe of the pid is the best answer there is.
  bool gone = held < 0 ? host::ProcessMissing(pid) : held == 0;
  if (gone) {
    Forget(pid);
  } else {
    RememberAlive(pid, now);
  }
  return gone;
}

void ForgetCachedAnswers() noexcept {
  for (auto& entry : gAlive) entry.store(0, std::memory_order_relaxed);
}

}  // namespace liveness
