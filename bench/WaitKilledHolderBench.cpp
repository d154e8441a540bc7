// Group 10: a holder that dies while others wait for its lock. A holder
// process takes a write lock on a 100-byte range; N waiter processes (N =
// 1, 8 and 4 x the core count) wait for the same range, each with a limit
// of 10 s; once every one of them sleeps, the holder is killed (SIGKILL).
// The library must find the dead owner's record by itself: nothing unlocks.
// Each waiter unlocks as soon as it has the lock, so that the next one can
// have it.
//
// Reported: from the SIGKILL to the first waiter's grant (first_ms, the
// benchmark's time) and to the last one's (all_ms). The kernel in the same
// run: F_SETLKW waiters, whose locks the dying process's exit releases.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "WaitSupport.h"

namespace xant_bench {
namespace {

constexpr int32_t kWaitLimitMillis = 10000;
constexpr uint64_t kSettleNanos = 10000000000;
// Each run costs the start of up to 4 x cores + 1 processes; the table
// takes the slowest run, as the goal is a bound.
constexpr int kRepetitions = 3;

std::string FileOf(WaitImpl impl) {
  return impl == WaitImpl::kLibrary ? "killed.dat" : "killed-peer.dat";
}

bool Start(WaitImpl impl, Party* party) {
  return (impl != WaitImpl::kLibrary || StartLibrary() == XantNoErr) &&
         party->Open(FileOf(impl), 1);
}

// The holder: takes the lock, reports 0, and waits for its end.
int Holder(ChildLink& link, WaitImpl impl) {
  Party party(impl);
  bool ready = Start(impl, &party) && party.Try(0) == XantNoErr;
  return HoldUntilQuit(link, [ready] { return ready ? 0 : 1; });
}

// A waiter: reports 0 when ready; on the word to go reports 0 again and
// waits; then sends the wait's status and the time of its return.
int Waiter(ChildLink& link, WaitImpl impl) {
  Party party(impl);
  bool ready = Start(impl, &party);
  if (!link.Send(ready ? 0 : 1) || !ready) return 1;
  uint64_t word;
  if (!link.Receive(&word) || !link.Send(0)) return 1;
  XantStatus status = party.Wait(0, kWaitLimitMillis);
  uint64_t granted = NowNanos();
  if (status == XantNoErr && !party.Unlock(0)) status = XantMiscErr;
  if (!link.Send(static_cast<uint64_t>(status)) || !link.Send(granted)) return 1;
  while (link.Receive(&word)) {
  }
  return 0;
}

void KilledHolder(benchmark::State& state, WaitImpl impl, int waiters) {
  for (auto _ : state) {
    PrepareDatabase("killed");
    TouchFile(FileOf(impl));
    Child holder([impl](ChildLink& link) { return Holder(link, impl); });
    uint64_t reply = 1;
    if (!holder.Receive(&reply) || reply != 0) {
      state.SkipWithError("the holder could not take the lock");
      break;
    }
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < waiters; ++i) {
      children.push_back(
          std::make_unique<Child>([impl](ChildLink& link) { return Waiter(link, impl); }));
    }
    bool ok = true;
    for (auto& child : children) ok = child->Receive(&reply) && reply == 0 && ok;
    for (auto& child : children) ok = ok && child->Send(1);
    for (auto& child : children) ok = ok && child->Receive(&reply) && reply == 0;
    const uint64_t settle = NowNanos() + kSettleNanos;
    // Looked at twice: waiters that start together may sleep for a moment
    // on a mutex of the database before their waits begin.
    for (int pass = 0; pass < 2; ++pass) {
      for (auto& child : children) ok = ok && AwaitSleep(child->Pid(), settle);
    }
    const uint64_t killed = NowNanos();
    if (ok) kill(holder.Pid(), SIGKILL);
    uint64_t first = UINT64_MAX;
    uint64_t last = 0;
    for (auto& child : children) {
      uint64_t granted = 0;
      ok = ok && child->Receive(&reply, 2 * kWaitLimitMillis) && reply == XantNoErr &&
           child->Receive(&granted) && granted >= killed;
      if (!ok) break;
      first = std::min(first, granted - killed);
      last = std::max(last, granted - killed);
    }
    for (auto& child : children) child->Quit();
    holder.Quit();
    if (!ok) {
      state.SkipWithError("a waiter failed, never slept, or was not granted within 10 s");
      break;
    }
    state.SetIterationTime(double(first) / 1e9);
    state.counters["first_ms"] = double(first) / 1e6;
    state.counters["all_ms"] = double(last) / 1e6;
    state.counters["N"] = waiters;
    state.counters["nproc"] = CoreCount();
  }
}

}  // namespace

void RegisterWaitKilledHolderBenchmarks() {
  std::vector<int> counts = {1, 8, 4 * CoreCount()};
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  for (int n : counts) {
    for (WaitImpl impl : {WaitImpl::kLibrary, WaitImpl::kFcntl}) {
      std::string name = std::string("wait_killed/") + ImplName(impl) + "/" + std::to_string(n);
      benchmark::RegisterBenchmark(name.c_str(), KilledHolder, impl, n)
          ->Iterations(1)
          ->Repetitions(kRepetitions)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace xant_bench
