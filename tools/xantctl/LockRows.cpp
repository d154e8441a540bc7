/*
 * Turns what a back end reports about opens and locks into LockRow records, and gives each cell of
 * a row its text. BuildRows walks the file snapshot, takes the common fields of a row from RowOf
 * and works out which locks hold up which waiting requests. BuildStoreRows does the like for the
 * entries of a lock store, which give opens and locks but no waiting requests. The names in
 * Columns() are matched again in CellText, so a new column needs an entry in both. One ProcFiles
 * is passed through a whole listing, so its cache answers repeated questions about a process.
 */
#include "LockRows.h"

#include <strings.h>

#include <algorithm>

#include "XantNLM.h"

namespace xantctl {

namespace {

// The two deny bits are tested separately, so both set give DENY-ALL rather than the first match.
// Other bits of the word are ignored, which lets AccessWord read the same value.
const char* DenyWord(int32_t permissions) {
  bool read = (permissions & XantDenyRead) != 0;
  bool write = (permissions & XantDenyWrite) != 0;
  if (read && write) return "DENY-ALL";
  if (read) return "DENY-READ";
  if (write) return "DENY-WRITE";
  return "DENY-NONE";
}

const char* AccessWord(int32_t permissions) {
  bool read = (permissions & XantRead) != 0;
  bool write = (permissions & XantWrite) != 0;
  if (read && write) return "RDWR";
  if (write) return "WRITE";
  if (read) return "READ";
  return "NONE";
}

// BuildRows compares the stored word with "WRITE" to tell an exclusive lock, so a change of
// wording here must be made there too.
const char* LockName(uint32_t lockType) {
  return lockType == XantWriteLock ? "WRITE" : lockType == XantReadLock ? "READ" : "?";
}

// Only the number that belongs to the kind is printed: refKind 2 with descriptor 7 gives "path fd
// 7", refKind 1 with forkRefNum 3 gives "fork 3". Any other kind shows its raw value.
std::string OpenWords(const StatusLock& lock) {
  if (lock.refKind == 2) return "path fd " + std::to_string(lock.descriptor);
  if (lock.refKind == 1) return "fork " + std::to_string(lock.forkRefNum);
  return "kind " + std::to_string(lock.refKind);
}

std::string Number(uint64_t value) { return std::to_string(value); }

// The comma goes before each pid but the first, so {12, 40} gives "12,40" and an empty list gives
// "".
std::string Pids(const std::vector<int32_t>& pids) {
  std::string text;
  for (int32_t pid : pids) text += (text.empty() ? "" : ",") + std::to_string(pid);
  return text;
}

// Fills what the three kinds of row have in common. The caller must still set kind and type, and
// the range or access where the kind has one.
LockRow RowOf(const StatusFile& file, int32_t pid, bool alive, uint32_t session, ProcFiles* proc) {
  LockRow row;
  row.pid = pid;
  row.alive = alive;
  row.session = session;
  row.nodeID = file.nodeID;
  row.identityCheck = file.identityCheck;
  row.forkType = file.forkType;
  // A gone holder's pid may already be another process's: ask /proc
  // nothing about it.
  if (alive) {
    row.command = proc->Command(pid);
    // Any fork type other than the data fork is looked up as the resource fork.
    row.path = proc->PathOf(pid, file.nodeID, file.identityCheck, file.forkType != XantDataFork);
  }
  return row;
}

}  // namespace

// ---- Waiting requests --------------------------------------------------------
// The status snapshot (src/diag/StatusReader.h) does not list waiting lock
// requests yet. When it does, this is the one place that turns its records
// into WaitRequests; everything after it (the rows, BLOCKED-BY, WAITERS)
// works from these.
std::vector<WaitRequest> WaitersOf(const StatusFile& file) {
  std::vector<WaitRequest> requests;
  requests.reserve(file.waits.size());
  for (const StatusWait& w : file.waits) {
    requests.push_back(
        WaitRequest{w.pid, w.sessionID, w.alive, w.lockType, w.start, w.end, w.blockedByPID});
  }
  return requests;
}

// Returns the first match in the order of the lock records, so with several blockers only one is
// named. An owner is a pid and a session together: two sessions of one process can block each
// other. Two read locks do not conflict, and a gone holder's lock is passed over.
int32_t BlockerOf(const StatusFile& file, const WaitRequest& request) {
  for (const StatusLock& lock : file.locks) {
    bool other = lock.pid != request.pid || lock.sessionID != request.session;
    // Both ends are inclusive. A request for 100 to 199 overlaps a lock on 0 to 100, since they
    // share byte 100, but not one on 200 to 299.
    bool overlaps = lock.start <= request.end && request.start <= lock.end;
    bool exclusive = lock.lockType == XantWriteLock || request.lockType == XantWriteLock;
    if (other && overlaps && exclusive && lock.alive) return lock.pid;
  }
  return 0;
}

std::vector<LockRow> BuildRows(const DBStatus& status, ProcFiles* proc) {
  std::vector<LockRow> rows;
  for (const StatusFile& file : status.files) {
    for (const StatusSession& s : file.sessions) {
      LockRow row = RowOf(file, s.pid, s.alive, s.sessionID, proc);
      row.kind = RowKind::kOpen;
      row.type = DenyWord(s.permissions);
      row.access = AccessWord(s.permissions);
      rows.push_back(row);
    }
    // Marks where this file's locks begin, so that a waiter is not matched against the locks of an
    // earlier file. An index stays valid when push_back moves the rows; an iterator would not.
    size_t firstLock = rows.size();
    for (const StatusLock& l : file.locks) {
      LockRow row = RowOf(file, l.pid, l.alive, l.sessionID, proc);
      row.kind = RowKind::kLock;
      row.type = LockName(l.lockType);
      row.start = l.start;
      row.end = l.end;
      row.open = OpenWords(l);
      rows.push_back(row);
    }
    for (const WaitRequest& w : WaitersOf(file)) {
      LockRow row = RowOf(file, w.pid, w.alive, w.session, proc);
      row.kind = RowKind::kWait;
      row.type = std::string(LockName(w.lockType)) + "*";
      row.start = w.start;
      row.end = w.end;
      // The blocker named by the snapshot wins; the search through the locks is the fallback. The
      // result stays 0 when neither finds one.
      row.blockedBy = w.blockedBy != 0 ? w.blockedBy : BlockerOf(file, w);
      // The waiter joins the WAITERS of every lock that holds it up.
      for (size_t i = firstLock; i < rows.size(); ++i) {
        LockRow& held = rows[i];
        // Rows of earlier waiters of this file also lie in this range and are skipped by their
        // kind. Lock rows have start and end set, so the dereferences below are valid.
        if (held.kind != RowKind::kLock || !held.alive) continue;
        bool other = held.pid != w.pid || held.session != w.session;
        bool overlaps = *held.start <= w.end && w.start <= *held.end;
        bool exclusive = held.type == "WRITE" || w.lockType == XantWriteLock;
        // The test is the one in BlockerOf, but it runs over all the locks instead of stopping at
        // the first. The search keeps a process with two waiting requests on the same lock from
        // being listed twice.
        if (other && overlaps && exclusive &&
            std::find(held.waiters.begin(), held.waiters.end(), w.pid) == held.waiters.end()) {
          held.waiters.push_back(w.pid);
        }
      }
      rows.push_back(row);
    }
  }
  return rows;
}

const std::vector<ColumnInfo>& Columns() {
  // Built once and never changed, so the pointers that FindColumn and the column choice hand out
  // stay valid until the program ends. The order here is the order of the default listing.
  static const std::vector<ColumnInfo> columns = {
      {"COMMAND", "command of the holder (/proc/PID/comm)", 15, false, true},
      {"PID", "process ID of the holder", 5, true, true},
      {"SESSION", "session value of the open", 5, true, true},
      {"TYPE", "deny mode of an open, READ or WRITE of a lock, * when waiting", 10, false, true},
      {"ACCESS", "access of an open: READ, WRITE or RDWR", 5, false, true},
      {"START", "first byte of a lock", 10, true, true},
      {"END", "last byte of a lock", 10, true, true},
      {"PATH", "path of the file, from the holder's descriptors", 0, false, true},
      {"BLOCKED-BY", "PID holding what a waiting request waits for", 5, true, true},
      {"WAITERS", "PIDs whose waiting requests this lock holds up", 5, false, false},
      {"FORK", "data or resource fork", 8, false, false},
      {"NODE", "node ID of the file", 10, true, false},
      {"OPEN", "the open of a lock: path fd N or fork N", 10, false, false},
      {"STATE", "alive, or gone (counts for nothing)", 5, false, false},
      {"HOST", "machine of the holder (shown by default with the etcd back end)", 10, false, false},
  };
  return columns;
}

std::vector<LockRow> BuildStoreRows(const std::vector<BackendStatusEntry>& entries, ProcFiles* proc,
                                    const std::string& localMachine) {
  std::vector<LockRow> rows;
  for (const BackendStatusEntry& e : entries) {
    LockRow row;
    row.pid = e.pid;
    row.alive = true;
    row.session = e.sessionID;
    row.path = e.file;
    row.host = e.machine;
    // A pid has meaning only on its own machine; looking up a remote one here could show the name
    // of an unrelated local process.
    if (e.machine == localMachine) row.command = proc->Command(e.pid);
    if (e.kind == BackendStatusEntry::Kind::kSession) {
      row.kind = RowKind::kOpen;
      row.type = DenyWord(e.permissions);
      row.access = AccessWord(e.permissions);
    } else {
      row.kind = RowKind::kLock;
      row.type = LockName(e.lock.lockType);
      row.start = e.lock.Start();
      row.end = e.lock.End();
    }
    rows.push_back(std::move(row));
  }
  // As the file back end lists them: each file's opens, then its locks.
  std::stable_sort(rows.begin(), rows.end(), [](const LockRow& a, const LockRow& b) {
    // Within a path the enum order puts kOpen before kLock. The sort is stable, so entries equal
    // in both keep the order in which the store gave them.
    return a.path != b.path ? a.path < b.path : a.kind < b.kind;
  });
  return rows;
}

// Case is ignored, so "pid" finds PID. An unknown or empty name gives nullptr, which a caller
// taking user input must check.
const ColumnInfo* FindColumn(const std::string& name) {
  for (const ColumnInfo& c : Columns()) {
    if (strcasecmp(c.name, name.c_str()) == 0) return &c;
  }
  return nullptr;
}

// Unlike FindColumn this compares exactly, so callers pass ColumnInfo::name and not what the user
// typed. An unknown name gives "".
std::string CellText(const LockRow& row, const std::string& column) {
  if (column == "COMMAND") return row.command;
  if (column == "PID") return std::to_string(row.pid);
  if (column == "SESSION") return Number(row.session);
  if (column == "TYPE") return row.type;
  if (column == "ACCESS") return row.access;
  // The optional, not the value, says whether there is a range: a lock from byte 0 shows "0", an
  // open shows an empty cell.
  if (column == "START") return row.start ? Number(*row.start) : "";
  if (column == "END") return row.end ? Number(*row.end) : "";
  if (column == "PATH") return row.path;
  if (column == "BLOCKED-BY") return row.blockedBy != 0 ? std::to_string(row.blockedBy) : "";
  if (column == "WAITERS") return Pids(row.waiters);
  if (column == "FORK") return row.forkType == XantDataFork ? "data" : "resource";
  if (column == "NODE") return Number(row.nodeID);
  if (column == "OPEN") return row.open;
  if (column == "STATE") return row.alive ? "alive" : "gone";
  if (column == "HOST") return row.host;
  return "";
}

}  // namespace xantctl
