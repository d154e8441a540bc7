// Group 9: many processes queueing for one range. N worker processes (N =
// 8, 64 and 4 x the core count) each loop for 0.5 s: wait for a write lock
// on the same 100-byte range (XantByteRangeLockWait without a practical
// limit), hold it for 1 us of work, unlock, and ask again at once. The
// kernel in the same run: the same loop with F_SETLKW.
//
// Reported per run: the grants per second of all workers together, the
// fairness (the fewest grants of one worker over the most), and the 99th
// percentile and the longest time of one worker's wait from its call to its
// grant (LatencyHistogram, merged over the workers). A counter in memory
// shared by the workers proves the exclusion: a worker that finds another
// inside fails the run.
//
// An unlocker that asks again at once meets the woken waiter on the way to
// the lock; the kernel lets whichever comes first have it, so its grants
// may bunch on the workers that happen to be running. That is what the
// fairness figure shows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "LatencyHistogram.h"
#include "WaitSupport.h"

namespace xant_bench {
namespace {

constexpr double kSeconds = 0.5;
constexpr uint64_t kHoldNanos = 1000;
constexpr int32_t kWaitLimitMillis = 10000;
// As the contention group: each point costs half a second and the start of
// up to 64 processes; the table takes the median.
constexpr int kRepetitions = 3;

// The shared counters of a run (zero in a fresh mapping).
struct Field {
  std::atomic<uint32_t> inside;
  std::atomic<uint32_t> overlaps;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

std::string FileOf(WaitImpl impl) {
  return impl == WaitImpl::kLibrary ? "queue.dat" : "queue-peer.dat";
}

struct WorkerResult {
  uint64_t grants = 0;
  // The status of the call that ended the worker's loop early (a wait
  // without the lock, or a failed unlock); 0 for none.
  uint64_t failure = 0;
  LatencyHistogram waits;
};

// A worker: gets ready and says so, receives the end of the run (NowNanos),
// loops until then, and sends its result.
int Worker(ChildLink& link, WaitImpl impl, Field* field) {
  bool ready = impl != WaitImpl::kLibrary || StartLibrary() == XantNoErr;
  Party party(impl);
  ready = ready && party.Open(FileOf(impl), 1);
  if (!link.Send(ready ? 0 : 1) || !ready) return 1;
  uint64_t deadline = 0;
  if (!link.Receive(&deadline)) return 1;
  WorkerResult result;
  for (;;) {
    const uint64_t asked = NowNanos();
    if (asked >= deadline) break;
    XantStatus status = party.Wait(0, kWaitLimitMillis);
    const uint64_t granted = NowNanos();
    if (status != XantNoErr) {
      result.failure = static_cast<uint64_t>(status);
      break;
    }
    if (field->inside.fetch_add(1, std::memory_order_acq_rel) != 0) {
      field->overlaps.fetch_add(1, std::memory_order_relaxed);
    }
    while (NowNanos() - granted < kHoldNanos) {
    }
    field->inside.fetch_sub(1, std::memory_order_acq_rel);
    if (!party.Unlock(0)) {
      result.failure = XantMiscErr;
      break;
    }
    // A grant after the end is the way out, not part of the run.
    if (granted < deadline) {
      ++result.grants;
      result.waits.Add(granted - asked);
    }
  }
  bool sent = link.Send(result.grants) && link.Send(result.failure);
  for (int w = 0; w < LatencyHistogram::kWords && sent; ++w) sent = link.Send(result.waits.Word(w));
  if (!sent) return 1;
  uint64_t ignored;
  while (link.Receive(&ignored)) {
  }
  return 0;
}

bool ReceiveResult(Child& child, WorkerResult* result) {
  bool ok = child.Receive(&result->grants) && child.Receive(&result->failure);
  for (int w = 0; w < LatencyHistogram::kWords && ok; ++w) {
    uint64_t word = 0;
    ok = child.Receive(&word);
    result->waits.SetWord(w, word);
  }
  return ok;
}

void Queue(benchmark::State& state, WaitImpl impl, int workers) {
  for (auto _ : state) {
    PrepareDatabase("queue");
    TouchFile(FileOf(impl));
    SharedArray<Field> field(1);
    Field* shared = &field[0];
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < workers; ++i) {
      children.push_back(std::make_unique<Child>(
          [impl, shared](ChildLink& link) { return Worker(link, impl, shared); }));
    }
    bool ok = true;
    for (auto& child : children) {
      uint64_t ready = 1;
      ok = child->Receive(&ready) && ready == 0 && ok;
    }
    const uint64_t deadline = NowNanos() + static_cast<uint64_t>(kSeconds * 1e9);
    for (auto& child : children) ok = ok && child->Send(deadline);
    std::vector<WorkerResult> results(children.size());
    uint64_t failure = 0;
    for (size_t i = 0; i < children.size() && ok; ++i) {
      ok = ReceiveResult(*children[i], &results[i]);
      if (failure == 0) failure = results[i].failure;
    }
    for (auto& child : children) child->Quit();
    if (!ok || failure != 0) {
      std::string why = !ok ? std::string("a worker did not answer")
                            : std::string("a worker's wait ended with ") +
                                  XantStatusName(static_cast<XantStatus>(failure));
      state.SkipWithError(why.c_str());
      break;
    }
    if (shared->overlaps.load() != 0) {
      state.SkipWithError("two workers held the range at once");
      break;
    }
    uint64_t total = 0;
    uint64_t fewest = UINT64_MAX;
    uint64_t most = 0;
    LatencyHistogram waits;
    for (const WorkerResult& result : results) {
      total += result.grants;
      fewest = std::min(fewest, result.grants);
      most = std::max(most, result.grants);
      waits.Merge(result.waits);
    }
    state.SetIterationTime(kSeconds);
    state.counters["grants_per_s"] = double(total) / kSeconds;
    state.counters["fairness"] = most == 0 ? 0.0 : double(fewest) / double(most);
    state.counters["p99_wait_ns"] = waits.Quantile(0.99);
    state.counters["max_wait_ns"] = double(waits.Max());
    state.counters["N"] = workers;
    state.counters["nproc"] = CoreCount();
  }
}

}  // namespace

void RegisterWaitQueueBenchmarks() {
  std::vector<int> counts = {8, 64, 4 * CoreCount()};
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  for (int n : counts) {
    for (WaitImpl impl : {WaitImpl::kLibrary, WaitImpl::kFcntl}) {
      std::string name = std::string("wait_queue/") + ImplName(impl) + "/" + std::to_string(n);
      benchmark::RegisterBenchmark(name.c_str(), Queue, impl, n)
          ->Iterations(1)
          ->Repetitions(kRepetitions)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace xant_bench
