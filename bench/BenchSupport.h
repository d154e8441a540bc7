// BenchSupport: what every benchmark of the library shares: the process's
// private folder, a fresh database in it, child processes commanded over a
// pipe, and the plain files on which the kernel's own locks are measured.
//
// Each benchmark process works in its own folder (mkdtemp under $TMPDIR or
// /tmp, "xant-bench-XXXXXX"), with its own preferences file and database
// files; nothing outside it is touched, and the folder goes when the process
// ends normally.
//
// A benchmark that needs other processes prepares its database first
// (PrepareDatabase, which also stops the library in this process), forks its
// children (each starts the library itself on the same database: a child
// forked from a process that has no library state keeps its own plain), and
// only then starts the library here (StartLibrary). A child ends when its
// parent closes the channel (Quit), or when the parent dies: the child's next
// read then sees the end of the pipe.
//
// Concurrency: the benchmarks run on one thread; none of this is for threads.
#ifndef XANT_BENCH_BENCHSUPPORT_H_
#define XANT_BENCH_BENCHSUPPORT_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "XantNLM.h"

namespace xant_bench {

// The process's folder, made on first use; RemoveFolder deletes it.
const std::string& Folder();
std::string PathIn(const std::string& name);
void RemoveFolder();

// Writes the preferences for database `name` (name.plist naming name.db in
// the folder, the library's default sizes), stops the library here if it is
// started, removes any old name.db and points gPrefsFile at the new file.
// Children forked afterwards start the library with StartLibrary().
void PrepareDatabase(const std::string& name);
// XantInit on the database last prepared (in this process or, after a fork,
// in the child). Returns its status.
XantStatus StartLibrary();
void StopLibrary();
bool LibraryStarted();
// Counts the calls of PrepareDatabase: a setup kept between the runs of one
// benchmark is still good while the count is the one it was made under.
uint64_t DatabaseEpoch();

// Work to do once the benchmarks have run (quitting the children that kept
// their locks between the runs of a benchmark), before the folder goes.
void AtFinish(const std::function<void()>& work);
void RunFinishers();

// A file in the folder, created empty when missing.
std::string TouchFile(const std::string& name);

// A plain open of a file in the folder for the kernel's locks; -1 on failure.
int OpenPeerFile(const std::string& name);

// The kernel's record locks, one attempt each (F_SETLK, F_OFD_SETLK, F_GETLK,
// F_OFD_GETLK); true when the request succeeded (for the queries: when no
// other lock stands in the way).
bool PosixLock(int fd, uint64_t start, uint64_t length);
bool PosixReadLock(int fd, uint64_t start, uint64_t length);
bool PosixUnlock(int fd, uint64_t start, uint64_t length);
bool OFDLock(int fd, uint64_t start, uint64_t length);
bool OFDUnlock(int fd, uint64_t start, uint64_t length);
bool PosixRangeFree(int fd, uint64_t start, uint64_t length);
bool OFDRangeFree(int fd, uint64_t start, uint64_t length);
// The kernel's waiting write locks (F_SETLKW, F_OFD_SETLKW): 0 once had, or
// the errno of the refusal (EDEADLK for a wait that would close a cycle of
// POSIX locks, EINTR for a signal whose handler did not ask for restart).
int PosixLockWait(int fd, uint64_t start, uint64_t length);
int OFDLockWait(int fd, uint64_t start, uint64_t length);

// The monotonic clock in nanoseconds.
uint64_t NowNanos();

// A cheaper clock for timing every operation of a run: the processor's time
// stamp counter on x86-64 (about a third of the cost of clock_gettime), the
// monotonic clock in nanoseconds elsewhere. Ticks are comparable across the
// processes and cores of one machine; NanosPerTick converts them, measured
// against the monotonic clock at its first call (call it before forking, so
// that the children share the figure).
uint64_t Ticks();
double NanosPerTick();

// The processors this process may run on, as nproc(1) counts them.
int CoreCount();

// The channel of a child as the child sees it.
class ChildLink {
 public:
  ChildLink(int in, int out) : fIn(in), fOut(out) {}
  bool Send(uint64_t value) const;
  // Blocks for the parent's next word; false at the end of the channel.
  bool Receive(uint64_t* value) const;

 private:
  int fIn;
  int fOut;
};

// A child process running body(link); the child ends with _exit(code) where
// code is what body returns. Words go both ways; the parent's reads have a
// time limit, after which the child is killed.
class Child {
 public:
  explicit Child(const std::function<int(ChildLink&)>& body);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return fPid; }
  bool Send(uint64_t value);
  // False when nothing came within the limit or the child ended first.
  bool Receive(uint64_t* value, int timeoutMillis = 120000);
  // Closes the channel and waits for the child's end (killing it after the
  // limit). Returns the exit code, 128 + signal, or -1.
  int Quit();

 private:
  pid_t fPid = -1;
  int fToChild = -1;
  int fFromChild = -1;
};

// The body shared by the children that hold locks for a benchmark: runs
// setup(), sends its result (0 for success), then waits for the end of the
// channel. The result is also the child's exit code.
int HoldUntilQuit(ChildLink& link, const std::function<uint64_t()>& setup);

// The registrations of each group.
void RegisterReferenceBenchmarks();
void RegisterPairBenchmarks();
void RegisterAccessBenchmarks();
void RegisterRefusalBenchmarks();
void RegisterOpenBenchmarks();
void RegisterScalingBenchmarks();
void RegisterContentionBenchmarks();
void RegisterMemoryBenchmarks();
void RegisterStoppedHolderBenchmarks();
void RegisterWaitHandoverBenchmarks();
void RegisterWaitQueueBenchmarks();
void RegisterWaitKilledHolderBenchmarks();
void RegisterWaitDeadlockBenchmarks();

}  // namespace xant_bench

#endif  // XANT_BENCH_BENCHSUPPORT_H_
