// ChaosWorker: one worker process of the chaos run. It starts the library
// and does random work through the exported calls (opens by path and by
// reference with random deny modes, read and write locks on random ranges,
// unlocks, access checks, closes, now and then a shut-down and a new
// start-up) until the parent kills it or asks it to stop, marking on the
// shared board what the library granted it (ChaosBoard.h).
//
// Concurrency: runs alone in its own process; shares only the board and the
// database file with the others.
#ifndef XANT_TESTS_CHAOS_CHAOSWORKER_H_
#define XANT_TESTS_CHAOS_CHAOSWORKER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "ChaosBoard.h"

namespace chaos {

struct WorkerConfig {
  std::string prefsPath;
  std::vector<std::string> files;  // at most kMaxFiles
  uint64_t seed;
  // The harness's own check: a lock or an open that the library refused is
  // marked as if it had been granted, so the board must find violations.
  bool fakeGrants = false;
};

// Runs the worker in slot slot of the board; never returns. Exit code 0
// after a stop asked by the parent, 3 when the library cannot be started.
[[noreturn]] void RunWorker(Board* board, int slot, const WorkerConfig& config);

}  // namespace chaos

#endif  // XANT_TESTS_CHAOS_CHAOSWORKER_H_
