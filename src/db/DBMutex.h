// DBMutex: a recursive mutex that lives inside the shared database file.
// It is held by one thread of one process: the file names the process (by
// its pid), and only that process knows which of its threads took it
// (HoldRegistry.h). Other processes see the pid alone.
//
// The file holds one in its header (the database mutex, which guards the
// whole file), one at the head of the process table and one in every file
// record. A zero-filled area is a free mutex.
//
// Concurrency
// spinLock is taken with a compare-and-swap from 0 that stores the taker's
// pid (acquire), and cleared with a releasing store, or a releasing
// exchange when the releaser saw the sleepers' mark. Its top bit
// (kSpinSleepers) says that a waiter may be asleep on the word: a waiter
// sets it before it sleeps, a waiter that has slept takes the word with it
// set (others may still sleep), and the releaser, which clears the whole
// word, wakes one sleeper when the bit was set. A mark set in the instant
// between the releaser's look and its plain store is lost with the store;
// its sleeper then wakes by itself (see Unlock in DBMutex.cpp). The pid stays in the low
// bits throughout (pids on Linux are below 2^22), so every reader masks the
// bit off (SpinHolder). ownerPID, lastOwnerPID and lockCount are written
// only by the holder of spinLock, or by ForceRelease under the init lock;
// waiting processes read ownerPID and spinLock without any lock, one
// aligned word at a time.
//
// Threads: a thread of the holder's process that does not hold the mutex
// waits for it as another process would (the same looks, pauses and
// sleeps); the thread that holds it may take it again (the recursion is
// the thread's). A thread of this process that meets this pid in the word
// asks the process's registry of holds whether one of its threads took it,
// and only when none did is it an orphan (see DBMutex.cpp).
//
// A blocker (the holder, or the taker named by spinLock) is judged gone or
// alive by asking the system (liveness::ProcessGoneNow), never from the
// cache of live pids: the first contender after a holder's death breaks the
// mutex, however recently it saw that holder alive. Grab asks when it first
// meets a blocker or the blocker changes, and again about once a millisecond
// while the same one blocks it (see DBMutex.cpp).
//
// Grab waits without limit, by design: it looks at the word before each
// compare-and-swap, pausing for exponentially longer between looks, for a
// bounded while; then it sleeps in the kernel on the word (a futex on the
// shared mapping), waking by itself every 20 ms (every 40 ms once it has
// waited a fifth of a second) to ask whether the holder died. The release of an uncontended mutex
// makes no system call. A holder that is alive but does not go on (stopped by SIGSTOP or in a
// debugger) keeps its waiters asleep until it goes on or dies.
//
// States:
//
//   Free --SpinLockTry--> Taking --store ownerPID--> Held(p, n)
//   Held(p, n) --Grab by p's holding thread--> Held(p, n + 1)
//   Held(p, n) --Release by p's holding thread--> Held(p, n - 1) or Free
//   Held(p, n) --p dies--> Orphaned --ForceRelease--> Free
//   Taking --taker dies--> Orphaned-while-taking --ForceRelease--> Free
//
// Invariants:
//   1. While spinLock is 0, ownerPID and lockCount are 0.
//   2. While ownerPID holds a pid, that process holds spinLock and
//      lockCount is at least 1.
//   3. Between a successful SpinLockTry and the store of ownerPID, spinLock
//      names the taker while ownerPID is still 0; readers tolerate it.
//   4. kSpinSleepers is never set in a free word: a waiter sets it only on
//      a held word, and every release clears the whole word.
#ifndef XANT_DB_DBMUTEX_H_
#define XANT_DB_DBMUTEX_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "db/ThreadAnnotations.h"

// A sleeper may be waiting in the kernel on spinLock (bit 31); the holder's
// pid is the rest of the word.
constexpr uint32_t kSpinSleepers = 0x80000000u;
constexpr uint32_t kSpinHolderMask = 0x7fffffffu;

// The pid that a spinLock word names (0 for a free word).
constexpr uint32_t SpinHolder(uint32_t word) noexcept { return word & kSpinHolderMask; }

// For the thread-safety analysis a DBMutex is a capability, and Grab,
// TryGrab and the releases take and give back one level of it. What the
// analysis cannot see: the file names the holder's process only (the pid in
// ownerPID), and which of its threads holds it is known in that process
// alone; the mutex is recursive within the holding thread; and a process
// that dies holding it leaves the hold in the file, under its pid, until a
// contender breaks it (ForceRelease). The bodies are the primitive itself
// (a compare-and-swap on spinLock), which the analysis does not know as a
// lock, so they are left out of it.
//
// Off Size Field
//   0    4 spinLock      0 free; while held, bits 0-30 the taker's pid
//                        (compare-and-swap from 0), bit 31 kSpinSleepers
//                        (set by a waiter before it sleeps; cleared, with
//                        the pid, by the releasing exchange)
//   4    4 ownerPID      pid of the holder; 0 while free or being taken
//   8    4 lastOwnerPID  pid that last released a level; 0 when taken anew
//  12    4 lockCount     recursion depth of the holder; 0 while free
struct XANT_CAPABILITY("mutex") DBMutex {
  uint32_t spinLock;
  int32_t ownerPID;
  int32_t lastOwnerPID;
  uint32_t lockCount;

  // Returns once the calling thread holds the mutex; waits without limit
  // (also for another thread of this process), breaking a dead holder's
  // hold.
  void Grab() noexcept XANT_ACQUIRE() XANT_NO_THREAD_SAFETY_ANALYSIS;
  // Takes the mutex when it is free, already held by the calling thread, or
  // held by a dead process; never waits for a live holder (another thread
  // of this process included).
  [[nodiscard]] bool TryGrab() noexcept XANT_TRY_ACQUIRE(true) XANT_NO_THREAD_SAFETY_ANALYSIS;
  // For a waiter that may look at the mutex only while another lock keeps
  // its block in place (the index's lookup of a file record: the database
  // mutex keeps the record, and the waiter must let it go before it
  // sleeps). Called under that lock: marks a held word so that its release
  // wakes a sleeper, and returns the marked word for the caller's sleep on
  // spinLock (host::FutexWait, after it let the lock go); 0 when the word
  // is free now (try again).
  [[nodiscard]] uint32_t MarkSleeper() noexcept;
  // TryGrab for such a waiter, which has slept on the word when slept is
  // true: a free word is then taken with kSpinSleepers set, since other
  // sleepers may remain and only the mark makes the next release wake one
  // of them.
  [[nodiscard]] bool TryGrabAfterWait(bool slept) noexcept
      XANT_TRY_ACQUIRE(true) XANT_NO_THREAD_SAFETY_ANALYSIS;
  // Drops one level; false, with nothing changed, when the calling thread
  // is not the holder.
  bool Release() noexcept XANT_RELEASE() XANT_NO_THREAD_SAFETY_ANALYSIS;
  // Drops every level at once; false when the calling thread is not the
  // holder.
  bool ReleaseAll() noexcept XANT_RELEASE() XANT_NO_THREAD_SAFETY_ANALYSIS;
  // Tells the analysis that the calling thread holds the mutex where it
  // cannot follow the hold (one handed over through a handle, or known from
  // the caller's argument). Checks nothing at run time.
  void AssertHeld() const noexcept XANT_ASSERT_CAPABILITY(this) {}
  // Forgets the calling thread's hold without touching the words: the mutex
  // ends with the block that holds it (a file record whose block is freed
  // by the thread that holds its mutex). For the analysis the hold ends
  // here; the body is the primitive's.
  void Abandon() noexcept XANT_RELEASE() XANT_NO_THREAD_SAFETY_ANALYSIS;
  // Forgets the holds of every thread of this process of every mutex in
  // [begin, end): a mapping that goes away (no thread may be taking one of
  // them meanwhile).
  static void ForgetHoldsIn(const void* begin, const void* end) noexcept;
  // Frees the mutex when its recorded holder (or its taker, while ownerPID
  // is still 0) is gone. See DBMutex.cpp for what it repairs.
  void ForceRelease() noexcept;

 private:
  void Take() noexcept;
  // TryGrab, taking a free word as value (this pid, with or without
  // kSpinSleepers).
  bool TryGrabWith(uint32_t value) noexcept;
  // Grab's wait for a mutex that another thread or process holds.
  void Wait() noexcept;
};

// Holds a DBMutex (one level of it) for a scope: every hold of a mutex of
// the file that begins and ends in one function goes through it, so that
// the analysis sees both ends and no path (an early return, an exception)
// leaves the mutex held.
class XANT_SCOPED_CAPABILITY DBMutexLock {
 public:
  explicit DBMutexLock(DBMutex& mutex) noexcept XANT_ACQUIRE(mutex) : fMutex(mutex) {
    fMutex.Grab();
  }
  // Takes over a level that the caller has just had (a try that succeeded).
  struct Adopt {};
  DBMutexLock(DBMutex& mutex, Adopt) noexcept XANT_REQUIRES(mutex) : fMutex(mutex) {}
  ~DBMutexLock() XANT_RELEASE() { (void)fMutex.Release(); }
  DBMutexLock(const DBMutexLock&) = delete;
  DBMutexLock& operator=(const DBMutexLock&) = delete;

 private:
  DBMutex& fMutex;
};

// Linux caps pid_max at 2^22 (PID_MAX_LIMIT), so a pid never reaches the
// flag bit.
static_assert(kSpinHolderMask >= (uint32_t{1} << 22) - 1 && (kSpinHolderMask & kSpinSleepers) == 0);
static_assert(offsetof(DBMutex, spinLock) == 0);
static_assert(offsetof(DBMutex, ownerPID) == 4);
static_assert(offsetof(DBMutex, lastOwnerPID) == 8);
static_assert(offsetof(DBMutex, lockCount) == 12);
static_assert(sizeof(DBMutex) == 16 && alignof(DBMutex) == 4);
static_assert(std::is_trivially_copyable_v<DBMutex> && std::is_standard_layout_v<DBMutex>);

#endif  // XANT_DB_DBMUTEX_H_
