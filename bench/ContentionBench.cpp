// Group 5: contention. P processes (P = 1, 2, 4, 8) each do lock+unlock
// pairs of a 100-byte write lock for a fixed time:
//  - disjoint: each on its own range of one shared file;
//  - shared:   all on the same range of one file (a process's attempt fails
//              while another holds the lock; only pairs whose lock was had
//              are counted);
//  - shared_read: all on the same range of one file with read locks (every
//              attempt is a pair; the list holds up to P locks of the range);
//  - separate: each on a file of its own.
// The library (every process started it on one database) against the
// kernel's F_SETLK on files of the same folder. Reported: the total pairs
// per second, the fairness (the slowest process's pairs over the fastest's)
// and the machine's core count.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"

namespace xant_bench {
namespace {

constexpr double kSeconds = 0.5;
constexpr uint64_t kLength = 100;
constexpr int kProcessCounts[] = {1, 2, 4, 8};

enum class Impl { kLibrary, kFcntl };
enum class Layout { kDisjoint, kShared, kSharedRead, kSeparate };

struct Task {
  Impl impl;
  Layout layout;
  int index;
};

std::string FileOf(const Task& task) {
  std::string base = task.impl == Impl::kLibrary ? "contend" : "contend-peer";
  if (task.layout == Layout::kSeparate) base += "-" + std::to_string(task.index);
  return base + ".dat";
}

uint64_t StartOf(const Task& task) {
  return task.layout == Layout::kDisjoint ? uint64_t(task.index) * 200 : 0;
}

// The child's work: get ready, wait for the word that starts the run (its
// length in nanoseconds), do pairs until the time is up, and report the
// pairs done and the attempts made.
int Contend(ChildLink& link, const Task& task) {
  std::string path = PathIn(FileOf(task));
  NLMData* ref = nullptr;
  int fd = -1;
  uint64_t ready = 0;
  if (task.impl == Impl::kLibrary) {
    if (StartLibrary() != XantNoErr ||
        XantPosixOpen(path.c_str(), XantDataFork, XantRead | XantWrite, 0, 0644, &ref, 1, false) !=
            XantNoErr) {
      ready = 1;
    }
  } else {
    fd = OpenPeerFile(FileOf(task));
    if (fd < 0) ready = 1;
  }
  if (!link.Send(ready) || ready != 0) return 1;
  uint64_t length = 0;
  if (!link.Receive(&length)) return 1;
  uint64_t start = StartOf(task);
  XantLockType type = task.layout == Layout::kSharedRead ? XantReadLock : XantWriteLock;
  uint64_t pairs = 0;
  uint64_t attempts = 0;
  uint64_t deadline = NowNanos() + length;
  for (;;) {
    for (int i = 0; i < 16; ++i) {
      ++attempts;
      if (task.impl == Impl::kLibrary) {
        if (XantByteRangeLock(ref, type, start, kLength) == XantNoErr &&
            XantByteRangeUnlock(ref, type, start, kLength) == XantNoErr) {
          ++pairs;
        }
      } else if (type == XantReadLock ? PosixReadLock(fd, start, kLength)
                                      : PosixLock(fd, start, kLength)) {
        if (PosixUnlock(fd, start, kLength)) ++pairs;
      }
    }
    if (NowNanos() >= deadline) break;
  }
  if (!link.Send(pairs) || !link.Send(attempts)) return 1;
  uint64_t ignored;
  while (link.Receive(&ignored)) {
  }
  return 0;
}

void Contention(benchmark::State& state, Impl impl, Layout layout, int processes) {
  PrepareDatabase("contend");
  for (int i = 0; i < processes; ++i) {
    TouchFile(FileOf({impl, layout, i}));
  }
  for (auto _ : state) {
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < processes; ++i) {
      Task task{impl, layout, i};
      children.push_back(
          std::make_unique<Child>([task](ChildLink& link) { return Contend(link, task); }));
    }
    bool ok = true;
    for (auto& child : children) {
      uint64_t ready = 1;
      ok = child->Receive(&ready) && ready == 0 && ok;
    }
    uint64_t length = static_cast<uint64_t>(kSeconds * 1e9);
    for (auto& child : children) ok = ok && child->Send(length);
    uint64_t total = 0;
    uint64_t attempts = 0;
    uint64_t slowest = UINT64_MAX;
    uint64_t fastest = 0;
    for (auto& child : children) {
      uint64_t pairs = 0;
      uint64_t tries = 0;
      ok = ok && child->Receive(&pairs) && child->Receive(&tries);
      total += pairs;
      attempts += tries;
      slowest = std::min(slowest, pairs);
      fastest = std::max(fastest, pairs);
    }
    for (auto& child : children) child->Quit();
    if (!ok) {
      state.SkipWithError("a contending process failed");
      break;
    }
    state.SetIterationTime(kSeconds);
    state.counters["pairs_per_s"] = double(total) / kSeconds;
    state.counters["attempts_per_s"] = double(attempts) / kSeconds;
    state.counters["fairness"] = fastest == 0 ? 0.0 : double(slowest) / double(fastest);
    state.counters["P"] = processes;
    state.counters["nproc"] = CoreCount();
  }
}

}  // namespace

void RegisterContentionBenchmarks() {
  const struct {
    Layout layout;
    const char* name;
  } layouts[] = {{Layout::kDisjoint, "disjoint"},
                 {Layout::kShared, "shared"},
                 {Layout::kSharedRead, "shared_read"},
                 {Layout::kSeparate, "separate"}};
  for (const auto& layout : layouts) {
    for (int p : kProcessCounts) {
      for (Impl impl : {Impl::kLibrary, Impl::kFcntl}) {
        std::string name = std::string("contention/") +
                           (impl == Impl::kLibrary ? "library/" : "fcntl/") + layout.name + "/" +
                           std::to_string(p);
        benchmark::RegisterBenchmark(name.c_str(), Contention, impl, layout.layout, p)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
}

}  // namespace xant_bench
