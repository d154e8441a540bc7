// Opening and closing references, on either back end (api/BackendRoute.h):
// the deny-mode check and the session are the back end's (OpenSession), in
// one step of it, so that no other open of the same file through the
// library comes between them; the open of the fork or file and the
// reference are made here, by the step that OpenSession runs between the
// two (the file back end runs it inside the hold of the file record's
// mutex). The back ends' preludes differ: a path open on the file back end
// may start from remembered numbers (PathIdentityCache.h), one on the etcd
// back end names the file cluster-wide first.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "XantHost.h"
#include "XantNLM.h"
#include "api/BackendRoute.h"
#include "api/PathIdentityCache.h"
#include "db/CrashPoint.h"
#include "db/LastError.h"
#include "filestore/FileLockStore.h"
#include "filestore/NLMDB.h"
#include "host/GuardedFile.h"
#include "host/HostFileRef.h"
#include "host/HostPathIdentity.h"
#include "host/HostSys.h"
#include "host/PosixOpen.h"
#include "session/LockBackend.h"
#include "session/NLMData.h"
#include "session/StoreCalls.h"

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

// The identity a path open records its session under: the numbers of the
// file the path named when the node ID was made.
struct PathFile {
  uint64_t device;
  uint64_t inode;
};

// The refusal of the library's own database file as a caller's file, with
// its reason for XantLastError (a bare XantParamErr would read as a bad
// argument).
[[nodiscard]] XantStatus RefuseOwnDatabase(const char* call, const char* name) noexcept {
  SetLastError(
      "%s of %s: it is the library's own database file, which is never opened for a caller "
      "(a truncation would cut it under every user, and closing a descriptor of it would drop "
      "this process's record locks on it) (XantParamErr)",
      call, name);
  return XantParamErr;
}

// open(2) with the whole-file lock; the descriptor, or -1 with the failure
// in *status. The open is always non-blocking, so that a FIFO or a device
// put at the path after its check cannot make it wait (the caller holds the
// file record's mutex); the flag stays on the descriptor only when the
// composed flags ask for it. The open is checked (host/CheckedOpen.h): the
// library's own database, should the path name it by then, is refused with
// XantParamErr, neither truncated nor closed; given expected, a path that
// names another file by then is refused with XantSysErr.
int OpenLocked(const char* path, const PosixOpenFlags& flags, mode_t mode, const PathFile* expected,
               XantStatus* status) noexcept {
  const int nonBlock = host::OpenFlags().nonBlock;
  int error = 0;
  host::FileNumbers numbers{0, 0};
  if (expected != nullptr) numbers = {expected->device, expected->inode};
  int fd = host::OpenPath(path, flags.flags | nonBlock, mode,
                          expected != nullptr ? &numbers : nullptr, &error);
  if (fd < 0) {
    if (error == host::kGuardedFileError) {
      *status = RefuseOwnDatabase("XantPosixOpen", path);
      return -1;
    }
    *status = error == ESTALE && expected != nullptr ? XantSysErr : error;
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
  int fd = OpenLocked(path, first, mode, nullptr, &status);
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
// order allows (the caller may hold the record mutex).
void DropUnusedRef(NLMDB* manager, NLMData** ref) noexcept {
  ThreadMutexGuard guard(&manager->fMutex);
  manager->DeleteNLMRef(*ref);
  *ref = nullptr;
}

// The end of a close: the reference leaves the list.
void DeleteRef(NLMDB* manager, NLMData* ref) noexcept {
  ThreadMutexGuard guard(&manager->fMutex);
  manager->DeleteNLMRef(ref);
}

// The host file manager's fork open, made once the deny check has passed.
class ForkOpenStep final : public BackendOpenStep {
 public:
  ForkOpenStep(NLMDB* manager, const HostFileRef* hostRef, XantForkType forkType,
               int32_t permissions, uint32_t sessionID) noexcept
      : fManager(manager),
        fHostRef(hostRef),
        fForkType(forkType),
        fPermissions(permissions),
        fSessionID(sessionID) {}

  XantStatus Open(NLMData** outRef) noexcept override {
    HostForkName name{};
    if (fForkType == XantDataFork) {
      (void)HostGetDataForkName(&name);
    } else {
      (void)HostGetResourceForkName(&name);
    }
    XantStatus status = HostOpenForkByRef(fHostRef, name.length, name.unicode,
                                          ForkPermission(fPermissions), &fForkRefNum);
    if (status != XantNoErr) return status;
    status =
        fManager->InitializeVerdaNLMRef(fForkRefNum, fForkType, fPermissions, fSessionID, outRef);
    if (status != XantNoErr) (void)HostCloseFork(fForkRefNum);
    return status;
  }
  void Undo(NLMData** ref) noexcept override {
    DropUnusedRef(fManager, ref);
    (void)HostCloseFork(fForkRefNum);
  }

 private:
  NLMDB* fManager;
  const HostFileRef* fHostRef;
  XantForkType fForkType;
  int32_t fPermissions;
  uint32_t fSessionID;
  int16_t fForkRefNum = 0;
};

// The path open made once the deny check has passed: open(2) with the
// whole-file lock, unless a descriptor was made before the check (a file
// the call creates), which then gets the truncation it put off. The
// descriptor must be the file the check went by. A descriptor the step
// holds when the open fails in the end is closed by CloseLeftOver.
class PathOpenStep final : public BackendOpenStep {
 public:
  PathOpenStep(NLMDB* manager, const char* path, const PosixOpenFlags& flags, mode_t mode,
               const PathFile& file, XantForkType forkType, int32_t permissions,
               int32_t sessionPermissions, uint32_t sessionID) noexcept
      : fManager(manager),
        fPath(path),
        fFlags(flags),
        fMode(mode),
        fFile(file),
        fForkType(forkType),
        fPermissions(permissions),
        fSessionPermissions(sessionPermissions),
        fSessionID(sessionID) {}

  // A descriptor made before the check, with the truncation still to come
  // when truncateAfterCheck.
  void Adopt(int fd, bool truncateAfterCheck) noexcept {
    fFd = fd;
    fTruncateAfterCheck = truncateAfterCheck;
  }
  // The descriptor made before the check is closed before the open: it
  // was made without the whole-file lock, which the open takes.
  void ReopenAfterCheck() noexcept { fReopen = true; }

  XantStatus Open(NLMData** outRef) noexcept override {
    fReached = true;
    XantStatus status = XantNoErr;
    if (fReopen && fFd >= 0) {
      host::CloseFile(fFd);
      fFd = -1;
    }
    if (fFd < 0) {
      // The open checks the descriptor against the file the check went by.
      fFd = OpenLocked(fPath, fFlags, fMode, &fFile, &status);
      if (fFd < 0) {
        fOpenFailed = true;
        return status;
      }
    }
    if (fTruncateAfterCheck) status = host::TruncateToEmpty(fFd);
    if (status == XantNoErr) {
      status = fManager->InitializePosixNLMRef(fForkType, fPermissions, fSessionPermissions,
                                               fSessionID, fFd, outRef);
    }
    if (status != XantNoErr) CloseLeftOver();
    return status;
  }
  void Undo(NLMData** ref) noexcept override {
    DropUnusedRef(fManager, ref);
    CloseLeftOver();
  }

  // After a failed open: the descriptor the step still holds is closed.
  void CloseLeftOver() noexcept {
    if (fFd >= 0) host::CloseFile(fFd);
    fFd = -1;
  }
  // Whether the open(2) after the check failed or named another file.
  bool OpenFailed() const noexcept { return fOpenFailed; }
  // Whether the check passed and the step ran.
  bool Reached() const noexcept { return fReached; }

 private:
  NLMDB* fManager;
  const char* fPath;
  PosixOpenFlags fFlags;
  mode_t fMode;
  PathFile fFile;
  XantForkType fForkType;
  int32_t fPermissions;
  int32_t fSessionPermissions;
  uint32_t fSessionID;
  int fFd = -1;
  bool fTruncateAfterCheck = false;
  bool fReopen = false;
  bool fOpenFailed = false;
  bool fReached = false;
};

// The by-reference open on the file back end.
XantStatus ForkOpen(FileLockStore& store, const HostFileRef* hostRef, XantForkType forkType,
                    int32_t permissions, NLMData** outRef, uint32_t sessionID) noexcept {
  if (outRef == nullptr) return XantParamErr;
  *outRef = nullptr;
  if (hostRef == nullptr || (permissions & ~kKnownPermissionBits) != 0) return XantParamErr;

  // The reference's numbers, checked against the file at its path now (as
  // HostGetNodeInfo does), make the whole identity of the file.
  host::FileRefContents contents;
  if (host::ReadFileRef(hostRef, &contents) != 0 || host::CheckFileRef(contents) != 0) {
    return XantSysErr;
  }
  // The library's own database is never a caller's fork.
  if (host::IsGuardedFile(contents.device, contents.inode)) {
    return RefuseOwnDatabase("XantVerdaOpen", contents.path);
  }
  BackendOpenRequest request;
  request.file.device = contents.device;
  request.file.inode = contents.inode;
  request.file.forkType = forkType;
  request.key = {gPID, sessionID};
  request.permissions = permissions;
  ForkOpenStep step(NLMDB::gNLMDB, hostRef, forkType, permissions, sessionID);
  return store.OpenSession(request, &step, outRef);
}

// The by-reference open under another store. The host file manager's forks
// belong to this machine: the store has no cluster-wide name for them.
XantStatus ForkOpen(LockBackend& store, const HostFileRef* hostRef, XantForkType forkType,
                    int32_t permissions, NLMData** outRef, uint32_t sessionID) noexcept {
  (void)store, (void)hostRef, (void)forkType, (void)permissions, (void)sessionID;
  if (outRef != nullptr) *outRef = nullptr;
  SetLastError("XantVerdaOpen: the etcd back end opens files by path only (XantPosixOpen)");
  return XantParamErr;
}

// The permission bits of an open in words, "Read|Write|DenyWrite", or
// "no access bits"; the bits beyond the four, which the opens do not look
// at, are left out. (permStr pads its words for a table and calls some
// combinations, such as XantDenyRead alone, bogus.)
void PermissionWords(int32_t permissions, char* out, size_t size) noexcept {
  static constexpr struct {
    int32_t bit;
    const char* word;
  } kWords[] = {{XantRead, "Read"},
                {XantWrite, "Write"},
                {XantDenyRead, "DenyRead"},
                {XantDenyWrite, "DenyWrite"}};
  size_t used = 0;
  out[0] = '\0';
  for (const auto& entry : kWords) {
    if ((permissions & entry.bit) == 0) continue;
    int n = std::snprintf(out + used, size - used, "%s%s", used == 0 ? "" : "|", entry.word);
    if (n < 0 || static_cast<size_t>(n) >= size - used) break;
    used += static_cast<size_t>(n);
  }
  if (used == 0) std::snprintf(out, size, "no access bits");
}

// Why an open failed, in words, for XantLastError: kept when a step below
// recorded its own sentence during this call, else made from the status.
[[nodiscard]] XantStatus NoteOpenFailure(XantStatus status, const char* call, const char* path,
                                         int32_t permissions) noexcept {
  if (status == XantNoErr || LastErrorText()[0] != '\0') return status;
  const char* why = nullptr;
  switch (status) {
    case XantNotInitializedErr:
      why = "the library is not started in this process";
      break;
    case XantParamErr:
      why = "an argument is refused (a NULL pointer, or a permission bit beyond the four)";
      break;
    case XantOpenDenied:
      why =
          "another open's deny mode refuses the access asked for, or it holds an access "
          "this open denies";
      break;
    case XantSysErr:
      why =
          "the file is not there (and no O_CREAT), is no longer the file its reference "
          "named, or was replaced during the open";
      break;
    case XantMemErr:
      why = "no room left in the database file, or no memory";
      break;
    case XantDBBoundsError:
      why = "the database file is damaged (a link points outside it)";
      break;
    default:
      break;
  }
  char bits[48];
  PermissionWords(permissions, bits, sizeof bits);
  if (why != nullptr) {
    SetLastError("%s of %s as %s: %s (%s)", call, path, bits, why, XantStatusName(status));
  } else {
    // An errno value of open(2), flock(2) or the host file manager, named
    // as XantStatusName names it ("errno 13 (Permission denied)").
    SetLastError("%s of %s as %s: %s", call, path, bits, XantStatusName(status));
  }
  return status;
}

}  // namespace

extern "C" XantStatus XantVerdaOpen(const HostFileRef* hostRef, XantForkType forkType,
                                    int32_t permissions, NLMData** outRef,
                                    uint32_t sessionID) noexcept {
  ClearLastError();
  const BackendRoute route = RouteOfCall();
  XantStatus status = route.refusal;
  if (route.file != nullptr) {
    status = ForkOpen(*route.file, hostRef, forkType, permissions, outRef, sessionID);
  } else if (route.store != nullptr) {
    status = ForkOpen(*route.store, hostRef, forkType, permissions, outRef, sessionID);
  }
  return NoteOpenFailure(status, "XantVerdaOpen",
                         hostRef != nullptr ? "the file reference" : "NULL", permissions);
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

// The path open, one body for both back ends; route names the one in use.
//
// On the file back end, with remembered numbers (useCache and a cache
// entry), the stat of the path is left out: the record, the deny check and
// the open go by those numbers, and the descriptor's fstat confirms them.
// Any outcome but success on remembered numbers is not trusted (the path
// may name another file than they say): everything is given up, *stale is
// set and the caller starts again without the cache.
//
// Under a lock store the store names the file by its numbers, so a file
// that does not exist yet is made first, without truncation and without the
// whole-file lock, and the step opens it again with the lock after the
// check; the truncation waits for the check. The store's deny check and
// session are one step of the store (no other machine's open comes between
// them); the open(2) as the file back end makes it follows, from the step.
XantStatus OpenByPath(const BackendRoute& route, const char* path, XantForkType forkType,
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
  const bool fromCache = route.file != nullptr && useCache && MayUseRememberedIdentity(openFlags) &&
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
  // Nor is the library's own database a caller's file (host/GuardedFile.h).
  if (statResult == 0 && host::IsGuardedFile(file.device, file.inode)) {
    return RefuseOwnDatabase("XantPosixOpen", path);
  }
  // Set when the open was made before the deny check without the
  // truncation it asked for, which then waits for the check to pass.
  bool truncateAfterCheck = false;
  if (statResult != 0) {
    if ((openFlags & host::OpenFlags().create) == 0) return XantSysErr;
    PosixOpenFlags first = flags;
    if (route.store != nullptr) first.lock = WholeFileLock::kNone;
    status = CreateBeforeCheck(path, first, mode, &fd, &file, &truncateAfterCheck);
    if (status != XantNoErr) return status;
  }
  if (fd >= 0 && !SameFile(fd, file)) {
    host::CloseFile(fd);
    return XantSysErr;
  }
  BackendOpenRequest request;
  request.file.path = path;
  request.file.device = file.device;
  request.file.inode = file.inode;
  request.file.forkType = forkType;
  request.key = {gPID, sessionID};
  request.permissions = checked;
  PathOpenStep step(NLMDB::gNLMDB, path, flags, mode, file, forkType, permissions, checked,
                    sessionID);
  step.Adopt(fd, truncateAfterCheck);
  if (route.file != nullptr) {
    status = route.file->OpenSession(request, &step, outRef);
  } else {
    step.ReopenAfterCheck();
    status = route.store->OpenSession(request, &step, outRef);
    // The store's reason for its own failures; the step's (an open(2) that
    // failed) are the system's, and the store has none for them.
    if (!step.Reached()) status = store_calls::Noted(*route.store, status);
  }
  if (status != XantNoErr) {
    step.CloseLeftOver();
    if (fromCache && step.OpenFailed()) *stale = true;
    // A refusal by the record of remembered numbers (the deny check, or a
    // damaged session list) is a refusal of the file they name, which may
    // no longer be at the path: it stands only when the path still names
    // that file (the stat that the open without the cache makes first,
    // made here after the check).
    if (fromCache && !step.Reached() && (status == XantOpenDenied || status == XantDBBoundsError)) {
      PathFile now{0, 0};
      if (host::PathIdentity(path, &now.device, &now.inode) != 0 || now.device != file.device ||
          now.inode != file.inode) {
        *stale = true;
      }
    }
    return status;
  }
  // The descriptor showed these numbers: the next open of the path on the
  // file back end may start from them.
  if (route.file != nullptr && !fromCache) {
    path_identity_cache::Remember(path, {file.device, file.inode});
  }
  return XantNoErr;
}

XantStatus PathOpen(const BackendRoute& route, const char* path, XantForkType forkType,
                    int32_t permissions, int openFlags, mode_t mode, NLMData** outRef,
                    uint32_t sessionID, bool forceReadWrite) noexcept {
  bool stale = false;
  XantStatus status = OpenByPath(route, path, forkType, permissions, openFlags, mode, outRef,
                                 sessionID, forceReadWrite, /*useCache=*/true, &stale);
  if (!stale) return status;
  path_identity_cache::Forget(path);
  *outRef = nullptr;
  return OpenByPath(route, path, forkType, permissions, openFlags, mode, outRef, sessionID,
                    forceReadWrite, /*useCache=*/false, &stale);
}

}  // namespace

extern "C" XantStatus XantPosixOpen(const char* path, XantForkType forkType, int32_t permissions,
                                    int openFlags, mode_t mode, NLMData** outRef,
                                    uint32_t sessionID, bool forceReadWrite) noexcept {
  ClearLastError();
  const BackendRoute route = RouteOfCall();
  XantStatus status = route.refusal;
  if (status == XantNoErr) {
    if (outRef == nullptr || path == nullptr) {
      if (outRef != nullptr) *outRef = nullptr;
      status = XantParamErr;
    } else {
      *outRef = nullptr;
      status = PathOpen(route, path, forkType, permissions, openFlags, mode, outRef, sessionID,
                        forceReadWrite);
    }
  }
  return NoteOpenFailure(status, "XantPosixOpen", path != nullptr ? path : "NULL", permissions);
}

namespace {

// Closes what the open made the reference with.
XantStatus CloseOpened(const NLMData* ref) noexcept {
  switch (ref->fileRef.refKind) {
    case kRefKindHost:
      (void)HostCloseFork(ref->fileRef.forkRefNum);
      return XantNoErr;
    case kRefKindPosix:
      host::CloseFile(ref->fileRef.descriptor);
      return XantNoErr;
    default:
      return XantParamErr;
  }
}

}  // namespace

// The back end ends the session (and the waits through the reference
// first); then the descriptor or fork closes and the reference goes. A
// session the store lost, or a record found gone, is closed all the same:
// the reference goes, and the status tells the caller.
extern "C" XantStatus XantCloseRef(NLMData* ref) noexcept {
  const BackendRoute route = RouteOfRef(ref);
  if (route.refusal != XantNoErr) return route.refusal;
  XantStatus status = route.file != nullptr
                          ? route.file->CloseSession(ref)
                          : store_calls::CloseSessionUnderCallMutex(*route.store, ref);
  XantStatus closed = CloseOpened(ref);
  if (closed != XantNoErr) status = closed;
  DeleteRef(NLMDB::gNLMDB, ref);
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
