#include "api/PathIdentityCache.h"

#include <cstring>

namespace path_identity_cache {
namespace {

// Chosen somewhat arbitrarily: a file server's busiest paths fit, and the
// table (48 KiB, touched only where used) stays small. A longer path is
// never kept; its opens take the stat every time.
constexpr uint32_t kEntries = 256;
constexpr uint32_t kMaxPath = 128;

// One remembered path. busy: 0 free, 1 while one thread reads or writes the
// entry; the other fields are read and written only by that thread.
// length 0 is an empty entry.
struct alignas(64) Entry {
  uint32_t busy;
  uint32_t length;
  uint64_t hash;
  Identity identity;
  char path[kMaxPath];
};

Entry gEntries[kEntries];

// The path's length and FNV-1a hash; false when it is longer than kMaxPath
// or empty.
bool Measure(const char* path, uint32_t* outLength, uint64_t* outHash) noexcept {
  uint64_t hash = 14695981039346656037ull;
  uint32_t length = 0;
  for (; path[length] != '\0'; ++length) {
    if (length == kMaxPath) return false;
    hash = (hash ^ static_cast<unsigned char>(path[length])) * 1099511628211ull;
  }
  *outLength = length;
  *outHash = hash;
  return length > 0;
}

bool TryTake(Entry& entry) noexcept {
  uint32_t expected = 0;
  return __atomic_compare_exchange_n(&entry.busy, &expected, 1u, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED);
}

void Give(Entry& entry) noexcept { __atomic_store_n(&entry.busy, 0u, __ATOMIC_RELEASE); }

bool Holds(const Entry& entry, const char* path, uint32_t length, uint64_t hash) noexcept {
  return entry.length == length && entry.hash == hash && std::memcmp(entry.path, path, length) == 0;
}

}  // namespace

bool Find(const char* path, Identity* out) noexcept {
  uint32_t length = 0;
  uint64_t hash = 0;
  if (!Measure(path, &length, &hash)) return false;
  Entry& entry = gEntries[hash % kEntries];
  if (!TryTake(entry)) return false;
  bool found = Holds(entry, path, length, hash);
  if (found) *out = entry.identity;
  Give(entry);
  return found;
}

void Remember(const char* path, const Identity& identity) noexcept {
  uint32_t length = 0;
  uint64_t hash = 0;
  if (!Measure(path, &length, &hash)) return;
  Entry& entry = gEntries[hash % kEntries];
  if (!TryTake(entry)) return;
  entry.length = length;
  entry.hash = hash;
  entry.identity = identity;
  std::memcpy(entry.path, path, length);
  Give(entry);
}

void Forget(const char* path) noexcept {
  uint32_t length = 0;
  uint64_t hash = 0;
  if (!Measure(path, &length, &hash)) return;
  Entry& entry = gEntries[hash % kEntries];
  if (!TryTake(entry)) return;
  if (Holds(entry, path, length, hash)) entry.length = 0;
  Give(entry);
}

}  // namespace path_identity_cache
