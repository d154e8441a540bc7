// Opening and closing references: the deny-mode check, the open of the
// fork or file, the reference and the session, all inside one hold of the
// file record's mutex, so that no other process's open of the same fork
// through the library comes between the check and the session. The
// database lock is held only while the index finds or makes the record and
// while the allocator hands out the session's block: the system calls of an
// open (open(2), flock(2), fstat(2)) run without it.
#include <cerrno>
#include <cstdlib>

#include "XantHost.h"
#include "XantNLM.h"
#include "api/NLMData.h"
#include "api/PathIdentityCache.h"
#include "api/RefWaits.h"
#include "api/StoreCalls.h"
#include "db/CrashPoint.h"
#include "db/LastError.h"
#include "host/HostFileRef.h"
#include "host/HostPathIdentity.h"
#include "host/HostSys.h"
#include "host/PosixOpen.h"
#include "manager/LockedFileRecord.h"
#include "manager/NLMDB.h"
#include "records/WakeList.h"

namespace {

constexpr int32_t kKnownPermissionBits = XantRead | XantWrite | XantDenyRead | XantDenyWrite;

// The host file manager's permission code for a by-reference open: the
// access it asks for and no more (codes 0 and 1 read, 5 write, 3 and 4 read
// and write). The deny check and the session go by the bits as passed, so a
// fork that could write (or read) beyond them would slip past another open's
// deny-write (or deny-read): an open with XantDenyWrite alone must not get a
// writable fork. An open that asks for no access still reads: the host has no
// access mode without it.
int8_t ForkPermission(int32_t permissions) noexcept {
  bool read = (permissions & XantRead) != 0;
  bool write = (permissions & XantWrite) != 0;
  if (read && write) return permissions == (XantRead | XantWrite) ? 4 : 3;
  if (write) return 5;
  return read ? 1 : 0;
}

enum class WholeFileLock { kNone, kShared, kExclusive };

struct PosixOpenFlags {
  int flags;
  WholeFileLock lock;
};

// The open(2) flags of a path open. Linux has no O_SHLOCK or O_EXLOCK: the
// whole-file lock they would take is taken with flock right after the open.
PosixOpenFlags ComposeFlags(int32_t permissions, int openFlags, bool forceReadWrite) noexcept {
  const host::OpenFlagBits& bits = host::OpenFlags();
  PosixOpenFlags result{0, WholeFileLock::kNone};
  bool denyRead = (permissions & XantDenyRead) != 0;
  bool denyWrite = (permissions & XantDenyWrite) != 0;
  if (denyRead && denyWrite) {
    result = {bits.nonBlock, WholeFileLock::kExclusive};
  } else if (denyRead || denyWrite) {
    result = {bits.nonBlock, WholeFileLock::kShared};
  }
  bool read = (permissions & XantRead) != 0;
  bool write = (permissions & XantWrite) != 0;
  if (read && write) {
    result.flags |= bits.readWrite;
  } else if (write) {
    result.flags |= bits.writeOnly;
  } else if (!read) {
    result = {bits.nonBlock, WholeFileLock::kShared};
  }
  result.flags |= openFlags;
  if (forceReadWrite) result.flags |= bits.readWrite;
  // Write-only and read-write together name no access mode: such an open
  // reads and writes.
  if ((result.flags & bits.accessMask) == (bits.writeOnly | bits.readWrite)) {
    result.flags &= ~bits.writeOnly;
  }
  return result;
}

// The permissions that the deny check and the session go by: those asked
// for, and XantWrite as well when the flags let the open change the file
// whatever the bits say (write access, or a truncation). Counted so, such an
// open is refused under another open's deny-write, and while it stays open
// a later deny-write open is refused in turn, since its descriptor can
// write. The reference keeps the bits as passed.
int32_t DenyCheckPermissions(int32_t permissions, int openFlags, bool forceReadWrite) noexcept {
  const host::OpenFlagBits& bits = host::OpenFlags();
  bool writes = forceReadWrite || (openFlags & bits.truncate) != 0 ||
                (openFlags & bits.accessMask) != bits.readOnly;
  return writes ? permissions | XantWrite : permissions;
}

// open(2) with the whole-file lock; the descriptor, or -1 with the errno
// value in *status. The open is always non-blocking, so that a FIFO or a
// device put at the path after its check cannot make it wait (the caller
// holds the file record's mutex); the flag stays on the descriptor only when the
// composed flags ask for it. Such a swapped-in node is then refused by the
// identity check.
int OpenLocked(const char* path, const PosixOpenFlags& flags, mode_t mode,
               XantStatus* status) noexcept {
  const int nonBlock = host::OpenFlags().nonBlock;
  int error = 0;
  int fd = host::OpenPath(path, flags.flags | nonBlock, mode, &error);
  if (fd < 0) {
    *status = error;
    return -1;
  }
  if (flags.lock != WholeFileLock::kNone) {
    error = host::LockWholeFile(fd, flags.lock == WholeFileLock::kExclusive);
  }
  if (error == 0 && (flags.flags & nonBlock) == 0) error = host::ClearNonBlocking(fd);
  if (error != 0) {
    host::CloseFile(fd);
    *status = error;
    return -1;
  }
  return fd;
}

// The identity a path open records its session under: the numbers of the
// file the path named when the node ID was made.
struct PathFile {
  uint64_t device;
  uint64_t inode;
};

// Whether the descriptor is the file the path named when the node ID was
// made: a path may have been renamed over in between.
bool SameFile(int fd, const PathFile& file) noexcept {
  uint64_t device = 0, inode = 0;
  return host::DescriptorIdentity(fd, &device, &inode) && device == file.device &&
         inode == file.inode;
}

// A file the call creates is opened first: its numbers exist only once it
// exists. Another process may create the file in between and hold it with a
// deny-write by the time of the check, so this first open must not
// truncate: it only makes the file, and *outTruncateAfterCheck says that
// the truncation asked for follows the check. The descriptor in *outFd,
// the file's numbers in *outFile; or the failure, with nothing left open.
XantStatus CreateBeforeCheck(const char* path, PosixOpenFlags first, mode_t mode, int* outFd,
                             PathFile* outFile, bool* outTruncateAfterCheck) noexcept {
  *outTruncateAfterCheck = (first.flags & host::OpenFlags().truncate) != 0;
  first.flags &= ~host::OpenFlags().truncate;
  XantStatus status = XantNoErr;
  int fd = OpenLocked(path, first, mode, &status);
  if (fd < 0) return status;
  if (host::PathIdentity(path, &outFile->device, &outFile->inode) != 0) {
    host::CloseFile(fd);
    return XantSysErr;
  }
  *outFd = fd;
  return XantNoErr;
}

// Ends the reference an open made before it failed; the caller has not
// seen it. fMutex for the reference list, as its leaf place in the lock
// order allows (the caller holds the record mutex).
void DropUnusedRef(NLMDB* manager, NLMData** ref) noexcept {
  ThreadMutexGuard guard(&manager->fMutex);
  guard.Grab();
  manager->DeleteNLMRef(*ref);
  *ref = nullptr;
}

// The end of a close: the reference leaves the list.
void DeleteRef(NLMDB* manager, NLMData* ref) noexcept {
  ThreadMutexGuard guard(&manager->fMutex);
  guard.Grab();
  manager->DeleteNLMRef(ref);
}

}  // namespace

namespace {

// A by-reference open under a lock store. The host file manager's forks
// belong to this machine: the store has no cluster-wide name for them.
XantStatus StoreVerdaOpen(NLMData** outRef) noexcept {
  if (NLMDB::InstalledStore() == nullptr) return XantNotInitializedErr;
  if (outRef != nullptr) *outRef = nullptr;
  SetLastError("XantVerdaOpen: the etcd back end opens files by path only (XantPosixOpen)");
  return XantParamErr;
}

}  // namespace

extern "C" XantStatus XantVerdaOpen(const HostFileRef* hostRef, XantForkType forkType,
                                    int32_t permissions, NLMData** outRef,
                                    uint32_t sessionID) noexcept {
  if (!NLMDB::Ready()) return StoreVerdaOpen(outRef);
  if (outRef == nullptr) return XantParamErr;
  *outRef = nullptr;
  NLMDB* manager = NLMDB::gNLMDB;
  if (hostRef == nullptr || (permissions & ~kKnownPermissionBits) != 0) return XantParamErr;
  int8_t forkPermission = ForkPermission(permissions);

  // The reference's numbers, checked against the file at its path now (as
  // HostGetNodeInfo does), make the whole identity of the file.
  host::FileRefContents contents;
  if (host::ReadFileRef(hostRef, &contents) != 0 || host::CheckFileRef(contents) != 0) {
    return XantSysErr;
  }
  host::FileIdentity identity = host::IdentityOf(contents.device, contents.inode);
  NLMFileKey key{{identity.nodeID, forkType}, identity.check};
  XantStatus status = XantNoErr;
  LockedFileRecord record(*manager, key, &status);
  if (!record) return status;
  DB& db = record.Database();
  status = record->CheckPermissions(db, permissions);
  if (status != XantNoErr) return status;

  HostForkName name{};
  if (forkType == XantDataFork) {
    (void)HostGetDataForkName(&name);
  } else {
    (void)HostGetResourceForkName(&name);
  }
  int16_t forkRefNum = 0;
  status = HostOpenForkByRef(hostRef, name.length, name.unicode, forkPermission, &forkRefNum);
  bool forkOpened = status == XantNoErr;
  if (status == XantNoErr) {
    status = manager->InitializeVerdaNLMRef(key, record.Offset(), forkRefNum, forkType,
                                            permissions, sessionID, outRef);
  }
  if (status == XantNoErr) {
    status = record->AddSessionReference(db, {gPID, sessionID}, permissions);
    if (status != XantNoErr) DropUnusedRef(manager, outRef);
  }
  if (status != XantNoErr) {
    if (forkOpened) (void)HostCloseFork(forkRefNum);
    // The record may have been made for this open: it goes with it.
    (void)record.ReleaseAndClean();
    return status;
  }
  record.Release();
  return XantNoErr;
}

namespace {

// Whether an open with these flags may start from the numbers that the
// path identity cache remembers: only one that neither creates nor
// truncates, since its first open(2) is made before the numbers are
// confirmed and must change nothing at a path that may name another file.
bool MayUseRememberedIdentity(int openFlags) noexcept {
  const host::OpenFlagBits& bits = host::OpenFlags();
  return (openFlags & (bits.create | bits.truncate | bits.exclusive)) == 0;
}

// The path open. With remembered numbers (useCache and a cache entry), the
// stat of the path is left out: the record, the deny check and the open go
// by those numbers, and the descriptor's fstat confirms them. Any outcome
// but success on remembered numbers is not trusted (the path may name
// another file than they say): everything is given up, *stale is set and
// the caller starts again without the cache.
XantStatus OpenByPath(NLMDB* manager, const char* path, XantForkType forkType,
                      int32_t permissions, int openFlags, mode_t mode, NLMData** outRef,
                      uint32_t sessionID, bool forceReadWrite, bool useCache,
                      bool* stale) noexcept {
  PosixOpenFlags flags = ComposeFlags(permissions, openFlags, forceReadWrite);
  const int32_t checked = DenyCheckPermissions(permissions, openFlags, forceReadWrite);

  // The open goes by the caller's path, not by a HostFileRef's resolved
  // one, so only the file's numbers are needed here: one stat of that same
  // path gives both the node ID and what the descriptor must show.
  XantStatus status = XantNoErr;
  int fd = -1;
  PathFile file{0, 0};
  path_identity_cache::Identity remembered{0, 0};
  const bool fromCache = useCache && MayUseRememberedIdentity(openFlags) &&
                         path_identity_cache::Find(path, &remembered);
  int32_t statResult = 0;
  if (fromCache) {
    file = {remembered.device, remembered.inode};
  } else {
    statResult = host::PathIdentity(path, &file.device, &file.inode);
  }
  CrashPoint("XantPosixOpen:stated");
  // A folder, a FIFO, a device: not a file, refused with its errno value.
  if (statResult == EISDIR || statResult == ENXIO) return statResult;
  // Set when the open was made before the deny check without the
  // truncation it asked for, which then waits for the check to pass.
  bool truncateAfterCheck = false;
  if (statResult != 0) {
    if ((openFlags & host::OpenFlags().create) == 0) return XantSysErr;
    status = CreateBeforeCheck(path, flags, mode, &fd, &file, &truncateAfterCheck);
    if (status != XantNoErr) return status;
  }
  if (fd >= 0 && !SameFile(fd, file)) {
    host::CloseFile(fd);
    return XantSysErr;
  }
  host::FileIdentity identity = host::IdentityOf(file.device, file.inode);
  NLMFileKey key{{identity.nodeID, forkType}, identity.check};
  LockedFileRecord record(*manager, key, &status);
  if (!record) {
    if (fd >= 0) host::CloseFile(fd);
    return status;
  }
  DB& db = record.Database();
  status = record->CheckPermissions(db, checked);
  if (status != XantNoErr) {
    if (fd >= 0) host::CloseFile(fd);
    // A refusal by the record of remembered numbers is a refusal of the
    // file they name, which may no longer be at the path: it stands only
    // when the path still names that file (the stat that the open without
    // the cache makes first, made here after the check).
    if (fromCache) {
      record.Release();
      PathFile now{0, 0};
      if (host::PathIdentity(path, &now.device, &now.inode) != 0 || now.device != file.device ||
          now.inode != file.inode) {
        *stale = true;
      }
    }
    return status;
  }
  if (fd < 0) {
    fd = OpenLocked(path, flags, mode, &status);
    if (fd >= 0 && !SameFile(fd, file)) {
      host::CloseFile(fd);
      fd = -1;
      status = XantSysErr;
    }
    if (fd < 0 && fromCache) *stale = true;
  } else if (truncateAfterCheck) {
    status = host::TruncateToEmpty(fd);
  }
  if (status == XantNoErr) {
    status = manager->InitializePosixNLMRef(key, record.Offset(), forkType, permissions, checked,
                                            sessionID, fd, outRef);
  }
  if (status == XantNoErr) {
    status = record->AddSessionReference(db, {gPID, sessionID}, checked);
    if (status != XantNoErr) DropUnusedRef(manager, outRef);
  }
  if (status != XantNoErr) {
    if (fd >= 0) host::CloseFile(fd);
    // The record may have been made for this open: it goes with it.
    (void)record.ReleaseAndClean();
    return status;
  }
  record.Release();
  // The descriptor showed these numbers: the next open of the path may
  // start from them.
  if (!fromCache) path_identity_cache::Remember(path, {file.device, file.inode});
  return XantNoErr;
}

// The path open under a lock store: the store's deny check and session
// first, in one step of the store (no other machine's open comes between),
// then the open(2) as the file back end makes it. A file that does not
// exist yet is made first, without truncation, since the store names a
// file by its numbers; the truncation waits for the check. The descriptor
// must then be the file the store's name was made from.
XantStatus StoreOpenByPath(const char* path, XantForkType forkType, int32_t permissions,
                           int openFlags, mode_t mode, NLMData** outRef, uint32_t sessionID,
                           bool forceReadWrite) noexcept {
  NLMDB* manager = NLMDB::InstalledStore();
  if (manager == nullptr) return XantNotInitializedErr;
  if (outRef == nullptr) return XantParamErr;
  *outRef = nullptr;
  if (path == nullptr) return XantParamErr;
  PosixOpenFlags flags = ComposeFlags(permissions, openFlags, forceReadWrite);
  const int32_t checked = DenyCheckPermissions(permissions, openFlags, forceReadWrite);
  XantStatus status = XantNoErr;
  int fd = -1;
  PathFile file{0, 0};
  int32_t statResult = host::PathIdentity(path, &file.device, &file.inode);
  if (statResult == EISDIR || statResult == ENXIO) return statResult;
  bool truncateAfterCheck = false;
  if (statResult != 0) {
    if ((openFlags & host::OpenFlags().create) == 0) return XantSysErr;
    PosixOpenFlags first = flags;
    first.lock = WholeFileLock::kNone;
    status = CreateBeforeCheck(path, first, mode, &fd, &file, &truncateAfterCheck);
    if (status != XantNoErr) return status;
  }
  BackendSession session;
  session.key = {gPID, sessionID};
  session.permissions = checked;
  try {
    status = manager->fStore->NamePath(path, forkType, &session.file.clusterName);
  } catch (...) {
    status = XantMemErr;
  }
  if (status == XantNoErr)
    status = store_calls::Noted(manager, manager->fStore->OpenSession(&session));
  if (status != XantNoErr) {
    if (fd >= 0) host::CloseFile(fd);
    return status;
  }
  if (fd >= 0) {
    host::CloseFile(fd);
    fd = -1;
  }
  // With the check passed, the open as asked (the whole-file lock too, which
  // keeps this machine's openers outside the library in step).
  fd = OpenLocked(path, flags, mode, &status);
  if (fd >= 0 && !SameFile(fd, file)) {
    host::CloseFile(fd);
    fd = -1;
    status = XantSysErr;
  }
  if (fd >= 0 && truncateAfterCheck) status = host::TruncateToEmpty(fd);
  if (status == XantNoErr) {
    status = manager->InitializePosixNLMRef(NLMFileKey{}, 0, forkType, permissions, checked,
                                            sessionID, fd, outRef);
  }
  if (status != XantNoErr) {
    if (*outRef != nullptr) DropUnusedRef(manager, outRef);
    if (fd >= 0) host::CloseFile(fd);
    (void)manager->fStore->CloseSession(&session);
    return status;
  }
  // Not yet handed out: no other call reads the reference before the return.
  (*outRef)->storeToken = session.token;
  (*outRef)->storeEpoch = session.epoch;
  return XantNoErr;
}

}  // namespace

extern "C" XantStatus XantPosixOpen(const char* path, XantForkType forkType, int32_t permissions,
                                    int openFlags, mode_t mode, NLMData** outRef,
                                    uint32_t sessionID, bool forceReadWrite) noexcept {
  if (!NLMDB::Ready()) {
    return StoreOpenByPath(path, forkType, permissions, openFlags, mode, outRef, sessionID,
                           forceReadWrite);
  }
  if (outRef == nullptr) return XantParamErr;
  *outRef = nullptr;
  NLMDB* manager = NLMDB::gNLMDB;
  if (path == nullptr) return XantParamErr;
  bool stale = false;
  XantStatus status = OpenByPath(manager, path, forkType, permissions, openFlags, mode, outRef,
                                 sessionID, forceReadWrite, /*useCache=*/true, &stale);
  if (!stale) return status;
  path_identity_cache::Forget(path);
  *outRef = nullptr;
  return OpenByPath(manager, path, forkType, permissions, openFlags, mode, outRef, sessionID,
                    forceReadWrite, /*useCache=*/false, &stale);
}

extern "C" XantStatus XantCloseRef(NLMData* ref) noexcept {
  if (!NLMDB::Ready()) return store_calls::CloseRef(ref);
  NLMDB* manager = NLMDB::gNLMDB;
  if (!manager->ValidRef(ref)) return XantDBInvalidRefErr;
  // A thread waiting through the reference uses it until it leaves.
  EndWaitsForClose(manager, ref);
  // Declared before the record, so that the wakes follow its release.
  WakeList wakes;
  XantStatus found = XantNoErr;
  LockedFileRecord record = manager->HoldRecordOf(*ref, &found);
  if (!record) {
    DeleteRef(manager, ref);
    return XantDBInvalidRefErr;
  }
  DB& db = record.Database();
  NLMSessionKey key{gPID, ref->sessionID};
  (void)record->RemoveSessionReference(db, key, ref->sessionPermissions);
  XantStatus status = record->RemoveAllBRLsForSession(db, key);
  if (record->waitList != 0) record->WakeGrantable(db, &wakes);
  // The last session's close removes the record.
  (void)record.ReleaseAndClean();
  switch (ref->fileRef.refKind) {
    case kRefKindHost:
      (void)HostCloseFork(ref->fileRef.forkRefNum);
      break;
    case kRefKindPosix:
      host::CloseFile(ref->fileRef.descriptor);
      break;
    default:
      status = XantParamErr;
  }
  DeleteRef(manager, ref);
  return status;
}

// The getters touch no database and read only what the open wrote before
// it published the reference: the test of the handle is all they need.
extern "C" int XantGetDescriptor(NLMData* ref) noexcept {
  NLMDB* manager = NLMDB::gNLMDB;
  if (manager == nullptr) return -1;
  if (!manager->ValidRef(ref)) return -1;
  return ref->fileRef.refKind == kRefKindPosix ? ref->fileRef.descriptor : -1;
}

extern "C" int16_t XantGetForkRefNum(NLMData* ref) noexcept {
  NLMDB* manager = NLMDB::gNLMDB;
  if (manager == nullptr) return 0;
  if (!manager->ValidRef(ref)) return 0;
  return ref->fileRef.refKind == kRefKindHost ? ref->fileRef.forkRefNum : 0;
}
