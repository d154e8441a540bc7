// HoldRegistry: which of the file's mutexes (DBMutex) the threads of this
// process hold, as only this process knows it.
//
// A DBMutex names its holder by pid, and a pid in the file is no proof that
// this process took the hold: a process that died holding a mutex leaves its
// pid there for the next process given that number. So each thread keeps
// the list of the mutexes it took (for its own recursion: a thread holds a
// mutex exactly when ownerPID is this pid and its own list names it), and
// the lists of all the threads of the process, together, tell whether this
// pid's hold in the file is a live one (some thread took it) or an orphan.
//
// Each thread's list lives in a slot of a process-wide table, claimed on the
// thread's first take and given back when the thread ends. A slot is one
// thread's, written by that thread alone, and has a cache line (two) of its
// own, so the takes and releases of threads on different mutexes share no
// line of process memory. Other threads only read the slots (to judge an
// orphan, which is rare), and clear entries when a mapping goes away.
//
// Concurrency: lock-free; every word is an atomic. A take publishes its
// entry before its compare-and-swap on the mutex word, which orders with
// release (host::SpinLockTry), so a thread that sees this pid in the word
// also sees the entry of the thread that put it there; a release clears its
// entry only after the word is let go, so a thread that finds no entry sees
// the word already let go when it looks again (DBMutex::ForceRelease looks
// again). A forked child (another pid) starts with no holds: the slots it
// inherits carry the parent's pid and count for nothing in it.
//
// Capacities, chosen somewhat arbitrarily: a slot lists kSlotEntries
// mutexes (a thread holds at most three at once: database, table, one
// record); past that its holds are counted, not listed, and the pid alone is
// trusted again, for that thread's recursion and for the process's orphan
// rule. A thread that finds the table full lists its holds in a slot of its
// own that no other thread sees, and counts them in one process-wide word
// that makes the pid alone trusted for the orphan rule while it holds any.
#ifndef XANT_DB_HOLDREGISTRY_H_
#define XANT_DB_HOLDREGISTRY_H_

#include <cstdint>

struct DBMutex;

namespace holds {

// Whether the calling thread took m and has not let it go (or holds more
// mutexes than its list has room for).
bool HeldByThisThread(const DBMutex& m) noexcept;

// Lists m for the calling thread, published for the other threads before
// the caller's compare-and-swap on the word. Called before every attempt to
// take m; an attempt that fails takes the entry back (Retract).
void Announce(const DBMutex& m) noexcept;

// Takes the calling thread's entry for m off its list (the word already let
// go, or the attempt failed, or the mutex ended with its block).
void Retract(const DBMutex& m) noexcept;

// Where the calling thread lists m: the index of its entry, kUntracked for
// a hold counted past the list's room, kNotHeld when it holds none. With
// RetractAt, a release finds its entry once for both its test of the holder
// and its retraction; nothing else may change the thread's list in between.
constexpr int32_t kNotHeld = -1;
constexpr int32_t kUntracked = -2;
[[nodiscard]] int32_t FindOwn(const DBMutex& m) noexcept;
// Retract, given FindOwn's answer for m.
void RetractAt(const DBMutex& m, int32_t at) noexcept;

// Whether some thread of this process lists m (or the pid alone is trusted,
// see the capacities above).
bool HeldInProcess(const DBMutex& m) noexcept;

// Whether this pid's hold of m is an orphan: namesThisPid(m) (a fresh look
// at the word) says the word names this pid, and no thread of this process
// took it, judged so that a hold let go and taken again by threads of this
// process meanwhile is never taken for one (see HoldRegistry.cpp). false
// when it cannot tell; the caller asks again later.
bool NoThreadTook(const DBMutex& m, bool (*namesThisPid)(const DBMutex&)) noexcept;

// Takes every thread's entries for mutexes in [begin, end) off the lists: a
// mapping that goes away. The calling thread's own counted holds past its
// list are kept; another thread's are out of its reach.
void ForgetIn(const void* begin, const void* end) noexcept;

}  // namespace holds

#endif  // XANT_DB_HOLDREGISTRY_H_
