// Group 1: one uncontended lock+unlock pair on a 100-byte range through one
// reference, against the kernel's three ways of doing the same on a file in
// the same folder: a POSIX record lock (F_SETLK), an open-file-description
// lock (F_OFD_SETLK) and a whole-file flock.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "BenchSupport.h"

namespace xant_bench {
namespace {

void LibraryPair(benchmark::State& state) {
  PrepareDatabase("pair");
  if (StartLibrary() != XantNoErr) {
    state.SkipWithError("XantInit failed");
    return;
  }
  std::string path = TouchFile("pair.dat");
  NLMData* ref = nullptr;
  if (XantPosixOpen(path.c_str(), XantDataFork, XantRead | XantWrite, 0, 0644, &ref, 1, false) !=
      XantNoErr) {
    state.SkipWithError("XantPosixOpen failed");
    return;
  }
  for (auto _ : state) {
    XantStatus locked = XantByteRangeLock(ref, XantWriteLock, 0, 100);
    XantStatus unlocked = XantByteRangeUnlock(ref, XantWriteLock, 0, 100);
    if (locked != XantNoErr || unlocked != XantNoErr) {
      state.SkipWithError("lock or unlock failed");
      break;
    }
  }
  (void)XantCloseRef(ref);
}

template <bool (*Lock)(int, uint64_t, uint64_t), bool (*Unlock)(int, uint64_t, uint64_t)>
void KernelPair(benchmark::State& state) {
  int fd = OpenPeerFile("pair-peer.dat");
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    if (!Lock(fd, 0, 100) || !Unlock(fd, 0, 100)) {
      state.SkipWithError("lock or unlock failed");
      break;
    }
  }
  close(fd);
}

void FlockPair(benchmark::State& state) {
  int fd = OpenPeerFile("pair-peer.dat");
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || flock(fd, LOCK_UN) != 0) {
      state.SkipWithError("flock failed");
      break;
    }
  }
  close(fd);
}

}  // namespace

void RegisterPairBenchmarks() {
  benchmark::RegisterBenchmark("pair/library", LibraryPair);
  benchmark::RegisterBenchmark("pair/fcntl", KernelPair<PosixLock, PosixUnlock>);
  benchmark::RegisterBenchmark("pair/ofd", KernelPair<OFDLock, OFDUnlock>);
  benchmark::RegisterBenchmark("pair/flock", FlockPair);
}

}  // namespace xant_bench
