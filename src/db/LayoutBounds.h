// LayoutBounds: which configurations of the database file the library
// accepts. The start-up, DB::Open and the checker of the diagnostics all ask
// here, so that a file the library would refuse to make is never called
// sound, and a tool refuses what the library refuses.
//
// A layout (size S, N hash slots, P process-table entries) is usable when:
//   1. P >= 1: a process that cannot list itself could not be seen by the
//      others, and a file that lists nobody is rebuilt by the next opener.
//   2. N >= 1: file records need a slot to be found.
//   3. N is a power of two: a file's slot is its node ID masked with N - 1,
//      and any other N would leave slots unused (4097 would use two of
//      them, and every file would hang on one of two chains).
//   4. S <= kMaxDBSize. Every process maps the whole file; the bound keeps a
//      setting such as -5 (which reads as 4294967291 bytes) from becoming a
//      4 GiB file on disk. The build sets it (XANT_MAX_DB_SIZE, 1 GiB unless
//      configured otherwise, at most INT32_MAX since the preferences give
//      signed 32-bit numbers).
//   5. S >= MinimumDBSize(N, P): the header, both tables, one 48-byte block
//      and the trailer fit. The sums are computed in 64 bits, so a table too
//      large for 32-bit offsets is refused, never wrapped.
//
// Concurrency: constant functions of their arguments.
#ifndef XANT_DB_LAYOUTBOUNDS_H_
#define XANT_DB_LAYOUTBOUNDS_H_

#include <cstdint>

#include "db/Layout.h"

#ifndef XANT_MAX_DB_SIZE
#define XANT_MAX_DB_SIZE 1073741824
#endif

namespace layout {

constexpr uint32_t kMaxDBSize = XANT_MAX_DB_SIZE;
static_assert(kMaxDBSize <= 0x7fffffffu, "the preferences cannot name a larger size");

// Where the record region starts for N hash slots and P entries.
constexpr uint64_t RegionStart(uint32_t hashSlots, uint32_t procSlots) noexcept {
  return kPIDTableOffset + kPIDTableHeaderSize + uint64_t{kPIDEntrySize} * procSlots +
         uint64_t{kHashSlotSize} * hashSlots;
}

// The smallest file size whose region holds one block.
constexpr uint64_t MinimumDBSize(uint32_t hashSlots, uint32_t procSlots) noexcept {
  return RegionStart(hashSlots, procSlots) + kBlockSize + kTrailerSize;
}

// The first rule above that a layout breaks, in the order of the list.
enum class LayoutFault {
  kNone,
  kNoProcSlots,
  kNoHashSlots,
  kHashSlotsNotPowerOfTwo,
  kSizeAboveMaximum,
  kSizeBelowMinimum,
};

constexpr LayoutFault CheckLayout(uint32_t size, uint32_t hashSlots, uint32_t procSlots) noexcept {
  if (procSlots == 0) return LayoutFault::kNoProcSlots;
  if (hashSlots == 0) return LayoutFault::kNoHashSlots;
  if ((hashSlots & (hashSlots - 1)) != 0) return LayoutFault::kHashSlotsNotPowerOfTwo;
  if (size > kMaxDBSize) return LayoutFault::kSizeAboveMaximum;
  if (size < MinimumDBSize(hashSlots, procSlots)) return LayoutFault::kSizeBelowMinimum;
  return LayoutFault::kNone;
}

}  // namespace layout

#endif  // XANT_DB_LAYOUTBOUNDS_H_
