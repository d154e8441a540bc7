// The file store's inspector: the status listing and the check of the
// database file (FileStoreInspector.h).
#include "filestore/FileStoreInspector.h"

#include <cstdio>
#include <new>

#include "diag/Checker.h"
#include "diag/StatusReader.h"
#include "filestore/NLMDB.h"
#include "host/ClusterHost.h"

namespace {

// "<node ID>/<fork>/<identity check>", in hex: a record's name in listings.
std::string RecordName(const StatusFile& file) {
  // The longest name is 8 + 1 + 8 + 1 + 8 = 26 characters and its terminator, so 48 bytes always
  // hold it. Node 0x1a2b with check 7 on the data fork gives "00001a2b/data/00000007"; a fork type
  // other than XantDataFork prints as "resource".
  char name[48];
  std::snprintf(name, sizeof name, "%08x/%s/%08x", static_cast<unsigned>(file.nodeID),
                file.forkType == XantDataFork ? "data" : "resource",
                static_cast<unsigned>(file.identityCheck));
  return name;
}

}  // namespace

XantStatus FileStoreInspector::ListStatus(std::vector<BackendStatusEntry>* out) noexcept {
  try {
    out->clear();
    // A manager built on a LockBackend store has no database, so it ends here with the list
    // already emptied.
    if (fManager.fDatabase == nullptr) return XantNotInitializedErr;
    DBStatus status;
    XantStatus result =
        OpenDatabaseStatus(*fManager.fDatabase, kStatusMutexWaitMilliseconds, &status);
    if (result != XantNoErr) return result;
    const std::string machine = host::MachineName();
    // Each session and each lock becomes an entry of its own, sessions first within a file; a
    // record with neither adds nothing to the list.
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
    // An allocation may fail halfway through; the entries made so far are dropped so that a caller
    // never takes a partial list for the whole. Nothing may be thrown out of a noexcept function.
    out->clear();
    return XantMemErr;
  }
}

// XantNoErr means only that the check ran: damage is told by out->sound and the findings, not by
// the status.
XantStatus FileStoreInspector::Check(BackendCheckReport* out) noexcept {
  try {
    *out = BackendCheckReport();
    if (fManager.fDatabase == nullptr) return XantNotInitializedErr;
    DB& db = *fManager.fDatabase;
    std::vector<uint8_t> image;
    XantStatus status = CopyOpenDatabaseImage(db, kStatusMutexWaitMilliseconds, &image);
    if (status != XantNoErr) return status;
    const DBGeometry geometry = GeometryOf(db);
    const CheckReport report = CheckDatabaseImage(image.data(), image.size(), geometry);
    out->checked = report.readable;
    out->sound = report.sound;
    out->sessions = report.sessions;
    out->locks = report.locks;
    out->waits = report.waits;
    for (const CheckFinding& finding : report.errors) {
      // A longer line is cut at 95 characters, not overrun.
      char line[96];
      std::snprintf(line, sizeof line, "%s at %u (%u)", finding.what,
                    static_cast<unsigned>(finding.offset), static_cast<unsigned>(finding.related));
      out->findings.emplace_back(line);
    }
    // The checker counts the findings it did not keep; 12 of them add the last line "12 more
    // findings".
    if (report.droppedFindings != 0) {
      out->findings.push_back(std::to_string(report.droppedFindings) + " more findings");
    }
    return XantNoErr;
  } catch (...) {
    *out = BackendCheckReport();
    return XantMemErr;
  }
}

// When it returns false, *out is left as it was.
bool RunningGeometry(DBGeometry* out) noexcept {
  const DB* db = NLMDB::gNLMDB != nullptr ? NLMDB::gNLMDB->fDatabase : nullptr;
  if (db == nullptr) return false;
  *out = GeometryOf(*db);
  return true;
}
