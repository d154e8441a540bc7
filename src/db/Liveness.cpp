#include "db/Liveness.h"

#include <atomic>
#include <cstddef>

#include "XantNLM.h"
#include "db/Layout.h"
#include "host/HostSys.h"

namespace liveness {
namespace {

// The database descriptors this process keeps open (one per start-up; a
// process that starts the library twice without shutting it down keeps two).
// Chosen somewhat arbitrarily: more start-ups than this in one process only
// lose the re-taking of the liveness byte after a close.
//
// Each slot packs the pid that registered the descriptor (high 32 bits) and
// the descriptor + 1 (low 32 bits), 0 when empty. A child forked from a
// started process inherits its parent's slots and descriptors, but none of
// its start-ups: the liveness byte is re-taken only through descriptors that
// the current pid registered itself, so that a child that starts and shuts
// down the library is gone once it has shut down.
constexpr size_t kMaxDescriptors = 16;
std::atomic<uint64_t> gDescriptors[kMaxDescriptors] = {};

uint64_t PackDescriptor(int fd) noexcept {
  return (uint64_t{static_cast<uint32_t>(gPID)} << 32) | static_cast<uint32_t>(fd + 1);
}

// The descriptor of a slot, -1 when it is empty.
int SlotDescriptor(uint64_t slot) noexcept {
  return slot == 0 ? -1 : static_cast<int>(static_cast<uint32_t>(slot)) - 1;
}

bool RegisteredByThisProcess(uint64_t slot) noexcept {
  return slot != 0 && static_cast<int32_t>(slot >> 32) == gPID;
}

// The cache of pids found alive. Each entry packs the pid (high 32 bits) and
// the low 32 bits of the millisecond clock when it was found alive. A pid
// maps to a set of kWays entries; a new answer replaces the oldest of them.
constexpr size_t kSets = 64;
constexpr size_t kWays = 4;
std::atomic<uint64_t> gAlive[kSets * kWays] = {};

size_t SetOf(int32_t pid) noexcept {
  uint32_t h = static_cast<uint32_t>(pid) * 2654435761u;
  return (h >> 26) % kSets;
}

uint64_t Pack(int32_t pid, uint32_t stamp) noexcept {
  return (uint64_t{static_cast<uint32_t>(pid)} << 32) | stamp;
}

// The clock of the stamps. The coarse monotonic clock costs a fraction of
// the fine one, but its reading may lag the time by up to its resolution: a
// stamp read from it is trusted for that resolution (rounded up to whole
// milliseconds) less than kAliveCacheMilliseconds, so that an answer is
// never trusted longer in time. A coarse clock that would leave no trust at
// all is not used: the fine clock is read, with the whole limit.
struct StampClock {
  bool coarse;
  uint32_t trustMilliseconds;  // ages below this are trusted
};

StampClock ChooseStampClock() noexcept {
  uint64_t resolution = host::CoarseMonotonicResolution();
  uint64_t lagMilliseconds =
      resolution == UINT64_MAX ? UINT64_MAX : (resolution + 999999) / 1000000;
  if (lagMilliseconds >= kAliveCacheMilliseconds) return {false, kAliveCacheMilliseconds};
  return {true, kAliveCacheMilliseconds - static_cast<uint32_t>(lagMilliseconds)};
}

// The choice, made once: bit 31 set once chosen, bit 30 the coarse clock,
// the trust in the low bits. A plain word rather than a static object,
// so that a judgement from the cache (every walk over another process's
// records makes one) has no guard to test and no path to a lock for it; two
// threads that choose at once store the same value.
std::atomic<uint32_t> gStampClock{0};
constexpr uint32_t kClockChosen = 0x80000000u;
constexpr uint32_t kClockCoarse = 0x40000000u;

__attribute__((noinline)) uint32_t ChooseStampClockWord() noexcept {
  StampClock chosen = ChooseStampClock();
  uint32_t word = kClockChosen | (chosen.coarse ? kClockCoarse : 0) | chosen.trustMilliseconds;
  gStampClock.store(word, std::memory_order_relaxed);
  return word;
}

StampClock Clock() noexcept {
  uint32_t word = gStampClock.load(std::memory_order_relaxed);
  if ((word & kClockChosen) == 0) word = ChooseStampClockWord();
  return {(word & kClockCoarse) != 0, word & ~(kClockChosen | kClockCoarse)};
}

uint32_t NowStamp() noexcept {
  if (Clock().coarse) return static_cast<uint32_t>(host::CoarseMonotonicNanoseconds() / 1000000);
  return static_cast<uint32_t>(GetElapsedMilliSeconds());
}

bool CachedAlive(int32_t pid, uint32_t now) noexcept {
  std::atomic<uint64_t>* set = &gAlive[SetOf(pid) * kWays];
  for (size_t i = 0; i < kWays; ++i) {
    uint64_t entry = set[i].load(std::memory_order_relaxed);
    if (static_cast<int32_t>(entry >> 32) != pid || entry == 0) continue;
    uint32_t age = now - static_cast<uint32_t>(entry);
    // Stamps and readings are whole milliseconds, rounded down: an age below
    // the limit in them is below it in time (at "<=" an answer could be
    // trusted for almost a millisecond more).
    if (age < Clock().trustMilliseconds) return true;
  }
  return false;
}

void RememberAlive(int32_t pid, uint32_t now) noexcept {
  std::atomic<uint64_t>* set = &gAlive[SetOf(pid) * kWays];
  size_t victim = 0;
  uint32_t oldest = 0;
  for (size_t i = 0; i < kWays; ++i) {
    uint64_t entry = set[i].load(std::memory_order_relaxed);
    if (static_cast<int32_t>(entry >> 32) == pid || entry == 0) {
      victim = i;
      break;
    }
    uint32_t age = now - static_cast<uint32_t>(entry);
    if (age >= oldest) {
      oldest = age;
      victim = i;
    }
  }
  set[victim].store(Pack(pid, now), std::memory_order_relaxed);
}

void Forget(int32_t pid) noexcept {
  std::atomic<uint64_t>* set = &gAlive[SetOf(pid) * kWays];
  for (size_t i = 0; i < kWays; ++i) {
    uint64_t entry = set[i].load(std::memory_order_relaxed);
    if (static_cast<int32_t>(entry >> 32) == pid) {
      set[i].compare_exchange_strong(entry, 0, std::memory_order_relaxed);
    }
  }
}

uint64_t PrimaryByte(int32_t pid) noexcept {
  return layout::kLivenessLockBase + static_cast<uint32_t>(pid);
}

uint64_t AlternateBytes(int32_t pid) noexcept {
  return layout::kLivenessAlternateBase +
         uint64_t{static_cast<uint32_t>(pid)} * layout::kLivenessAlternates;
}

// A write lock of another process on one of pid's bytes (its own byte, then
// its alternatives); read locks are not seen.
host::RangeHolder OtherWriterOf(int fd, int32_t pid) noexcept {
  host::RangeHolder writer = host::WriteLockHolder(fd, PrimaryByte(pid), 1);
  if (writer.kind != host::RangeHolder::Kind::kNone) return writer;
  return host::WriteLockHolder(fd, AlternateBytes(pid), layout::kLivenessAlternates);
}

// Whether a write lock that F_GETLK reports with the pid `reported` is held
// by the process that the file knows as pid. The same number is; 0 is an
// owner in a pid namespace this process cannot see, which the rules count
// as alive (docs/design.md, "Pid reuse and pid namespaces"); -1 is an open file
// description's lock, which no process of the library takes. Any other
// number is a process this one sees under another number: the owner itself
// when it lives in a pid namespace below this one and knows itself as pid
// there (its NSpid line says so), else a stranger. When the system cannot
// tell, the lock counts: a live holder is never broken on a guess.
bool HeldByProcess(int32_t reported, int32_t pid) noexcept {
  if (reported == pid || reported == 0) return true;
  if (reported < 0) return false;
  return host::ProcessKnownInItsNamespaceAs(reported, pid) != host::PidAnswer::kNo;
}

// Whether pid holds one of its bytes with a write lock: 1 yes, 0 no, -1 the
// question failed. One F_GETLK for a process on its own byte, two otherwise.
int HeldByWriteLock(int fd, int32_t pid) noexcept {
  host::RangeHolder primary = host::WriteLockHolder(fd, PrimaryByte(pid), 1);
  if (primary.kind == host::RangeHolder::Kind::kFailed) return -1;
  if (primary.kind == host::RangeHolder::Kind::kWrite && HeldByProcess(primary.pid, pid)) return 1;
  host::RangeHolder alternate =
      host::WriteLockHolder(fd, AlternateBytes(pid), layout::kLivenessAlternates);
  if (alternate.kind == host::RangeHolder::Kind::kFailed) return -1;
  bool held =
      alternate.kind == host::RangeHolder::Kind::kWrite && HeldByProcess(alternate.pid, pid);
  return held ? 1 : 0;
}

// Takes this process's byte through fd: its own, else the first of its
// alternatives that no read lock covers.
LivenessTake TakeByte(int fd) noexcept {
  const int32_t pid = gPID;
  // Another live user of this pid number (in another pid namespace) holds
  // one of its bytes: this process must not mix its records with that one's.
  host::RangeHolder writer = OtherWriterOf(fd, pid);
  if (writer.kind == host::RangeHolder::Kind::kFailed) return {LivenessTake::Outcome::kFailed, 0};
  if (writer.kind == host::RangeHolder::Kind::kWrite) {
    return {LivenessTake::Outcome::kPidInUse, writer.pid};
  }
  host::RangeLock taken = host::TryWriteLockRange(fd, PrimaryByte(pid), 1);
  for (uint32_t k = 0; taken == host::RangeLock::kBusy && k < layout::kLivenessAlternates; ++k) {
    taken = host::TryWriteLockRange(fd, AlternateBytes(pid) + k, 1);
  }
  if (taken == host::RangeLock::kTaken) return {LivenessTake::Outcome::kTaken, 0};
  if (taken == host::RangeLock::kFailed) return {LivenessTake::Outcome::kFailed, 0};
  // Every byte is busy: a user of this pid came meanwhile, or read locks
  // cover them all.
  writer = OtherWriterOf(fd, pid);
  if (writer.kind == host::RangeHolder::Kind::kWrite) {
    return {LivenessTake::Outcome::kPidInUse, writer.pid};
  }
  host::RangeHolder reader = host::AnyLockHolder(fd, PrimaryByte(pid), 1);
  return {LivenessTake::Outcome::kCovered,
          reader.kind == host::RangeHolder::Kind::kRead ? reader.pid : 0};
}

// Whether pid holds its liveness byte on a database file this process keeps
// open: 1 on one of them, 0 on none, -1 when no descriptor is kept or every
// question failed. The stored pid lies in one of those files, and nothing
// here knows which: a holder alive on any of them is never broken (a dead
// one is seen gone on all). A process has one database open as a rule, and
// a live pid is found on the first descriptor asked.
int HeldOnAnyDatabase(int32_t pid) noexcept {
  int answer = -1;
  for (auto& slot : gDescriptors) {
    int stored = SlotDescriptor(slot.load(std::memory_order_relaxed));
    if (stored < 0) continue;
    int held = HeldByWriteLock(stored, pid);
    if (held > 0) return held;
    if (held == 0) answer = 0;
  }
  return answer;
}

// Asks the system whether pid is gone and records the answer: alive with
// the stamp `before`, read before the question so that the answer's age is
// never under-counted; gone by forgetting the pid. Kept out of line: a
// judgement from the cache, the common one in a walk, then needs neither
// its registers nor its frame.
__attribute__((noinline)) bool Ask(int32_t pid, uint32_t before) noexcept {
  int held = HeldOnAnyDatabase(pid);
  // Without a database descriptor, or when the question fails, the plain
  // probe of the pid is the best answer there is.
  bool gone = held < 0 ? host::ProcessMissing(pid) : held == 0;
  if (gone) {
    Forget(pid);
  } else {
    RememberAlive(pid, before);
  }
  return gone;
}

}  // namespace

LivenessTake TakeLivenessLock(int fd) noexcept {
  if (fd < 0) return {LivenessTake::Outcome::kFailed, 0};
  LivenessTake taken = TakeByte(fd);
  if (taken.outcome != LivenessTake::Outcome::kTaken) return taken;
  for (auto& slot : gDescriptors) {
    uint64_t expected = 0;
    if (slot.compare_exchange_strong(expected, PackDescriptor(fd))) break;
  }
  return taken;
}

void CloseDatabaseDescriptor(int fd) noexcept {
  if (fd < 0) return;
  // Forget the descriptor whoever registered it: after the close its number
  // may be reused for any file.
  for (auto& slot : gDescriptors) {
    uint64_t stored = slot.load(std::memory_order_relaxed);
    if (SlotDescriptor(stored) == fd) slot.compare_exchange_strong(stored, 0);
  }
  host::CloseFile(fd);
  // The close dropped every record lock this process had on the file,
  // including the liveness byte that its other start-ups still rely on.
  for (auto& slot : gDescriptors) {
    uint64_t stored = slot.load(std::memory_order_relaxed);
    // A reader that waited for a read lock on the byte may have been given
    // it in between: then an alternative byte is taken.
    if (RegisteredByThisProcess(stored)) (void)TakeByte(SlotDescriptor(stored));
  }
}

bool ProcessGone(int32_t pid) noexcept {
  WalkClock clock;
  return ProcessGone(pid, &clock);
}

namespace {

// ProcessGone's question to the system, for a pid the cache does not
// vouch for.
__attribute__((noinline)) bool AskInWalk(int32_t pid, WalkClock* clock, bool* asked) noexcept {
  if (asked != nullptr) *asked = true;
  bool gone = Ask(pid, clock->now);
  // The question took a system call: the walk reads the clock again.
  clock->now = NowStamp();
  return gone;
}

}  // namespace

bool ProcessGone(int32_t pid, WalkClock* clock, bool* asked) noexcept {
  if (asked != nullptr) *asked = false;
  if (pid == 0 || pid == gPID) return false;
  if (pid < 0) return true;
  if (!clock->read) {
    clock->now = NowStamp();
    clock->read = true;
  }
  if (CachedAlive(pid, clock->now)) return false;
  return AskInWalk(pid, clock, asked);
}

bool ProcessGoneNow(int32_t pid) noexcept {
  if (pid == 0 || pid == gPID) return false;
  if (pid < 0) return true;
  return Ask(pid, NowStamp());
}

bool OtherUserAlive(int fd) noexcept {
  // Every positive pid's byte and its alternatives: one F_GETLK over each
  // range. A write lock of any process counts (none but a user of the file
  // takes one there); read locks, which any reader can take, do not.
  if (host::WriteLockHolder(fd, layout::kLivenessLockBase, layout::kLivenessPIDSpan).kind !=
      host::RangeHolder::Kind::kNone) {
    return true;
  }
  if (host::WriteLockHolder(fd, layout::kLivenessAlternateBase,
                            layout::kLivenessPIDSpan * layout::kLivenessAlternates)
          .kind != host::RangeHolder::Kind::kNone) {
    return true;
  }
  // A process's own locks never stand in its way: its other start-ups are
  // found by their descriptors.
  for (auto& slot : gDescriptors) {
    uint64_t stored = slot.load(std::memory_order_relaxed);
    int other = SlotDescriptor(stored);
    if (RegisteredByThisProcess(stored) && other != fd && host::SameOpenFile(fd, other)) {
      return true;
    }
  }
  return false;
}

void ForgetCachedAnswers() noexcept {
  for (auto& entry : gAlive) entry.store(0, std::memory_order_relaxed);
}

}  // namespace liveness
