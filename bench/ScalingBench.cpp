// Group 4: scaling with the work on one file.
//
//  - A pair among N locks of another owner: another process (a child that
//    started the library) holds N disjoint write locks [200 i, 200 i + 99] on
//    the file; this process takes and drops a 100-byte lock at the end of
//    them and in a gap in the middle. The kernel's peer: the same N locks
//    held with F_SETLK by another process on a file of its own, and the same
//    pairs with F_SETLK.
//  - The same pair at the end among N locks held by N other live processes,
//    one lock each: every record passed has another owner to judge.
//  - The release of many: the cost of the last of N unlocks, whose block
//    joins the free list after the N - 1 blocks freed before it (the list
//    is a stack, so the free should cost the same whatever N). The kernel's
//    last unlock finds its list empty whatever N was, so its peer is one
//    unlock.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"

namespace xant_bench {
namespace {

constexpr uint64_t kStride = 200;
constexpr uint64_t kLength = 100;
constexpr int kCounts[] = {1, 10, 100, 1000, 10000};
constexpr int kProcessCounts[] = {1, 10, 100};

enum class Where { kEnd, kMiddle };

// The parent's range among N locks at [200 i, 200 i + 99].
uint64_t RangeStart(Where where, int n) {
  if (where == Where::kEnd) return uint64_t(n) * kStride;
  return uint64_t(n / 2) * kStride + kLength;
}

// A range that meets the highest of the N locks.
uint64_t ConflictStart(int n) { return uint64_t(n - 1) * kStride + kLength / 2; }

// The holders of one kind of setup, kept between the runs of the
// benchmarks that share it (they run one after the other).
struct Holders {
  std::string key;
  uint64_t epoch = 0;
  std::vector<std::unique_ptr<Child>> children;
  NLMData* ref = nullptr;
  int peer = -1;

  void Clear() {
    // A database prepared since has stopped the library and freed the
    // reference with it.
    if (ref != nullptr && epoch == DatabaseEpoch() && LibraryStarted()) (void)XantCloseRef(ref);
    ref = nullptr;
    if (peer >= 0) close(peer);
    peer = -1;
    for (auto& child : children) child->Quit();
    children.clear();
    key.clear();
  }
};

Holders& Current() {
  static Holders* holders = [] {
    auto* made = new Holders;
    AtFinish([made] { made->Clear(); });
    return made;
  }();
  return *holders;
}

// The child's locks: through the library on scale.dat and with F_SETLK on
// scale-peer.dat, the ranges [200 i, 200 i + 99] for first <= i < end, taken
// from the highest down so that each new lock goes to the head of the list
// (both lists are then built in linear time).
std::unique_ptr<Child> StartHolder(int first, int end) {
  std::string file = PathIn("scale.dat");
  return std::make_unique<Child>([file, first, end](ChildLink& link) {
    return HoldUntilQuit(link, [&]() -> uint64_t {
      if (StartLibrary() != XantNoErr) return 1;
      NLMData* ref = nullptr;
      if (XantPosixOpen(file.c_str(), XantDataFork, XantRead | XantWrite, 0, 0644, &ref, 7,
                        false) != XantNoErr) {
        return 2;
      }
      int fd = OpenPeerFile("scale-peer.dat");
      if (fd < 0) return 3;
      for (int i = end - 1; i >= first; --i) {
        if (XantByteRangeLock(ref, XantWriteLock, i * kStride, kLength) != XantNoErr) return 4;
        if (!PosixLock(fd, i * kStride, kLength)) return 5;
      }
      return 0;
    });
  });
}

// N locks held by one other process (processes == 1) or by N processes with
// one lock each; this process started on the same database, with a
// reference to the file and a descriptor of the peer file.
Holders* Hold(benchmark::State& state, int n, int processes) {
  std::string key = std::to_string(n) + "/" + std::to_string(processes);
  Holders& held = Current();
  if (held.key == key && held.epoch == DatabaseEpoch()) return &held;
  held.Clear();
  PrepareDatabase("scale");
  TouchFile("scale.dat");
  TouchFile("scale-peer.dat");
  held.epoch = DatabaseEpoch();
  int step = n / processes;
  for (int p = 0; p < processes; ++p) {
    held.children.push_back(StartHolder(p * step, (p + 1) * step));
  }
  for (auto& child : held.children) {
    uint64_t ready = 1;
    if (!child->Receive(&ready) || ready != 0) {
      state.SkipWithError("a holding process failed");
      held.Clear();
      return nullptr;
    }
  }
  std::string file = PathIn("scale.dat");
  if (StartLibrary() != XantNoErr || XantPosixOpen(file.c_str(), XantDataFork, XantRead | XantWrite,
                                                   0, 0644, &held.ref, 1, false) != XantNoErr) {
    state.SkipWithError("start or open failed");
    held.Clear();
    return nullptr;
  }
  held.peer = OpenPeerFile("scale-peer.dat");
  held.key = key;
  return &held;
}

void LibraryPairAmong(benchmark::State& state, Where where, int n, int processes) {
  Holders* held = Hold(state, n, processes);
  if (held == nullptr) return;
  uint64_t start = RangeStart(where, n);
  for (auto _ : state) {
    XantStatus locked = XantByteRangeLock(held->ref, XantWriteLock, start, kLength);
    XantStatus unlocked = XantByteRangeUnlock(held->ref, XantWriteLock, start, kLength);
    if (locked != XantNoErr || unlocked != XantNoErr) {
      state.SkipWithError("lock or unlock failed");
      break;
    }
  }
  // A pair that ignored the other owner's locks would be no measure.
  if (XantByteRangeLock(held->ref, XantWriteLock, ConflictStart(n), kLength) != XantLockConflict) {
    state.SkipWithError("a conflict went unseen");
  }
  state.counters["N"] = n;
}

void KernelPairAmong(benchmark::State& state, Where where, int n, int processes) {
  Holders* held = Hold(state, n, processes);
  if (held == nullptr) return;
  uint64_t start = RangeStart(where, n);
  for (auto _ : state) {
    if (!PosixLock(held->peer, start, kLength) || !PosixUnlock(held->peer, start, kLength)) {
      state.SkipWithError("lock or unlock failed");
      break;
    }
  }
  if (PosixLock(held->peer, ConflictStart(n), kLength))
    state.SkipWithError("a conflict went unseen");
  state.counters["N"] = n;
}

// Iterations of the release benchmark: each rebuilds N locks around the one
// measured unlock, so the count falls as N grows.
int ReleaseIterations(int n) { return n >= 10000 ? 200 : n >= 1000 ? 2000 : 20000; }

void LibraryReleaseLast(benchmark::State& state, int n) {
  Current().Clear();
  PrepareDatabase("release");
  std::string file = TouchFile("release.dat");
  NLMData* ref = nullptr;
  if (StartLibrary() != XantNoErr || XantPosixOpen(file.c_str(), XantDataFork, XantRead | XantWrite,
                                                   0, 0644, &ref, 1, false) != XantNoErr) {
    state.SkipWithError("start or open failed");
    return;
  }
  // N - 1 locks above 1000, taken from the highest range down (each goes to
  // the head of the lock list), then the measured lock at [0, 99]. The N - 1
  // are dropped from the head of the list, each block pushed on the free
  // list; the last unlock's block then goes on top of all of them.
  const uint64_t base = 1000;
  for (auto _ : state) {
    bool ok = true;
    for (int j = n - 2; j >= 0 && ok; --j) {
      ok = XantByteRangeLock(ref, XantWriteLock, base + j * kStride, kLength) == XantNoErr;
    }
    ok = ok && XantByteRangeLock(ref, XantWriteLock, 0, kLength) == XantNoErr;
    for (int j = 0; j <= n - 2 && ok; ++j) {
      ok = XantByteRangeUnlock(ref, XantWriteLock, base + j * kStride, kLength) == XantNoErr;
    }
    uint64_t t0 = NowNanos();
    XantStatus last = XantByteRangeUnlock(ref, XantWriteLock, 0, kLength);
    uint64_t t1 = NowNanos();
    if (!ok || last != XantNoErr) {
      state.SkipWithError("lock or unlock failed");
      break;
    }
    state.SetIterationTime(double(t1 - t0) * 1e-9);
  }
  (void)XantCloseRef(ref);
  state.counters["N"] = n;
}

void KernelReleaseLast(benchmark::State& state) {
  int fd = OpenPeerFile("release-peer.dat");
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    bool ok = PosixLock(fd, 0, kLength);
    uint64_t t0 = NowNanos();
    ok = PosixUnlock(fd, 0, kLength) && ok;
    uint64_t t1 = NowNanos();
    if (!ok) {
      state.SkipWithError("lock or unlock failed");
      break;
    }
    state.SetIterationTime(double(t1 - t0) * 1e-9);
  }
  close(fd);
}

}  // namespace

void RegisterScalingBenchmarks() {
  for (int n : kCounts) {
    std::string suffix = "/" + std::to_string(n);
    benchmark::RegisterBenchmark(("scaling/library/end" + suffix).c_str(), LibraryPairAmong,
                                 Where::kEnd, n, 1);
    benchmark::RegisterBenchmark(("scaling/library/middle" + suffix).c_str(), LibraryPairAmong,
                                 Where::kMiddle, n, 1);
    benchmark::RegisterBenchmark(("scaling/fcntl/end" + suffix).c_str(), KernelPairAmong,
                                 Where::kEnd, n, 1);
    benchmark::RegisterBenchmark(("scaling/fcntl/middle" + suffix).c_str(), KernelPairAmong,
                                 Where::kMiddle, n, 1);
  }
  // N = 1 is the one-process case above.
  for (int n : kProcessCounts) {
    if (n == 1) continue;
    std::string suffix = "/" + std::to_string(n);
    benchmark::RegisterBenchmark(("processes/library/end" + suffix).c_str(), LibraryPairAmong,
                                 Where::kEnd, n, n);
    benchmark::RegisterBenchmark(("processes/fcntl/end" + suffix).c_str(), KernelPairAmong,
                                 Where::kEnd, n, n);
  }
  for (int n : kCounts) {
    benchmark::RegisterBenchmark(("release/library/" + std::to_string(n)).c_str(),
                                 LibraryReleaseLast, n)
        ->UseManualTime()
        ->Iterations(ReleaseIterations(n));
  }
  benchmark::RegisterBenchmark("release/fcntl", KernelReleaseLast)
      ->UseManualTime()
      ->Iterations(20000);
}

}  // namespace xant_bench
