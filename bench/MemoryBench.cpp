// Group 6: memory. Every record the library keeps in the database file takes
// one 48-byte block of the record region: the file record of an open fork
// and the spare lock block that comes with it, the session record of each
// open, the record of each lock (a fork's first lock takes its spare). How many of each
// a database of the default sizes holds is computed from the layout, and
// checked by filling a fresh database until an open or a lock answers
// XantMemErr (no block left):
//  - forks: distinct files opened once each (a file record, its spare and
//    a session; the blocks that the placement of the record and its spare
//    sets aside go to the sessions and, once the tail is used up, to
//    records and spares placed anywhere, so none is left over);
//  - sessions: one file opened again and again (one file record in all);
//  - locks: disjoint locks through one reference of one file.
// A process may hold fewer descriptors than a full database has opens, so
// the opens are spread over as many child processes as it takes, each
// keeping its opens until the count is done.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "db/Layout.h"

namespace xant_bench {
namespace {

// Opens one child makes at most (the descriptor limit here is 20000).
constexpr uint64_t kOpensPerChild = 12000;

// The record region of a database of the default sizes.
uint64_t RegionBlocks() {
  uint64_t dataStart = layout::kPIDTableOffset + layout::kPIDTableHeaderSize +
                       uint64_t{layout::kPIDEntrySize} * layout::kDefaultProcTableMax +
                       uint64_t{layout::kHashSlotSize} * layout::kDefaultHashTableMax;
  uint64_t region = layout::kDefaultDBSize - dataStart - layout::kTrailerSize;
  return region / layout::kBlockSize;
}

enum class Fill { kForks, kSessions };

// A child that opens from index `first` on (distinct files, or the one file)
// until it has made kOpensPerChild opens or an open fails; it reports the
// opens made and the status of the failed one (0 when none failed).
std::unique_ptr<Child> StartFiller(Fill fill, uint64_t first) {
  return std::make_unique<Child>([fill, first](ChildLink& link) {
    if (StartLibrary() != XantNoErr) {
      (void)link.Send(0);
      (void)link.Send(1);
      return 1;
    }
    uint64_t made = 0;
    XantStatus status = XantNoErr;
    for (; made < kOpensPerChild; ++made) {
      std::string path = fill == Fill::kForks
                             ? PathIn("fork-" + std::to_string(first + made) + ".dat")
                             : PathIn("sessions.dat");
      NLMData* ref = nullptr;
      status = XantPosixOpen(path.c_str(), XantDataFork, XantRead, O_CREAT, 0644, &ref, 1, false);
      if (status != XantNoErr) break;
    }
    (void)link.Send(made);
    (void)link.Send(static_cast<uint64_t>(status));
    uint64_t ignored;
    while (link.Receive(&ignored)) {
    }
    return 0;
  });
}

// The opens a database takes before it is full, and the status that said so.
bool FillOpens(Fill fill, uint64_t* opens, XantStatus* stop) {
  PrepareDatabase(fill == Fill::kForks ? "fill-forks" : "fill-sessions");
  std::vector<std::unique_ptr<Child>> children;
  *opens = 0;
  *stop = XantNoErr;
  // Far more children than a full database can need means something else
  // is wrong.
  while (*stop == XantNoErr && children.size() < 16) {
    children.push_back(StartFiller(fill, *opens));
    uint64_t made = 0;
    uint64_t status = 0;
    if (!children.back()->Receive(&made, 600000) || !children.back()->Receive(&status)) break;
    *opens += made;
    *stop = static_cast<XantStatus>(status);
  }
  for (auto& child : children) child->Quit();
  return *stop == XantMemErr;
}

bool FillLocks(uint64_t* locks, XantStatus* stop) {
  PrepareDatabase("fill-locks");
  std::string path = TouchFile("locks.dat");
  NLMData* ref = nullptr;
  if (StartLibrary() != XantNoErr || XantPosixOpen(path.c_str(), XantDataFork, XantRead | XantWrite,
                                                   0, 0644, &ref, 1, false) != XantNoErr) {
    return false;
  }
  // From the highest range down, so that each lock goes to the head of the
  // list.
  const uint64_t top = 10 * RegionBlocks();
  *locks = 0;
  *stop = XantNoErr;
  while (*locks < top) {
    *stop = XantByteRangeLock(ref, XantWriteLock, (top - *locks) * 200, 100);
    if (*stop != XantNoErr) break;
    ++*locks;
  }
  StopLibrary();
  return *stop == XantMemErr;
}

void Report(benchmark::State& state, uint64_t computed, uint64_t filled, XantStatus stop,
            uint64_t elapsed) {
  state.SetIterationTime(double(elapsed) * 1e-9);
  state.counters["bytes_each"] = layout::kBlockSize;
  state.counters["computed"] = double(computed);
  state.counters["filled"] = double(filled);
  state.counters["stop_status"] = stop;
  state.counters["db_bytes"] = layout::kDefaultDBSize;
  state.counters["region_blocks"] = double(RegionBlocks());
  // The fill's time per record made: the allocation of every block from the
  // never-used rest of the region included.
  state.counters["ns_per_record"] = filled == 0 ? 0.0 : double(elapsed) / double(filled);
}

void MemoryForks(benchmark::State& state) {
  for (auto _ : state) {
    uint64_t t0 = NowNanos();
    uint64_t opens = 0;
    XantStatus stop = XantNoErr;
    if (!FillOpens(Fill::kForks, &opens, &stop)) state.SkipWithError("the fill did not end full");
    // A fork takes its file record, the record's spare lock block and the
    // session of its open.
    Report(state, RegionBlocks() / 3, opens, stop, NowNanos() - t0);
  }
}

void MemorySessions(benchmark::State& state) {
  for (auto _ : state) {
    uint64_t t0 = NowNanos();
    uint64_t opens = 0;
    XantStatus stop = XantNoErr;
    if (!FillOpens(Fill::kSessions, &opens, &stop)) {
      state.SkipWithError("the fill did not end full");
    }
    // Two blocks go to the fork's file record and its spare.
    Report(state, RegionBlocks() - 2, opens, stop, NowNanos() - t0);
  }
}

void MemoryLocks(benchmark::State& state) {
  for (auto _ : state) {
    uint64_t t0 = NowNanos();
    uint64_t locks = 0;
    XantStatus stop = XantNoErr;
    if (!FillLocks(&locks, &stop)) state.SkipWithError("the fill did not end full");
    // The file record and the one session; the first lock takes the
    // record's spare.
    Report(state, RegionBlocks() - 2, locks, stop, NowNanos() - t0);
  }
}

}  // namespace

void RegisterMemoryBenchmarks() {
  benchmark::RegisterBenchmark("memory/forks", MemoryForks)
      ->Iterations(1)
      ->Repetitions(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("memory/sessions", MemorySessions)
      ->Iterations(1)
      ->Repetitions(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("memory/locks", MemoryLocks)
      ->Iterations(1)
      ->Repetitions(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace xant_bench
