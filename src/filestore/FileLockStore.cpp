// The file store's opens, closes, status listing and check
// (FileLockStore.h).
#include "filestore/FileLockStore.h"

#include <cstdio>
#include <new>

#include "diag/Checker.h"
#include "diag/StatusReader.h"
#include "filestore/LockedFileRecord.h"
#include "filestore/NLMDB.h"
#include "filestore/RefWaits.h"
#include "host/ClusterHost.h"
#include "host/HostPathIdentity.h"
#include "records/WakeList.h"
#include "session/NLMData.h"

XantStatus FileLockStore::NamePath(const std::string& path, uint32_t forkType,
                                   std::string* out) noexcept {
  (void)forkType;
  uint64_t device = 0, inode = 0;
  if (host::PathIdentity(path.c_str(), &device, &inode) != 0) return XantSysErr;
  out->clear();
  return XantNoErr;
}

// The database lock is held only while the index finds or makes the record
// and while the allocator hands out the session's block: the system calls
// of the step (open(2), flock(2), fstat(2)) run with the record mutex
// alone.
XantStatus FileLockStore::OpenSession(const BackendOpenRequest& request, BackendOpenStep* step,
                                      NLMData** outRef) noexcept {
  *outRef = nullptr;
  XantStatus status = XantNoErr;
  LockedFileRecord record(fManager, request.file.local, &status);
  if (!record) return status;
  DB& db = record.Database();
  status = record->CheckPermissions(db, request.permissions);
  if (status != XantNoErr) return status;
  status = step->Open(request.file.local, record.Offset(), outRef);
  if (status == XantNoErr) {
    status = record->AddSessionReference(db, request.key, request.permissions);
    if (status != XantNoErr) step->Undo(outRef);
  }
  if (status != XantNoErr) {
    // The record may have been made for this open: it goes with it.
    (void)record.ReleaseAndClean();
    return status;
  }
  record.Release();
  return XantNoErr;
}

// A thread waiting through the reference uses it until it leaves: the
// waits end first, before anything is held.
XantStatus FileLockStore::CloseSession(NLMData* ref) noexcept {
  EndWaitsForClose(&fManager, ref);
  XantStatus found = XantNoErr;
  LockedFileRecord record(fManager, *ref, &found);
  if (!record) return XantDBInvalidRefErr;
  DB& db = record.Database();
  NLMSessionKey key{gPID, ref->sessionID};
  (void)record->RemoveSessionReference(db, key, ref->sessionPermissions);
  XantStatus status = record->RemoveAllBRLsForSession(db, key);
  // The wakes follow the record's release (the handle's).
  if (record->waitList != 0) record->WakeGrantable(db, record.Wakes());
  // The last session's close removes the record.
  (void)record.ReleaseAndClean();
  return status;
}

namespace {

// "<node ID>/<fork>/<identity check>", in hex: a record's name in listings.
std::string RecordName(const StatusFile& file) {
  char name[48];
  std::snprintf(name, sizeof name, "%08x/%s/%08x", static_cast<unsigned>(file.nodeID),
                file.forkType == XantDataFork ? "data" : "resource",
                static_cast<unsigned>(file.identityCheck));
  return name;
}

}  // namespace

XantStatus FileLockStore::ListStatus(std::vector<BackendStatusEntry>* out) noexcept {
  try {
    out->clear();
    if (fManager.fDatabase == nullptr) return XantNotInitializedErr;
    DBStatus status;
    XantStatus result =
        OpenDatabaseStatus(*fManager.fDatabase, kStatusMutexWaitMilliseconds, &status);
    if (result != XantNoErr) return result;
    const std::string machine = host::MachineName();
    for (const StatusFile& file : status.files) {
      const std::string name = RecordName(file);
      for (const StatusSession& s : file.sessions) {
        BackendStatusEntry entry;
        entry.kind = BackendStatusEntry::Kind::kSession;
        entry.file = name;
        entry.machine = machine;
        entry.pid = s.pid;
        entry.sessionID = s.sessionID;
        entry.permissions = s.permissions;
        out->push_back(std::move(entry));
      }
      for (const StatusLock& l : file.locks) {
        BackendStatusEntry entry;
        entry.kind = BackendStatusEntry::Kind::kLock;
        entry.file = name;
        entry.machine = machine;
        entry.pid = l.pid;
        entry.sessionID = l.sessionID;
        entry.lock = NLMBRL::Make(l.lockType, l.start, l.end);
        out->push_back(std::move(entry));
      }
    }
    return XantNoErr;
  } catch (...) {
    out->clear();
    return XantMemErr;
  }
}

XantStatus FileLockStore::Check(BackendCheckReport* out) noexcept {
  try {
    *out = BackendCheckReport();
    if (fManager.fDatabase == nullptr) return XantNotInitializedErr;
    DB& db = *fManager.fDatabase;
    std::vector<uint8_t> image;
    XantStatus status = CopyOpenDatabaseImage(db, kStatusMutexWaitMilliseconds, &image);
    if (status != XantNoErr) return status;
    const DBGeometry geometry{db.fDBSize, db.fHashTableMax, db.fProcTableMax};
    const CheckReport report = CheckDatabaseImage(image.data(), image.size(), geometry);
    out->checked = report.readable;
    out->sound = report.sound;
    out->sessions = report.sessions;
    out->locks = report.locks;
    out->waits = report.waits;
    for (const CheckFinding& finding : report.errors) {
      char line[96];
      std::snprintf(line, sizeof line, "%s at %u (%u)", finding.what,
                    static_cast<unsigned>(finding.offset), static_cast<unsigned>(finding.related));
      out->findings.emplace_back(line);
    }
    if (report.droppedFindings != 0) {
      out->findings.push_back(std::to_string(report.droppedFindings) + " more findings");
    }
    return XantNoErr;
  } catch (...) {
    *out = BackendCheckReport();
    return XantMemErr;
  }
}
