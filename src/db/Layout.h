// Layout: the constants of the database file and the helpers that read and
// write its 64-bit fields.
//
// The file, for a size S, N hash slots and a process table of P entries:
//
//   Off              Size            Contents
//   0                40              DBHeader: init-lock pid, database mutex,
//                                    format word, free-list head, S, N, P
//   40               20 + 12 P       DBPIDTable: its mutex, capacity, entries
//   60 + 12 P        4 N             hash table: offsets of file records
//   60 + 12 P + 4 N  the rest - 4    record region: 48-byte blocks
//   S - 4            4               trailer "NLMT"
//
// Integers are in the host's byte order with 4-byte alignment; a 64-bit
// field may sit at an offset that is not a multiple of 8, so it is read and
// written through memcpy, never through a cast of its address.
#ifndef XANT_DB_LAYOUT_H_
#define XANT_DB_LAYOUT_H_

#include <cstdint>
#include <cstring>

namespace layout {

constexpr uint32_t kHeaderSize = 40;
constexpr uint32_t kPIDTableOffset = 40;
constexpr uint32_t kPIDTableHeaderSize = 20;
constexpr uint32_t kPIDEntrySize = 12;
constexpr uint32_t kHashSlotSize = 4;
constexpr uint32_t kBlockSize = 48;
constexpr uint32_t kTrailerSize = 4;
// The cache line of the machines the library runs on. The mapping starts on
// a page, so a file offset's place in its line is its address's.
constexpr uint32_t kCacheLineSize = 64;
constexpr char kTrailer[4] = {'N', 'L', 'M', 'T'};
constexpr char kFreeMagic[4] = {'F', 'R', 'E', 'E'};

// The format word of this build's files (DBHeader::formatWord). Raised
// whenever processes of the build before can no longer share a file with
// this one: 0 is the build before this word was used, whose mutex waits
// spin on the lock word and would take a pid marked with kSpinSleepers for
// a dead one; 2 is the mutex that sleeps (DBMutex.h); 3 adds the wait
// lists (NLMDBFileRec::waitList, NLMDBWaitRec): a process of format 2 would
// never wake a waiter, would report every wait as damage and, removing a
// file record, would lose the waits left on it; 4 records the layout (S, N
// and P above) in the header's bytes 28 to 39 (DBHeader), where three
// unused free-list heads stood: a process of format 3 would join a file
// whatever numbers it was made with, and compute every offset from its own.
constexpr uint32_t kFormat = 4;

constexpr uint32_t kDefaultDBSize = 2097152;
constexpr uint32_t kDefaultHashTableMax = 4096;
constexpr uint32_t kDefaultProcTableMax = 1000;

// The internal result of DB::Open after it removed an undersized file: the
// caller opens again. It never reaches a caller of the library.
constexpr int32_t kDBOpenRetry = 35;

// Every process that writes its pid into the file holds a one-byte write
// record lock at kLivenessLockBase + pid for as long as it uses the file, so
// that any other process can tell, with F_GETLK, whether a stored pid still
// belongs to a live user of this database. Record locks beyond the end of a
// file are allowed, and this far beyond it they meet no real data.
constexpr uint64_t kLivenessLockBase = uint64_t{1} << 40;
// The span of the bytes above: one per positive pid.
constexpr uint64_t kLivenessPIDSpan = uint64_t{1} << 31;

// A process that finds its liveness byte under another process's read lock
// (a user who may only read the file can take one anywhere in it; see
// Liveness.h) takes one of its kLivenessAlternates alternative bytes, at
// kLivenessAlternateBase + pid * kLivenessAlternates + k, instead. Chosen
// somewhat arbitrarily: a reader who locks every alternative too is named in
// the start-up's failure.
constexpr uint64_t kLivenessAlternateBase = uint64_t{1} << 41;
constexpr uint32_t kLivenessAlternates = 8;

// The init lock: a write record lock on bytes 0 to 3.
constexpr uint64_t kInitLockStart = 0;
constexpr uint64_t kInitLockLength = 4;

inline uint64_t Load64(const unsigned char (&bytes)[8]) noexcept {
  uint64_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

inline void Store64(unsigned char (&bytes)[8], uint64_t value) noexcept {
  std::memcpy(bytes, &value, sizeof value);
}

}  // namespace layout

#endif  // XANT_DB_LAYOUT_H_
