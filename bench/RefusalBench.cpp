// Group 2b: refused attempts. What a call that another live process refuses
// costs: XantByteRangeLock and XantCanWrite against the other process's
// write lock, and XantPosixOpen against its deny mode. A refusal is given
// only after the refusing owner has been asked about afresh (one F_GETLK on
// the database file), so each of these includes one such question. Beside
// them the kernel's own refusal, F_SETLK against another process's lock, and
// F_GETLK finding that lock, the question the library asks.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>

#include "BenchSupport.h"

namespace xant_bench {
namespace {

// The other process write-locks [0, 99]; every attempt asks for [10, 19].
constexpr uint64_t kHeldLength = 100;
constexpr uint64_t kAsked = 10;
constexpr uint64_t kAskedLength = 10;

// The other process: a Read | Write open of refusal.dat with its write lock,
// a Read | DenyWrite open of refusal-deny.dat, and an F_SETLK write lock on
// refusal-peer.dat.
std::unique_ptr<Child> StartRefuser(const std::string& file, const std::string& denied) {
  return std::make_unique<Child>([file, denied](ChildLink& link) {
    return HoldUntilQuit(link, [&file, &denied]() -> uint64_t {
      if (StartLibrary() != XantNoErr) return 1;
      NLMData* ref = nullptr;
      if (XantPosixOpen(file.c_str(), XantDataFork, XantRead | XantWrite, 0, 0644, &ref, 7,
                        false) != XantNoErr) {
        return 2;
      }
      if (XantByteRangeLock(ref, XantWriteLock, 0, kHeldLength) != XantNoErr) return 3;
      NLMData* denying = nullptr;
      if (XantPosixOpen(denied.c_str(), XantDataFork, XantRead | XantDenyWrite, 0, 0644, &denying,
                        7, false) != XantNoErr) {
        return 4;
      }
      int fd = OpenPeerFile("refusal-peer.dat");
      if (fd < 0 || !PosixLock(fd, 0, kHeldLength)) return 5;
      return 0;
    });
  });
}

struct Setup {
  std::unique_ptr<Child> refuser;
  std::string denied;
  NLMData* ref = nullptr;
  int peer = -1;
};

bool Prepare(benchmark::State& state, Setup* setup) {
  PrepareDatabase("refusal");
  std::string file = TouchFile("refusal.dat");
  setup->denied = TouchFile("refusal-deny.dat");
  TouchFile("refusal-peer.dat");
  setup->refuser = StartRefuser(file, setup->denied);
  uint64_t ready = 1;
  if (!setup->refuser->Receive(&ready) || ready != 0) {
    state.SkipWithError("the refusing process failed");
    return false;
  }
  if (StartLibrary() != XantNoErr || XantPosixOpen(file.c_str(), XantDataFork, XantRead | XantWrite,
                                                   0, 0644, &setup->ref, 1, false) != XantNoErr) {
    state.SkipWithError("start or open failed");
    return false;
  }
  setup->peer = OpenPeerFile("refusal-peer.dat");
  if (setup->peer < 0) {
    state.SkipWithError("open of the peer file failed");
    return false;
  }
  return true;
}

void Finish(Setup* setup) {
  if (setup->ref != nullptr) (void)XantCloseRef(setup->ref);
  if (setup->peer >= 0) close(setup->peer);
  if (setup->refuser) setup->refuser->Quit();
}

void RefusedLock(benchmark::State& state) {
  Setup setup;
  if (Prepare(state, &setup)) {
    for (auto _ : state) {
      if (XantByteRangeLock(setup.ref, XantWriteLock, kAsked, kAskedLength) != XantLockConflict) {
        state.SkipWithError("the lock was not refused");
        break;
      }
    }
  }
  Finish(&setup);
}

void RefusedCheck(benchmark::State& state) {
  Setup setup;
  if (Prepare(state, &setup)) {
    for (auto _ : state) {
      if (XantCanWrite(setup.ref, kAsked, kAskedLength) != XantLockConflict) {
        state.SkipWithError("the check was not refused");
        break;
      }
    }
  }
  Finish(&setup);
}

void RefusedOpen(benchmark::State& state) {
  Setup setup;
  if (Prepare(state, &setup)) {
    for (auto _ : state) {
      NLMData* ref = nullptr;
      if (XantPosixOpen(setup.denied.c_str(), XantDataFork, XantRead | XantWrite, 0, 0644, &ref, 1,
                        false) != XantOpenDenied) {
        state.SkipWithError("the open was not refused");
        break;
      }
    }
  }
  Finish(&setup);
}

void KernelRefusedLock(benchmark::State& state) {
  Setup setup;
  if (Prepare(state, &setup)) {
    for (auto _ : state) {
      if (PosixLock(setup.peer, kAsked, kAskedLength)) {
        state.SkipWithError("F_SETLK was not refused");
        break;
      }
    }
  }
  Finish(&setup);
}

void KernelQueryFindsLock(benchmark::State& state) {
  Setup setup;
  if (Prepare(state, &setup)) {
    for (auto _ : state) {
      if (PosixRangeFree(setup.peer, kAsked, kAskedLength)) {
        state.SkipWithError("F_GETLK missed the lock");
        break;
      }
    }
  }
  Finish(&setup);
}

}  // namespace

void RegisterRefusalBenchmarks() {
  benchmark::RegisterBenchmark("refusal/library/lock", RefusedLock);
  benchmark::RegisterBenchmark("refusal/library/check", RefusedCheck);
  benchmark::RegisterBenchmark("refusal/library/open", RefusedOpen);
  benchmark::RegisterBenchmark("refusal/fcntl_setlk", KernelRefusedLock);
  benchmark::RegisterBenchmark("refusal/fcntl_getlk", KernelQueryFindsLock);
}

}  // namespace xant_bench
