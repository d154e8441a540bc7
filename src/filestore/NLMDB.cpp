// The lock manager: its state, and the process's reference list. Its start
// and close are the start-up's (startup/StartUp.cpp).
#include "filestore/NLMDB.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host/EventFD.h"
#include "host/HostSys.h"
#include "session/LockBackend.h"
#include "session/NLMData.h"

NLMDB* NLMDB::gNLMDB = nullptr;

NLMDB::NLMDB(DB* db) noexcept : fRefList(nullptr), fDatabase(db) {
  if (db != nullptr) db->SetReclaimer(this);
}

NLMDB::NLMDB(LockBackend* store, BackendInspector* inspector) noexcept
    : fRefList(nullptr), fDatabase(nullptr), fStore(store), fStoreInspector(inspector) {}

NLMDB::~NLMDB() {
  host::CloseEventFD(fQuietLostFD);
  delete fDatabase;
  fDatabase = nullptr;
  delete fStore;
  fStore = nullptr;
}

int NLMDB::QuietSessionLostFD() noexcept {
  int fd = __atomic_load_n(&fQuietLostFD, __ATOMIC_ACQUIRE);
  if (fd >= 0) return fd;
  int made = host::MakeEventFD();
  if (made < 0) return -1;
  int expected = -1;
  if (__atomic_compare_exchange_n(&fQuietLostFD, &expected, made, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    return made;
  }
  host::CloseEventFD(made);
  return expected;
}

NLMDB* NLMDB::InstalledStore() noexcept {
  NLMDB* manager = gNLMDB;
  return manager != nullptr && manager->fStore != nullptr ? manager : nullptr;
}

bool NLMDB::Ready() noexcept {
  NLMDB* manager = gNLMDB;
  return manager != nullptr && manager->fDatabase != nullptr && manager->fDatabase->IsOpen();
}

bool NLMDB::ValidRef(const NLMData* ref) const noexcept {
  return fRefTable.Contains(ref) && NLMRefTable::IsLive(ref);
}

namespace {

void FreeNodes(NLMHeldBRL* node) noexcept {
  while (node != nullptr) {
    NLMHeldBRL* next = node->nextHeld;
    std::free(node);
    node = next;
  }
}

// No call through the reference runs now (a close that races another call
// on its own reference is the caller's error; a failed open has not handed
// it out), so its nodes are this thread's to free without its callMutex,
// which fMutex, a leaf, must not be held over.
void ForgetHeldNodes(NLMData* ref) noexcept {
  FreeNodes(ref->file.heldLocks);
  FreeNodes(ref->file.spareHeld);
  ref->file.heldLocks = nullptr;
  ref->file.spareHeld = nullptr;
  ref->file.spareHeldCount = 0;
}

}  // namespace

// The reference is filled before it goes on the list and is published: a
// call that finds it live reads only what was written here.
XantStatus NLMDB::AddNLMRef(uint32_t refKind, uint32_t forkType, int32_t permissions,
                            int32_t sessionPermissions, uint32_t sessionID,
                            const NLMFileRef& opened, NLMData** outRef) noexcept {
  ThreadMutexGuard guard(&fMutex);
  NLMData* ref = fRefTable.Take(fMutex);
  *outRef = ref;
  if (ref == nullptr) return XantMemErr;
  // The back end's part is its OpenSession's to fill, after the step.
  ref->file.fileID = NLMDBID{};
  ref->file.identityCheck = 0;
  ref->file.recordOffset = 0;
  ref->fileRef = opened;
  ref->fileRef.refKind = refKind;
  ref->fileRef.forkType = forkType;
  ref->permissions = permissions;
  ref->sessionPermissions = sessionPermissions;
  ref->sessionID = sessionID;
  ref->nextRef = fRefList;
  if (fRefList != nullptr) fRefList->prevRef = ref;
  fRefList = ref;
  NLMRefTable::Publish(ref);
  return XantNoErr;
}

XantStatus NLMDB::InitializeVerdaNLMRef(int16_t forkRefNum, uint32_t forkType, int32_t permissions,
                                        uint32_t sessionID, NLMData** outRef) noexcept {
  NLMFileRef opened{};
  opened.forkRefNum = forkRefNum;
  // A by-reference open's session holds its bits as passed.
  return AddNLMRef(kRefKindHost, forkType, permissions, permissions, sessionID, opened, outRef);
}

XantStatus NLMDB::InitializePosixNLMRef(uint32_t forkType, int32_t permissions,
                                        int32_t sessionPermissions, uint32_t sessionID,
                                        int descriptor, NLMData** outRef) noexcept {
  NLMFileRef opened{};
  opened.descriptor = descriptor;
  return AddNLMRef(kRefKindPosix, forkType, permissions, sessionPermissions, sessionID, opened,
                   outRef);
}

void NLMDB::DeleteNLMRef(NLMData* ref) noexcept {
  if (ref->prevRef != nullptr) {
    ref->prevRef->nextRef = ref->nextRef;
  } else {
    fRefList = ref->nextRef;
  }
  if (ref->nextRef != nullptr) ref->nextRef->prevRef = ref->prevRef;
  ForgetHeldNodes(ref);
  fRefTable.Give(fMutex, ref);
}
