// LockBackend: the lock manager's operations on one file's shared state,
// behind one interface so that the state can live in the mapped database
// file of one machine or in a coordination service shared by several.
//
// An open is a BackendSession, a value the caller keeps (in its NLMData
// reference) and hands back on every later call: the back end fills in its
// own part (token) when the session is opened. Every operation returns an
// XantStatus and throws nothing; the conflict rules are the same in every
// back end (DenyConflict, NLMDBBRLRec::HasConflict):
//
//   OpenSession    find or create the file's state, check the deny modes of
//                  every open session, add this one: one step, so that no
//                  two opens can both pass a conflicting check
//   CloseSession   remove the session and all of its locks
//   AddLock        check the lock against every other owner's, add it: one step
//   RemoveLock     remove one lock of the session (XantBRLRecNotFound)
//   RemoveAllLocks remove every lock of the session
//   CheckAccess    may the session read (XantReadLock) or write
//                  (XantWriteLock) the range: XantNoErr or XantLockConflict
//   WaitLock       AddLock, waiting while it conflicts: until granted, the
//                  time limit (XantLockConflict), XantCancelWait
//                  (XantWaitCanceled) or a wait cycle (XantDeadlockErr)
//   CancelWaits    wakes the session's waits with XantWaitCanceled
//   ListStatus     every session and lock the back end holds, of every
//                  process (and machine) that uses it
//   Check          whether the back end's state obeys the rules above
//                  (no two conflicting opens or locks, nothing left over),
//                  with the findings
//
// A back end that loses its hold on the shared state (the etcd back end's
// lease ran out) answers XantSessionLostErr for every session opened before
// the loss, and nothing of such a session is assumed to be held any more.
//
// Concurrency: every operation may be called from any thread of the
// process; a back end serialises what it must itself. A BackendSession is
// used by one call at a time (as an NLMData reference is), except that
// CancelWaits may run while WaitLock waits on it.
#ifndef XANT_MANAGER_LOCKBACKEND_H_
#define XANT_MANAGER_LOCKBACKEND_H_

#include <cstdint>
#include <string>
#include <vector>

#include "XantNLM.h"
#include "records/NLMKeys.h"

// Which file an open names, in both of the ways a back end may need it: the
// key of the fork in this machine's database file, and the cluster-wide
// name (host::ClusterFileName turned into text, with the fork type) under
// which every machine finds the same file.
struct BackendFileID {
  NLMFileKey local{};
  std::string clusterName;  // empty where the back end is local
};

struct BackendSession {
  BackendFileID file;
  NLMSessionKey key{};    // {gPID, the caller's session value}
  int32_t permissions = 0;
  NLMFileRef fileRef{};   // the open through which its locks are taken
  uint64_t token = 0;     // the back end's own: set by OpenSession
  uint64_t epoch = 0;     // the back end's own: which hold on the state it was made under
};

// One line of a status listing.
struct BackendStatusEntry {
  enum class Kind { kSession, kLock };
  Kind kind = Kind::kSession;
  std::string file;         // the file's name in the back end
  std::string machine;      // the host name of the process's machine
  int32_t pid = 0;
  uint32_t sessionID = 0;
  int32_t permissions = 0;  // sessions
  NLMBRL lock{};            // locks
};

struct BackendCheckReport { bool checked=false; bool sound=false;
  uint64_t sessions=0, locks=0, waits=0; std::vector<std::string> findings; };

// What the view of a check covered beside BackendCheckReport's counts: the
// revision a store with revisions was read at (0: it has none), and the
// leases, files and machines met in it.
struct BackendCheckScope {
  int64_t revision = 0;
  uint64_t leases = 0, files = 0, machines = 0;
};

class LockBackend {
 public:
  virtual ~LockBackend() = default;

  // The back end's name in messages and listings: "file", "etcd".
  virtual const char* Name() const noexcept = 0;
  // The name under which the back end knows the file at path
  // (BackendFileID::clusterName); XantSysErr when the path names no file.
  [[nodiscard]] virtual XantStatus NamePath(const std::string& path, uint32_t forkType,
                                            std::string* out) noexcept = 0;
  // The reason of the last failure, for XantLastError.
  virtual std::string LastError() const = 0;

  [[nodiscard]] virtual XantStatus OpenSession(BackendSession* session) noexcept = 0;
  virtual XantStatus CloseSession(BackendSession* session) noexcept = 0;
  [[nodiscard]] virtual XantStatus AddLock(BackendSession* session,
                                           const NLMBRL& lock) noexcept = 0;
  [[nodiscard]] virtual XantStatus RemoveLock(BackendSession* session,
                                              const NLMBRL& lock) noexcept = 0;
  virtual XantStatus RemoveAllLocks(BackendSession* session) noexcept = 0;
  [[nodiscard]] virtual XantStatus CheckAccess(BackendSession* session,
                                               const NLMBRL& range) noexcept = 0;
  // timeoutMs < 0: no limit.
  [[nodiscard]] virtual XantStatus WaitLock(BackendSession* session, const NLMBRL& lock,
                                            int64_t timeoutMs) noexcept = 0;
  virtual void CancelWaits(const BackendSession& session) noexcept = 0;
  [[nodiscard]] virtual XantStatus ListStatus(
      std::vector<BackendStatusEntry>* out) noexcept = 0;
  [[nodiscard]] virtual XantStatus Check(BackendCheckReport* out) noexcept = 0;
  // Check, and what its view covered. A back end with nothing to add
  // leaves *scope empty.
  [[nodiscard]] virtual XantStatus CheckWithScope(BackendCheckReport* out,
                                                  BackendCheckScope* scope) noexcept {
    *scope = BackendCheckScope{};
    return Check(out);
  }
};

#endif  // XANT_MANAGER_LOCKBACKEND_H_
