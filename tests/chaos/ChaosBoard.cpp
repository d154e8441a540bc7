/*
 * Keeps the shared record of granted locks and opens, and reports pairs that may not be in force
 * together. A worker publishes its grant in the shared words first and then looks for clashing
 * marks of other owners. Before it reports one, it brackets the reading with the generation of the
 * other owner's slot, so that marks of killed workers are not taken for live ones. Access checks
 * work the other way round: Take records the write marks before the call, and Verify compares them
 * with the marks after it. Reports from all processes go through Record into one numbered message
 * table.
 */
#include "ChaosBoard.h"

#include <sys/mman.h>
#include <time.h>

#include <cstdarg>
#include <cstring>

#include "XantNLM.h"

namespace chaos {
namespace {

template <typename T>
T Load(const T* word) noexcept {
  return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}

template <typename T>
void Store(T* word, T value) noexcept {
  __atomic_store_n(word, value, __ATOMIC_SEQ_CST);
}

// Takes expected by value, so the word's actual content is not handed back on failure; a caller
// that wants to try again must load the word anew.
template <typename T>
bool Swap(T* word, T expected, T desired) noexcept {
  return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}

// The low byte holds owner + 1: grant 5 of owner 9 is stored as 5 * 256 + 10 = 1290, and 1290 &
// 0xff gives 10, so owner 9. An empty word would give -1, which is why callers test for 0 first.
int OwnerOf(uint64_t word) noexcept { return static_cast<int>(word & 0xff) - 1; }

// Indexed by Op, so the order must follow the enum; a new Op needs its name at the same place.
const char* const kOpNames[kOpCount] = {"idle",
                                        "XantInit",
                                        "XantPosixOpen",
                                        "XantVerdaOpen",
                                        "XantByteRangeLock",
                                        "XantByteRangeUnlock",
                                        "XantCanRead",
                                        "XantCanWrite",
                                        "XantCloseRef",
                                        "XantClose",
                                        "XantByteRangeLockWait"};

}  // namespace

const char* OpName(uint32_t op) noexcept { return op < kOpCount ? kOpNames[op] : "?"; }

Board* MakeBoard() noexcept {
  void* memory =
      mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  std::memset(memory, 0, sizeof(Board));
  return static_cast<Board*>(memory);
}

uint64_t NowMs() noexcept {
  // Both parts are cut to whole milliseconds: 2 s and 345678901 ns give 2345.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// Each direction asks whether one open uses an access that the other denies. With a = read + deny
// write and b = write, a against b finds nothing, but b against a finds the denied write, so the
// two clash.
bool DenyModesClash(int32_t a, int32_t b) noexcept {
  auto oneWay = [](int32_t s, int32_t p) {
    return ((s & XantWrite) && (p & XantDenyWrite)) || ((s & XantRead) && (p & XantDenyRead));
  };
  return oneWay(a, b) || oneWay(b, a);
}

namespace {

// Formats into a local buffer first, so a shared row is touched only once the text is complete.
// The prefix "VIOLATION: " takes 11 of the 240 bytes, and a message longer than the rest is cut.
void Record(Board* board, uint32_t* counter, const char* kind, const char* format,
            va_list args) noexcept {
  char text[kMessageLength];
  int used = std::snprintf(text, sizeof text, "%s: ", kind);
  std::vsnprintf(text + used, sizeof text - used, format, args);
  __atomic_fetch_add(counter, 1u, __ATOMIC_SEQ_CST);
  // The atomic add gives each reporter an index of its own, so two processes do not write the same
  // row. The count goes on past keptMessages, and readers of the table must limit it themselves.
  uint32_t index = __atomic_fetch_add(&board->messageCount, 1u, __ATOMIC_SEQ_CST);
  if (index >= board->keptMessages) return;  // counted, not kept
  std::memcpy(board->messages[index], text, sizeof text);
  std::fprintf(stderr, "chaos: %s\n", text);
}

}  // namespace

void ReportViolation(Board* board, const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  Record(board, &board->violations, "VIOLATION", format, args);
  va_end(args);
}

void ReportUnexpected(Board* board, const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  Record(board, &board->unexpected, "UNEXPECTED", format, args);
  va_end(args);
}

uint32_t Marks::Generation(int slot) const noexcept {
  return Load(&fBoard->slots[slot].generation);
}

Marks::OwnerNames Marks::Names(int me, int other) const noexcept {
  OwnerNames names;
  Describe(me, names.me, sizeof names.me);
  Describe(other, names.other, sizeof names.other);
  return names;
}

// Splits the owner number back into its parts: owner 9 is slot 9 / 4 = 2, open 9 % 4 = 1. The pid
// is the one in the slot at the time of the report.
void Marks::Describe(int owner, char* out, size_t size) const noexcept {
  int slot = owner / kOpensPerWorker;
  std::snprintf(out, size, "owner %d (slot %d, pid %d, open %d)", owner, slot,
                static_cast<int>(Load(&fBoard->slots[slot].pid)), owner % kOpensPerWorker);
}

// Handles each byte in two steps: put the write mark in place, then look at the reader bits. At
// most one violation is reported per call, but later bytes are still marked.
void Marks::MarkWrite(int fork, int open, int first, int last) noexcept {
  int me = Owner(open);
  uint64_t seq = __atomic_add_fetch(&fBoard->grantSeq, 1u, __ATOMIC_SEQ_CST);
  uint64_t mine = (seq << 8) | static_cast<uint64_t>(me + 1);
  bool reported = false;
  for (int b = first; b <= last; ++b) {
    uint64_t* word = &fBoard->writer[fork][b];
    for (;;) {
      uint64_t seen = Load(word);
      if (seen == 0) {
        if (Swap(word, seen, mine)) break;
        continue;
      }
      int other = OwnerOf(seen);
      if (other == me) break;  // an overlapping write lock of the same owner
      int slot = other / kOpensPerWorker;
      // The second load of the word lies between two readings of the generation. Generations 3 and
      // 3 prove a live holder, while 2 and 2 or 3 and 4 do not. A word that changed meanwhile
      // sends the loop back to judge the new value.
      uint32_t before = Generation(slot);
      bool same = Load(word) == seen;
      uint32_t after = Generation(slot);
      if (!same) continue;
      if (Steady(before, after)) {
        if (!reported) {
          OwnerNames names = Names(me, other);
          ReportViolation(fBoard,
                          "fork %d byte %d: write lock granted to %s while %s holds a "
                          "write lock on it",
                          fork, b, names.me, names.other);
          reported = true;
        }
        // The other owner's mark stays in the word, so this byte carries no mark of the new grant.
        break;
      }
      // The other owner's worker is dead or being killed: its lock is gone
      // or about to go, and the mark is taken over.
      if (Swap(word, seen, mine)) break;
    }
    if (reported) continue;
    // One reader word holds bits of all slots, so every generation is sampled before and after the
    // single load.
    uint32_t before[kSlots], after[kSlots];
    for (int s = 0; s < kSlots; ++s) before[s] = Generation(s);
    // The owner's own bit is masked out, because its read lock does not conflict with its own
    // write lock.
    uint64_t readers = Load(&fBoard->readers[fork][b]) & ~(uint64_t{1} << me);
    for (int s = 0; s < kSlots; ++s) after[s] = Generation(s);
    for (int other = 0; other < kOwners && readers != 0 && !reported; ++other) {
      if ((readers & (uint64_t{1} << other)) == 0) continue;
      int slot = other / kOpensPerWorker;
      if (!Steady(before[slot], after[slot])) continue;
      OwnerNames names = Names(me, other);
      ReportViolation(fBoard,
                      "fork %d byte %d: write lock granted to %s while %s holds a read "
                      "lock on it",
                      fork, b, names.me, names.other);
      reported = true;
    }
  }
}

void Marks::MarkRead(int fork, int open, int first, int last) noexcept {
  int me = Owner(open);
  bool reported = false;
  for (int b = first; b <= last; ++b) {
    // The bit is set even after a report, so that later writers can still see this read lock.
    __atomic_fetch_or(&fBoard->readers[fork][b], uint64_t{1} << me, __ATOMIC_SEQ_CST);
    if (reported) continue;
    uint64_t seen = Load(&fBoard->writer[fork][b]);
    if (seen == 0) continue;
    int other = OwnerOf(seen);
    if (other == me) continue;
    int slot = other / kOpensPerWorker;
    uint32_t before = Generation(slot);
    bool same = Load(&fBoard->writer[fork][b]) == seen;
    uint32_t after = Generation(slot);
    // A changed mark needs no second try: its writer stored it after this owner's bit was set, and
    // MarkWrite looks at the reader bits after marking.
    if (!same || !Steady(before, after)) continue;
    OwnerNames names = Names(me, other);
    ReportViolation(fBoard,
                    "fork %d byte %d: read lock granted to %s while %s holds a write "
                    "lock on it",
                    fork, b, names.me, names.other);
    reported = true;
  }
}

void Marks::UnmarkWrite(int fork, int open, int byte) noexcept {
  uint64_t* word = &fBoard->writer[fork][byte];
  uint64_t seen = Load(word);
  // A mark that is no longer ours was taken over because our slot is being
  // killed; it is left alone.
  if (seen != 0 && OwnerOf(seen) == Owner(open)) (void)Swap(word, seen, uint64_t{0});
}

void Marks::UnmarkRead(int fork, int open, int byte) noexcept {
  __atomic_fetch_and(&fBoard->readers[fork][byte], ~(uint64_t{1} << Owner(open)), __ATOMIC_SEQ_CST);
}

void Marks::MarkOpen(int fork, int open, int32_t permissions) noexcept {
  int me = Owner(open);
  // Adding 1 keeps an open with permissions 0 apart from the empty value 0.
  Store(&fBoard->opens[fork][me], static_cast<uint32_t>(permissions) + 1);
  for (int other = 0; other < kOwners; ++other) {
    // Only this very open is skipped; other opens of the same worker are separate owners and are
    // checked too.
    if (other == me) continue;
    int slot = other / kOpensPerWorker;
    uint32_t before = Generation(slot);
    uint32_t seen = Load(&fBoard->opens[fork][other]);
    uint32_t after = Generation(slot);
    if (seen == 0 || !Steady(before, after)) continue;
    int32_t theirs = static_cast<int32_t>(seen - 1);
    if (!DenyModesClash(theirs, permissions)) continue;
    OwnerNames names = Names(me, other);
    ReportViolation(fBoard,
                    "fork %d: open with permissions 0x%x granted to %s while %s has it "
                    "open with 0x%x",
                    fork, static_cast<unsigned>(permissions), names.me, names.other,
                    static_cast<unsigned>(theirs));
    return;
  }
}

void Marks::UnmarkOpen(int fork, int open) noexcept {
  Store(&fBoard->opens[fork][Owner(open)], uint32_t{0});
}

void Marks::Take(Snapshot* snapshot, int fork, int first, int last) const noexcept {
  // Generations are read before the words here, and Verify reads them after the words, so the two
  // readings enclose the whole access check.
  for (int s = 0; s < kSlots; ++s) snapshot->generations[s] = Generation(s);
  for (int b = first; b <= last; ++b) snapshot->words[b] = Load(&fBoard->writer[fork][b]);
}

// Needs the fork and a range that Take filled, since other words of the snapshot are not set. Only
// an answer of "no conflict" is tested; a reported conflict may come from a lock that has no mark
// yet or no longer has one.
void Marks::Verify(const Snapshot& snapshot, int fork, int open, int first, int last, bool write,
                   bool answeredFree) noexcept {
  if (!answeredFree) return;
  int me = Owner(open);
  for (int b = first; b <= last; ++b) {
    uint64_t before = snapshot.words[b];
    if (before == 0 || OwnerOf(before) == me) continue;
    int other = OwnerOf(before);
    int slot = other / kOpensPerWorker;
    // Grant numbers differ, so an equal word means the same grant and not a lock released and
    // taken again.
    if (Load(&fBoard->writer[fork][b]) != before) continue;
    if (!Steady(snapshot.generations[slot], Generation(slot))) continue;
    OwnerNames names = Names(me, other);
    ReportViolation(fBoard,
                    "fork %d byte %d: %s by %s answered no conflict while %s held a "
                    "write lock on it throughout",
                    fork, b, write ? "XantCanWrite" : "XantCanRead", names.me, names.other);
    return;
  }
}

void ClearSlotMarks(Board* board, int slot) noexcept {
  // For slot 2 this is 0xf shifted left by 8, or 0xf00: the bits of owners 8 to 11.
  uint64_t slotBits = ((uint64_t{1} << kOpensPerWorker) - 1) << (slot * kOpensPerWorker);
  for (int fork = 0; fork < kForks; ++fork) {
    for (int b = 0; b < kBytes; ++b) {
      uint64_t* word = &board->writer[fork][b];
      uint64_t seen = Load(word);
      // Live workers may take over a dead owner's mark at the same moment; the swap then fails and
      // leaves their mark in place.
      if (seen != 0 && OwnerOf(seen) / kOpensPerWorker == slot) (void)Swap(word, seen, uint64_t{0});
      __atomic_fetch_and(&board->readers[fork][b], ~slotBits, __ATOMIC_SEQ_CST);
    }
    for (int o = 0; o < kOpensPerWorker; ++o) {
      Store(&board->opens[fork][slot * kOpensPerWorker + o], uint32_t{0});
    }
  }
}

}  // namespace chaos
