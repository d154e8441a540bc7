// Group 5: contention. P workers each do lock+unlock pairs of a 100-byte
// lock for a fixed time, with P = 1, 2, 4, 8, the core count, and twice and
// four times the core count (more workers than cores: a holder of the
// database mutex may be preempted while others want it):
//  - disjoint:    P processes, each on its own range of one shared file;
//  - shared:      P processes on the same range of one file, write locks (an
//                 attempt fails while another holds the lock; only pairs
//                 whose lock was had count);
//  - shared_read: P processes on the same range of one file, read locks
//                 (every attempt is a pair; the list holds up to P locks);
//  - separate:    P processes, each on a file of its own;
//  - threads:     P threads of one process, each on a file of its own.
// The library (every process started it on one database) against the
// kernel's locks on files of the same folder in the same run: F_SETLK for
// processes, F_OFD_SETLK for threads (a process's F_SETLK locks never
// conflict among its own threads, an open file description's do).
//
// Reported per run: the total pairs per second, the fairness (the slowest
// worker's pairs over the fastest's), and the 99.9th percentile and the
// longest time of one pair, from a histogram per worker (LatencyHistogram)
// merged over all of them. Every pair is timed with the time stamp counter
// (Ticks): one read per pair, the same for the library and the kernel.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "LatencyHistogram.h"

namespace xant_bench {
namespace {

constexpr double kSeconds = 0.5;
constexpr uint64_t kLength = 100;
// Fewer runs than the other groups (each point costs half a second plus the
// start of up to 4 x cores processes); the table takes the median.
constexpr int kRepetitions = 3;

enum class Impl { kLibrary, kFcntl, kOFD };
enum class Layout { kDisjoint, kShared, kSharedRead, kSeparate, kThreads };

struct Task {
  Impl impl;
  Layout layout;
  int index;
};

struct WorkerResult {
  uint64_t pairs = 0;
  uint64_t attempts = 0;
  LatencyHistogram latency;
};

bool OneFilePerWorker(Layout layout) {
  return layout == Layout::kSeparate || layout == Layout::kThreads;
}

std::string FileOf(const Task& task) {
  std::string base = task.impl == Impl::kLibrary ? "contend" : "contend-peer";
  if (OneFilePerWorker(task.layout)) base += "-" + std::to_string(task.index);
  return base + ".dat";
}

uint64_t StartOf(const Task& task) {
  return task.layout == Layout::kDisjoint ? uint64_t(task.index) * 200 : 0;
}

// What one worker works through: a reference of the library or a
// descriptor of the peer file.
struct Worker {
  Task task;
  NLMData* ref = nullptr;
  int fd = -1;
};

// Opens the worker's file; false on failure. The library must be started.
bool Ready(Worker* worker) {
  if (worker->task.impl == Impl::kLibrary) {
    std::string path = PathIn(FileOf(worker->task));
    return XantPosixOpen(path.c_str(), XantDataFork, XantRead | XantWrite, 0, 0644, &worker->ref, 1,
                         false) == XantNoErr;
  }
  worker->fd = OpenPeerFile(FileOf(worker->task));
  return worker->fd >= 0;
}

// One attempt: true when the lock was had and dropped again.
bool Pair(const Worker& worker, bool read) {
  uint64_t start = StartOf(worker.task);
  switch (worker.task.impl) {
    case Impl::kLibrary: {
      XantLockType type = read ? XantReadLock : XantWriteLock;
      return XantByteRangeLock(worker.ref, type, start, kLength) == XantNoErr &&
             XantByteRangeUnlock(worker.ref, type, start, kLength) == XantNoErr;
    }
    case Impl::kFcntl:
      return (read ? PosixReadLock(worker.fd, start, kLength)
                   : PosixLock(worker.fd, start, kLength)) &&
             PosixUnlock(worker.fd, start, kLength);
    case Impl::kOFD:
      return OFDLock(worker.fd, start, kLength) && OFDUnlock(worker.fd, start, kLength);
  }
  return false;
}

// Pairs until `nanos` have passed. Each attempt's time is the distance
// between two reads of the clock, so nothing of the loop goes untimed.
WorkerResult RunPairs(const Worker& worker, uint64_t nanos) {
  const bool read = worker.task.layout == Layout::kSharedRead;
  const double perTick = NanosPerTick();
  const uint64_t limit = static_cast<uint64_t>(double(nanos) / perTick);
  WorkerResult result;
  const uint64_t begin = Ticks();
  uint64_t last = begin;
  for (;;) {
    bool had = Pair(worker, read);
    uint64_t now = Ticks();
    ++result.attempts;
    if (had) {
      ++result.pairs;
      result.latency.Add(static_cast<uint64_t>(double(now - last) * perTick));
    }
    last = now;
    if (now - begin >= limit) break;
  }
  return result;
}

bool SendResult(ChildLink& link, const WorkerResult& result) {
  bool ok = link.Send(result.pairs) && link.Send(result.attempts);
  for (int w = 0; w < LatencyHistogram::kWords && ok; ++w) ok = link.Send(result.latency.Word(w));
  return ok;
}

bool ReceiveResult(Child& child, WorkerResult* result) {
  bool ok = child.Receive(&result->pairs) && child.Receive(&result->attempts);
  for (int w = 0; w < LatencyHistogram::kWords && ok; ++w) {
    uint64_t word = 0;
    ok = child.Receive(&word);
    result->latency.SetWord(w, word);
  }
  return ok;
}

// A child's part of a run, for `tasks` (one per worker; more than one
// worker makes a thread each): get ready and say so, wait for the word that
// starts the run (its length in nanoseconds), do pairs until the time is up,
// send the number of workers and each one's result, and wait for the end of
// the channel.
int Contend(ChildLink& link, const std::vector<Task>& tasks) {
  std::vector<Worker> workers;
  bool ready = tasks.front().impl != Impl::kLibrary || StartLibrary() == XantNoErr;
  for (const Task& task : tasks) {
    workers.push_back(Worker{task});
    ready = ready && Ready(&workers.back());
  }
  if (!link.Send(ready ? 0 : 1) || !ready) return 1;
  uint64_t length = 0;
  if (!link.Receive(&length)) return 1;
  std::vector<WorkerResult> results(workers.size());
  if (workers.size() == 1) {
    results[0] = RunPairs(workers[0], length);
  } else {
    // The threads start together: each is made and waiting before the first
    // one may begin.
    std::mutex gate;
    std::condition_variable opened;
    bool go = false;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < workers.size(); ++i) {
      threads.emplace_back([&, i] {
        {
          std::unique_lock<std::mutex> hold(gate);
          opened.wait(hold, [&] { return go; });
        }
        results[i] = RunPairs(workers[i], length);
      });
    }
    {
      std::lock_guard<std::mutex> hold(gate);
      go = true;
    }
    opened.notify_all();
    for (auto& thread : threads) thread.join();
  }
  bool sent = link.Send(results.size());
  for (const WorkerResult& result : results) sent = sent && SendResult(link, result);
  if (!sent) return 1;
  uint64_t ignored;
  while (link.Receive(&ignored)) {
  }
  return 0;
}

void Contention(benchmark::State& state, Impl impl, Layout layout, int workers) {
  PrepareDatabase("contend");
  for (int i = 0; i < workers; ++i) TouchFile(FileOf({impl, layout, i}));
  // The tasks of each child: one process per worker, or one process with a
  // thread per worker.
  std::vector<std::vector<Task>> groups;
  for (int i = 0; i < workers; ++i) {
    if (layout != Layout::kThreads || groups.empty()) groups.emplace_back();
    groups.back().push_back(Task{impl, layout, i});
  }
  for (auto _ : state) {
    std::vector<std::unique_ptr<Child>> children;
    for (const auto& tasks : groups) {
      children.push_back(
          std::make_unique<Child>([tasks](ChildLink& link) { return Contend(link, tasks); }));
    }
    bool ok = true;
    for (auto& child : children) {
      uint64_t ready = 1;
      ok = child->Receive(&ready) && ready == 0 && ok;
    }
    uint64_t length = static_cast<uint64_t>(kSeconds * 1e9);
    for (auto& child : children) ok = ok && child->Send(length);
    std::vector<WorkerResult> results;
    for (auto& child : children) {
      uint64_t count = 0;
      ok = ok && child->Receive(&count);
      for (uint64_t w = 0; w < count && ok; ++w) {
        results.emplace_back();
        ok = ReceiveResult(*child, &results.back());
      }
    }
    for (auto& child : children) child->Quit();
    if (!ok || results.size() != size_t(workers)) {
      state.SkipWithError("a contending process failed");
      break;
    }
    uint64_t total = 0;
    uint64_t attempts = 0;
    uint64_t slowest = UINT64_MAX;
    uint64_t fastest = 0;
    LatencyHistogram latency;
    for (const WorkerResult& result : results) {
      total += result.pairs;
      attempts += result.attempts;
      slowest = std::min(slowest, result.pairs);
      fastest = std::max(fastest, result.pairs);
      latency.Merge(result.latency);
    }
    state.SetIterationTime(kSeconds);
    state.counters["pairs_per_s"] = double(total) / kSeconds;
    state.counters["attempts_per_s"] = double(attempts) / kSeconds;
    state.counters["fairness"] = fastest == 0 ? 0.0 : double(slowest) / double(fastest);
    state.counters["p999_ns"] = latency.Quantile(0.999);
    state.counters["max_ns"] = double(latency.Max());
    state.counters["P"] = workers;
    state.counters["nproc"] = CoreCount();
  }
}

// 1, 2, 4, 8, the core count, 2x and 4x the core count, each once, rising.
std::vector<int> WorkerCounts() {
  int cores = CoreCount();
  std::vector<int> counts = {1, 2, 4, 8, cores, 2 * cores, 4 * cores};
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  return counts;
}

}  // namespace

void RegisterContentionBenchmarks() {
  // Measured here, before any child is forked, so that all share it.
  (void)NanosPerTick();
  const struct {
    Layout layout;
    const char* name;
    Impl peer;
    const char* peerName;
  } layouts[] = {{Layout::kDisjoint, "disjoint", Impl::kFcntl, "fcntl"},
                 {Layout::kShared, "shared", Impl::kFcntl, "fcntl"},
                 {Layout::kSharedRead, "shared_read", Impl::kFcntl, "fcntl"},
                 {Layout::kSeparate, "separate", Impl::kFcntl, "fcntl"},
                 {Layout::kThreads, "threads", Impl::kOFD, "ofd"}};
  for (const auto& layout : layouts) {
    for (int p : WorkerCounts()) {
      for (Impl impl : {Impl::kLibrary, layout.peer}) {
        std::string name = std::string("contention/") +
                           (impl == Impl::kLibrary ? "library" : layout.peerName) + "/" +
                           layout.name + "/" + std::to_string(p);
        benchmark::RegisterBenchmark(name.c_str(), Contention, impl, layout.layout, p)
            ->Iterations(1)
            ->Repetitions(kRepetitions)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
}

}  // namespace xant_bench
