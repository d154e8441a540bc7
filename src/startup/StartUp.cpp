// The start-up and the shut-down of the lock manager in a process
// (NLMDB::NLMDBInit and NLMDBClose): the preferences read, the back end
// chosen from a table, and its state made; and the host's start-up
// parameters (gPID, gPrefsFile, gNLMDebugFile).
#include "startup/StartUp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "config/Config.h"
#include "db/LastError.h"
#include "filestore/NLMDB.h"
#include "host/HostSys.h"
#include "host/ProgramSymbol.h"
#include "records/ListCursor.h"
#include "session/LockBackend.h"
#include "session/NLMData.h"
#if XANT_ETCD
#include "etcd/EtcdStartUp.h"
#endif

extern "C" {
int32_t gPID = 0;
// The default, as a pointer that Config.h recognises: a host that stores
// another pointer has chosen the file (ChoosePrefsFile).
const char* gPrefsFile = kDefaultPrefsFileSetting;
FILE* gNLMDebugFile = nullptr;
}

namespace {

// The start-ups of this process whose database is still open: the pid that
// made them and how many. A start-up that finds none of its own pid is the
// first of its process (a forked child inherits its parent's count, not its
// pid).
int32_t gOpenStartUpsPID = 0;
uint32_t gOpenStartUps = 0;

template <typename Record>
bool HasRecordOfOwnPID(DB& db, uint32_t* head) noexcept {
  for (ListCursor<Record> cursor(db, head); Record* record = cursor.Get(); cursor.Next()) {
    if (record->OwnerPID() == gPID) return true;
  }
  return false;
}

template <typename Record>
void FreeRecordsOfOwnPID(DB& db, uint32_t* head) noexcept {
  ListCursor<Record> cursor(db, head);
  while (Record* record = cursor.Get()) {
    if (record->OwnerPID() == gPID) {
      cursor.Unlink();
    } else {
      cursor.Next();
    }
  }
}

// Sessions and locks that name this process's pid when it has made none
// yet: a process that had the same pid died without closing them, and the
// pid was given to this one. This process holds its liveness byte, so no
// other live user of the file has the pid; left in place, they would count
// as this process's own for as long as it runs, denying opens and holding
// locks for a process that is gone. The first start-up of a process frees
// them, under the database lock and each file record's mutex; a record
// mutex left held under the pid is broken on the way (DBMutex knows which
// holds its process took).
//
// A first look without any lock finds whether there is anything to free,
// so that a start-up changes nothing else in the file in the usual case.
// Nobody else makes records under this pid, so a record it finds stays
// until this process frees it; a walk that a concurrent change leads astray
// (every walk is bounded) can only miss one, which then stays as it was.
void ForgetEarlierLife(NLMDB& manager) noexcept {
  DB& db = *manager.fDatabase;
  bool found = false;
  for (uint32_t slot = 0; slot < db.fHashTableMax && !found; ++slot) {
    uint32_t* head = db.HashSlot(slot);
    if (head == nullptr) break;
    ListCursor<NLMDBFileRec> files(db, head);
    for (; NLMDBFileRec* file = files.Get(); files.Next()) {
      if (HasRecordOfOwnPID<NLMDBProcRec>(db, &file->sessionList) ||
          HasRecordOfOwnPID<NLMDBBRLRec>(db, &file->brlList)) {
        found = true;
        break;
      }
    }
  }
  if (!found) return;
  DBMutexLock hold(manager.DatabaseLock());
  for (uint32_t slot = 0; slot < db.fHashTableMax; ++slot) {
    uint32_t* head = db.HashSlot(slot);
    if (head == nullptr) break;
    ListCursor<NLMDBFileRec> files(db, head);
    while (NLMDBFileRec* file = files.Get()) {
      if (file->recordMutex.TryGrab()) {
        FreeRecordsOfOwnPID<NLMDBProcRec>(db, &file->sessionList);
        FreeRecordsOfOwnPID<NLMDBBRLRec>(db, &file->brlList);
        (void)file->recordMutex.Release();
      }
      files.Next();
    }
  }
}

// A forked child inherits its parent's start-up as a copy of memory: the
// manager, the mapping, the descriptor and gPID, but not the liveness byte,
// and none of the records in the file are its own. Acting through that copy
// it would close the parent's sessions, remove the parent from the process
// table and add locks under the parent's pid. The fork handler sets the copy
// aside in the child, so every call there finds no start-up (without a pid
// check on any call); the child's own XantInit then lets go of the copy.
NLMDB* gInheritedNLMDB = nullptr;

// Runs in the child inside fork(), with one thread, so plain stores do.
void SetAsideInheritedStartUp() noexcept {
  if (NLMDB::gNLMDB == nullptr) return;
  gInheritedNLMDB = NLMDB::gNLMDB;
  NLMDB::gNLMDB = nullptr;
}

// Frees the inherited copy: the process's memory and view of the file go,
// the file itself is left as the parent has it. An inherited lock store is
// left alone, never freed: its threads did not come through the fork, and
// its destructor would join them and revoke the parent's lease, so that the
// parent lost every lock it holds. Its memory stays the child's, unused. The references'
// descriptors and fork numbers are the child's copies of the parent's; they stay open for the child
// to use or close. Runs before the child's own DB::Open: the descriptor closed here must not take
// the child's new record locks with it. The copy's fMutex is not taken: it is in whatever state the
// forking thread's parent left it, and no other thread of the child can reach the copy.
void DropInheritedStartUp() noexcept {
  NLMDB* inherited = gInheritedNLMDB;
  if (inherited == nullptr) return;
  inherited->fMutex.AssertExclusive();
  gInheritedNLMDB = nullptr;
  inherited->fStore = nullptr;
  if (inherited->fDatabase != nullptr) inherited->fDatabase->Abandon();
  if (fDB == inherited->fDatabase) fDB = nullptr;
  while (inherited->fRefList != nullptr) inherited->DeleteNLMRef(inherited->fRefList);
  delete inherited;
}

// Tells the host why a start-up failed: as this thread's last error
// (XantLastError), and on the debug stream when it set one:
//   " XantInit: XantParamErr: DB_INIT_SIZE is -5, a negative number"
void ReportStartUpFailure(XantStatus status, const char* reason) noexcept {
  if (reason == nullptr || reason[0] == '\0') return;
  SetLastError("%s", reason);
  FILE* debug = host::ProgramObjectOf("gNLMDebugFile", gNLMDebugFile);
  if (debug == nullptr) return;
  std::fprintf(debug, " XantInit: %s: %s\n", errStr(status), reason);
  std::fflush(debug);
}

// What the host sees of a start-up: the pid and the database object, in
// the program's objects of those names (host/ProgramSymbol.h); the library
// itself goes by its own. Made at the end of every start-up and shut-down,
// whatever their outcome.
struct PublishStartUp {
  PublishStartUp() = default;
  PublishStartUp(const PublishStartUp&) = delete;
  PublishStartUp& operator=(const PublishStartUp&) = delete;
  ~PublishStartUp() {
    host::ProgramObjectOf("gPID", gPID) = gPID;
    host::ProgramObjectOf("fDB", fDB) = fDB;
  }
};

// The pid of the process that started a lock store, if any did: the memory
// of a child forked since carries the parent's pid here.
int32_t gStoreStartedPID = 0;

// The start-up with a lock store: no database file is made or opened. A
// second start-up while a store runs is the same start-up again.
//
// A forked child of a process that started the store cannot start one: the
// gRPC library that the store runs on keeps process-wide state (its threads,
// its polling engine) that does not come through fork(), and a new client in
// the child waits for those threads for ever. Such a child is refused at
// once; a process made by exec (or forked before the store started) starts
// its own.
XantStatus StartEtcdBackend(const DBConfig& config) noexcept {
  if (NLMDB::InstalledStore() != nullptr) return XantNoErr;
  if (gStoreStartedPID != 0 && gStoreStartedPID != gPID) {
    ReportStartUpFailure(XantParamErr,
                         "the etcd back end cannot be started in a child forked from a process "
                         "that started it (gRPC does not survive fork); start it after exec");
    return XantParamErr;
  }
#if XANT_ETCD
  char reason[kConfigReasonSize + kDBPathBufferSize];
  LockBackend* store = nullptr;
  EtcdInspector* inspector = nullptr;
  EtcdStartFunction startStore = FindEtcdStart(reason, sizeof reason);
  if (startStore == nullptr) {
    ReportStartUpFailure(XantParamErr, reason);
    return XantParamErr;
  }
  gStoreStartedPID = gPID;
  XantStatus status = startStore(config, gPID, &store, &inspector, reason, sizeof reason);
  if (status != XantNoErr) {
    ReportStartUpFailure(status, reason);
    return status;
  }
  NLMDB* manager = new (std::nothrow) NLMDB(store, inspector);
  if (manager == nullptr) {
    delete store;
    ReportStartUpFailure(XantSysErr, "no memory for the lock manager");
    return XantSysErr;
  }
  NLMDB::gNLMDB = manager;
  return XantNoErr;
#else
  (void)config;
  ReportStartUpFailure(XantParamErr,
                       "DB_Backend is \"etcd\", but this build of the library has no etcd back "
                       "end (built without gRPC)");
  return XantParamErr;
#endif
}

// The start-up on the database file: made or opened at config.path.
XantStatus StartFileBackend(const DBConfig& config) noexcept {
  NLMDB* previous = NLMDB::gNLMDB;
  DB* db = new (std::nothrow) DB(config.size, config.hashSlots, config.procSlots);
  if (db == nullptr) {
    ReportStartUpFailure(XantSysErr, "no memory for the database object");
    return XantSysErr;
  }
  NLMDB* manager = new (std::nothrow) NLMDB(db);
  if (manager == nullptr) {
    delete db;
    ReportStartUpFailure(XantSysErr, "no memory for the lock manager");
    return XantSysErr;
  }
  NLMDB::gNLMDB = manager;
  host::DatabaseFileRules rules;
  rules.allowOtherOwner = config.allowOtherOwner;
  rules.mode = config.mode;
  rules.groupID = config.groupID;
  rules.makeFolder = config.defaultLocation;
  db->SetInitLockWait(config.initLockWait);
  XantStatus status;
  do {
    status = db->Open(config.path, rules);
  } while (status == layout::kDBOpenRetry);
  if (status != XantNoErr) {
    ReportStartUpFailure(status, db->OpenFailure());
    delete manager;  // and its closed database object
    NLMDB::gNLMDB = previous;
    return status;
  }
  // The exported name of the database, for the host; the library itself
  // goes by its manager's.
  fDB = db;
  bool first = gOpenStartUpsPID != gPID || gOpenStartUps == 0;
  if (first) ForgetEarlierLife(*manager);
  gOpenStartUps = first ? 1 : gOpenStartUps + 1;
  gOpenStartUpsPID = gPID;
  return status;
}

// The etcd store of config for one call of the tool (StartUp.h).
LockBackend* StartEtcdStoreForTool(const DBConfig& config, EtcdInspector** inspector,
                                   XantStatus* outStatus, char* reason,
                                   size_t reasonSize) noexcept {
#if XANT_ETCD
  EtcdStartFunction startStore = FindEtcdStart(reason, reasonSize);
  if (startStore == nullptr) return nullptr;
  LockBackend* store = nullptr;
  *outStatus = startStore(config, host::CurrentProcessID(), &store, inspector, reason, reasonSize);
  return *outStatus == XantNoErr ? store : nullptr;
#else
  (void)config, (void)inspector, (void)outStatus;
  std::snprintf(reason, reasonSize, "this build of the library has no etcd back end");
  return nullptr;
#endif
}

// The back ends a start-up can choose (DB_Backend, config/Config.h), each
// with its start for the process and, for a lock store, its start for one
// call of the tool: the one place where the choice is made.
using BackendStart = XantStatus (*)(const DBConfig& config) noexcept;
using ToolStoreStart = LockBackend* (*)(const DBConfig& config, EtcdInspector** inspector,
                                        XantStatus* outStatus, char* reason,
                                        size_t reasonSize) noexcept;
struct BackendChoice {
  BackendKind kind;
  BackendStart start;
  ToolStoreStart toolStoreStart;  // null: the back end is no lock store
};
constexpr BackendChoice kBackendChoices[] = {
    {BackendKind::kFile, &StartFileBackend, nullptr},
    {BackendKind::kEtcd, &StartEtcdBackend, &StartEtcdStoreForTool},
};

}  // namespace

// A start-up that fails changes nothing: no manager of it stays installed
// (the one of an earlier start-up of the process, if any, stays current), and
// its database object, closed, is gone.
XantStatus NLMDB::NLMDBInit() noexcept {
  const PublishStartUp publish;
  gPID = host::CurrentProcessID();
  // Registered once; a child inherits the registration with the memory.
  static const bool watchingForks = host::RunInEveryForkedChild(SetAsideInheritedStartUp);
  (void)watchingForks;
  DropInheritedStartUp();
  // The host's choice, in the program's object of the name.
  DBConfig config = ReadStartUpConfig(host::ProgramObjectOf("gPrefsFile", gPrefsFile));
  char reason[kConfigReasonSize];
  if (!ConfigUsable(config, reason, sizeof reason)) {
    ReportStartUpFailure(XantParamErr, reason);
    return XantParamErr;
  }
  if (!ConfigLocated(config, reason, sizeof reason)) {
    ReportStartUpFailure(XantDBOpenErr, reason);
    return XantDBOpenErr;
  }
  for (const BackendChoice& choice : kBackendChoices) {
    if (choice.kind == config.backend) return choice.start(config);
  }
  ReportStartUpFailure(XantParamErr, "DB_Backend names no back end of this build");
  return XantParamErr;
}

XantStatus NLMDB::NLMDBClose() noexcept {
  NLMDB* manager = gNLMDB;
  if (manager == nullptr) return XantNotInitializedErr;
  const PublishStartUp publish;
  bool open = manager->fDatabase != nullptr && manager->fDatabase->IsOpen();
  if (open && gOpenStartUpsPID == gPID && gOpenStartUps > 0) --gOpenStartUps;
  if (manager->fDatabase != nullptr) manager->fDatabase->Close();
  if (fDB == manager->fDatabase) fDB = nullptr;
  delete manager;
  gNLMDB = nullptr;
  FILE*& debug = host::ProgramObjectOf("gNLMDebugFile", gNLMDebugFile);
  if (debug != nullptr) {
    std::fclose(debug);
    debug = nullptr;
  }
  return XantNoErr;
}

LockBackend* StartStoreForTool(const DBConfig& config, EtcdInspector** inspector,
                               XantStatus* outStatus, char* reason, size_t reasonSize) noexcept {
  reason[0] = '\0';
  *inspector = nullptr;
  *outStatus = XantParamErr;
  for (const BackendChoice& choice : kBackendChoices) {
    if (choice.kind == config.backend && choice.toolStoreStart != nullptr) {
      return choice.toolStoreStart(config, inspector, outStatus, reason, reasonSize);
    }
  }
  std::snprintf(reason, reasonSize, "the preferences name no lock store (DB_Backend)");
  return nullptr;
}
