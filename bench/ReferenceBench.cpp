// Group 0: what the machine's basic steps cost, measured in the same run, so
// that the figures of the other groups can be read against them: a system
// call that does nothing (getpid), the liveness probe kill(pid, 0),
// sched_yield, the two clocks, and the compare-and-swap with a releasing
// store that takes and lets go of a free mutex in shared memory.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "BenchSupport.h"

namespace xant_bench {
namespace {

void GetPid(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(syscall(SYS_getpid));
}

void KillZero(benchmark::State& state) {
  pid_t self = getpid();
  for (auto _ : state) benchmark::DoNotOptimize(kill(self, 0));
}

void Yield(benchmark::State& state) {
  for (auto _ : state) sched_yield();
}

template <clockid_t kClock>
void Clock(benchmark::State& state) {
  struct timespec now;
  for (auto _ : state) {
    clock_gettime(kClock, &now);
    benchmark::DoNotOptimize(now);
  }
}

void CompareAndSwap(benchmark::State& state) {
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) {
    state.SkipWithError("mmap failed");
    return;
  }
  auto* word = static_cast<uint32_t*>(page);
  for (auto _ : state) {
    uint32_t expected = 0;
    benchmark::DoNotOptimize(__atomic_compare_exchange_n(word, &expected, 1u, false,
                                                         __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
    __atomic_store_n(word, 0u, __ATOMIC_RELEASE);
  }
  munmap(page, 4096);
}

}  // namespace

void RegisterReferenceBenchmarks() {
  benchmark::RegisterBenchmark("reference/getpid", GetPid);
  benchmark::RegisterBenchmark("reference/kill0", KillZero);
  benchmark::RegisterBenchmark("reference/sched_yield", Yield);
  benchmark::RegisterBenchmark("reference/clock_monotonic", Clock<CLOCK_MONOTONIC>);
  benchmark::RegisterBenchmark("reference/clock_coarse", Clock<CLOCK_MONOTONIC_COARSE>);
  benchmark::RegisterBenchmark("reference/cas_release", CompareAndSwap);
}

}  // namespace xant_bench
