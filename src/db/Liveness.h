// Liveness: the judgement of a pid stored in the database file.
//
// A pid in the file is alive exactly when some process holds its liveness
// byte, a one-byte write record lock at kLivenessLockBase + pid on the
// database file (F_GETLK answers that). Every process takes its byte in
// DB::Open before it first stores its pid, and holds it until its shut-down;
// the kernel drops it when the process dies, and a forked child does not
// inherit it. So:
//  - a dead holder whose pid was given to a process that does not use this
//    database is seen as gone, and its mutexes and records are freed;
//  - a live holder in another pid namespace that shares the file is seen as
//    alive (its lock is visible through the shared file), never broken;
//  - the caller's own pid is alive without a probe.
// InvalidPID, the exported helper, keeps its own meaning (kill(pid, 0)).
//
// Pids found alive are remembered in a small process-local cache for at most
// kAliveCacheMilliseconds. The cache serves one purpose: a walk over other
// owners' records (ListCursor::Live) steps over the records of live owners,
// and unlinks those of dead ones, without a system call per owner. Such a
// judgement never decides an answer on its own: a stale "alive" there only
// leaves a dead owner's record in place for a later walk to remove.
//
// Whatever is refused because of another process, or waited for, is judged
// by ProcessGoneNow, which asks the system whatever the cache holds: a deny
// conflict, a lock conflict, a failed access check, a mutex that another
// process blocks, a full process table. So a process that has died refuses
// nothing from the moment the kernel has dropped its liveness byte (before
// its parent can reap it), in every process, however recently that process
// saw it alive. A pid found gone is never cached (its number may be reused).
//
// The trap of POSIX record locks: closing any descriptor of a file drops
// every lock the process holds on it. DB keeps the database file open once
// per start-up, and when it closes a descriptor, ReleaseLivenessLock takes
// the byte again through any other descriptor of the process that is still
// open, so that a second start-up in one process keeps its lock.
//
// Concurrency: every function is safe for threads; the cache is lock-free.
#ifndef XANT_DB_LIVENESS_H_
#define XANT_DB_LIVENESS_H_

#include <cstdint>

namespace liveness {

constexpr uint32_t kAliveCacheMilliseconds = 10;

// Takes this process's liveness byte through fd and remembers fd as one of
// the process's database descriptors. False when the lock cannot be had.
[[nodiscard]] bool TakeLivenessLock(int fd) noexcept;

// Closes fd, forgets it, and takes the liveness byte again through the
// process's other database descriptors (the close dropped it).
void CloseDatabaseDescriptor(int fd) noexcept;

// True when the process with this pid no longer uses the database. A pid of
// 0 or the caller's own is never gone; a negative one always is. An answer
// "alive" may come from the cache: only for walks that step over records
// (see above), never for a refusal.
[[nodiscard]] bool ProcessGone(int32_t pid) noexcept;

// ProcessGone asked of the system now (one F_GETLK), the cache unread: the
// judgement that a refusal or a wait rests on. An answer "alive" refreshes
// the cache, one "gone" removes the pid from it.
[[nodiscard]] bool ProcessGoneNow(int32_t pid) noexcept;

// The cache's clock as one walk over many records reads it: once, at the
// first judgement that needs it, and again after each judgement that had to
// ask the system (the only slow steps of a walk). A reading costs about as
// much as the rest of a judgement from the cache; a walk among the records
// of many processes would otherwise read it once per record.
struct WalkClock {
  uint32_t now = 0;
  bool read = false;
};
// ProcessGone with the walk's clock. *asked, when given, tells whether the
// answer came from the system rather than the cache (a fresh answer, which a
// walk need not ask for again).
[[nodiscard]] bool ProcessGone(int32_t pid, WalkClock* clock, bool* asked = nullptr) noexcept;

// Whether any process other than this start-up uses the database open on fd:
// another process holds a liveness byte on it (any pid), or another start-up
// of this process has the same file open. A question that fails counts as
// yes. No cache: the answer decides whether the file may be made anew.
[[nodiscard]] bool OtherUserAlive(int fd) noexcept;

// Forgets every cached answer. Nothing in the library needs it (refusals
// never read the cache); tests that look at the cached judgement itself do.
void ForgetCachedAnswers() noexcept;

}  // namespace liveness

#endif  // XANT_DB_LIVENESS_H_
