// Group 11: what finding deadlocks costs a waiter.
//
//  - cycle/K (K = 2, 10): K sessions, each in a process of its own, each
//    holding range i of one file; sessions 0 .. K-2 wait for range i + 1
//    (they sleep); then this process, whose session holds range K-1, asks
//    for range 0, which closes the cycle. Each such call must fail with
//    XantDeadlockErr at once and leaves everything as it was, so it is made
//    again and again (up to 1000 times or 0.5 s). Reported: the share of the
//    calls that found the cycle (detected) and the median and 99th
//    percentile of their time. A call that finds nothing waits for its limit
//    (200 ms) and counts as a miss; after three misses the run ends with the
//    cycle "not detected". The kernel in the same run: the same cycle of
//    POSIX record locks with F_SETLKW, which answers EDEADLK (its own walk
//    gives up after a few steps), cut short by an alarm after 200 ms.
//  - chain/L (L = 1, 10, 100, 1000): sessions 0 .. L-1 each hold range j
//    and wait for range j + 1, whose holder at the end is session E of this
//    process, which waits for nothing: a chain of L waiters with no cycle.
//    The waiting sessions are spread over 4 processes (a thread for each;
//    session j in process j mod 4, so each step of the chain crosses to
//    another process). A new session of this process asks for range 0 with
//    a limit of 1 ms: its check follows the chain to E, finds no cycle, and
//    it waits out the 1 ms. Reported: the median and 99th percentile of that
//    call, the median of the same call with a limit of 0 (one attempt), and
//    how often the call wrongly said XantDeadlockErr, and the processor
//    time of all the waiters together over 0.2 s while they wait (a wait
//    that sleeps costs next to nothing). Then E itself asks for
//    range 0, which closes a cycle of L + 1 sessions: the time of that call
//    is one whole walk of the chain. The new waiter's check should cost no
//    more: the growth of its call from L = 1 to L = 1000 is set beside the
//    walk that closes the cycle of 1001.
//
// Every run then undoes its waits in order: the last holder closes its open
// and each waiter, once granted, closes its own, which frees the one before.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "WaitSupport.h"

namespace xant_bench {
namespace {

constexpr int32_t kCloseLimitMillis = 200;
constexpr uint64_t kCallBudgetNanos = 500000000;
constexpr int kMaxCalls = 1000;
constexpr int kMaxMisses = 3;
constexpr uint64_t kSettleNanos = 20000000000;
constexpr int kUndoLimitMillis = 20000;

constexpr int kChainProcesses = 4;
// How long the chain's waiters get to be seen asleep. Waits that poll may
// never all be seen so: the run then goes on, and says so (settled 0).
constexpr uint64_t kChainSettleNanos = 5000000000;
// The window in which the waiters' processor time is taken.
constexpr uint64_t kCpuWindowMicros = 200000;
// The words to a part of the chain, after the one that starts its waits.
constexpr uint64_t kReportCpu = 3;
constexpr uint64_t kFinish = 2;
constexpr int32_t kChainLimitMillis = 1;
constexpr int kChainCalls = 300;
constexpr int kAttemptCalls = 200;

std::string FileOf(WaitImpl impl) {
  return impl == WaitImpl::kLibrary ? "cycle.dat" : "cycle-peer.dat";
}

// Session i of a cycle: holds range i; on the word to go answers 0 and
// waits for range i + 1; once granted, closes its open (both ranges go),
// sends the wait's status and waits for the end.
int CycleLink(ChildLink& link, WaitImpl impl, int index) {
  Party party(impl);
  bool ready = (impl != WaitImpl::kLibrary || StartLibrary() == XantNoErr) &&
               party.Open(FileOf(impl), 1) && party.Try(index) == XantNoErr;
  if (!link.Send(ready ? 0 : 1) || !ready) return 1;
  uint64_t word;
  if (!link.Receive(&word) || !link.Send(0)) return 1;
  XantStatus status = party.Wait(index + 1, -1);
  party.Close();
  if (!link.Send(static_cast<uint64_t>(status))) return 1;
  while (link.Receive(&word)) {
  }
  return 0;
}

// Ends children that may be stuck in a wait without a limit (which would
// not see the end of their channel).
void KillAll(std::vector<std::unique_ptr<Child>>& children) {
  for (auto& child : children) {
    if (child->Pid() > 0) kill(child->Pid(), SIGKILL);
    child->Quit();
  }
}

// Waits for the answer of each child, last first (the order in which an
// undone chain grants them); true when every one is XantNoErr.
bool AllGranted(std::vector<std::unique_ptr<Child>>& children) {
  bool ok = true;
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    uint64_t status = 1;
    ok = (*it)->Receive(&status, kUndoLimitMillis) && status == XantNoErr && ok;
  }
  return ok;
}

// The calls that close a cycle, made again and again.
struct CycleCalls {
  int calls = 0;
  Samples found;   // the times of the calls that said XantDeadlockErr
  bool ok = true;  // false when a call had the lock or failed
};

// Asks `closer` for range 0, each call expected to close a cycle: up to
// kMaxCalls calls or kCallBudgetNanos, ending early after kMaxMisses calls
// that found nothing (and waited out their limit).
CycleCalls CloseCycle(Party& closer) {
  CycleCalls result;
  int misses = 0;
  const uint64_t begin = NowNanos();
  while (result.ok && result.calls < kMaxCalls && misses < kMaxMisses &&
         NowNanos() - begin < kCallBudgetNanos) {
    const uint64_t asked = NowNanos();
    XantStatus status = closer.Wait(0, kCloseLimitMillis);
    const uint64_t answered = NowNanos();
    ++result.calls;
    if (status == XantDeadlockErr) {
      result.found.Add(answered - asked);
    } else if (status == XantLockConflict) {
      ++misses;
    } else {
      result.ok = false;
    }
  }
  return result;
}

void Cycle(benchmark::State& state, WaitImpl impl, int sessions) {
  for (auto _ : state) {
    PrepareDatabase("cycle");
    TouchFile(FileOf(impl));
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i + 1 < sessions; ++i) {
      children.push_back(
          std::make_unique<Child>([impl, i](ChildLink& link) { return CycleLink(link, impl, i); }));
    }
    bool ok = true;
    uint64_t reply = 1;
    for (auto& child : children) ok = child->Receive(&reply) && reply == 0 && ok;
    if (ok && impl == WaitImpl::kLibrary) ok = StartLibrary() == XantNoErr;
    Party closer(impl);
    ok = ok && closer.Open(FileOf(impl), 1) && closer.Try(sessions - 1) == XantNoErr;
    // One waiter at a time, each asleep before the next starts: waiters
    // that start together may sleep for a moment on the database's mutex
    // before their wait is recorded, which would look like a wait. The
    // second look catches one that a late neighbour's step woke.
    const uint64_t settle = NowNanos() + kSettleNanos;
    for (auto& child : children) {
      ok = ok && child->Send(1) && child->Receive(&reply) && reply == 0 &&
           AwaitSleep(child->Pid(), settle);
    }
    for (auto& child : children) ok = ok && AwaitSleep(child->Pid(), settle);
    if (!ok) {
      KillAll(children);
      state.SkipWithError("the cycle could not be set up");
      break;
    }
    CycleCalls closing = CloseCycle(closer);
    ok = closing.ok;
    closer.Close();
    ok = AllGranted(children) && ok;
    if (!ok) {
      KillAll(children);
      state.SkipWithError("a wait of the cycle ended with a wrong status");
      break;
    }
    Samples& found = closing.found;
    state.SetIterationTime(found.Count() > 0 ? found.Median() / 1e9 : kCloseLimitMillis / 1e3);
    state.counters["detected"] = double(found.Count()) / double(closing.calls);
    state.counters["calls"] = closing.calls;
    state.counters["median_ns"] = found.Median();
    state.counters["p99_ns"] = found.Quantile(0.99);
    state.counters["K"] = sessions;
  }
}

// The shared word where the thread of waiting session j gives its id.
struct ChainSlot {
  std::atomic<int32_t> tid;
};
static_assert(std::atomic<int32_t>::is_always_lock_free);

// Part `part` of a chain of `length` waiters: the sessions j = part,
// part + parts, ... below length, each with its own open (session value
// j + 1) holding range j. On the word to go, a thread for each waits for
// range j + 1 and, once granted, closes its open (which frees range j for
// the one before); the part then answers 0. Then, to each kReportCpu, it
// answers the processor time its process has used; on kFinish it joins its
// threads and sends how many waits ended otherwise than granted.
int ChainPart(ChildLink& link, int length, int part, int parts, ChainSlot* slots) {
  std::vector<std::unique_ptr<Party>> opens;
  std::vector<int> sessions;
  bool ready = StartLibrary() == XantNoErr;
  for (int j = part; j < length && ready; j += parts) {
    opens.push_back(std::make_unique<Party>(WaitImpl::kLibrary));
    sessions.push_back(j);
    ready = opens.back()->Open("chain.dat", static_cast<uint32_t>(j + 1)) &&
            opens.back()->Try(j) == XantNoErr;
  }
  if (!link.Send(ready ? 0 : 1) || !ready) return 1;
  uint64_t word;
  if (!link.Receive(&word)) return 1;
  std::atomic<uint64_t> wrong{0};
  std::vector<std::thread> threads;
  for (size_t k = 0; k < opens.size(); ++k) {
    int j = sessions[k];
    Party* open = opens[k].get();
    threads.emplace_back([open, j, slots, &wrong] {
      slots[j].tid.store(ThisTask(), std::memory_order_release);
      if (open->Wait(j + 1, -1) != XantNoErr) wrong.fetch_add(1);
      open->Close();
    });
  }
  if (!link.Send(0)) return 1;
  while (link.Receive(&word) && word == kReportCpu) {
    if (!link.Send(ProcessCpuNanos())) return 1;
  }
  for (auto& thread : threads) thread.join();
  if (!link.Send(wrong.load())) return 1;
  while (link.Receive(&word)) {
  }
  return 0;
}

void Chain(benchmark::State& state, int length) {
  for (auto _ : state) {
    PrepareDatabase("chain");
    TouchFile("chain.dat");
    SharedArray<ChainSlot> slots{static_cast<size_t>(length)};
    ChainSlot* shared = &slots[0];
    const int parts = std::min(kChainProcesses, length);
    std::vector<std::unique_ptr<Child>> children;
    for (int part = 0; part < parts; ++part) {
      children.push_back(std::make_unique<Child>([length, part, parts, shared](ChildLink& link) {
        return ChainPart(link, length, part, parts, shared);
      }));
    }
    bool ok = true;
    uint64_t reply = 1;
    for (auto& child : children) ok = child->Receive(&reply) && reply == 0 && ok;
    ok = ok && StartLibrary() == XantNoErr;
    // The chain's end (session value 1), and the new waiter (2).
    Party end(WaitImpl::kLibrary);
    Party newcomer(WaitImpl::kLibrary);
    ok = ok && end.Open("chain.dat", 1) && end.Try(length) == XantNoErr &&
         newcomer.Open("chain.dat", 2);
    for (auto& child : children) ok = ok && child->Send(1);
    for (auto& child : children) ok = ok && child->Receive(&reply) && reply == 0;
    // Every waiting thread asleep, looked at twice: a thread that started
    // its wait with the others may have slept for a moment on a mutex
    // before its wait was recorded. A thread that is gone (its wait ended)
    // fails the run; one not seen asleep in time only marks it unsettled.
    const uint64_t settle = NowNanos() + kChainSettleNanos;
    bool settled = true;
    for (int pass = 0; pass < 2 && settled; ++pass) {
      for (int j = 0; j < length && ok && settled; ++j) {
        pid_t tid;
        while ((tid = shared[j].tid.load(std::memory_order_acquire)) == 0 && NowNanos() < settle) {
          std::this_thread::yield();
        }
        if (tid == 0 || !AwaitSleep(tid, settle)) {
          settled = false;
          ok = tid != 0 && NowNanos() >= settle;
        }
      }
    }
    // What the waiters cost while they wait.
    uint64_t used[2] = {0, 0};
    for (int window = 0; window < 2 && ok; ++window) {
      if (window == 1) usleep(kCpuWindowMicros);
      for (auto& child : children) {
        uint64_t part = 0;
        ok = ok && child->Send(kReportCpu) && child->Receive(&part);
        used[window] += part;
      }
    }
    const uint64_t cpu = used[1] > used[0] ? used[1] - used[0] : 0;
    if (!ok) {
      KillAll(children);
      state.SkipWithError("the chain could not be set up");
      break;
    }
    Samples attempts;
    for (int i = 0; i < kAttemptCalls && ok; ++i) {
      const uint64_t asked = NowNanos();
      XantStatus status = newcomer.Wait(0, 0);
      attempts.Add(NowNanos() - asked);
      ok = status == XantLockConflict || status == XantDeadlockErr;
    }
    Samples calls;
    int wrong = 0;
    const uint64_t begin = NowNanos();
    while (ok && calls.Count() < size_t(kChainCalls) && NowNanos() - begin < kCallBudgetNanos) {
      const uint64_t asked = NowNanos();
      XantStatus status = newcomer.Wait(0, kChainLimitMillis);
      calls.Add(NowNanos() - asked);
      if (status == XantDeadlockErr) {
        ++wrong;
      } else {
        ok = status == XantLockConflict;
      }
    }
    CycleCalls closing;
    if (ok) closing = CloseCycle(end);
    ok = ok && closing.ok;
    newcomer.Close();
    end.Close();
    for (auto& child : children) ok = child->Send(kFinish) && ok;
    for (auto& child : children) {
      ok = ok && child->Receive(&reply, kUndoLimitMillis) && reply == 0;
    }
    if (!ok) {
      KillAll(children);
      state.SkipWithError("a wait of the chain ended with a wrong status");
      break;
    }
    Samples& found = closing.found;
    state.SetIterationTime(calls.Median() / 1e9);
    state.counters["median_ns"] = calls.Median();
    state.counters["p99_ns"] = calls.Quantile(0.99);
    state.counters["attempt_ns"] = attempts.Median();
    state.counters["false_deadlocks"] = wrong;
    state.counters["calls"] = double(calls.Count());
    state.counters["walk_detected"] = double(found.Count()) / double(closing.calls);
    state.counters["walk_median_ns"] = found.Median();
    state.counters["walk_p99_ns"] = found.Quantile(0.99);
    state.counters["settled"] = settled ? 1 : 0;
    state.counters["waiters_cpu_percent"] = 100.0 * double(cpu) / (kCpuWindowMicros * 1e3);
    state.counters["L"] = length;
  }
}

}  // namespace

void RegisterWaitDeadlockBenchmarks() {
  for (int k : {2, 10}) {
    for (WaitImpl impl : {WaitImpl::kLibrary, WaitImpl::kFcntl}) {
      std::string name = std::string("wait_cycle/") + ImplName(impl) + "/" + std::to_string(k);
      benchmark::RegisterBenchmark(name.c_str(), Cycle, impl, k)
          ->Iterations(1)
          ->Repetitions(1)
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
  for (int length : {1, 10, 100, 1000}) {
    benchmark::RegisterBenchmark(("wait_chain/library/" + std::to_string(length)).c_str(), Chain,
                                 length)
        ->Iterations(1)
        ->Repetitions(1)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace xant_bench
