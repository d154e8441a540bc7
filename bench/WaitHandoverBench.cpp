// Group 8: the hand-over of a lock to a process that waits for it. A holder
// (this process) has a write lock on a 100-byte range; a waiter process is
// asleep in XantByteRangeLockWait for the same range; the holder unlocks.
// Measured per round: from the clock read right before the holder's unlock
// call to the clock read right after the waiter's call returned with the
// lock (CLOCK_MONOTONIC, which all processes of the machine share): the
// unlock's own work, the wake-up and the waiter's taking of the lock.
//
// The kernel in the same run: the same rounds with F_SETLKW (POSIX record
// locks) and with F_OFD_SETLKW (open-file-description locks) on a file of
// the same folder. The waiter unlocks and answers before the next round
// starts, so that every round begins with a sleeping waiter and a free
// field; the rounds' time outside the measured stretch (the channel, the
// look at the waiter's state) is not counted.
//
// Reported: the median (the benchmark's time) and the 99th percentile of
// the rounds, up to 5000 rounds or 1.5 s of them. The waiter has slept for
// a tenth of a millisecond or more when it is woken, long enough for its
// processor to go idle: the figures include that processor's wake-up, for
// the library and the kernel alike, and so change with what else keeps the
// machine's processors awake (the kernel's median has been seen anywhere
// from 5 us to 39 us in runs on one machine).
#include <benchmark/benchmark.h>

#include <string>

#include "BenchSupport.h"
#include "WaitSupport.h"

namespace xant_bench {
namespace {

constexpr uint64_t kBudgetNanos = 1500000000;
constexpr int kMaxRounds = 5000;
// A round whose waiter is not granted within this is a failure, not a
// figure.
constexpr int32_t kWaitLimitMillis = 10000;
constexpr uint64_t kSettleNanos = 5000000000;

std::string FileOf(WaitImpl impl) {
  return impl == WaitImpl::kLibrary ? "handover.dat" : "handover-peer.dat";
}

// The waiter: on each word, answers 0 and waits for range 0; once it has
// it, reads the clock, unlocks, and answers 0 (or the failed status) and
// the time of the grant.
int Waiter(ChildLink& link, WaitImpl impl) {
  bool ready = impl != WaitImpl::kLibrary || StartLibrary() == XantNoErr;
  Party party(impl);
  ready = ready && party.Open(FileOf(impl), 1);
  if (!link.Send(ready ? 0 : 1) || !ready) return 1;
  uint64_t word;
  while (link.Receive(&word)) {
    if (!link.Send(0)) return 1;
    XantStatus status = party.Wait(0, kWaitLimitMillis);
    uint64_t granted = NowNanos();
    if (status == XantNoErr && !party.Unlock(0)) status = XantMiscErr;
    if (!link.Send(static_cast<uint64_t>(status)) || !link.Send(granted)) return 1;
  }
  return 0;
}

void Handover(benchmark::State& state, WaitImpl impl) {
  for (auto _ : state) {
    PrepareDatabase("handover");
    TouchFile(FileOf(impl));
    Child waiter([impl](ChildLink& link) { return Waiter(link, impl); });
    uint64_t reply = 1;
    bool ok = waiter.Receive(&reply) && reply == 0;
    if (ok && impl == WaitImpl::kLibrary) ok = StartLibrary() == XantNoErr;
    Party holder(impl);
    ok = ok && holder.Open(FileOf(impl), 1);
    Samples rounds;
    const uint64_t begin = NowNanos();
    while (ok && rounds.Count() < size_t(kMaxRounds) && NowNanos() - begin < kBudgetNanos) {
      ok = holder.Try(0) == XantNoErr && waiter.Send(1) && waiter.Receive(&reply) && reply == 0 &&
           AwaitSleep(waiter.Pid(), NowNanos() + kSettleNanos);
      if (!ok) break;
      const uint64_t released = NowNanos();
      uint64_t granted = 0;
      ok = holder.Unlock(0) && waiter.Receive(&reply, 2 * kWaitLimitMillis) && reply == 0 &&
           waiter.Receive(&granted) && granted >= released;
      if (ok) rounds.Add(granted - released);
    }
    holder.Close();
    waiter.Quit();
    if (!ok) {
      state.SkipWithError("a round failed (no grant, or the waiter never slept)");
      break;
    }
    state.SetIterationTime(rounds.Median() / 1e9);
    state.counters["median_ns"] = rounds.Median();
    state.counters["p99_ns"] = rounds.Quantile(0.99);
    state.counters["rounds"] = double(rounds.Count());
  }
}

}  // namespace

void RegisterWaitHandoverBenchmarks() {
  for (WaitImpl impl : {WaitImpl::kLibrary, WaitImpl::kFcntl, WaitImpl::kOFD}) {
    benchmark::RegisterBenchmark((std::string("wait_handover/") + ImplName(impl)).c_str(), Handover,
                                 impl)
        ->Iterations(1)
        ->Repetitions(1)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace xant_bench
