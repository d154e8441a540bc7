// StoreDispatch: how an exported call reaches the back end in use. The api
// is written once against LockBackend; each call checks its arguments in a
// body that takes the store as `auto&`, and the dispatcher hands it the
// file store (the default) as its own final class, or the installed lock
// store (DB_Backend "etcd") as a LockBackend:
//
//   return WithStore(ref, [&](auto& store) -> XantStatus {
//     ...the argument checks...
//     return OnTurn(store, ref, [&] { return store.AddLock(ref, range); });
//   });
//
// So the file path keeps one predictable branch (NLMDB::Ready) and its
// calls are direct, which link-time optimisation inlines: the seam costs it
// nothing. OnTurn is where the two differ in how a call runs: the file
// store's as it is (its record mutex serialises), another store's one at a
// time per reference with its reason kept for XantLastError (StoreCalls.h).
//
// Concurrency: gNLMDB is read without synchronisation, as every call does
// (NLMDB.h); the reference is tested with ValidRef, without a lock.
#ifndef XANT_API_STOREDISPATCH_H_
#define XANT_API_STOREDISPATCH_H_

#include "XantNLM.h"
#include "session/NLMData.h"
#include "session/StoreCalls.h"
#include "filestore/FileLockStore.h"
#include "session/LockBackend.h"
#include "filestore/NLMDB.h"

// body(store) with the back end in use; XantNotInitializedErr before the
// start-up (or after the shut-down).
template <typename Body>
inline XantStatus WithBackend(Body body) noexcept {
  if (NLMDB::Ready()) return body(NLMDB::gNLMDB->FileStore());
  NLMDB* manager = NLMDB::InstalledStore();
  if (manager == nullptr) return XantNotInitializedErr;
  return body(*manager->fStore);
}

// The same for a call through a reference: XantDBInvalidRefErr unless ref
// is a live reference of the back end in use.
template <typename Body>
inline XantStatus WithStore(const NLMData* ref, Body body) noexcept {
  if (NLMDB::Ready()) {
    NLMDB* manager = NLMDB::gNLMDB;
    if (!manager->ValidRef(ref)) return XantDBInvalidRefErr;
    return body(manager->FileStore());
  }
  NLMDB* manager = NLMDB::InstalledStore();
  if (manager == nullptr) return XantNotInitializedErr;
  if (!manager->ValidRef(ref)) return XantDBInvalidRefErr;
  return body(*manager->fStore);
}

// One operation of the store on ref (see the top of the file).
template <typename Op>
inline XantStatus OnTurn(FileLockStore& store, NLMData* ref, Op op) noexcept {
  (void)store, (void)ref;
  return op();
}
template <typename Op>
inline XantStatus OnTurn(LockBackend& store, NLMData* ref, Op op) noexcept {
  return store_calls::OnTurn(store, ref, op);
}

// The waiting lock and the close, whose bookkeeping of the waits through
// the reference is the file store's own and the api's for another store.
inline XantStatus WaitOn(FileLockStore& store, NLMData* ref, const NLMBRL& lock,
                         int64_t timeoutMs) noexcept {
  return store.WaitLock(ref, lock, timeoutMs);
}
inline XantStatus WaitOn(LockBackend& store, NLMData* ref, const NLMBRL& lock,
                         int64_t timeoutMs) noexcept {
  return store_calls::WaitLock(store, ref, lock, timeoutMs);
}
inline XantStatus CloseOn(FileLockStore& store, NLMData* ref) noexcept {
  return store.CloseSession(ref);
}
inline XantStatus CloseOn(LockBackend& store, NLMData* ref) noexcept {
  return store_calls::CloseSession(store, ref);
}

#endif  // XANT_API_STOREDISPATCH_H_
