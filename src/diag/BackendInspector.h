// BackendInspector: how the tool and the tests read what a back end holds,
// beside the lock operations (session/LockBackend.h), which know nothing of
// it. Each back end has its own inspector: the file store's reads the
// mapping (filestore/FileStoreInspector.h), the etcd store is its own
// (etcd/EtcdInspector.h).
//
//   ListStatus  every session and lock the back end holds, of every process
//               (and machine) that uses it
//   Check       whether the back end's state obeys the rules of every back
//               end (no two conflicting opens or locks, nothing left over),
//               with the findings
//
// Concurrency: both may be called from any thread while the back end is
// open; each takes what it reads under the back end's own locks.
#ifndef XANT_DIAG_BACKENDINSPECTOR_H_
#define XANT_DIAG_BACKENDINSPECTOR_H_

#include <cstdint>
#include <string>
#include <vector>

#include "XantNLM.h"
#include "session/NLMKeys.h"

// One line of a status listing.
struct BackendStatusEntry {
  enum class Kind { kSession, kLock };
  Kind kind = Kind::kSession;
  std::string file;     // the file's name in the back end
  std::string machine;  // the host name of the process's machine
  int32_t pid = 0;
  uint32_t sessionID = 0;
  int32_t permissions = 0;  // sessions
  NLMBRL lock{};            // locks
};

// What a check of the back end's state found.
struct BackendCheckReport {
  bool checked = false;  // false: nothing could be read (reason in LastError())
  bool sound = false;
  uint64_t sessions = 0, locks = 0, waits = 0;  // counted
  std::vector<std::string> findings;            // one line per fault found
};

class BackendInspector {
 public:
  [[nodiscard]] virtual XantStatus ListStatus(std::vector<BackendStatusEntry>* out) noexcept = 0;
  [[nodiscard]] virtual XantStatus Check(BackendCheckReport* out) noexcept = 0;

 protected:
  ~BackendInspector() = default;
};

#endif  // XANT_DIAG_BACKENDINSPECTOR_H_
