#include "etcd/EtcdLockStore.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <set>
#include <unordered_map>

#include "etcd/EtcdKeyCheck.h"
#include "host/ClusterHost.h"
#include "host/Futex.h"
#include "session/ConflictRules.h"
#include "session/NLMData.h"
#include "session/RefWaits.h"

namespace {

// How many times a check-and-add reads the state again after losing a race
// before it gives up (XantMiscErr): every lost round means another process
// committed, so only a file changed this often under one caller reaches it.
constexpr int kMaxRounds = 1000;

using etcdserverpb::Compare;

// "Every key of [key, end) is unchanged since revision": a Txn's guard.
void GuardUnchanged(etcdserverpb::TxnRequest* txn, const std::string& key, const std::string& end,
                    int64_t revision) {
  Compare* compare = txn->add_compare();
  compare->set_result(Compare::LESS);
  compare->set_target(Compare::MOD);
  compare->set_key(key);
  compare->set_range_end(end);
  compare->set_mod_revision(revision + 1);
}

// "The key's mod revision is revision" (0: the key is not there).
void GuardRevision(etcdserverpb::TxnRequest* txn, const std::string& key, int64_t revision) {
  Compare* compare = txn->add_compare();
  compare->set_result(Compare::EQUAL);
  compare->set_target(Compare::MOD);
  compare->set_key(key);
  compare->set_mod_revision(revision);
}

// "The key was created at revision" (it is there, and it is that one).
void GuardCreated(etcdserverpb::TxnRequest* txn, const std::string& key, int64_t revision) {
  Compare* compare = txn->add_compare();
  compare->set_result(Compare::EQUAL);
  compare->set_target(Compare::CREATE);
  compare->set_key(key);
  compare->set_create_revision(revision);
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
      StdMutexLock guard(fMutex);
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
    if (fLease->LostFD() < 0) {
      fLease.reset();
      Note("etcd: no eventfd for telling of a lost lease (too many open files?)");
      return XantSysErr;
    }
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
    StdMutexLock lock(fMutex);
    if (!fNote.empty()) return fNote;
  }
  return fClient.LastError();
}

void EtcdLockStore::Note(const std::string& why) {
  StdMutexLock lock(fMutex);
  fNote = why;
}

XantStatus EtcdLockStore::Enter(const Session& session, SessionState** out) noexcept {
  if (!fLease) return XantNotInitializedErr;
  {
    StdMutexLock lock(fMutex);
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
  session.token = ref.store.token;
  session.epoch = ref.store.epoch;
  return session;
}

XantStatus EtcdLockStore::Answer(XantStatus status, const Session& session) noexcept {
  // Calls that never reached the cluster or named no session of ours say so
  // whatever the lease does.
  if (status == XantDBInvalidRefErr || status == XantNotInitializedErr || status == XantParamErr ||
      status == XantMemErr || status == XantSessionLostErr) {
    return status;
  }
  // The answer holds only while the lease does: once its time has passed
  // (a pause of the process during the call, a keep-alive that went
  // unanswered), the cluster may have handed the ranges on already.
  if (!fLease->Holds(session.epoch)) {
    Note("etcd: the lease ran out before the call could answer");
    return XantSessionLostErr;
  }
  return status;
}

XantStatus EtcdLockStore::AnchorRevision(int64_t lease, int64_t* revision) noexcept {
  try {
    {
      StdMutexLock guard(fMutex);
      if (fAnchorLease == lease && fAnchorRevision != 0) {
        *revision = fAnchorRevision;
        return XantNoErr;
      }
    }
    etcdserverpb::PutRequest put;
    put.set_key(etcdkeys::AnchorKey(fConfig.prefix, lease));
    put.set_value(std::to_string(fPID) + " " + fMachine);
    put.set_lease(lease);
    etcdserverpb::PutResponse response;
    XantStatus status = fClient.Put(put, &response);
    if (status != XantNoErr) return status;
    NoteAnchor(lease, response.header().revision());
    StdMutexLock guard(fMutex);
    *revision = fAnchorRevision;
    return XantNoErr;
  } catch (...) {
    return XantMemErr;
  }
}

void EtcdLockStore::NoteAnchor(int64_t lease, int64_t revision) noexcept {
  StdMutexLock guard(fMutex);
  if (fAnchorLease != lease) {
    fAnchorLease = lease;
    fAnchorRevision = revision;
  } else {
    fAnchorRevision = std::max(fAnchorRevision, revision);
  }
}

XantStatus EtcdLockStore::OpenSession(const BackendOpenRequest& request, BackendOpenStep* step,
                                      NLMData** outRef) noexcept {
  *outRef = nullptr;
  try {
    const BackendOpenRequest* session = &request;
    if (!fLease) return XantNotInitializedErr;
    if (request.file.path == nullptr) return XantParamErr;
    std::string fileName;
    XantStatus named = NameFile(request.file.path, request.file.forkType, fConfig, &fileName);
    if (named != XantNoErr) return named;
    const std::string fileDir = etcdkeys::FileDir(fConfig.prefix, fileName);
    const std::string sessionDir = etcdkeys::SessionDir(fileDir);
    const std::string sessionEnd = etcdkeys::RangeEnd(sessionDir);
    const uint64_t token = ++fNextSession;
    const std::string value = etcdkeys::EncodeSession({session->permissions, fPID, fMachine});

    // A lease that ran out between Acquire and the commit is replaced once.
    for (int leaseTry = 0; leaseTry < 2; ++leaseTry) {
      int64_t lease = 0;
      uint64_t epoch = 0;
      XantStatus status = fLease->Acquire(&lease, &epoch);
      if (status != XantNoErr) return status;
      const std::string owner = etcdkeys::Owner(lease, session->key.sessionID);
      const std::string key = etcdkeys::SessionKey(fileDir, owner, token);
      const std::string openKey = etcdkeys::OpenKey(fileDir, owner, token);
      const std::string anchorKey = etcdkeys::AnchorKey(fConfig.prefix, lease);
      int64_t anchor = 0;
      status = AnchorRevision(lease, &anchor);

      int64_t revision = 0;  // nothing read yet: the first Txn finds the file unused or reads it
      int64_t committedAt = 0;
      for (int round = 0; round < kMaxRounds && status == XantNoErr && committedAt == 0; ++round) {
        // Guarded by the file's sessions as read, and by the anchor: every
        // close of this process steps it, so a copy of this Txn that lands
        // after the open has been closed again makes no session nobody has.
        etcdserverpb::TxnRequest txn;
        GuardUnchanged(&txn, sessionDir, sessionEnd, revision);
        GuardRevision(&txn, anchorKey, anchor);
        AddPut(txn.mutable_success(), key, value, lease);
        AddPut(txn.mutable_success(), openKey, "", lease);
        AddRange(txn.mutable_failure(), sessionDir, sessionEnd);
        AddRange(txn.mutable_failure(), anchorKey, "");
        etcdserverpb::TxnResponse response;
        status = fClient.Txn(txn, &response);
        if (status != XantNoErr) break;
        if (response.succeeded()) {
          committedAt = response.header().revision();
          break;
        }
        revision = response.header().revision();
        const auto& anchors = response.responses(1).response_range().kvs();
        if (anchors.empty()) {
          // The anchor went with the lease (or a late copy of nothing): made again.
          {
            StdMutexLock guard(fMutex);
            fAnchorLease = 0;
          }
          status = AnchorRevision(lease, &anchor);
          continue;
        }
        NoteAnchor(lease, anchors[0].mod_revision());
        anchor = anchors[0].mod_revision();
        for (const mvccpb::KeyValue& kv : FailureRange(response)) {
          // A copy of this Txn that was applied though its answer was lost
          // made our session (its name is this open's alone).
          if (kv.key() == key) {
            committedAt = kv.mod_revision();
            break;
          }
          etcdkeys::SessionValue other;
          if (!etcdkeys::DecodeSession(kv.value(), &other)) continue;
          if (DenyConflict(other.permissions, session->permissions)) {
            return fLease->Holds(epoch) ? XantOpenDenied : XantSessionLostErr;
          }
        }
      }
      if (status == XantSessionLostErr || (committedAt != 0 && !fLease->Holds(epoch))) {
        fLease->MarkLost(epoch);
        continue;
      }
      if (status != XantNoErr) {
        return (status == XantDBOpenErr && !fLease->Holds(epoch)) ? XantSessionLostErr : status;
      }
      if (committedAt == 0) {
        Note("etcd: opening " + fileName + " lost " + std::to_string(kMaxRounds) +
             " races in a row");
        return XantMiscErr;
      }
      {
        // Made in place (its mutex does not move); no call finds the entry
        // before the open returns its token.
        StdMutexLock lock(fMutex);
        SessionState& state = fSessions.try_emplace(token).first->second;
        state.fileDir = fileDir;
        state.fileName = fileName;
        state.owner = owner;
        state.lockPrefix = etcdkeys::LockPrefix(fileDir, owner, token);
        state.queuePrefix = etcdkeys::QueuePrefix(fileDir, owner, token);
        state.openKey = openKey;
        state.lease = lease;
        state.sessionKey = key;
        // Nobody can reach the new session yet; its mutex is taken for the
        // word it guards.
        StdMutexLock own(state.mutex);
        state.openRevision = committedAt;
      }
      // The open proper, with the session in place; one that fails takes
      // the session out again.
      status = step->Open(outRef);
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
      (*outRef)->store.token = token;
      (*outRef)->store.epoch = epoch;
      return XantNoErr;
    }
    return XantSessionLostErr;
  } catch (...) {
    return XantMemErr;
  }
}

XantStatus EtcdLockStore::CloseSession(NLMData* ref) noexcept {
  XantStatus status = CloseOf(SessionOf(*ref));
  if (status == XantNoErr || status == XantSessionLostErr) ref->store.token = 0;
  return status;
}

XantStatus EtcdLockStore::CloseOf(const Session& session) noexcept {
  try {
    SessionState* state = nullptr;
    XantStatus status = Enter(session, &state);
    if (status == XantNoErr) {
      // Released before the entry goes.
      StdMutexLock own(state->mutex);
      for (int round = 0; round < kMaxRounds; ++round) {
        // Guarded as every change of the open, so that a copy that lands
        // late takes nothing from an open that went on; the anchor is
        // stepped, so that a late copy of this open's own Txn finds it
        // changed and makes no session again.
        etcdserverpb::TxnRequest txn;
        GuardRevision(&txn, state->openKey, state->openRevision);
        auto* ops = txn.mutable_success();
        AddDelete(ops, state->sessionKey, "");
        AddDelete(ops, state->openKey, "");
        AddDelete(ops, state->lockPrefix, etcdkeys::RangeEnd(state->lockPrefix));
        AddDelete(ops, state->queuePrefix, etcdkeys::RangeEnd(state->queuePrefix));
        AddPut(ops, etcdkeys::AnchorKey(fConfig.prefix, state->lease),
               std::to_string(fPID) + " " + fMachine, state->lease);
        AddRange(txn.mutable_failure(), state->openKey, "");
        etcdserverpb::TxnResponse response;
        status = Failed(fClient.Txn(txn, &response), session);
        if (status != XantNoErr) break;
        if (response.succeeded()) {
          NoteAnchor(state->lease, response.header().revision());
          break;
        }
        const auto& open = response.responses(0).response_range().kvs();
        if (open.empty()) break;  // a copy of this close was applied already
        state->openRevision = open[0].mod_revision();
      }
      // Not reached: the keys stay until the lease ends; the caller may
      // close again.
      if (status != XantNoErr && status != XantSessionLostErr) return status;
    }
    if (status == XantDBInvalidRefErr || status == XantNotInitializedErr) return status;
    StdMutexLock lock(fMutex);
    fSessions.erase(session.token);
    return status;
  } catch (...) {
    return XantMemErr;
  }
}

std::string EtcdLockStore::ClaimsValue(const std::vector<OwnLock>& own,
                                       const std::vector<uint64_t>& places) {
  etcdkeys::Claims claims;
  for (const OwnLock& lock : own) claims.locks.push_back(lock.number);
  claims.queue = places;
  return etcdkeys::EncodeClaims(claims);
}

XantStatus EtcdLockStore::CommitOpen(SessionState* state, const Session& session,
                                     etcdserverpb::TxnRequest* txn, const std::string& claims,
                                     etcdserverpb::TxnResponse* response, bool* committed,
                                     const std::string& mine) noexcept {
  XantStatus status = CommitOpenOnce(state, session, txn, claims, response, committed, mine);
  if (status != XantNoErr || *committed) return status;
  return DropStrays(state, session);
}

XantStatus EtcdLockStore::DropStrays(SessionState* state, const Session& session) noexcept {
  try {
    for (int round = 0; round < kMaxRounds; ++round) {
      if (state->strayLocks.empty() && state->strayPlaces.empty()) return XantNoErr;
      std::vector<OwnLock> own;
      std::vector<uint64_t> places;
      etcdserverpb::TxnRequest txn;
      for (const OwnLock& lock : state->own) {
        if (state->strayLocks.count(lock.key) != 0) {
          AddDelete(txn.mutable_success(), lock.key, "");
        } else {
          own.push_back(lock);
        }
      }
      for (uint64_t number : state->places) {
        if (state->strayPlaces.count(number) != 0) {
          AddDelete(txn.mutable_success(), state->queuePrefix + etcdkeys::Hex(number), "");
          AddDelete(txn.mutable_success(),
                    etcdkeys::WaitKey(fConfig.prefix, state->owner, session.token, number), "");
        } else {
          places.push_back(number);
        }
      }
      etcdserverpb::TxnResponse response;
      bool committed = false;
      XantStatus status =
          CommitOpenOnce(state, session, &txn, ClaimsValue(own, places), &response, &committed, "");
      if (status != XantNoErr) return status;
      if (committed) {
        state->own = std::move(own);
        state->places = std::move(places);
        state->strayLocks.clear();
        state->strayPlaces.clear();
        return XantNoErr;
      }
    }
    return XantMiscErr;
  } catch (...) {
    return XantMemErr;
  }
}

XantStatus EtcdLockStore::CommitOpenOnce(SessionState* state, const Session& session,
                                         etcdserverpb::TxnRequest* txn, const std::string& claims,
                                         etcdserverpb::TxnResponse* response, bool* committed,
                                         const std::string& mine) noexcept {
  try {
    *committed = false;
    GuardRevision(txn, state->openKey, state->openRevision);
    AddPut(txn->mutable_success(), state->openKey, claims, state->lease);
    auto* failure = txn->mutable_failure();
    AddRange(failure, state->openKey, "");
    AddRange(failure, state->lockPrefix, etcdkeys::RangeEnd(state->lockPrefix));
    AddRange(failure, state->queuePrefix, etcdkeys::RangeEnd(state->queuePrefix));
    XantStatus status = Failed(fClient.Txn(*txn, response), session);
    if (status != XantNoErr) return status;
    if (response->succeeded()) {
      state->openRevision = response->header().revision();
      *committed = true;
      return XantNoErr;
    }
    return Resync(state, session, *response, mine);
  } catch (...) {
    return XantMemErr;
  }
}

XantStatus EtcdLockStore::Resync(SessionState* state, const Session& session,
                                 const etcdserverpb::TxnResponse& failure,
                                 const std::string& mine) noexcept {
  try {
    const auto& open = failure.responses(0).response_range().kvs();
    if (open.empty()) {
      // The open's keys are gone, which only its lease's end does while the
      // open lives.
      Note("etcd: the keys of an open on " + state->fileName + " are gone with its lease");
      return Failed(XantSessionLostErr, session);
    }
    etcdkeys::Claims claims;
    if (!etcdkeys::DecodeClaims(open[0].value(), &claims)) {
      Note("etcd: the claims of an open on " + state->fileName + " do not parse");
      return XantMiscErr;
    }
    state->openRevision = open[0].mod_revision();
    std::vector<OwnLock> own;
    for (const mvccpb::KeyValue& kv : failure.responses(1).response_range().kvs()) {
      uint64_t number = 0;
      etcdkeys::LockValue value;
      if (!etcdkeys::KeyNumber(kv.key(), &number) ||
          std::find(claims.locks.begin(), claims.locks.end(), number) == claims.locks.end() ||
          !etcdkeys::DecodeLock(kv.value(), &value)) {
        continue;
      }
      own.push_back({kv.key(), number, value.lock, kv.create_revision()});
    }
    std::vector<uint64_t> places;
    for (const mvccpb::KeyValue& kv : failure.responses(2).response_range().kvs()) {
      uint64_t number = 0;
      if (etcdkeys::KeyNumber(kv.key(), &number) &&
          std::find(claims.queue.begin(), claims.queue.end(), number) != claims.queue.end()) {
        places.push_back(number);
      }
    }
    // Keys the open claims but this store never counted as its own come
    // from a call that answered a failure (its answer lost) and whose write
    // landed after: nobody holds them knowingly, so they go again
    // (DropStrays), but for the key of the call under way.
    for (const OwnLock& lock : own) {
      if (lock.key != mine && std::none_of(state->own.begin(), state->own.end(),
                                           [&](const OwnLock& o) { return o.key == lock.key; })) {
        state->strayLocks.insert(lock.key);
      }
    }
    for (uint64_t number : places) {
      if (state->queuePrefix + etcdkeys::Hex(number) != mine &&
          std::find(state->places.begin(), state->places.end(), number) == state->places.end()) {
        state->strayPlaces.insert(number);
      }
    }
    state->own = std::move(own);
    state->places = std::move(places);
    return XantNoErr;
  } catch (...) {
    return XantMemErr;
  }
}

void EtcdLockStore::TakeFile(
    SessionState* state, const Session& session,
    const google::protobuf::RepeatedPtrField<etcdserverpb::ResponseOp>& responses,
    int64_t revision) {
  const std::string lockDir = etcdkeys::LockDir(state->fileDir);
  const std::string queueDir = etcdkeys::QueueDir(state->fileDir);
  state->locks.clear();
  state->queue.clear();
  for (const etcdserverpb::ResponseOp& op : responses) {
    if (op.response_case() != etcdserverpb::ResponseOp::kResponseRange) continue;
    for (const mvccpb::KeyValue& kv : op.response_range().kvs()) {
      const bool isLock = kv.key().compare(0, lockDir.size(), lockDir) == 0;
      const bool isPlace = kv.key().compare(0, queueDir.size(), queueDir) == 0;
      if (!isLock && !isPlace) continue;
      const size_t dirSize = isLock ? lockDir.size() : queueDir.size();
      etcdkeys::KeyOwner owner;
      etcdkeys::LockValue value;
      if (kv.key().size() <= dirSize || !etcdkeys::ParseOwner(kv.key().substr(dirSize), &owner) ||
          !etcdkeys::DecodeLock(kv.value(), &value)) {
        continue;  // not written by this store: no lock of ours to judge by
      }
      (isLock ? state->locks : state->queue)
          .push_back({kv.key(), owner.owner,
                      SessionLock::Make(MapOwner(*state, session, owner), value.lock, value.ref),
                      kv.create_revision(), value.queuedAt});
    }
  }
  state->cacheRevision = revision;
}

void EtcdLockStore::AddFileRanges(
    const SessionState& state, bool withQueue,
    google::protobuf::RepeatedPtrField<etcdserverpb::RequestOp>* ops) {
  const std::string lockDir = etcdkeys::LockDir(state.fileDir);
  AddRange(ops, lockDir, etcdkeys::RangeEnd(lockDir));
  if (withQueue) {
    const std::string queueDir = etcdkeys::QueueDir(state.fileDir);
    AddRange(ops, queueDir, etcdkeys::RangeEnd(queueDir));
  }
}

XantStatus EtcdLockStore::ReadFile(SessionState* state, const Session& session,
                                   bool withQueue) noexcept {
  try {
    // Two folders at one revision: a Txn of reads alone.
    etcdserverpb::TxnRequest request;
    AddFileRanges(*state, withQueue, request.mutable_success());
    etcdserverpb::TxnResponse response;
    XantStatus status = Failed(fClient.Txn(request, &response), session);
    if (status != XantNoErr) return status;
    TakeFile(state, session, response.responses(), response.header().revision());
    return XantNoErr;
  } catch (...) {
    return XantMemErr;
  }
}

void EtcdLockStore::InTheWay(const SessionState& state, const Session& session, const NLMBRL& lock,
                             const WaitPlace* place, int64_t before, const std::string& self,
                             std::vector<std::string>* blockers) {
  blockers->clear();
  auto add = [&](const std::string& owner) {
    if (std::find(blockers->begin(), blockers->end(), owner) == blockers->end()) {
      blockers->push_back(owner);
    }
  };
  for (const KnownLock& known : state.locks) {
    if (known.key == self || (before != 0 && known.created >= before)) continue;
    // A claim made from a place behind this wait's gives way to it (it
    // meets this place): no grant, and no edge for the deadlock walk.
    if (place != nullptr && place->created != 0 && known.queuedAt > place->created) continue;
    if (known.rec.HasConflict(session.key, lock)) add(known.owner);
  }
  if (place == nullptr) return;  // a lock that does not wait passes the queue
  for (const KnownLock& known : state.queue) {
    if (known.key == place->key || (place->created != 0 && known.created >= place->created)) {
      continue;
    }
    if (known.rec.HasConflict(session.key, lock)) add(known.owner);
  }
}

XantStatus EtcdLockStore::Withdraw(SessionState* state, const Session& session,
                                   const std::string& key) noexcept {
  try {
    for (int round = 0; round < kMaxRounds; ++round) {
      auto mine = std::find_if(state->own.begin(), state->own.end(),
                               [&](const OwnLock& own) { return own.key == key; });
      if (mine == state->own.end()) return XantNoErr;  // a copy of the delete was applied
      std::vector<OwnLock> own = state->own;
      own.erase(own.begin() + (mine - state->own.begin()));
      etcdserverpb::TxnRequest txn;
      AddDelete(txn.mutable_success(), key, "");
      etcdserverpb::TxnResponse response;
      bool committed = false;
      XantStatus status =
          CommitOpen(state, session, &txn, ClaimsValue(own, state->places), &response, &committed);
      if (status != XantNoErr) return status;
      if (committed) {
        state->own = std::move(own);
        return XantNoErr;
      }
    }
    return XantMiscErr;
  } catch (...) {
    return XantMemErr;
  }
}

XantStatus EtcdLockStore::TryAddLock(SessionState* state, Session* session, const NLMBRL& lock,
                                     const WaitPlace* place, std::vector<std::string>* blockers,
                                     int64_t* refusedAt) noexcept {
  try {
    const std::string value = etcdkeys::EncodeLock(
        {lock, session->fileRef, fPID, fMachine, place != nullptr ? place->created : 0});
    bool fresh = false;  // the cache was read in this call
    for (int round = 0; round < kMaxRounds; ++round) {
      InTheWay(*state, *session, lock, place, 0, "", blockers);
      // A claim that loses stands in others' way for a round trip (and, for
      // a wait, gives the deadlock walk an edge that soon goes): a wait
      // claims only on a state read now, and no call on a state never read.
      const bool mustRead = !fresh && (place != nullptr || state->cacheRevision == 0);
      if (!blockers->empty() || mustRead) {
        if (fresh) {
          *refusedAt = state->cacheRevision;
          return XantLockConflict;
        }
        // Refused only on a state read now: the cached one may hold locks
        // that have gone since.
        XantStatus status = ReadFile(state, *session, place != nullptr);
        if (status != XantNoErr) return status;
        fresh = true;
        continue;
      }
      // The claim: the lock's key, under a name never used before, put
      // with the open's claims, and the file's keys as they are with it.
      uint64_t number = 0;
      while (std::any_of(state->own.begin(), state->own.end(),
                         [&](const OwnLock& o) { return o.number == number; })) {
        ++number;
      }
      const std::string key = state->lockPrefix + etcdkeys::Hex(number);
      std::vector<OwnLock> own = state->own;
      own.push_back({key, number, lock});
      etcdserverpb::TxnRequest txn;
      AddPut(txn.mutable_success(), key, value, state->lease);
      AddFileRanges(*state, place != nullptr, txn.mutable_success());
      etcdserverpb::TxnResponse response;
      bool committed = false;
      XantStatus status = CommitOpen(state, *session, &txn, ClaimsValue(own, state->places),
                                     &response, &committed, key);
      if (status != XantNoErr) return status;
      int64_t claimedAt = 0;
      if (committed) {
        state->own = std::move(own);
        TakeFile(state, *session, response.responses(), response.header().revision());
        claimedAt = response.header().revision();
        state->own.back().created = claimedAt;
      } else {
        // The open changed under the compare: by a copy of this very Txn
        // applied though its answer was lost (its key is among the open's
        // now), or by an earlier call's that landed late (tried again).
        if (std::none_of(state->own.begin(), state->own.end(), [&](const OwnLock& o) {
              return o.key == key && o.lock.lockType == lock.lockType &&
                     o.lock.Start() == lock.Start() && o.lock.End() == lock.End();
            })) {
          continue;
        }
        status = ReadFile(state, *session, place != nullptr);
        if (status != XantNoErr) return status;
        for (const KnownLock& known : state->locks) {
          if (known.key == key) claimedAt = known.created;
        }
        if (claimedAt == 0) continue;  // gone again: not ours to judge
      }
      fresh = true;
      // Granted when no key that came before the claim stands in its way:
      // every later claim sees this one and gives way.
      InTheWay(*state, *session, lock, place, claimedAt, key, blockers);
      if (blockers->empty()) return XantNoErr;
      status = Withdraw(state, *session, key);
      if (status != XantNoErr) return status;
      // What stood in the way came after the cache's revision: another
      // claim, maybe one that is withdrawn as this one was. Decided on the
      // state read after the withdrawal.
      status = ReadFile(state, *session, place != nullptr);
      if (status != XantNoErr) return status;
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
  StdMutexLock own(state->mutex);
  return Answer(TryAddLock(state, session, lock, nullptr, &blockers, &refusedAt), *session);
}

XantStatus EtcdLockStore::RemoveLock(NLMData* ref, const NLMBRL& lock) noexcept {
  Session view = SessionOf(*ref);
  Session* session = &view;
  try {
    SessionState* state = nullptr;
    XantStatus status = Enter(*session, &state);
    if (status != XantNoErr) return status;
    StdMutexLock guard(state->mutex);
    auto match = [&](const OwnLock& own) {
      return (own.lock.lockType == lock.lockType || lock.lockType == 0) &&
             own.lock.Start() == lock.Start() && own.lock.End() == lock.End();
    };
    auto found = std::find_if(state->own.begin(), state->own.end(), match);
    if (found == state->own.end()) return Answer(XantBRLRecNotFound, *session);
    const std::string key = found->key;
    bool done = false;
    for (int round = 0; round < kMaxRounds && !done; ++round) {
      auto mine = std::find_if(state->own.begin(), state->own.end(),
                               [&](const OwnLock& own) { return own.key == key; });
      if (mine == state->own.end()) {
        done = true;  // a copy of this unlock was applied
        break;
      }
      std::vector<OwnLock> own = state->own;
      own.erase(own.begin() + (mine - state->own.begin()));
      // The delete goes with the open's claims, under their compare: a copy
      // that lands after the open has changed again (a later lock, even
      // of the same range: its key has another name) does nothing.
      etcdserverpb::TxnRequest txn;
      AddDelete(txn.mutable_success(), key, "");
      etcdserverpb::TxnResponse response;
      bool committed = false;
      status =
          CommitOpen(state, *session, &txn, ClaimsValue(own, state->places), &response, &committed);
      if (status != XantNoErr) return Answer(status, *session);
      if (committed) {
        state->own = std::move(own);
        done = true;
      }
    }
    if (!done) return Answer(XantMiscErr, *session);
    state->locks.erase(std::remove_if(state->locks.begin(), state->locks.end(),
                                      [&](const KnownLock& k) { return k.key == key; }),
                       state->locks.end());
    return Answer(XantNoErr, *session);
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
    StdMutexLock guard(state->mutex);
    for (int round = 0; round < kMaxRounds && !state->own.empty(); ++round) {
      etcdserverpb::TxnRequest txn;
      AddDelete(txn.mutable_success(), state->lockPrefix, etcdkeys::RangeEnd(state->lockPrefix));
      etcdserverpb::TxnResponse response;
      bool committed = false;
      status =
          CommitOpen(state, *session, &txn, ClaimsValue({}, state->places), &response, &committed);
      if (status != XantNoErr) return Answer(status, *session);
      if (committed) state->own.clear();
    }
    if (!state->own.empty()) return Answer(XantMiscErr, *session);
    const std::string& prefix = state->lockPrefix;
    state->locks.erase(
        std::remove_if(state->locks.begin(), state->locks.end(),
                       [&](const KnownLock& k) { return k.key.rfind(prefix, 0) == 0; }),
        state->locks.end());
    return Answer(XantNoErr, *session);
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
  StdMutexLock guard(state->mutex);
  // The open holds exactly this lock: nobody else can hold a conflicting one.
  for (const OwnLock& own : state->own) {
    if (own.lock.lockType == range.lockType && own.lock.Start() == range.Start() &&
        own.lock.End() == range.End()) {
      return Answer(XantNoErr, *session);
    }
  }
  status = ReadFile(state, *session, false);
  if (status != XantNoErr) return Answer(status, *session);
  const SessionLock pattern = SessionLock::Make(session->key, range, session->fileRef);
  for (const KnownLock& known : state->locks) {
    if (known.rec.HasConflict(pattern)) return Answer(XantLockConflict, *session);
  }
  return Answer(XantNoErr, *session);
}

XantStatus EtcdLockStore::FindCycle(const std::string& owner, const std::string& waitKey,
                                    const std::vector<std::string>& blockers, int64_t heldSince,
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
    // blocker dates from the oldest wait key of the owner that names it,
    // and was last written by the newest.
    struct Edge {
      int64_t since;
      int64_t written;
    };
    std::unordered_map<std::string, std::unordered_map<std::string, Edge>> waitsFor;
    int64_t since = 0;  // this wait's key's create revision
    for (const mvccpb::KeyValue& kv : response.kvs()) {
      if (kv.key() == waitKey) since = kv.create_revision();
      etcdkeys::KeyOwner waiter;
      if (!etcdkeys::ParseOwner(kv.key().substr(waitDir.size()), &waiter)) continue;
      auto& edges = waitsFor[waiter.owner];
      for (const std::string& b : etcdkeys::DecodeWait(kv.value())) {
        auto edge = edges.emplace(b, Edge{kv.create_revision(), kv.mod_revision()}).first;
        edge->second.since = std::min(edge->second.since, kv.create_revision());
        edge->second.written = std::max(edge->second.written, kv.mod_revision());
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
      for (const auto& [b, edge] : found->second) {
        // An edge back to this owner written before everything it holds
        // now was of something it has let go since (a waiter woken by that
        // unlock has not written its key again yet): no edge.
        if (b == owner && heldSince != 0 && edge.written < heldSince) continue;
        if (reachedFrom.emplace(b, Reached{at, edge.since}).second) next.push_back(b);
      }
    }
    return XantNoErr;
  } catch (...) {
    return XantMemErr;
  }
}

XantStatus EtcdLockStore::TakePlace(SessionState* state, const Session& session, const NLMBRL& lock,
                                    const std::string& waitKey, const std::string& waitValue,
                                    WaitPlace* place) noexcept {
  try {
    const std::string value = etcdkeys::EncodeLock({lock, session.fileRef, fPID, fMachine});
    for (int round = 0; round < kMaxRounds; ++round) {
      if (std::find(state->places.begin(), state->places.end(), place->number) !=
          state->places.end()) {
        // A copy of this Txn was applied though its answer was lost.
        etcdserverpb::RangeRequest request;
        request.set_key(place->key);
        etcdserverpb::RangeResponse response;
        XantStatus status = Failed(fClient.Range(request, &response), session);
        if (status != XantNoErr) return status;
        if (response.kvs().empty()) return Failed(XantSessionLostErr, session);
        place->created = response.kvs(0).create_revision();
        return XantNoErr;
      }
      std::vector<uint64_t> places = state->places;
      places.push_back(place->number);
      etcdserverpb::TxnRequest txn;
      AddPut(txn.mutable_success(), place->key, value, state->lease);
      AddPut(txn.mutable_success(), waitKey, waitValue, state->lease);
      etcdserverpb::TxnResponse response;
      bool committed = false;
      XantStatus status = CommitOpen(state, session, &txn, ClaimsValue(state->own, places),
                                     &response, &committed, place->key);
      if (status != XantNoErr) return status;
      if (committed) {
        state->places = std::move(places);
        place->created = response.header().revision();
        return XantNoErr;
      }
    }
    return XantMiscErr;
  } catch (...) {
    return XantMemErr;
  }
}

XantStatus EtcdLockStore::LeavePlace(SessionState* state, const Session& session,
                                     const std::string& waitKey, const WaitPlace& place) noexcept {
  try {
    for (int round = 0; round < kMaxRounds; ++round) {
      auto mine = std::find(state->places.begin(), state->places.end(), place.number);
      if (mine == state->places.end()) return XantNoErr;
      std::vector<uint64_t> places = state->places;
      places.erase(places.begin() + (mine - state->places.begin()));
      etcdserverpb::TxnRequest txn;
      AddDelete(txn.mutable_success(), place.key, "");
      AddDelete(txn.mutable_success(), waitKey, "");
      etcdserverpb::TxnResponse response;
      bool committed = false;
      XantStatus status =
          CommitOpen(state, session, &txn, ClaimsValue(state->own, places), &response, &committed);
      if (status != XantNoErr) return status;
      if (committed) {
        state->places = std::move(places);
        return XantNoErr;
      }
    }
    return XantMiscErr;
  } catch (...) {
    return XantMemErr;
  }
}

XantStatus EtcdLockStore::WaitLock(NLMData* ref, const NLMBRL& lock, int64_t timeoutMs) noexcept {
  Session view = SessionOf(*ref);
  Session* session = &view;
  SessionState* state = nullptr;
  XantStatus status = Enter(*session, &state);
  if (status != XantNoErr) return status;
  WaitInProgress wait;
  wait.ref = ref;
  wait.token = session->token;
  try {
    StdMutexLock guard(fMutex);
    wait.cancelBase = LoadWord(&ref->cancelSeq);
    fWaits.push_back(&wait);
  } catch (...) {
    return XantMemErr;
  }
  bool placed = false;
  WaitPlace place;
  std::string waitKey;
  try {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = timeoutMs < 0
                                           ? Clock::time_point::max()
                                           : Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The watch covers the file's locks, claims and queue (l/ < o/ < q/).
    const std::string watchKey = etcdkeys::LockDir(state->fileDir);
    const std::string watchEnd = etcdkeys::RangeEnd(etcdkeys::QueueDir(state->fileDir));
    const std::string ownSuffix = state->lockPrefix.substr(watchKey.size());  // "<owner>:<s>:"
    const uint64_t number = fNextWait++;
    waitKey = etcdkeys::WaitKey(fConfig.prefix, state->owner, session->token, number);
    place.number = number;
    place.key = state->queuePrefix + etcdkeys::Hex(number);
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
      std::string value;
      {
        StdMutexLock own(state->mutex);
        status = TryAddLock(state, session, lock, timeoutMs == 0 ? nullptr : &place, &blockers,
                            &refusedAt);
        if (status != XantLockConflict || timeoutMs == 0 || Clock::now() >= deadline) break;
        value = etcdkeys::EncodeWait(blockers);
        if (!placed) {
          // The wait's place in the file's queue, and its edges for the
          // deadlock walk, in one Txn: from its revision on, a later wait
          // or waiting lock that conflicts queues behind it.
          status = TakePlace(state, *session, lock, waitKey, value, &place);
          if (status != XantNoErr) break;
          placed = true;
          waitValue = value;
        }
      }
      if (value != waitValue) {
        // Written only while the place stands: a copy that lands after the
        // wait has ended makes no edge.
        etcdserverpb::TxnRequest txn;
        GuardCreated(&txn, place.key, place.created);
        AddPut(txn.mutable_success(), waitKey, value, state->lease);
        etcdserverpb::TxnResponse response;
        status = Failed(fClient.Txn(txn, &response), *session);
        if (status != XantNoErr) break;
        waitValue = value;
      }
      // Since when the open holds what it holds now (its locks, this
      // wait's place); 0 with other waits' places, whose ages it does not
      // keep.
      int64_t heldSince = 0;
      {
        StdMutexLock own(state->mutex);
        if (state->places.size() <= 1) {
          heldSince = place.created;
          for (const OwnLock& held : state->own) {
            heldSince = held.created == 0 ? 0 : std::min(heldSince, held.created);
            if (heldSince == 0) break;
          }
        }
      }
      bool cycle = false;
      status = FindCycle(state->owner, waitKey, blockers, heldSince, &cycle);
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
        StdMutexLock guard(fMutex);
        if (Canceled(wait)) continue;
        wait.watch = &context;
      }
      // The open's own changes (this wait's place, another thread's lock
      // through the same open) free nothing for it.
      auto own = [&](const std::string& key) {
        // "<file dir><l|o|q>/<owner>:<session>[:<n>]"
        const size_t at = watchKey.size();  // just past "l/" (every folder is one letter)
        const std::string stem = ownSuffix.substr(0, ownSuffix.size() - 1);
        return key.size() >= at + stem.size() && key.compare(at, stem.size(), stem) == 0 &&
               (key.size() == at + stem.size() || key[at + stem.size()] == ':');
      };
      (void)fClient.WatchOnce(watchKey, watchEnd, refusedAt, until, &context, own);
      {
        StdMutexLock guard(fMutex);
        wait.watch = nullptr;
      }
      // Whatever ended the watch (a change, its time, a cancel, a failed
      // member), the loop decides on the state read again.
    }
  } catch (...) {
    status = XantMemErr;
  }
  if (placed && status != XantSessionLostErr) {
    StdMutexLock own(state->mutex);
    // Best effort: what is left goes with the lease.
    (void)LeavePlace(state, *session, waitKey, place);
  }
  status = Answer(status, *session);
  StdMutexLock guard(fMutex);
  fWaits.erase(std::remove(fWaits.begin(), fWaits.end(), &wait), fWaits.end());
  return status;
}

void EtcdLockStore::CancelWaits(NLMData* ref) noexcept {
  // Atomics and a futex wake only (safe in a signal handler): the canceller
  // thread ends the watches, and every wait looks at cancelSeq itself.
  StepRefCancel(ref);
  (void)__atomic_add_fetch(&fCancelWord, 1u, __ATOMIC_SEQ_CST);
  host::FutexWakeOne(&fCancelWord);
}

int EtcdLockStore::WaitsInProgress(const NLMData& ref) const noexcept {
  StdMutexLock guard(fMutex);
  return static_cast<int>(std::count_if(fWaits.begin(), fWaits.end(), [&](const WaitInProgress* w) {
    return w->token == ref.store.token;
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
  ClusterCheckScope scope;
  return CheckWithScope(out, &scope);
}

XantStatus EtcdLockStore::CheckWithScope(BackendCheckReport* out,
                                         ClusterCheckScope* scope) noexcept {
  try {
    *out = BackendCheckReport{};
    *scope = ClusterCheckScope{};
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
