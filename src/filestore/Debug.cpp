// The dumps of the database and the debugger stop.
//
// The dumps write to standard output; only NLMDebugger writes to the debug
// stream gNLMDebugFile. The free-list dump holds the database mutex while it
// reads each list; the file-record walk holds the database lock for its
// whole run; the process-table dump reads the table without its mutex.
#include <csignal>
#include <cstdio>

#include "XantNLM.h"
#include "filestore/NLMDB.h"
#include "host/ProgramSymbol.h"

extern "C" {
int32_t gNLMDebugFlag = 0;
}

namespace {

// NLMDebug's one mode: the process table and the free lists.
constexpr int32_t kNLMDebugDetails = 1;

}  // namespace

void DB::PrintDetails() noexcept {
  fPIDTable->PrintDetails(fProcTableMax);
  (void)PrintFreeList();
}

XantStatus DB::PrintFreeList() noexcept {
  static const struct {
    RecordType type;
    const char* title;
  } kLists[] = {{FileRec, "FileRec Free List"},
                {ProcRec, "ProcRec Free List"},
                {BRLRec, "BRLRec Free List"},
                {CommonRec, "Common Free List"}};
  for (const auto& list : kLists) {
    std::printf("%s\n", list.title);
    DBMutexLock hold(fHeader->dbMutex);
    if (FreeListHead(list.type) == nullptr) continue;
    uint32_t bound = BlockCount();
    uint32_t steps = 0;
    // Only blocks of the region are read: a damaged link may point anywhere,
    // also off the 4-byte alignment of the structure.
    for (auto* block = static_cast<FreeBlock*>(GetBlock(fHeader->freeListOffset[list.type], 20));
         block != nullptr && ++steps <= bound;
         block = static_cast<FreeBlock*>(GetBlock(block->next, 20))) {
      (void)block->PrintDetails();
    }
  }
  return XantNoErr;
}

void NLMDB::PrintDetails() noexcept { fDatabase->PrintDetails(); }

// Mode 1 is the only dump there is. Any other mode is refused before the
// database is touched: the file-record walk that other modes once reached
// shows nothing (the record hooks print nothing) yet holds the database
// lock across every chain, and its status was the walk's end marker.
extern "C" XantStatus NLMDebug(int32_t mode) noexcept {
  if (!NLMDB::Ready()) return XantNotInitializedErr;
  if (mode != kNLMDebugDetails) return XantParamErr;
  NLMDB::gNLMDB->PrintDetails();
  std::fflush(host::ProgramObjectOf("gNLMDebugFile", gNLMDebugFile));
  return XantNoErr;
}

// The stream and the flag are the host's settings, read from the program's
// objects of those names (host/ProgramSymbol.h).
extern "C" void NLMDebugger(const char* message) noexcept {
  if (message == nullptr) message = "";
  FILE* debug = host::ProgramObjectOf("gNLMDebugFile", gNLMDebugFile);
  const int32_t flag = host::ProgramObjectOf("gNLMDebugFlag", gNLMDebugFlag);
  if (debug != nullptr) {
    std::fprintf(debug, " %s\n", message);
    std::fflush(debug);
  }
  if (flag == 1) {
    // Ends in the debugger when one is attached, else in the crash handler.
    std::raise(SIGTRAP);
    std::raise(SIGABRT);
  }
  if (flag == 2) {
    for (;;) {
      std::puts(message);
      // Standard output of a server is a pipe or a file, fully buffered:
      // unflushed, the message would wait in the buffer for good.
      std::fflush(stdout);
      nlm_sleep(120000);
    }
  }
}
