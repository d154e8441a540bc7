// EtcdLockStore: the lock manager's operations kept in etcd, so that the
// processes of several machines (file servers exporting one shared file
// system) share one set of deny modes and byte-range locks. The keys are
// drawn in etcd/EtcdKeys.h; every one lives under the process's lease
// (etcd/EtcdLease.h), so a process that dies, or whose machine dies or is
// cut off for longer than the lease, loses everything it held on every
// machine at once, with no sweep.
//
// The protocol in brief; docs/cluster.md gives each part and why it is so:
//   - An open reads the file's sessions at a revision, decides by the deny
//     rule (session/ConflictRules.h) and commits only when no key under the
//     file's s/ prefix changed since (a Txn compare); a failed Txn brings
//     the prefix back and the check runs again. A refusal is decided only
//     on a state read in the same call.
//   - A lock is a claim: its key and a read of the file's l/ prefix in one
//     Txn; it holds when no key created before it conflicts
//     (SessionLock::HasConflict), and is taken back and refused otherwise.
//     An owner's lock and unlock pair costs two round trips; lock keys are
//     reused, lowest free number first.
//   - Writes that arrive late: every change of an open writes its claims
//     key in the same Txn and compares its revision, so a late copy of a
//     write does nothing (Resync, DropStrays); an open compares the
//     process's anchor key, which every close steps.
//   - Every answer looks at the lease after etcd answered (Answer): past
//     its local deadline the call answers XantSessionLostErr.
//   - Waits watch the file's keys from the revision that refused, are
//     granted in arrival order (places under q/), and follow the wait keys
//     (w/) for a cycle back to themselves (XantDeadlockErr).
//   - CancelWaits only steps the reference's cancelSeq and fCancelWord and
//     wakes a futex (safe in a signal handler); the canceller thread ends
//     the watches of the waits cancelled.
//
// Concurrency: fMutex guards fSessions (the map itself) and fWaits. Each
// session's own mutex guards its cache and its list of own locks: every
// operation on the session holds it for its reads and its round trips, a
// wait for each attempt and never across the watch, so other threads' calls
// through the same reference go on while it waits. The rest of an entry is
// written by the open before the entry is published and only read after.
// Map entries stay where they are until the session closes, and the close
// runs alone on its reference (the api's callMutex, after every wait
// through it has left).
#ifndef XANT_ETCD_ETCDLOCKSTORE_H_
#define XANT_ETCD_ETCDLOCKSTORE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/StdMutex.h"
#include "etcd/EtcdClient.h"
#include "etcd/EtcdConfig.h"
#include "etcd/EtcdInspector.h"
#include "etcd/EtcdKeys.h"
#include "etcd/EtcdLease.h"
#include "session/ConflictRules.h"
#include "session/LockBackend.h"

class EtcdLockStore final : public LockBackend, public EtcdInspector {
 public:
  EtcdLockStore() = default;
  ~EtcdLockStore() override;

  // Connects and takes the process's lease. pid is the process's id as the
  // sessions name it (gPID).
  [[nodiscard]] XantStatus Start(const EtcdConfig& config, int32_t pid) noexcept;

  // The cluster-wide name of the file at path, as OpenSession names it:
  // "<file system>-<inode hex>-<fork>" (host/ClusterHost.h says which id and
  // why), the file system named by config.fileSystemName when set.
  [[nodiscard]] static XantStatus NameFile(const std::string& path, uint32_t forkType,
                                           const EtcdConfig& config, std::string* out) noexcept;

  const char* Name() const noexcept override { return "etcd"; }
  // The file is named by its path (NameFile; XantParamErr without one,
  // XantSysErr when it names no file). The session is committed before the
  // step runs; a step that fails
  // takes it out again.
  [[nodiscard]] XantStatus OpenSession(const BackendOpenRequest& request, BackendOpenStep* step,
                                       NLMData** outRef) noexcept override;
  XantStatus CloseSession(NLMData* ref) noexcept override;
  [[nodiscard]] XantStatus AddLock(NLMData* ref, const NLMBRL& lock) noexcept override;
  [[nodiscard]] XantStatus RemoveLock(NLMData* ref, const NLMBRL& lock) noexcept override;
  XantStatus RemoveAllLocks(NLMData* ref) noexcept override;
  [[nodiscard]] XantStatus CheckAccess(NLMData* ref, const NLMBRL& range) noexcept override;
  [[nodiscard]] XantStatus WaitLock(NLMData* ref, const NLMBRL& lock,
                                    int64_t timeoutMs) noexcept override;
  void CancelWaits(NLMData* ref) noexcept override;
  // The lease's (EtcdLease::LostFD): readable once it is lost.
  int SessionLostFD() noexcept override { return fLease ? fLease->LostFD() : -1; }
  [[nodiscard]] XantStatus ListStatus(std::vector<BackendStatusEntry>* out) noexcept override;
  // Every key under the prefix, as of one revision (etcd/EtcdKeyCheck.h).
  [[nodiscard]] XantStatus Check(BackendCheckReport* out) noexcept override;
  [[nodiscard]] XantStatus CheckWithScope(BackendCheckReport* out,
                                          ClusterCheckScope* scope) noexcept override;

  // How many waits are in progress on the session now (for status); a wait
  // counted here is reached by a cancel.
  int WaitsInProgress(const NLMData& ref) const noexcept;

  // The reason of the last failure (the client's, or the store's own).
  std::string LastError() const override;
  // The client, for tools and measurements that speak to etcd directly.
  EtcdClient& Client() noexcept { return fClient; }
  const EtcdConfig& Config() const noexcept { return fConfig; }

 private:
  // What the calls use of a reference: its session key, its open (for the
  // lock values) and the store's token and epoch in it.
  struct Session {
    NLMSessionKey key{};
    NLMFileRef fileRef{};
    uint64_t token = 0;
    uint64_t epoch = 0;
  };
  Session SessionOf(const NLMData& ref) const noexcept;
  // CloseSession's work on a session, also for an open whose step failed.
  XantStatus CloseOf(const Session& session) noexcept;

  // A lock or a place in the queue of the file as last read: its key, its
  // owner, the record the conflict rules take (its owner made a session key
  // that matches the caller's only when the key is the caller's own: see
  // MapOwner), and its create revision (a place's arrival, a claim's order).
  struct KnownLock {
    std::string key;
    std::string owner;  // "<lease>.<session value>"
    SessionLock rec;
    int64_t created = 0;
    int64_t queuedAt = 0;  // a waiting lock's claim: its place's create revision
  };
  struct OwnLock {
    std::string key;
    uint64_t number = 0;
    NLMBRL lock;
    int64_t created = 0;  // its key's create revision (0: not known yet)
  };
  struct SessionState {
    // Held by every operation on the session (the top of the file).
    StdMutex mutex;
    std::string fileDir;
    // The cluster-wide name, for messages.
    std::string fileName;
    std::string owner;  // "<lease>.<session value>"
    std::string sessionKey;
    std::string openKey;  // the open's claims
    std::string lockPrefix;
    std::string queuePrefix;
    int64_t lease = 0;
    // The claims key's mod revision, as committed last.
    int64_t openRevision XANT_GUARDED_BY(mutex) = 0;
    // Locks and queue are the file's as of this revision.
    int64_t cacheRevision XANT_GUARDED_BY(mutex) = 0;
    std::vector<KnownLock> locks XANT_GUARDED_BY(mutex);
    std::vector<KnownLock> queue XANT_GUARDED_BY(mutex);
    // This open's locks, as committed.
    std::vector<OwnLock> own XANT_GUARDED_BY(mutex);
    // The numbers of this open's places in the queue.
    std::vector<uint64_t> places XANT_GUARDED_BY(mutex);
    // Keys of own to take back (DropStrays).
    std::set<std::string> strayLocks XANT_GUARDED_BY(mutex);
    // Numbers of places to take back.
    std::set<uint64_t> strayPlaces XANT_GUARDED_BY(mutex);
  };
  // A wait in progress, on its waiter's stack; listed in fWaits.
  struct WaitInProgress {
    const NLMData* ref = nullptr;
    uint64_t token = 0;
    uint32_t cancelBase = 0;               // ref->cancelSeq when it began
    grpc::ClientContext* watch = nullptr;  // the watch it is in now, if any
  };
  // A wait's place in the file's queue: its key, and its create revision
  // (0 before it is taken: the wait then queues behind every place).
  struct WaitPlace {
    uint64_t number = 0;
    std::string key;
    int64_t created = 0;
  };

  // The state of an open session, or XantSessionLostErr when its lease is
  // gone (XantDBInvalidRefErr: not a session of this store).
  XantStatus Enter(const Session& session, SessionState** out) noexcept;
  XantStatus Failed(XantStatus status, const Session& session) noexcept;
  // A call's answer, given only while the lease still holds: once its time
  // has passed, XantSessionLostErr.
  XantStatus Answer(XantStatus status, const Session& session) noexcept;
  // The anchor's mod revision as this store knows it for lease (put first
  // when there is none yet), and a newer one learnt.
  [[nodiscard]] XantStatus AnchorRevision(int64_t lease, int64_t* revision) noexcept;
  void NoteAnchor(int64_t lease, int64_t revision) noexcept;
  NLMSessionKey MapOwner(const SessionState& state, const Session& session,
                         const etcdkeys::KeyOwner& owner) const noexcept;
  static std::string ClaimsValue(const std::vector<OwnLock>& own,
                                 const std::vector<uint64_t>& places);
  // One change of the open: txn's success ops, with the claims key put to
  // claims, applied only while the claims key is as this store committed it
  // last. *committed false: the compare failed, and the open's locks and
  // places were read again from the failure (Resync).
  // mine: the key the call under way may have written (a copy of its Txn
  // applied though the answer was lost), which is no stray.
  [[nodiscard]] XantStatus CommitOpen(SessionState* state, const Session& session,
                                      etcdserverpb::TxnRequest* txn, const std::string& claims,
                                      etcdserverpb::TxnResponse* response, bool* committed,
                                      const std::string& mine = "") noexcept
      XANT_REQUIRES(state->mutex);
  // CommitOpen without taking the strays back.
  [[nodiscard]] XantStatus CommitOpenOnce(SessionState* state, const Session& session,
                                          etcdserverpb::TxnRequest* txn, const std::string& claims,
                                          etcdserverpb::TxnResponse* response, bool* committed,
                                          const std::string& mine) noexcept
      XANT_REQUIRES(state->mutex);
  [[nodiscard]] XantStatus Resync(SessionState* state, const Session& session,
                                  const etcdserverpb::TxnResponse& failure,
                                  const std::string& mine) noexcept XANT_REQUIRES(state->mutex);
  // Takes back the locks and places that Resync found claimed by the open
  // but unknown to this store: writes of calls that answered a failure.
  [[nodiscard]] XantStatus DropStrays(SessionState* state, const Session& session) noexcept
      XANT_REQUIRES(state->mutex);
  // Takes the ranges of the file's l/ (and q/) folders among a Txn's
  // responses as the new cache, as of revision.
  void TakeFile(SessionState* state, const Session& session,
                const google::protobuf::RepeatedPtrField<etcdserverpb::ResponseOp>& responses,
                int64_t revision) XANT_REQUIRES(state->mutex);
  // The Ranges of the file's locks, and of its queue for a wait.
  static void AddFileRanges(const SessionState& state, bool withQueue,
                            google::protobuf::RepeatedPtrField<etcdserverpb::RequestOp>* ops)
      XANT_REQUIRES(state.mutex);
  [[nodiscard]] XantStatus ReadFile(SessionState* state, const Session& session,
                                    bool withQueue) noexcept XANT_REQUIRES(state->mutex);
  // The owners whose keys in the cache stand in the way of lock: conflicting
  // locks other than self created before `before` (0: all), and, for a
  // wait (place not null), conflicting places in the queue ahead of it.
  static void InTheWay(const SessionState& state, const Session& session, const NLMBRL& lock,
                       const WaitPlace* place, int64_t before, const std::string& self,
                       std::vector<std::string>* blockers) XANT_REQUIRES(state.mutex);
  // One check-and-add of a lock (for a wait, behind the places ahead of
  // place); on XantLockConflict, the owners in the way and the revision of
  // the state that refused.
  [[nodiscard]] XantStatus TryAddLock(SessionState* state, Session* session, const NLMBRL& lock,
                                      const WaitPlace* place, std::vector<std::string>* blockers,
                                      int64_t* refusedAt) noexcept XANT_REQUIRES(state->mutex);
  // Takes back a claim that lost.
  [[nodiscard]] XantStatus Withdraw(SessionState* state, const Session& session,
                                    const std::string& key) noexcept XANT_REQUIRES(state->mutex);
  // A wait's place in the queue and its wait key, taken and left.
  [[nodiscard]] XantStatus TakePlace(SessionState* state, const Session& session,
                                     const NLMBRL& lock, const std::string& waitKey,
                                     const std::string& waitValue, WaitPlace* place) noexcept
      XANT_REQUIRES(state->mutex);
  [[nodiscard]] XantStatus LeavePlace(SessionState* state, const Session& session,
                                      const std::string& waitKey, const WaitPlace& place) noexcept
      XANT_REQUIRES(state->mutex);
  // Whether the wait keys lead from blockers (those of the wait whose key
  // is waitKey) back to owner, with that wait the one to be told.
  // heldSince: the oldest create revision of what owner holds now (0:
  // unknown); an edge back to owner written before it is stale.
  XantStatus FindCycle(const std::string& owner, const std::string& waitKey,
                       const std::vector<std::string>& blockers, int64_t heldSince,
                       bool* cycle) noexcept;
  void Note(const std::string& why);
  // Whether a cancel came since the wait began.
  static bool Canceled(const WaitInProgress& wait) noexcept;
  // The canceller thread's loop, until fStopping.
  void RunCanceller() noexcept;
  void StopCanceller() noexcept;

  EtcdConfig fConfig;
  EtcdClient fClient;
  std::unique_ptr<EtcdLease> fLease;
  std::string fMachine;
  int32_t fPID = 0;
  std::atomic<uint64_t> fNextSession{0};
  std::atomic<uint64_t> fNextWait{0};

  // Stepped by every CancelWaits: the futex word the canceller sleeps on.
  // Read and written atomically.
  uint32_t fCancelWord = 0;
  std::atomic<bool> fStopping{false};
  std::thread fCanceller;

  mutable StdMutex fMutex;
  std::unordered_map<uint64_t, SessionState> fSessions XANT_GUARDED_BY(fMutex);
  std::vector<WaitInProgress*> fWaits XANT_GUARDED_BY(fMutex);
  std::string fNote XANT_GUARDED_BY(fMutex);
  // The lease the anchor revision is of.
  int64_t fAnchorLease XANT_GUARDED_BY(fMutex) = 0;
  // The newest mod revision of its anchor known.
  int64_t fAnchorRevision XANT_GUARDED_BY(fMutex) = 0;
};

#endif  // XANT_ETCD_ETCDLOCKSTORE_H_
