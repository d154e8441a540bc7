// Liveness: the judgement of a pid stored in the database file.
//
// A pid in the file is alive exactly when that process holds its liveness
// byte with a write lock: a one-byte write record lock at
// kLivenessLockBase + pid on the database file, or on one of the pid's
// alternative bytes (Layout.h). F_GETLK, asked whether a read lock could be
// had, reports such a lock with its owner's pid and never a read lock. Every
// process takes its byte in DB::Open before it first stores its pid, and
// holds it until its shut-down; the kernel drops it when the process dies,
// and a forked child does not inherit it. So:
//  - a dead holder whose pid was given to a process that does not use this
//    database is seen as gone, and its mutexes and records are freed;
//  - a live holder in another pid namespace that shares the file is seen as
//    alive (its lock is visible through the shared file), never broken: an
//    owner that F_GETLK cannot name (pid 0: a namespace this process cannot
//    see) counts, and so does one that it names by another number when the
//    owner knows itself as the pid in its own namespace, or when the system
//    cannot tell;
//  - the caller's own pid is alive without a probe.
// InvalidPID, the exported helper, keeps its own meaning (kill(pid, 0)).
//
// Why a write lock, by that process: a user who may only read the file (a
// DB_Mode that lets the group or others read it; Config.h refuses such a
// mode, but a file made readable by hand keeps its mode) can take read locks
// anywhere in it, but no write lock (that needs a descriptor open for
// writing). Were any lock on the byte to count, such a reader could keep a
// dead holder alive with a read lock on its byte (taken the instant the
// holder died, by an F_SETLKW that waited for it), and the dead holder's
// opens and locks would still be enforced. A reader's read lock on a
// newcomer's byte, in turn, makes the newcomer take an alternative byte
// instead of failing; a reader who covers every alternative too is named in
// the failure.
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

// What TakeLivenessLock found.
struct LivenessTake {
  enum class Outcome {
    kTaken,     // this process holds its byte, or an alternative
    kPidInUse,  // another live user of this pid number (another pid
                // namespace) holds one of its bytes; holder: its pid as
                // F_GETLK gives it (0 when this process cannot see it)
    kCovered,   // read locks of other processes cover the byte and every
                // alternative; holder: the pid of one of them (0 unknown)
    kFailed,    // a record lock on the file cannot be taken or asked about
  };
  Outcome outcome;
  int32_t holder;
};

// Takes this process's liveness byte (or, under another process's read
// lock, one of its alternatives) through fd and remembers fd as one of the
// process's database descriptors.
[[nodiscard]] LivenessTake TakeLivenessLock(int fd) noexcept;

// Closes fd, forgets it, and takes the liveness byte again through the
// process's other database descriptors (the close dropped it).
void CloseDatabaseDescriptor(int fd) noexcept;

// True when the process with this pid no longer uses the database. A pid of
// 0 or the caller's own is never gone; a negative one always is. An answer
// "alive" may come from the cache: only for walks that step over records
// (see above), never for a refusal.
[[nodiscard]] bool ProcessGone(int32_t pid) noexcept;

// ProcessGone asked of the system now (one F_GETLK for a live process on
// its own byte, two for a dead one), the cache unread: the judgement that a
// refusal or a wait rests on. An answer "alive" refreshes the cache, one
// "gone" removes the pid from it.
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
