// LockBackend: the lock manager's operations on one file's shared state,
// behind one interface so that the state can live in the mapped database
// file of one machine (FileLockStore) or in a coordination service shared
// by several (EtcdLockStore).
//
// An open is a reference (NLMData): the reference IS the session. The back
// end finds what it keeps of a session through it, with no copy: the file
// store its record offset, held-lock list and wait slots, the etcd store its
// token and epoch (NLMData::storeToken, storeEpoch), which its OpenSession
// writes before the reference is handed out. Every operation returns an
// XantStatus and throws nothing; the conflict rules are the same in every
// back end (session/ConflictRules.h). The arguments have
// been checked by the caller (a live reference, a range made by MakeRange,
// a storable lock type, the open's permissions for an access check).
//
//   OpenSession    find or create the file's state, check the deny modes of
//                  every open session, make the reference (the caller's
//                  BackendOpenStep: the open(2) or the host's fork open),
//                  add the session: one step, so that no two opens can both
//                  pass a conflicting check
//   CloseSession   end the reference's waits, remove the session and all
//                  of its locks (the caller then closes the descriptor and
//                  ends the reference)
//   AddLock        check the lock against every other owner's, add it: one step
//   RemoveLock     remove one lock of the session (XantBRLRecNotFound)
//   RemoveAllLocks remove every lock of the session
//   CheckAccess    may the session read (XantReadLock) or write
//                  (XantWriteLock) the range: XantNoErr or XantLockConflict
//   WaitLock       AddLock, waiting while it conflicts: until granted, the
//                  time limit (XantLockConflict), XantCancelWait
//                  (XantWaitCanceled) or a wait cycle (XantDeadlockErr)
//   CancelWaits    wakes the session's waits with XantWaitCanceled
//   SessionLostFD  a descriptor that becomes readable when the back end
//                  loses its hold on the shared state (XantSessionLostFD);
//                  -1 for a back end that cannot lose it
//
// What a back end holds is read through its inspector
// (diag/BackendInspector.h), not through this interface.
//
// A back end that loses its hold on the shared state (the etcd back end's
// lease ran out) answers XantSessionLostErr for every session opened before
// the loss, and nothing of such a session is assumed to be held any more.
//
// Concurrency: every operation may be called from any thread of the
// process; a back end serialises what it must itself. The etcd store takes
// one call per reference at a time (the api holds the reference's
// callMutex around each) but for WaitLock, which serialises its attempts
// with them per session itself and may run beside them and CancelWaits;
// the file store serialises through the file record's mutex and lets calls
// on one reference run together. Both CancelWaits are safe in a signal
// handler.
#ifndef XANT_SESSION_LOCKBACKEND_H_
#define XANT_SESSION_LOCKBACKEND_H_

#include <cstdint>
#include <string>
#include <vector>

#include "XantNLM.h"
#include "session/NLMKeys.h"

struct NLMData;

// Which file an open names, as the system gave it to the open: each back
// end makes its own name of it (the file store the key of the fork's
// record in this machine's database file, the etcd store a cluster-wide
// name under which every machine finds the same file).
struct BackendFileID {
  const char* path = nullptr;  // the path the open names; null for an open by file reference
  uint64_t device = 0;         // the file's numbers (stat)
  uint64_t inode = 0;
  uint32_t forkType = 0;
};

// What an open asks of the back end: the file, the session key
// ({gPID, the caller's session value}) and the permissions that the deny
// check and the session go by (they may say more than the reference's own
// bits: an open whose flags can write counts as a writer).
struct BackendOpenRequest {
  BackendFileID file;
  NLMSessionKey key{};
  int32_t permissions = 0;
};

// The caller's part of an open, run by OpenSession once the deny check has
// passed and before the session is added: the file back end runs it inside
// the hold of the file record's mutex, so that no other open of the fork
// through the library comes between the check and the session.
class BackendOpenStep {
 public:
  // Opens the file and makes the live reference of the open in *outRef,
  // its common part filled; the back end then fills its own part before
  // OpenSession returns (no other call reads the reference before). A
  // failure leaves nothing open and no reference.
  [[nodiscard]] virtual XantStatus Open(NLMData** outRef) noexcept = 0;
  // Undoes a successful Open when the session cannot be added after it:
  // the reference ends (*ref becomes null) and the file is closed.
  virtual void Undo(NLMData** ref) noexcept = 0;

 protected:
  ~BackendOpenStep() = default;
};

class LockBackend {
 public:
  virtual ~LockBackend() = default;

  // The back end's name in messages and listings: "file", "etcd".
  virtual const char* Name() const noexcept = 0;
  // The reason of the last failure, for XantLastError.
  virtual std::string LastError() const = 0;

  // *outRef is the reference made (by step) on XantNoErr, null otherwise.
  [[nodiscard]] virtual XantStatus OpenSession(const BackendOpenRequest& request,
                                               BackendOpenStep* step,
                                               NLMData** outRef) noexcept = 0;
  virtual XantStatus CloseSession(NLMData* ref) noexcept = 0;
  [[nodiscard]] virtual XantStatus AddLock(NLMData* ref, const NLMBRL& lock) noexcept = 0;
  [[nodiscard]] virtual XantStatus RemoveLock(NLMData* ref, const NLMBRL& lock) noexcept = 0;
  virtual XantStatus RemoveAllLocks(NLMData* ref) noexcept = 0;
  [[nodiscard]] virtual XantStatus CheckAccess(NLMData* ref, const NLMBRL& range) noexcept = 0;
  // timeoutMs < 0: no limit; never 0 (the caller makes that a plain AddLock).
  [[nodiscard]] virtual XantStatus WaitLock(NLMData* ref, const NLMBRL& lock,
                                            int64_t timeoutMs) noexcept = 0;
  virtual void CancelWaits(NLMData* ref) noexcept = 0;
  // Owned by the back end, open while it is; see above.
  virtual int SessionLostFD() noexcept { return -1; }
};

#endif  // XANT_SESSION_LOCKBACKEND_H_
