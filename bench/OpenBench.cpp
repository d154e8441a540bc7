// Group 3: open and close with a deny mode. XantPosixOpen + XantCloseRef
// with XantRead | XantDenyWrite (the open takes the shared whole-file lock
// and checks the deny modes of the fork's other sessions), against the
// kernel's nearest equivalent, open + flock(LOCK_SH | LOCK_NB) + close, the
// same with the fstat by which the library confirms that the descriptor is
// the file its record names (the system calls the library's open cannot go
// without), and a bare open + close of the same file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "BenchSupport.h"

namespace xant_bench {
namespace {

void LibraryOpenClose(benchmark::State& state) {
  PrepareDatabase("open");
  if (StartLibrary() != XantNoErr) {
    state.SkipWithError("XantInit failed");
    return;
  }
  std::string path = TouchFile("open.dat");
  for (auto _ : state) {
    NLMData* ref = nullptr;
    if (XantPosixOpen(path.c_str(), XantDataFork, XantRead | XantDenyWrite, 0, 0644, &ref, 1,
                      false) != XantNoErr ||
        XantCloseRef(ref) != XantNoErr) {
      state.SkipWithError("open or close failed");
      break;
    }
  }
}

void FlockOpenClose(benchmark::State& state) {
  std::string path = TouchFile("open.dat");
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0 || flock(fd, LOCK_SH | LOCK_NB) != 0) {
      state.SkipWithError("open or flock failed");
      break;
    }
    close(fd);
  }
}

void FlockFstatOpenClose(benchmark::State& state) {
  std::string path = TouchFile("open.dat");
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    struct stat numbers;
    if (fd < 0 || flock(fd, LOCK_SH | LOCK_NB) != 0 || fstat(fd, &numbers) != 0) {
      state.SkipWithError("open, flock or fstat failed");
      break;
    }
    benchmark::DoNotOptimize(numbers.st_ino);
    close(fd);
  }
}

void BareOpenClose(benchmark::State& state) {
  std::string path = TouchFile("open.dat");
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
      state.SkipWithError("open failed");
      break;
    }
    close(fd);
  }
}

}  // namespace

void RegisterOpenBenchmarks() {
  benchmark::RegisterBenchmark("open/library_deny", LibraryOpenClose);
  benchmark::RegisterBenchmark("open/open_flock_close", FlockOpenClose);
  benchmark::RegisterBenchmark("open/open_flock_fstat_close", FlockFstatOpenClose);
  benchmark::RegisterBenchmark("open/open_close", BareOpenClose);
}

}  // namespace xant_bench
