// ChaosBoard: the memory that the chaos run's parent and its worker
// processes share (one MAP_SHARED | MAP_ANONYMOUS mapping made before the
// first fork), and the marks through which the workers check each other.
//
// What it is for: the library says which locks and opens it granted; the
// board says which ones were in force at the same moment. A worker marks
// what the library granted it right after the call returned and unmarks it
// right before it gives it back, so a mark lies inside the time the grant
// was held. Two marks that may not stand together (two write locks on one
// byte, a write and a read lock of two owners, two opens whose deny modes
// clash) mean the library granted both at once: a violation, reported with
// both owners named.
//
// Owners. A worker runs in one of kSlots slots; each of its opens has its
// own session value, so an owner of locks is (slot, open index), numbered
// slot * kOpensPerWorker + open: 64 owners, one bit each.
//
// Marks, per fork (file * 2 + fork type - 1) and byte (0 to kBytes - 1):
//   writer[fork][byte]  0, or (grant seq << 8) | (owner + 1) of a write lock
//   readers[fork][byte] bit o set while owner o holds a read lock on it
//   opens[fork][owner]  0, or the permission bits + 1 of owner o's open
// A grant sequence number makes each write mark unique, so that an access
// check can tell that the same lock stood before and after it.
//
// Dead workers. The parent raises a slot's generation to an even value
// before it kills the worker, clears the slot's marks after it reaped it,
// and raises the generation to odd again before it forks the next worker
// there. Marks of a slot whose generation is even, or changed while they
// were read, are stale: the library may rightly grant over them (the victim
// died, or is dying with its locks about to go), so they are taken over, not
// reported. A mark is reported only when its slot had one odd generation
// across the reading.
//
// Concurrency: every word is read and written with sequentially consistent
// atomics. A grant is marked first and checked afterwards, so of two
// grants that overlap in time the later one to check always sees the other.
#ifndef XANT_TESTS_CHAOS_CHAOSBOARD_H_
#define XANT_TESTS_CHAOS_CHAOSBOARD_H_

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

namespace chaos {

constexpr int kSlots = 16;
constexpr int kOpensPerWorker = 4;
constexpr int kOwners = kSlots * kOpensPerWorker;
static_assert(kOwners <= 64, "one bit per owner in a reader word");
constexpr int kMaxFiles = 16;
constexpr int kForks = kMaxFiles * 2;
constexpr int kBytes = 256;  // the locked part of every fork: [0, kBytes)
constexpr int kMaxViolations = 32;
constexpr int kMessageLength = 240;

// What a worker is doing, for the watchdog's report.
enum Op : uint32_t {
  kOpIdle,
  kOpInit,
  kOpOpenPath,
  kOpOpenRef,
  kOpLock,
  kOpUnlock,
  kOpCanRead,
  kOpCanWrite,
  kOpCloseRef,
  kOpClose,
  kOpLockWait,
  kOpCount
};
const char* OpName(uint32_t op) noexcept;

// Counters that a worker adds to; the parent sums them over every slot.
// They survive the worker's death, so a killed worker's calls still count.
struct Figures {
  uint64_t calls;
  uint64_t readGrants;
  uint64_t writeGrants;
  uint64_t conflicts;
  uint64_t opens;
  uint64_t openDenied;
  uint64_t flockDenied;
  uint64_t accessChecks;
  uint64_t unlocks;
  uint64_t restarts;
  uint64_t unexpected;
  // The sleeping waits on the file's mutexes, counted at their crash points:
  // a waiter marked a held word and went to sleep on it; a release found
  // the mark and woke a sleeper.
  uint64_t sleepMarks;
  uint64_t wakes;
  // The waiting locks (XantByteRangeLockWait with a short limit): granted
  // ones count as grants above as well; the others ran out of time or
  // would have closed a cycle of waiting sessions.
  uint64_t waitGrants;
  uint64_t waitTimeouts;
  uint64_t deadlocks;
};

struct Slot {
  uint32_t generation;  // odd: a worker runs here; even: none, or being killed
  int32_t pid;
  uint32_t inCall;       // 1 while the worker is inside a call of the library
  uint32_t op;           // the Op of that call
  uint64_t callStartMs;  // NowMs() when that call began
  uint64_t beatMs;       // NowMs() at the worker's last step (in a call or not)
  Figures figures;
};

struct Board {
  uint32_t stop;  // set by the parent: workers finish and close
  uint64_t grantSeq;
  uint32_t violations;  // grants that may not stand together
  uint32_t unexpected;  // calls that answered what they may not
  uint32_t messageCount;
  uint32_t keptMessages;  // how many texts to keep and print (at most kMaxViolations)
  char messages[kMaxViolations][kMessageLength];
  Slot slots[kSlots];
  uint64_t writer[kForks][kBytes];
  uint64_t readers[kForks][kBytes];
  uint32_t opens[kForks][kOwners];
};

// Makes the shared board (zeroed); null when the mapping fails.
Board* MakeBoard() noexcept;

// Milliseconds of the monotonic clock (the same clock in every process).
uint64_t NowMs() noexcept;

// The deny-mode rule: true when an open with permissions a and one with b
// may not be in force at once (it is the same either way round).
bool DenyModesClash(int32_t a, int32_t b) noexcept;

// Records a violation, or an unexpected answer of a call (counted always,
// the text kept for the first ones), and prints it at once.
void ReportViolation(Board* board, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));
void ReportUnexpected(Board* board, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

// The marks one worker makes. Every function checks what it marks against
// the other owners' marks and reports what may not stand together.
class Marks {
 public:
  Marks(Board* board, int slot) noexcept : fBoard(board), fSlot(slot) {}

  // After the library granted a write lock (or a read lock) on
  // [first, last] of fork to owner open.
  void MarkWrite(int fork, int open, int first, int last) noexcept;
  void MarkRead(int fork, int open, int first, int last) noexcept;
  // Before the lock is given back. The caller says which bytes no other
  // lock of the same kind of this owner still covers (only those are
  // unmarked).
  void UnmarkWrite(int fork, int open, int byte) noexcept;
  void UnmarkRead(int fork, int open, int byte) noexcept;

  // After an open succeeded / before it is closed.
  void MarkOpen(int fork, int open, int32_t permissions) noexcept;
  void UnmarkOpen(int fork, int open) noexcept;

  // An access check: Snapshot before the call, then Verify with the call's
  // answer: a check answered "no conflict" while another owner's write lock
  // (the same grant, seen before and after) stood on the range is reported.
  struct Snapshot {
    uint64_t words[kBytes];
    uint32_t generations[kSlots];
  };
  void Take(Snapshot* snapshot, int fork, int first, int last) const noexcept;
  void Verify(const Snapshot& snapshot, int fork, int open, int first, int last, bool write,
              bool answeredFree) noexcept;

 private:
  int Owner(int open) const noexcept { return fSlot * kOpensPerWorker + open; }
  // Whether the slot ran one worker throughout [before, after].
  static bool Steady(uint32_t before, uint32_t after) noexcept {
    return before == after && (before & 1u) != 0;
  }
  uint32_t Generation(int slot) const noexcept;
  void Describe(int owner, char* out, size_t size) const noexcept;
  // The two owners of a violation, as its report names them.
  struct OwnerNames {
    char me[96];
    char other[96];
  };
  OwnerNames Names(int me, int other) const noexcept;

  Board* fBoard;
  int fSlot;
};

// The parent's part: clears every mark of a slot whose worker is dead.
void ClearSlotMarks(Board* board, int slot) noexcept;

}  // namespace chaos

#endif  // XANT_TESTS_CHAOS_CHAOSBOARD_H_
