#include "db/InitLockGate.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "XantNLM.h"
#include "host/HostSys.h"
#include "host/SpinWord.h"

namespace {

struct Mapping {
  const void* begin;
  const void* end;
  InitLockGate* gate;  // null: a free entry
};

// A process has a database object or two open at a time (the library's, a
// tool's reader); a full table only costs the repairs there their init lock.
constexpr size_t kMaxMappings = 16;
Mapping gMappings[kMaxMappings] = {};

// The registry's lock: this pid while a thread of the process is inside,
// any other value free (0, or the parent's pid in a child forked while a
// thread of the parent was inside, whose entries the child keeps as they
// were). Held for a few loads and stores at a time, never across a repair:
// the gate found stays valid while its mapping's mutex is being repaired.
std::atomic<int32_t> gRegistryLock{0};

class RegistryHold {
 public:
  RegistryHold() noexcept {
    for (;;) {
      int32_t seen = gRegistryLock.load(std::memory_order_relaxed);
      if (seen != gPID && gRegistryLock.compare_exchange_weak(seen, gPID, std::memory_order_acquire,
                                                              std::memory_order_relaxed)) {
        return;
      }
      host::SpinPause();
    }
  }
  ~RegistryHold() { gRegistryLock.store(0, std::memory_order_release); }
  RegistryHold(const RegistryHold&) = delete;
  RegistryHold& operator=(const RegistryHold&) = delete;
};

}  // namespace

namespace initlock {

bool RegisterMapping(const void* begin, const void* end, InitLockGate* gate) noexcept {
  RegistryHold hold;
  for (Mapping& mapping : gMappings) {
    if (mapping.gate == nullptr) {
      mapping = Mapping{begin, end, gate};
      return true;
    }
  }
  return false;
}

void ForgetMappings(const InitLockGate* gate) noexcept {
  RegistryHold hold;
  for (Mapping& mapping : gMappings) {
    if (mapping.gate == gate) mapping = Mapping{};
  }
}

InitLockGate* GateOf(const void* address) noexcept {
  RegistryHold hold;
  auto at = reinterpret_cast<uintptr_t>(address);
  for (const Mapping& mapping : gMappings) {
    if (mapping.gate != nullptr && at >= reinterpret_cast<uintptr_t>(mapping.begin) &&
        at < reinterpret_cast<uintptr_t>(mapping.end)) {
      return mapping.gate;
    }
  }
  return nullptr;
}

}  // namespace initlock

void InitLockBackOff::Pause(uint64_t leftMilliseconds) noexcept {
  if (phases.Pause()) return;
  host::SleepMilliseconds(
      static_cast<uint32_t>(std::min<uint64_t>(phases.NextSleepMilliseconds(), leftMilliseconds)));
}
