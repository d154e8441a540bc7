// Group 2: access checks. XantCanWrite answered from the reference's own
// held lock (no lock taken, no system call), and by the full path (the
// reference holds nothing; another process holds locks on the file around
// the range asked about), against the kernel's F_GETLK and F_OFD_GETLK with
// the same locks held by another process on a file in the same folder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>

#include "BenchSupport.h"

namespace xant_bench {
namespace {

// The other process's locks: [200 i, 200 i + 99] for i < kOtherLocks. The
// range asked about, [700, 799], lies in a gap among them.
constexpr int kOtherLocks = 8;
constexpr uint64_t kStride = 200;
constexpr uint64_t kLength = 100;
constexpr uint64_t kAsked = 700;
// The range the reference itself holds for the fast path.
constexpr uint64_t kOwnStart = 100000;

// A child holding the other process's locks, through the library on
// access.dat and with F_SETLK on access-peer.dat.
std::unique_ptr<Child> StartHolder(const std::string& file) {
  return std::make_unique<Child>([file](ChildLink& link) {
    return HoldUntilQuit(link, [&file]() -> uint64_t {
      if (StartLibrary() != XantNoErr) return 1;
      NLMData* ref = nullptr;
      if (XantPosixOpen(file.c_str(), XantDataFork, XantRead | XantWrite, 0, 0644, &ref, 7,
                        false) != XantNoErr) {
        return 2;
      }
      int fd = OpenPeerFile("access-peer.dat");
      if (fd < 0) return 3;
      for (int i = 0; i < kOtherLocks; ++i) {
        if (XantByteRangeLock(ref, XantWriteLock, i * kStride, kLength) != XantNoErr) return 4;
        if (!PosixLock(fd, i * kStride, kLength)) return 5;
      }
      return 0;
    });
  });
}

struct Setup {
  std::unique_ptr<Child> holder;
  NLMData* ref = nullptr;
  int peer = -1;
};

bool Prepare(benchmark::State& state, Setup* setup) {
  PrepareDatabase("access");
  std::string file = TouchFile("access.dat");
  TouchFile("access-peer.dat");
  setup->holder = StartHolder(file);
  uint64_t ready = 1;
  if (!setup->holder->Receive(&ready) || ready != 0) {
    state.SkipWithError("the holding process failed");
    return false;
  }
  if (StartLibrary() != XantNoErr || XantPosixOpen(file.c_str(), XantDataFork, XantRead | XantWrite,
                                                   0, 0644, &setup->ref, 1, false) != XantNoErr) {
    state.SkipWithError("start or open failed");
    return false;
  }
  setup->peer = OpenPeerFile("access-peer.dat");
  if (setup->peer < 0) {
    state.SkipWithError("open of the peer file failed");
    return false;
  }
  return true;
}

void Finish(Setup* setup) {
  if (setup->ref != nullptr) (void)XantCloseRef(setup->ref);
  if (setup->peer >= 0) close(setup->peer);
  if (setup->holder) setup->holder->Quit();
}

void CheckHeldLock(benchmark::State& state) {
  Setup setup;
  if (Prepare(state, &setup)) {
    if (XantByteRangeLock(setup.ref, XantWriteLock, kOwnStart, kLength) != XantNoErr) {
      state.SkipWithError("lock failed");
    } else {
      for (auto _ : state) {
        if (XantCanWrite(setup.ref, kOwnStart, kLength) != XantNoErr) {
          state.SkipWithError("check failed");
          break;
        }
      }
    }
  }
  Finish(&setup);
}

void CheckFullPath(benchmark::State& state) {
  Setup setup;
  if (Prepare(state, &setup)) {
    for (auto _ : state) {
      if (XantCanWrite(setup.ref, kAsked, kLength) != XantNoErr) {
        state.SkipWithError("check failed");
        break;
      }
    }
    // The answer must not be a blind yes: a range that meets the other
    // process's lock conflicts.
    if (XantCanWrite(setup.ref, kAsked + kLength, kLength) != XantLockConflict) {
      state.SkipWithError("a conflict went unseen");
    }
  }
  Finish(&setup);
}

template <bool (*Free)(int, uint64_t, uint64_t)>
void KernelQuery(benchmark::State& state) {
  Setup setup;
  if (Prepare(state, &setup)) {
    for (auto _ : state) {
      if (!Free(setup.peer, kAsked, kLength)) {
        state.SkipWithError("query failed");
        break;
      }
    }
    if (Free(setup.peer, kAsked + kLength, kLength)) state.SkipWithError("a conflict went unseen");
  }
  Finish(&setup);
}

}  // namespace

void RegisterAccessBenchmarks() {
  benchmark::RegisterBenchmark("check/library/held", CheckHeldLock);
  benchmark::RegisterBenchmark("check/library/full", CheckFullPath);
  benchmark::RegisterBenchmark("check/fcntl_getlk", KernelQuery<PosixRangeFree>);
  benchmark::RegisterBenchmark("check/ofd_getlk", KernelQuery<OFDRangeFree>);
}

}  // namespace xant_bench
