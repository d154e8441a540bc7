// WaitSupport: what the benchmarks of waiting for a lock share (groups 8 to
// 11: WaitHandoverBench, WaitQueueBench, WaitKilledHolderBench,
// WaitDeadlockBench). Each sets the library's XantByteRangeLockWait beside
// the kernel's waiting record locks in the same run, so that one party type
// stands for either: a reference of the library or a descriptor for the
// kernel's F_SETLKW / F_OFD_SETLKW, on 100-byte ranges of one file.
//
// A waiter is known to wait once its task sleeps ('S' in /proc/<tid>/stat)
// after it said it was about to make the call: a task that has just written
// to its channel does not sleep anywhere else before the wait. A wait that
// polls shows 'S' between its attempts too, which is enough: the figures
// then measure the polling.
//
// Concurrency: a Party is used by one thread at a time; the kernel's wait
// with a time limit uses the process's interval timer (SIGALRM), so only one
// thread of a process may make such a wait at a time.
#ifndef XANT_BENCH_WAITSUPPORT_H_
#define XANT_BENCH_WAITSUPPORT_H_

#include <sys/mman.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "XantNLM.h"

namespace xant_bench {

enum class WaitImpl { kLibrary, kFcntl, kOFD };

// "library", "fcntl" or "ofd", as in the benchmarks' names.
const char* ImplName(WaitImpl impl);

constexpr uint64_t kRangeLength = 100;
// The range of index i: [100 i, 100 i + 99].
inline uint64_t RangeStart(int index) { return uint64_t(index) * kRangeLength; }

// One owner of write locks on ranges of one file.
class Party {
 public:
  explicit Party(WaitImpl impl) : fImpl(impl) {}
  ~Party() { Close(); }
  Party(const Party&) = delete;
  Party& operator=(const Party&) = delete;

  // Opens the file of the folder (the library's with session `session`; it
  // must be started in this process). False on failure.
  bool Open(const std::string& name, uint32_t session);
  // One attempt: XantNoErr, XantLockConflict, or the library's refusal.
  XantStatus Try(int index);
  // Waits for the range: the library's XantByteRangeLockWait with the
  // timeout as given; the kernel's waiting lock, with no limit for a
  // negative timeout and else cut short by SIGALRM. The kernel's answers
  // come as the library's codes: EDEADLK as XantDeadlockErr, a wait cut
  // short as XantLockConflict, any other errno as XantSysErr.
  XantStatus Wait(int index, int32_t timeoutMillis);
  bool Unlock(int index);
  // Ends the open (XantCloseRef, close): its locks go with it.
  void Close();

 private:
  WaitImpl fImpl;
  NLMData* fRef = nullptr;
  int fFd = -1;
};

// Polls the state of task `tid` (a process or a thread) until it sleeps;
// false when it has not by `deadlineNanos` (NowNanos) or cannot be read.
bool AwaitSleep(pid_t tid, uint64_t deadlineNanos);

// The calling thread's id, for AwaitSleep.
pid_t ThisTask();

// The processor time that all threads of this process have used, in
// nanoseconds (CLOCK_PROCESS_CPUTIME_ID).
uint64_t ProcessCpuNanos();

// Exact times of single events, in nanoseconds, for quantiles.
class Samples {
 public:
  void Add(uint64_t nanos) {
    fNanos.push_back(nanos);
    fSorted = false;
  }
  size_t Count() const { return fNanos.size(); }
  // The nearest-rank quantile (0 < q <= 1); 0 when empty.
  double Quantile(double q);
  double Median() { return Quantile(0.5); }

 private:
  std::vector<uint64_t> fNanos;
  bool fSorted = false;
};

// `count` zeroed objects of trivial type T in a mapping shared with the
// children forked afterwards (and not with any other process).
template <typename T>
class SharedArray {
 public:
  explicit SharedArray(size_t count) : fBytes(count * sizeof(T)) {
    void* map = mmap(nullptr, fBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
      std::perror("mmap");
      std::exit(1);
    }
    fItems = static_cast<T*>(map);
  }
  ~SharedArray() { munmap(fItems, fBytes); }
  SharedArray(const SharedArray&) = delete;
  SharedArray& operator=(const SharedArray&) = delete;

  T& operator[](size_t index) { return fItems[index]; }

 private:
  size_t fBytes;
  T* fItems;
};

}  // namespace xant_bench

#endif  // XANT_BENCH_WAITSUPPORT_H_
