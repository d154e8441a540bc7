// BackendRoute: which back end an exported call goes to. The file store
// (the default) is reached through its own final class, so that its calls
// are direct and link-time optimisation inlines them; the installed lock
// store (DB_Backend "etcd") through LockBackend, on the reference's turn
// (session/StoreCalls.h). Each call reads as:
//
//   const BackendRoute route = RouteOfRef(ref);
//   if (route.refusal != XantNoErr) return route.refusal;
//   ...the argument checks...
//   if (route.file != nullptr) return route.file->AddLock(ref, range);
//   return store_calls::AddLockUnderCallMutex(*route.store, ref, range);
//
// So the file path keeps one predictable branch (NLMDB::Ready) and the seam
// costs it nothing.
//
// Concurrency: gNLMDB is read without synchronisation, as every call does
// (NLMDB.h); the reference is tested with ValidRef, without a lock.
#ifndef XANT_API_BACKENDROUTE_H_
#define XANT_API_BACKENDROUTE_H_

#include "XantNLM.h"
#include "filestore/FileLockStore.h"
#include "filestore/NLMDB.h"
#include "session/LockBackend.h"
#include "session/NLMData.h"

// Exactly one of file and store is set, or refusal says why neither is.
struct BackendRoute {
  FileLockStore* file = nullptr;
  LockBackend* store = nullptr;
  XantStatus refusal = XantNoErr;
};

// The back end in use; XantNotInitializedErr before the start-up (or after
// the shut-down).
inline BackendRoute RouteOfCall() noexcept {
  BackendRoute route;
  if (NLMDB::Ready()) {
    route.file = &NLMDB::gNLMDB->FileStore();
  } else if (NLMDB* manager = NLMDB::InstalledStore()) {
    route.store = manager->fStore;
  } else {
    route.refusal = XantNotInitializedErr;
  }
  return route;
}

// The same for a call through a reference: XantDBInvalidRefErr unless ref
// is a live reference of the back end in use.
inline BackendRoute RouteOfRef(const NLMData* ref) noexcept {
  BackendRoute route;
  if (NLMDB::Ready()) {
    NLMDB* manager = NLMDB::gNLMDB;
    if (manager->ValidRef(ref)) {
      route.file = &manager->FileStore();
    } else {
      route.refusal = XantDBInvalidRefErr;
    }
  } else if (NLMDB* manager = NLMDB::InstalledStore()) {
    if (manager->ValidRef(ref)) {
      route.store = manager->fStore;
    } else {
      route.refusal = XantDBInvalidRefErr;
    }
  } else {
    route.refusal = XantNotInitializedErr;
  }
  return route;
}

#endif  // XANT_API_BACKENDROUTE_H_
