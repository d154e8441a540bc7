// Group 7: a holder that does not go on. One process takes the database
// mutex and is stopped (SIGSTOP) with it held; N waiter processes (N = 8
// and the core count) each call XantPosixOpen, which needs that mutex, and
// wait. Measured:
//  - cpu_percent: the processor time that all the waiters together use
//    over 1 s once every one of them sleeps, as a percentage of one core
//    (from /proc/<pid>/schedstat, the time on a processor in nanoseconds);
//    a waiter that spins would add 100 each;
//  - to_sleep_ms: the processor time they used together before that, while
//    they spun and yielded (the price of a wait that ends in sleep);
//  - resume_ms (the reported time): from the SIGKILL of the holder until
//    every waiter has had the mutex and returned from its open.
//
// The benchmarked library is the shipped one, without test hooks, so the
// holder takes the mutex by itself, as an uncontended DBMutex::Grab does:
// a compare-and-swap of the lock word from 0 to its pid, then its pid as
// owner at depth 1, in its own shared mapping of the database file (whose
// layout db/DBHeader.h and db/DBMutex.h give). It has the library started,
// so that its death is seen as the death of a user, and it never closes
// the file (closing a descriptor of the file would drop its liveness lock).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "db/DBHeader.h"
#include "db/DBMutex.h"
#include "host/SpinWord.h"

namespace xant_bench {
namespace {

constexpr uint64_t kAsleepNanos = 1000000000;  // the window of cpu_percent
// Each run costs a second and the start of N + 1 processes; the table takes
// the run with the shortest resume_ms.
constexpr int kRepetitions = 3;

// Nanoseconds that pid has run on a processor (the first field of
// /proc/<pid>/schedstat); 0 when it cannot be read.
uint64_t RunNanos(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  uint64_t nanos = 0;
  in >> nanos;
  return nanos;
}

// The scheduler state of pid ('S' asleep, 'R' running), '?' unreadable.
char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// The holder: starts the library, takes the database mutex, reports 0, and
// waits for the end (it is stopped, then killed, with the mutex held).
int Holder(ChildLink& link, const std::string& dbPath) {
  if (StartLibrary() != XantNoErr) return 1;
  int fd = open(dbPath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return 2;
  void* map = mmap(nullptr, sizeof(DBHeader), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return 3;
  DBMutex& mutex = static_cast<DBHeader*>(map)->dbMutex;
  auto pid = static_cast<int32_t>(getpid());
  if (!host::SpinLockTry(&mutex.spinLock, static_cast<uint32_t>(pid))) return 4;
  host::StoreWord(&mutex.lockCount, 1u);
  host::StoreWord(&mutex.lastOwnerPID, 0);
  host::StoreWord(&mutex.ownerPID, pid);
  link.Send(0);
  uint64_t word;
  while (link.Receive(&word)) {
  }
  return 0;
}

// A waiter: starts the library, reports 0, and on the word to go reports 0
// again and opens the file (which waits for the mutex); reports the open's
// status when it returns.
int Waiter(ChildLink& link, const std::string& file) {
  if (StartLibrary() != XantNoErr) return 1;
  link.Send(0);
  uint64_t go;
  if (!link.Receive(&go)) return 0;
  link.Send(0);
  NLMData* ref = nullptr;
  XantStatus status = XantPosixOpen(file.c_str(), XantDataFork, XantRead, 0, 0644, &ref, 1, false);
  link.Send(static_cast<uint64_t>(status));
  if (status == XantNoErr) (void)XantCloseRef(ref);
  while (link.Receive(&go)) {
  }
  return 0;
}

void StoppedHolder(benchmark::State& state, int waiters) {
  for (auto _ : state) {
    PrepareDatabase("stopped");
    std::string dbPath = PathIn("stopped.db");
    std::string file = TouchFile("stopped.dat");
    Child holder([dbPath](ChildLink& link) { return Holder(link, dbPath); });
    uint64_t reply = 1;
    if (!holder.Receive(&reply) || reply != 0) {
      state.SkipWithError("the holder could not take the mutex");
      break;
    }
    int status = 0;
    if (kill(holder.Pid(), SIGSTOP) != 0 || waitpid(holder.Pid(), &status, WUNTRACED) < 0) {
      state.SkipWithError("the holder could not be stopped");
      break;
    }
    std::vector<std::unique_ptr<Child>> children;
    bool ok = true;
    for (int i = 0; i < waiters; ++i) {
      children.push_back(
          std::make_unique<Child>([file](ChildLink& link) { return Waiter(link, file); }));
    }
    for (auto& child : children) ok = child->Receive(&reply) && reply == 0 && ok;
    std::vector<uint64_t> before;
    for (auto& child : children) {
      before.push_back(RunNanos(child->Pid()));
      ok = ok && child->Send(1);
    }
    // Each reports right before its open, so an 'S' afterwards is the wait.
    for (auto& child : children) ok = ok && child->Receive(&reply) && reply == 0;
    // A waiter that never sleeps (it spins) ends the run after 10 s.
    uint64_t limit = NowNanos() + 10 * kAsleepNanos;
    for (auto& child : children) {
      while (ok && ProcessState(child->Pid()) != 'S') {
        ok = NowNanos() < limit;
        usleep(1000);
      }
    }
    uint64_t asleep = 0;
    uint64_t settled = 0;
    for (size_t i = 0; i < children.size(); ++i) {
      uint64_t now = RunNanos(children[i]->Pid());
      settled += now - before[i];
      before[i] = now;
    }
    usleep(kAsleepNanos / 1000);
    for (size_t i = 0; i < children.size(); ++i) {
      asleep += RunNanos(children[i]->Pid()) - before[i];
    }
    // The holder dies; every waiter must now get the mutex in turn.
    uint64_t killed = NowNanos();
    kill(holder.Pid(), SIGKILL);
    uint64_t first = 0;
    for (auto& child : children) {
      ok = ok && child->Receive(&reply, 60000) && reply == XantNoErr;
      if (first == 0) first = NowNanos() - killed;
    }
    uint64_t resumed = NowNanos() - killed;
    for (auto& child : children) child->Quit();
    holder.Quit();
    if (!ok) {
      state.SkipWithError("a waiter failed or never slept");
      break;
    }
    state.SetIterationTime(double(resumed) / 1e9);
    state.counters["cpu_percent"] = 100.0 * double(asleep) / double(kAsleepNanos);
    state.counters["to_sleep_ms"] = double(settled) / 1e6;
    state.counters["first_ms"] = double(first) / 1e6;
    state.counters["resume_ms"] = double(resumed) / 1e6;
    state.counters["N"] = waiters;
    state.counters["nproc"] = CoreCount();
  }
}

}  // namespace

void RegisterStoppedHolderBenchmarks() {
  std::vector<int> counts = {8};
  if (CoreCount() != 8) counts.push_back(CoreCount());
  for (int n : counts) {
    benchmark::RegisterBenchmark(("stopped/library/" + std::to_string(n)).c_str(), StoppedHolder, n)
        ->Iterations(1)
        ->Repetitions(kRepetitions)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace xant_bench
