#include "etcd/EtcdLockStore.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <set>
#include <unordered_map>

#include "api/NLMData.h"
#include "etcd/EtcdKeyCheck.h"
#include "host/ClusterHost.h"
#include "host/Futex.h"
#include "records/NLMDBFileRec.h"

namespace {

// How many times a check-and-add reads the state again after losing a race
// before it gives up (XantMiscErr): every lost round means another process
// committed, so only a file changed this often under one caller reaches it.
constexpr int kMaxRounds = 1000;

using etcdserverpb::Compare;

// "Every key of [key, end) is unchanged since revision": a Txn's guard.
void GuardUnchanged(etcdserverpb::TxnRequest* txn, const std::string& key,
                    const std::string& end, int64_t revision) {
  Compare* compare = txn->add_compare();
  compare->set_result(Compare::LESS);
  compare->set_target(Compare::MOD);
  compare->set_key(key);
  compare->set_range_end(end);
  compare->set_mod_revision(revision + 1);
}

void AddPut(google::protobuf::RepeatedPtrField<etcdserverpb::RequestOp>* ops,
            const std::string& key, const std::string& value, int64_t lease) {
  auto* put = ops->Add()->mutable_request_put();
  put->set_key(key);
  put->set_value(value);
  put->set_lease(lease);
}

void AddRange(google::protobuf::RepeatedPtrField<etcdserverpb::RequestOp>* ops,
              const std::string& key, const std::string& end) {
  auto* range = ops->Add()->mutable_request_range();
  range->set_key(key);
  range->set_range_end(end);
}

void AddDelete(google::protobuf::RepeatedPtrField<etcdserverpb::RequestOp>* ops,
               const std::string& key, const std::string& end) {
  auto* del = ops->Add()->mutable_request_delete_range();
  del->set_key(key);
  del->set_range_end(end);
}

const google::protobuf::RepeatedPtrField<mvccpb::KeyValue>& FailureRange(
    const etcdserverpb::TxnResponse& response) {
  static const google::protobuf::RepeatedPtrField<mvccpb::KeyValue> kNone;
  if (response.responses_size() == 0) return kNone;
  return response.responses(0).response_range().kvs();
}

// How long the canceller sleeps at most between two looks at fStopping
// (the stop wakes it; this only bounds a wake that went astray).
constexpr uint32_t kCancellerLookMilliseconds = 1000;

uint32_t LoadWord(const uint32_t* word) noexcept { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }

}  // namespace

EtcdLockStore::~EtcdLockStore() {
  StopCanceller();
  fLease.reset();
}

void EtcdLockStore::StopCanceller() noexcept {
  if (!fCanceller.joinable()) return;
  fStopping.store(true);
  (void)__atomic_add_fetch(&fCancelWord, 1u, __ATOMIC_SEQ_CST);
  host::FutexWakeOne(&fCancelWord);
  fCanceller.join();
}

bool EtcdLockStore::Canceled(const WaitInProgress& wait) noexcept {
  return LoadWord(&wait.ref->cancelSeq) != wait.cancelBase;
}

void EtcdLockStore::RunCanceller() noexcept {
  while (!fStopping.load()) {
    // Read before the pass: a step after it makes the sleep return at once,
    // so every step is followed by a whole pass.
    const uint32_t seen = LoadWord(&fCancelWord);
    {
      std::lock_guard<std::mutex> guard(fMutex);
      for (WaitInProgress* wait : fWaits) {
        if (wait->watch != nullptr && Canceled(*wait)) wait->watch->TryCancel();
      }
    }
    host::FutexWait(&fCancelWord, seen, kCancellerLookMilliseconds);
  }
}

XantStatus EtcdLockStore::Start(const EtcdConfig& config, int32_t pid) noexcept {
  try {
    if (fLease) return XantParamErr;
    if (config.leaseSeconds < 1 || config.prefix.empty() || config.callTimeoutMs < 1 ||
        config.totalTimeoutMs < config.callTimeoutMs) {
      Note("etcd: DB_LeaseSeconds below 1, an empty DB_Prefix, or time limits out of order");
      return XantParamErr;
    }
    if (config.prefix == "/") {
      // The store's check and status take every key under the prefix for
      // the store's own: under "/" those are every key of the cluster,
      // other programs' too.
      Note("etcd: DB_Prefix \"/\" is the whole keyspace; give the store a prefix of its own");
      return XantParamErr;
    }
    fConfig = config;
    if (fConfig.prefix.back() != '/') fConfig.prefix += '/';
    fPID = pid;
    fMachine = host::MachineName();
    XantStatus status = fClient.Connect(fConfig);
    if (status == XantNoErr) {
      status = fClient.ProbeAccess(fConfig.prefix, etcdkeys::RangeEnd(fConfig.prefix));
    }
    if (status != XantNoErr) return status;
    fLease = std::make_unique<EtcdLease>(fClient, fConfig.leaseSeconds);
    int64_t lease = 0;
    uint64_t epoch = 0;
    status = fLease->Acquire(&lease, &epoch);
    if (status != XantNoErr) {
      fLease.reset();
      return status;
    }
    try {
      fStopping.store(false);
      fCanceller = std::thread([this] { RunCanceller(); });
    } catch (...) {
      fLease.reset();
      Note("etcd: the store's canceller thread could not be started");
      return XantMemErr;
    }
    return XantNoErr;
  } catch (...) {
    return XantMemErr;
  }
}

XantStatus EtcdLockStore::NameFile(const std::string& path, uint32_t forkType,
                                   const EtcdConfig& config, std::string* out) noexcept {
  try {
    host::ClusterFileName name;
    std::string error;
    if (!host::ClusterNameOfPath(path, &name, &error)) return XantSysErr;
    const std::string& fileSystem =
        config.fileSystemName.empty() ? name.fileSystem : config.fileSystemName;
    *out = fileSystem + "-" + etcdkeys::Hex(name.inode) + "-" + std::to_string(forkType);
    return XantNoErr;
  } catch (...) {
    return XantMemErr;
  }
}

std::string EtcdLockStore::LastError() const {
  {
    std::lock_guard<std::mutex> lock(fMutex);
    if (!fNote.empty()) return fNote;
  }
  return fClient.LastError();
}

void EtcdLockStore::Note(const std::string& why) {
  std::lock_guard<std::mutex> lock(fMutex);
  fNote = why;
}

XantStatus EtcdLockStore::Enter(const Session& session, SessionState** out) noexcept {
  if (!fLease) return XantNotInitializedErr;
  {
    std::lock_guard<std::mutex> lock(fMutex);
    auto found = fSessions.find(session.token);
    if (found == fSessions.end()) return XantDBInvalidRefErr;
    *out = &found->second;
  }
  return fLease->Holds(session.epoch) ? XantNoErr : XantSessionLostErr;
}

XantStatus EtcdLockStore::Failed(XantStatus status, const Session& session) noexcept {
  if (status == XantSessionLostErr) fLease->MarkLost(session.epoch);
  return status;
}

NLMSessionKey EtcdLockStore::MapOwner(const SessionState& state, const Session& session,
                                      const etcdkeys::KeyOwner& owner) const noexcept {
  // The lease is the process: a lock of another lease is another owner's,
  // whatever its pid, so it gets a pid that no process has.
  int32_t pid = owner.lease == state.lease ? session.key.pid : -1;
  return NLMSessionKey{pid, owner.sessionID};
}

EtcdLockStore::Session EtcdLockStore::SessionOf(const NLMData& ref) const noexcept {
  Session session;
  session.key = {fPID, ref.sessionID};
  session.fileRef = ref.fileRef;
  session.token = ref.storeToken;
  session.epoch = ref.storeEpoch;
  return session;
}

XantStatus EtcdLockStore::OpenSession(const BackendOpenRequest& request, BackendOpenStep* step,
                                      NLMData** outRef) noexcept {
  *outRef = nullptr;
  try {
    const BackendOpenRequest* session = &request;
    if (!fLease) return XantNotInitializedErr;
    if (request.file.clusterName.empty()) return XantParamErr;
    const std::string fileDir = etcdkeys::FileDir(fConfig.prefix, request.file.clusterName);
    const std::string sessionDir = etcdkeys::SessionDir(fileDir);
    const std::string sessionEnd = etcdkeys::RangeEnd(sessionDir);
    const uint64_t token = ++fNextSession;
    const std::string value =
        etcdkeys::EncodeSession({session->permissions, fPID, fMachine});

    // A lease that ran out between Acquire and the commit is replaced once.
    for (int leaseTry = 0; leaseTry < 2; ++leaseTry) {
      int64_t lease = 0;
      uint64_t epoch = 0;
      XantStatus status = fLease->Acquire(&lease, &epoch);
      if (status != XantNoErr) return status;
      const std::string owner = etcdkeys::Owner(lease, session->key.sessionID);
      const std::string key = etcdkeys::SessionKey(fileDir, owner, token);

      int64_t revision = 0;  // nothing read yet: the first Txn finds the file unused or reads it
      bool committed = false;
      for (int round = 0; round < kMaxRounds && !committed; ++round) {
        etcdserverpb::TxnRequest txn;
        GuardUnchanged(&txn, sessionDir, sessionEnd, revision);
        AddPut(txn.mutable_success(), key, value, lease);
        AddRange(txn.mutable_failure(), sessionDir, sessionEnd);
        etcdserverpb::TxnResponse response;
        status = fClient.Txn(txn, &response);
        if (status != XantNoErr) break;
        if (response.succeeded()) {
          committed = true;
          break;
        }
        revision = response.header().revision();
        for (const mvccpb::KeyValue& kv : FailureRange(response)) {
          // A Txn of ours that was applied though its answer was lost
          // left our own key: it is no other open.
          if (kv.key() == key) continue;
          etcdkeys::SessionValue other;
          if (!etcdkeys::DecodeSession(kv.value(), &other)) continue;
          if (DenyConflict(other.permissions, session->permissions)) return XantOpenDenied;
        }
      }
      if (status == XantSessionLostErr) {
        fLease->MarkLost(epoch);
        continue;
      }
      if (status != XantNoErr) return status;
      if (!committed) {
        Note("etcd: opening " + request.file.clusterName + " lost " +
             std::to_string(kMaxRounds) + " races in a row");
        return XantMiscErr;
      }
      {
        // Made in place (its mutex does not move); no call finds the entry
        // before the open returns its token.
        std::lock_guard<std::mutex> lock(fMutex);
        SessionState& state = fSessions.try_emplace(token).first->second;
        state.fileDir = fileDir;
        state.fileName = request.file.clusterName;
        state.owner = owner;
        state.lockPrefix = etcdkeys::LockPrefix(fileDir, owner, token);
        state.lease = lease;
        state.sessionKey = key;
      }
      // The open proper, with the session in place; one that fails takes
      // the session out again.
      status = step->Open(NLMFileKey{}, 0, outRef);
      if (status != XantNoErr) {
        Session made;
        made.key = request.key;
        made.token = token;
        made.epoch = epoch;
        (void)CloseOf(made);
        return status;
      }
      // Not yet handed out: no other call reads the reference before the
      // open returns.
      (*outRef)->storeToken = token;
      (*outRef)->storeEpoch = epoch;
      return XantNoErr;
    }
    return XantSessionLostErr;
  } catch (...) {
    return XantMemErr;
  }
}

XantStatus EtcdLockStore::CloseSession(NLMData* ref) noexcept {
  XantStatus status = CloseOf(SessionOf(*ref));
  if (status == XantNoErr || status == XantSessionLostErr) ref->storeToken = 0;
  return status;
}

XantStatus EtcdLockStore::CloseOf(const Session& session) noexcept {
  try {
    SessionState* state = nullptr;
    XantStatus status = Enter(session, &state);
    if (status == XantNoErr) {
      // Released before the entry goes.
      std::lock_guard<std::mutex> own(state->mutex);
      etcdserverpb::TxnRequest txn;
      AddDelete(txn.mutable_success(), state->sessionKey, "");
      AddDelete(txn.mutable_success(), state->lockPrefix, etcdkeys::RangeEnd(state->lockPrefix));
      etcdserverpb::TxnResponse response;
      status = Failed(fClient.Txn(txn, &response), session);
      // Not reached: the keys stay until the lease ends; the caller may
      // close again.
      if (status != XantNoErr && status != XantSessionLostErr) return status;
    }
    if (status == XantDBInvalidRefErr || status == XantNotInitializedErr) return status;
    std::lock_guard<std::mutex> lock(fMutex);
    fSessions.erase(session.token);
    return status;
  } catch (...) {
    return XantMemErr;
  }
}

void EtcdLockStore::TakeLocks(SessionState* state, const Session& session,
                              const google::protobuf::RepeatedPtrField<mvccpb::KeyValue>& kvs,
                              int64_t revision) {
  const std::string lockDir = etcdkeys::LockDir(state->fileDir);
  state->lockCache.clear();
  for (const mvccpb::KeyValue& kv : kvs) {
    etcdkeys::KeyOwner owner;
    etcdkeys::LockValue value;
    if (kv.key().size() <= lockDir.size() ||
        !etcdkeys::ParseOwner(kv.key().substr(lockDir.size()), &owner) ||
        !etcdkeys::DecodeLock(kv.value(), &value)) {
      continue;  // not written by this store: no lock of ours to judge by
    }
    state->lockCache.push_back(
        {kv.key(), owner.owner,
         NLMDBBRLRec::Make(MapOwner(*state, session, owner), value.lock, value.ref)});
  }
  state->lockRevision = revision;
}

XantStatus EtcdLockStore::ReadLocks(SessionState* state, const Session& session) noexcept {
  try {
    const std::string lockDir = etcdkeys::LockDir(state->fileDir);
    etcdserverpb::RangeRequest request;
    request.set_key(lockDir);
    request.set_range_end(etcdkeys::RangeEnd(lockDir));
    etcdserverpb::RangeResponse response;
    XantStatus status = Failed(fClient.Range(request, &response), session);
    if (status != XantNoErr) return status;
    TakeLocks(state, session, response.kvs(), response.header().revision());
    return XantNoErr;
  } catch (...) {
    return XantMemErr;
  }
}

std::string EtcdLockStore::FreeLockKey(const SessionState& state) {
  for (uint64_t n = 0;; ++n) {
    std::string key = state.lockPrefix + etcdkeys::Hex(n);
    if (std::none_of(state.own.begin(), state.own.end(),
                     [&](const OwnLock& own) { return own.key == key; })) {
      return key;
    }
  }
}

XantStatus EtcdLockStore::TryAddLock(SessionState* state, Session* session,
                                     const NLMBRL& lock, std::vector<std::string>* blockers,
                                     int64_t* refusedAt) noexcept {
  try {
    const std::string lockDir = etcdkeys::LockDir(state->fileDir);
    const std::string lockEnd = etcdkeys::RangeEnd(lockDir);
    const std::string key = FreeLockKey(*state);
    const std::string value =
        etcdkeys::EncodeLock({lock, session->fileRef, fPID, fMachine});
    bool fresh = false;  // the cache was read in this call
    for (int round = 0; round < kMaxRounds; ++round) {
      blockers->clear();
      for (const KnownLock& known : state->lockCache) {
        if (known.key == key) continue;  // ours, from a Txn whose answer was lost
        if (known.rec.HasConflict(session->key, lock)) blockers->push_back(known.owner);
      }
      if (!blockers->empty()) {
        if (fresh) {
          *refusedAt = state->lockRevision;
          return XantLockConflict;
        }
        // Refused only on a state read now: the cached one may hold locks
        // that have gone since.
        XantStatus status = ReadLocks(state, *session);
        if (status != XantNoErr) return status;
        fresh = true;
        continue;
      }
      etcdserverpb::TxnRequest txn;
      GuardUnchanged(&txn, lockDir, lockEnd, state->lockRevision);
      AddPut(txn.mutable_success(), key, value, state->lease);
      AddRange(txn.mutable_failure(), lockDir, lockEnd);
      etcdserverpb::TxnResponse response;
      XantStatus status = Failed(fClient.Txn(txn, &response), *session);
      if (status != XantNoErr) return status;
      if (response.succeeded()) {
        // Every key of the prefix but ours predates the cached revision, so
        // the cache with our lock added is the state at the commit.
        state->lockRevision = response.header().revision();
        state->lockCache.push_back({key, state->owner, NLMDBBRLRec::Make(session->key, lock,
                                                                         session->fileRef)});
        state->own.push_back({key, lock});
        return XantNoErr;
      }
      TakeLocks(state, *session, FailureRange(response), response.header().revision());
      fresh = true;
    }
    Note("etcd: a lock on " + state->fileName + " lost " + std::to_string(kMaxRounds) +
         " races in a row");
    return XantMiscErr;
  } catch (...) {
    return XantMemErr;
  }
}

XantStatus EtcdLockStore::AddLock(NLMData* ref, const NLMBRL& lock) noexcept {
  Session view = SessionOf(*ref);
  Session* session = &view;
  SessionState* state = nullptr;
  XantStatus status = Enter(*session, &state);
  if (status != XantNoErr) return status;
  std::vector<std::string> blockers;
  int64_t refusedAt = 0;
  std::lock_guard<std::mutex> own(state->mutex);
  return TryAddLock(state, session, lock, &blockers, &refusedAt);
}

XantStatus EtcdLockStore::RemoveLock(NLMData* ref, const NLMBRL& lock) noexcept {
  Session view = SessionOf(*ref);
  Session* session = &view;
  try {
    SessionState* state = nullptr;
    XantStatus status = Enter(*session, &state);
    if (status != XantNoErr) return status;
    std::lock_guard<std::mutex> guard(state->mutex);
    auto match = [&](const OwnLock& own) {
      return (own.lock.lockType == lock.lockType || lock.lockType == 0) &&
             own.lock.Start() == lock.Start() && own.lock.End() == lock.End();
    };
    auto found = std::find_if(state->own.begin(), state->own.end(), match);
    if (found == state->own.end()) return XantBRLRecNotFound;
    etcdserverpb::DeleteRangeRequest request;
    request.set_key(found->key);
    etcdserverpb::DeleteRangeResponse response;
    status = Failed(fClient.DeleteRange(request, &response), *session);
    if (status != XantNoErr) return status;
    const std::string key = found->key;
    state->own.erase(found);
    state->lockCache.erase(std::remove_if(state->lockCache.begin(), state->lockCache.end(),
                                          [&](const KnownLock& k) { return k.key == key; }),
                           state->lockCache.end());
    return XantNoErr;
  } catch (...) {
    return XantMemErr;
  }
}

XantStatus EtcdLockStore::RemoveAllLocks(NLMData* ref) noexcept {
  Session view = SessionOf(*ref);
  Session* session = &view;
  try {
    SessionState* state = nullptr;
    XantStatus status = Enter(*session, &state);
    if (status != XantNoErr) return status;
    std::lock_guard<std::mutex> guard(state->mutex);
    etcdserverpb::DeleteRangeRequest request;
    request.set_key(state->lockPrefix);
    request.set_range_end(etcdkeys::RangeEnd(state->lockPrefix));
    etcdserverpb::DeleteRangeResponse response;
    status = Failed(fClient.DeleteRange(request, &response), *session);
    if (status != XantNoErr) return status;
    state->own.clear();
    const std::string& prefix = state->lockPrefix;
    state->lockCache.erase(
        std::remove_if(state->lockCache.begin(), state->lockCache.end(),
                       [&](const KnownLock& k) { return k.key.rfind(prefix, 0) == 0; }),
        state->lockCache.end());
    return XantNoErr;
  } catch (...) {
    return XantMemErr;
  }
}

XantStatus EtcdLockStore::CheckAccess(NLMData* ref, const NLMBRL& range) noexcept {
  Session view = SessionOf(*ref);
  Session* session = &view;
  SessionState* state = nullptr;
  XantStatus status = Enter(*session, &state);
  if (status != XantNoErr) return status;
  std::lock_guard<std::mutex> guard(state->mutex);
  // The open holds exactly this lock: nobody else can hold a conflicting one.
  for (const OwnLock& own : state->own) {
    if (own.lock.lockType == range.lockType && own.lock.Start() == range.Start() &&
        own.lock.End() == range.End()) {
      return XantNoErr;
    }
  }
  status = ReadLocks(state, *session);
  if (status != XantNoErr) return status;
  const NLMDBBRLRec pattern = NLMDBBRLRec::Make(session->key, range, session->fileRef);
  for (const KnownLock& known : state->lockCache) {
    if (known.rec.HasConflict(pattern)) return XantLockConflict;
  }
  return XantNoErr;
}

XantStatus EtcdLockStore::FindCycle(const std::string& owner, const std::string& waitKey,
                                    const std::vector<std::string>& blockers,
                                    bool* cycle) noexcept {
  try {
    *cycle = false;
    const std::string waitDir = etcdkeys::WaitDir(fConfig.prefix);
    etcdserverpb::RangeRequest request;
    request.set_key(waitDir);
    request.set_range_end(etcdkeys::RangeEnd(waitDir));
    etcdserverpb::RangeResponse response;
    XantStatus status = fClient.Range(request, &response);
    if (status != XantNoErr) return status;
    // Each owner waits for the union of what its waits name; an edge to a
    // blocker dates from the oldest wait key of the owner that names it.
    std::unordered_map<std::string, std::unordered_map<std::string, int64_t>> waitsFor;
    int64_t since = 0;  // this wait's key's create revision
    for (const mvccpb::KeyValue& kv : response.kvs()) {
      if (kv.key() == waitKey) since = kv.create_revision();
      etcdkeys::KeyOwner waiter;
      if (!etcdkeys::ParseOwner(kv.key().substr(waitDir.size()), &waiter)) continue;
      auto& edges = waitsFor[waiter.owner];
      for (const std::string& b : etcdkeys::DecodeWait(kv.value())) {
        auto edge = edges.emplace(b, kv.create_revision()).first;
        edge->second = std::min(edge->second, kv.create_revision());
      }
    }
    if (since == 0) return XantNoErr;  // our key is gone: the lease with it
    // A walk along the wait keys, remembering how each owner was reached
    // and since when that edge stands, so that a path back to owner gives
    // the cycle's members.
    struct Reached {
      std::string from;
      int64_t since;
    };
    std::unordered_map<std::string, Reached> reachedFrom;
    std::deque<std::string> next;
    for (const std::string& b : blockers) {
      if (reachedFrom.emplace(b, Reached{owner, since}).second) next.push_back(b);
    }
    while (!next.empty()) {
      std::string at = next.front();
      next.pop_front();
      if (at == owner) {
        // Every member of the cycle may find it; the one whose wait closed
        // it (its wait key the youngest of the cycle's edges) is the one
        // told, so that one cycle costs one wait, not all of them. It finds
        // the cycle for sure: every other edge was there before its key.
        int64_t youngest = since;
        std::string step = owner;
        do {
          const Reached& via = reachedFrom.at(step);
          youngest = std::max(youngest, via.since);
          step = via.from;
        } while (step != owner);
        *cycle = youngest == since;
        return XantNoErr;
      }
      auto found = waitsFor.find(at);
      if (found == waitsFor.end()) continue;
      for (const auto& [b, edgeSince] : found->second) {
        if (reachedFrom.emplace(b, Reached{at, edgeSince}).second) next.push_back(b);
      }
    }
    return XantNoErr;
  } catch (...) {
    return XantMemErr;
  }
}

XantStatus EtcdLockStore::WaitLock(NLMData* ref, const NLMBRL& lock,
                                   int64_t timeoutMs) noexcept {
  Session view = SessionOf(*ref);
  Session* session = &view;
  SessionState* state = nullptr;
  XantStatus status = Enter(*session, &state);
  if (status != XantNoErr) return status;
  WaitInProgress wait;
  wait.ref = ref;
  wait.token = session->token;
  try {
    std::lock_guard<std::mutex> guard(fMutex);
    wait.cancelBase = LoadWord(&ref->cancelSeq);
    fWaits.push_back(&wait);
  } catch (...) {
    return XantMemErr;
  }
  bool waitKeyWritten = false;
  std::string waitKey;
  try {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = timeoutMs < 0
                                           ? Clock::time_point::max()
                                           : Clock::now() + std::chrono::milliseconds(timeoutMs);
    const std::string lockDir = etcdkeys::LockDir(state->fileDir);
    const std::string lockEnd = etcdkeys::RangeEnd(lockDir);
    waitKey = etcdkeys::WaitKey(fConfig.prefix, state->owner, session->token, fNextWait++);
    std::string waitValue;
    for (;;) {
      if (Canceled(wait)) {
        status = XantWaitCanceled;
        break;
      }
      if (!fLease->Holds(session->epoch)) {
        status = XantSessionLostErr;
        break;
      }
      std::vector<std::string> blockers;
      int64_t refusedAt = 0;
      {
        std::lock_guard<std::mutex> own(state->mutex);
        status = TryAddLock(state, session, lock, &blockers, &refusedAt);
      }
      if (status != XantLockConflict || timeoutMs == 0 || Clock::now() >= deadline) break;

      std::string value = etcdkeys::EncodeWait(blockers);
      if (!waitKeyWritten || value != waitValue) {
        etcdserverpb::PutRequest put;
        put.set_key(waitKey);
        put.set_value(value);
        put.set_lease(state->lease);
        etcdserverpb::PutResponse putResponse;
        status = Failed(fClient.Put(put, &putResponse), *session);
        if (status != XantNoErr) break;
        waitKeyWritten = true;
        waitValue = value;
      }
      bool cycle = false;
      status = FindCycle(state->owner, waitKey, blockers, &cycle);
      if (status != XantNoErr) break;
      if (cycle) {
        status = XantDeadlockErr;
        break;
      }

      // Watched a lease's time at most at a stretch, so that the loop looks
      // at the lease again now and then.
      Clock::time_point until =
          std::min(deadline, Clock::now() + std::chrono::seconds(fLease->TTLSeconds()));
      grpc::ClientContext context;
      {
        // Looked at again with the watch in view of the canceller: a cancel
        // that its last pass missed is seen here.
        std::lock_guard<std::mutex> guard(fMutex);
        if (Canceled(wait)) continue;
        wait.watch = &context;
      }
      (void)fClient.WatchOnce(lockDir, lockEnd, refusedAt, until, &context);
      {
        std::lock_guard<std::mutex> guard(fMutex);
        wait.watch = nullptr;
      }
      // Whatever ended the watch (a change, its time, a cancel, a failed
      // member), the loop decides on the state read again.
    }
  } catch (...) {
    status = XantMemErr;
  }
  if (waitKeyWritten && status != XantSessionLostErr) {
    try {
      etcdserverpb::DeleteRangeRequest del;
      del.set_key(waitKey);
      etcdserverpb::DeleteRangeResponse delResponse;
      (void)fClient.DeleteRange(del, &delResponse);
    } catch (...) {
      // The key goes with the lease.
    }
  }
  std::lock_guard<std::mutex> guard(fMutex);
  fWaits.erase(std::remove(fWaits.begin(), fWaits.end(), &wait), fWaits.end());
  return status;
}

void EtcdLockStore::CancelWaits(NLMData* ref) noexcept {
  // Atomics and a futex wake only (safe in a signal handler): the canceller
  // thread ends the watches, and every wait looks at cancelSeq itself.
  (void)__atomic_add_fetch(&ref->cancelSeq, 1u, __ATOMIC_SEQ_CST);
  (void)__atomic_add_fetch(&fCancelWord, 1u, __ATOMIC_SEQ_CST);
  host::FutexWakeOne(&fCancelWord);
}

int EtcdLockStore::WaitsInProgress(const NLMData& ref) const noexcept {
  std::lock_guard<std::mutex> guard(fMutex);
  return static_cast<int>(std::count_if(fWaits.begin(), fWaits.end(), [&](const WaitInProgress* w) {
    return w->token == ref.storeToken;
  }));
}

XantStatus EtcdLockStore::ListStatus(std::vector<BackendStatusEntry>* out) noexcept {
  try {
    if (!fLease) return XantNotInitializedErr;
    const std::string filesDir = fConfig.prefix + "f/";
    etcdserverpb::RangeRequest request;
    request.set_key(filesDir);
    request.set_range_end(etcdkeys::RangeEnd(filesDir));
    etcdserverpb::RangeResponse response;
    XantStatus status = fClient.Range(request, &response);
    if (status != XantNoErr) return status;
    out->clear();
    for (const mvccpb::KeyValue& kv : response.kvs()) {
      std::string rest = kv.key().substr(filesDir.size());
      size_t cut = rest.rfind("/s/");
      bool isLock = false;
      if (cut == std::string::npos) {
        cut = rest.rfind("/l/");
        isLock = true;
      }
      if (cut == std::string::npos) continue;
      etcdkeys::KeyOwner owner;
      if (!etcdkeys::ParseOwner(rest.substr(cut + 3), &owner)) continue;
      BackendStatusEntry entry;
      entry.file = rest.substr(0, cut);
      entry.sessionID = owner.sessionID;
      if (isLock) {
        etcdkeys::LockValue value;
        if (!etcdkeys::DecodeLock(kv.value(), &value)) continue;
        entry.kind = BackendStatusEntry::Kind::kLock;
        entry.lock = value.lock;
        entry.pid = value.pid;
        entry.machine = value.machine;
      } else {
        etcdkeys::SessionValue value;
        if (!etcdkeys::DecodeSession(kv.value(), &value)) continue;
        entry.kind = BackendStatusEntry::Kind::kSession;
        entry.permissions = value.permissions;
        entry.pid = value.pid;
        entry.machine = value.machine;
      }
      out->push_back(std::move(entry));
    }
    return XantNoErr;
  } catch (...) {
    return XantMemErr;
  }
}

XantStatus EtcdLockStore::Check(BackendCheckReport* out) noexcept {
  BackendCheckScope scope;
  return CheckWithScope(out, &scope);
}

XantStatus EtcdLockStore::CheckWithScope(BackendCheckReport* out,
                                         BackendCheckScope* scope) noexcept {
  try {
    *out = BackendCheckReport{};
    *scope = BackendCheckScope{};
    if (!fLease) return XantNotInitializedErr;
    EtcdKeyCheckReport report;
    XantStatus status = CheckEtcdKeys(fClient, fConfig.prefix, &report);
    if (status != XantNoErr) return status;
    ToBackendCheck(report, out, scope);
    return XantNoErr;
  } catch (...) {
    return XantMemErr;
  }
}
