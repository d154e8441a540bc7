// HostFilePathStore: the process's store of path prefixes for file
// references whose path is too long to sit in the reference itself.
//
// A HostFileRef is a plain 80-byte value that the caller may copy or drop
// without telling anyone, so nothing it points to can ever be freed. A path
// that does not fit is therefore split: its directory (or, when even the
// name is too long, the whole path) is interned here once and the reference
// keeps the entry's index. The store only grows; identical prefixes share one
// entry, so its size follows the number of distinct directories that long
// references name, not the number of references made. Past kMaxStoreBytes
// it refuses new entries (chosen somewhat arbitrarily: far more than a file
// server's directories need, small next to its memory).
//
// Invariants:
//  1. An index once handed out names the same bytes for the life of the
//     process (and of its forked children, which inherit a copy).
//  2. Entries are never removed or changed.
//
// Concurrency: one process-wide mutex guards the store; Intern and Copy take
// it for their whole work and may be called from any thread.
#ifndef XANT_HOST_HOSTFILEPATHSTORE_H_
#define XANT_HOST_HOSTFILEPATHSTORE_H_

#include <cstddef>
#include <cstdint>

namespace host {

constexpr size_t kMaxStoreBytes = size_t{16} << 20;

enum class InternResult { kStored, kFull, kNoMemory };

// Finds or adds the length bytes at text; *outIndex gets the entry's index.
[[nodiscard]] InternResult InternPathPrefix(const char* text, size_t length,
                                            uint32_t* outIndex) noexcept;

// Copies entry index into buffer with a NUL. False when there is no such
// entry or it does not fit; *outLength gets its length without the NUL.
[[nodiscard]] bool CopyPathPrefix(uint32_t index, char* buffer, size_t bufferSize,
                                  size_t* outLength) noexcept;

}  // namespace host

#endif  // XANT_HOST_HOSTFILEPATHSTORE_H_
