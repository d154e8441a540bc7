// The slots of the process's references.
#include "session/NLMRefTable.h"

#include <cstdlib>
#include <cstring>

NLMRefTable::NLMRefTable() noexcept
    : fChunks(), fChunkCount(0), fFreshSlots(0), fFreeHead(nullptr), fFreeTail(nullptr) {}

NLMRefTable::~NLMRefTable() {
  uint32_t count = fChunkCount.load(std::memory_order_relaxed);
  for (uint32_t chunk = 0; chunk < count; ++chunk) {
    std::free(fChunks[chunk].load(std::memory_order_relaxed));
  }
}

// The count is loaded first (acquiring), so every chunk below it is seen
// with its address. A chunk never moves, and the test is on integers: an
// address outside every chunk is compared, never read.
bool NLMRefTable::Contains(const NLMData* ref) const noexcept {
  const uintptr_t address = reinterpret_cast<uintptr_t>(ref);
  if (address == 0) return false;
  const uint32_t count = fChunkCount.load(std::memory_order_acquire);
  for (uint32_t chunk = 0; chunk < count; ++chunk) {
    const uintptr_t base =
        reinterpret_cast<uintptr_t>(fChunks[chunk].load(std::memory_order_relaxed));
    const uintptr_t bytes = uintptr_t{SlotsOf(chunk)} * sizeof(NLMData);
    if (address - base < bytes) return (address - base) % sizeof(NLMData) == 0;
  }
  return false;
}

NLMData* NLMRefTable::Take(const ThreadMutex&) noexcept {
  NLMData* ref = nullptr;
  uint32_t count = fChunkCount.load(std::memory_order_relaxed);
  if (count > 0 && fFreshSlots < SlotsOf(count - 1)) {
    ref = fChunks[count - 1].load(std::memory_order_relaxed) + fFreshSlots;
    ++fFreshSlots;
  } else if (fFreeHead != nullptr) {
    ref = fFreeHead;
    fFreeHead = ref->nextRef;
    if (fFreeHead == nullptr) fFreeTail = nullptr;
  } else {
    if (count == kMaxChunks) return nullptr;
    // Aligned to the cache line, as NLMData is: no two references share a
    // line, so threads calling through their own references never bounce
    // one between them.
    const size_t bytes = size_t{SlotsOf(count)} * sizeof(NLMData);
    auto* chunk = static_cast<NLMData*>(std::aligned_alloc(alignof(NLMData), bytes));
    if (chunk == nullptr) return nullptr;
    std::memset(static_cast<void*>(chunk), 0, bytes);
    fChunks[count].store(chunk, std::memory_order_relaxed);
    fChunkCount.store(count + 1, std::memory_order_release);
    ref = chunk;
    fFreshSlots = 1;
  }
  // A reused slot still holds its last reference's fields; the live word
  // is 0 already.
  std::memset(static_cast<void*>(ref), 0, sizeof *ref);
  return ref;
}

void NLMRefTable::Give(const ThreadMutex&, NLMData* ref) noexcept {
  // The live word goes first: a call that tests the handle from now on
  // refuses it.
  __atomic_store_n(&ref->liveWord, 0u, __ATOMIC_RELEASE);
  ref->nextRef = nullptr;
  ref->prevRef = nullptr;
  if (fFreeTail != nullptr) {
    fFreeTail->nextRef = ref;
  } else {
    fFreeHead = ref;
  }
  fFreeTail = ref;
}
