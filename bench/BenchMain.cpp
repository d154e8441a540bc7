// The benchmark program: the library side by side with the kernel's own
// locks. Every group registers its benchmarks here; the process works in a
// private folder of its own (BenchSupport.h) and removes it at the end.
#include <benchmark/benchmark.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "BenchSupport.h"

namespace {

std::string CpuModel() {
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("model name", 0) == 0) {
      size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(line.find_first_not_of(' ', colon + 1));
    }
  }
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  struct utsname name;
  benchmark::AddCustomContext("cpu_model", CpuModel());
  benchmark::AddCustomContext("nproc", std::to_string(xant_bench::CoreCount()));
  if (uname(&name) == 0) benchmark::AddCustomContext("kernel", name.release);
  benchmark::AddCustomContext("folder", xant_bench::Folder());

  xant_bench::RegisterReferenceBenchmarks();
  xant_bench::RegisterPairBenchmarks();
  xant_bench::RegisterAccessBenchmarks();
  xant_bench::RegisterRefusalBenchmarks();
  xant_bench::RegisterOpenBenchmarks();
  xant_bench::RegisterScalingBenchmarks();
  xant_bench::RegisterContentionBenchmarks();
  xant_bench::RegisterMemoryBenchmarks();
  xant_bench::RegisterStoppedHolderBenchmarks();
  xant_bench::RegisterWaitHandoverBenchmarks();
  xant_bench::RegisterWaitQueueBenchmarks();
  xant_bench::RegisterWaitKilledHolderBenchmarks();
  xant_bench::RegisterWaitDeadlockBenchmarks();

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  xant_bench::RunFinishers();
  xant_bench::StopLibrary();
  xant_bench::RemoveFolder();
  return 0;
}
