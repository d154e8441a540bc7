// The interned path prefixes of HostFilePathStore.h: an array of entries
// (each a malloc'd copy of its bytes) and an open-addressing hash index over
// it, all in plain malloc'd memory so that no allocation can throw.
#include "host/HostFilePathStore.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

namespace host {

namespace {

struct Entry {
  char* bytes;
  size_t length;
  uint64_t hash;
};

// The whole store. Zero-initialised storage is the empty store.
struct Store {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  Entry* entries = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  // Slot values: 0 empty, otherwise entry index + 1. slotCount is a power of
  // two and at least twice count, so a probe always ends at an empty slot.
  uint32_t* slots = nullptr;
  uint32_t slotCount = 0;
  size_t bytesUsed = 0;
};

Store gStore;

// FNV-1a, 64 bits: paths are short and the index only needs a spread.
uint64_t HashBytes(const char* text, size_t length) noexcept {
  uint64_t hash = 14695981039346656037ull;
  for (size_t i = 0; i < length; ++i) {
    hash ^= static_cast<unsigned char>(text[i]);
    hash *= 1099511628211ull;
  }
  return hash;
}

class StoreLock {
 public:
  StoreLock() noexcept { pthread_mutex_lock(&gStore.mutex); }
  ~StoreLock() { pthread_mutex_unlock(&gStore.mutex); }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
};

// Puts entry index into the slot array (which has an empty slot for it).
void PlaceInSlots(uint32_t* slots, uint32_t slotCount, uint32_t index, uint64_t hash) noexcept {
  uint32_t mask = slotCount - 1;
  for (uint32_t at = static_cast<uint32_t>(hash) & mask;; at = (at + 1) & mask) {
    if (slots[at] == 0) {
      slots[at] = index + 1;
      return;
    }
  }
}

// Makes room for one more entry in both arrays. Requires the lock.
bool Grow() noexcept {
  if (gStore.count == gStore.capacity) {
    uint32_t capacity = gStore.capacity == 0 ? 64 : gStore.capacity * 2;
    void* entries = std::realloc(gStore.entries, sizeof(Entry) * capacity);
    if (entries == nullptr) return false;
    gStore.entries = static_cast<Entry*>(entries);
    gStore.capacity = capacity;
  }
  if (uint64_t{gStore.count + 1} * 2 > gStore.slotCount) {
    uint32_t slotCount = gStore.slotCount == 0 ? 128 : gStore.slotCount * 2;
    uint32_t* slots = static_cast<uint32_t*>(std::calloc(slotCount, sizeof(uint32_t)));
    if (slots == nullptr) return false;
    for (uint32_t i = 0; i < gStore.count; ++i) {
      PlaceInSlots(slots, slotCount, i, gStore.entries[i].hash);
    }
    std::free(gStore.slots);
    gStore.slots = slots;
    gStore.slotCount = slotCount;
  }
  return true;
}

}  // namespace

InternResult InternPathPrefix(const char* text, size_t length, uint32_t* outIndex) noexcept {
  uint64_t hash = HashBytes(text, length);
  StoreLock lock;
  if (gStore.slotCount > 0) {
    uint32_t mask = gStore.slotCount - 1;
    for (uint32_t at = static_cast<uint32_t>(hash) & mask; gStore.slots[at] != 0;
         at = (at + 1) & mask) {
      const Entry& entry = gStore.entries[gStore.slots[at] - 1];
      if (entry.hash == hash && entry.length == length &&
          std::memcmp(entry.bytes, text, length) == 0) {
        *outIndex = gStore.slots[at] - 1;
        return InternResult::kStored;
      }
    }
  }
  if (gStore.bytesUsed + length + 1 > kMaxStoreBytes) return InternResult::kFull;
  if (!Grow()) return InternResult::kNoMemory;
  char* bytes = static_cast<char*>(std::malloc(length + 1));
  if (bytes == nullptr) return InternResult::kNoMemory;
  std::memcpy(bytes, text, length);
  bytes[length] = '\0';
  uint32_t index = gStore.count++;
  gStore.entries[index] = Entry{bytes, length, hash};
  PlaceInSlots(gStore.slots, gStore.slotCount, index, hash);
  gStore.bytesUsed += length + 1;
  *outIndex = index;
  return InternResult::kStored;
}

bool CopyPathPrefix(uint32_t index, char* buffer, size_t bufferSize, size_t* outLength) noexcept {
  StoreLock lock;
  if (index >= gStore.count) return false;
  const Entry& entry = gStore.entries[index];
  if (entry.length >= bufferSize) return false;
  std::memcpy(buffer, entry.bytes, entry.length + 1);
  *outLength = entry.length;
  return true;
}

}  // namespace host
