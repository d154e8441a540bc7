// LockRows: the listing `xantctl status` shows, one row per open of a file
// fork (its deny mode), per held lock and per waiting lock request, with the
// columns lslocks(8) has for the kernel's locks.
//
//   COMMAND     the holder's /proc/PID/comm ("" once it is gone)
//   PID         the holder
//   SESSION     the session value of the open (locks are owned by it)
//   TYPE        an open: its deny mode, DENY-NONE, DENY-READ, DENY-WRITE or
//               DENY-ALL (the words of Samba's smbstatus); a lock: READ or
//               WRITE; a waiting request: READ* or WRITE* (lslocks marks a
//               blocked request so too)
//   ACCESS      an open: READ, WRITE or RDWR
//   START, END  a lock's first and last byte (inclusive); empty for an open
//   PATH        the file, found among the holder's descriptors (ProcFiles.h)
//   BLOCKED-BY  a waiting request: the pid holding a lock that it waits for
// and, with --output-all or -o:
//   WAITERS     the pids whose waiting requests this lock holds up
//   FORK        data or resource
//   NODE        the file's node ID
//   OPEN        how the lock's open was made: "path fd N" or "fork N"
//   STATE       alive or gone (a gone holder's records count for nothing and
//               go at the next walk over them)
#ifndef XANT_TOOLS_XANTCTL_LOCKROWS_H_
#define XANT_TOOLS_XANTCTL_LOCKROWS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ProcFiles.h"
#include "diag/BackendInspector.h"
#include "diag/StatusReader.h"

namespace xantctl {

enum class RowKind { kOpen, kLock, kWait };

struct LockRow {
  RowKind kind = RowKind::kOpen;
  int32_t pid = 0;
  bool alive = false;
  uint32_t session = 0;
  std::string command;
  std::string type;
  std::string access;
  std::optional<uint64_t> start, end;
  std::string path;
  int32_t blockedBy = 0;  // 0: none
  std::vector<int32_t> waiters;
  uint32_t nodeID = 0;
  uint32_t identityCheck = 0;
  uint32_t forkType = 0;
  std::string open;
  std::string host;  // the holder's machine (the etcd back end); "" for this one's file
};

// A lock request that waits, as the rows need it: the status snapshot's
// waits of one file.
struct WaitRequest {
  int32_t pid;
  uint32_t session;
  bool alive;
  uint32_t lockType;  // XantReadLock or XantWriteLock
  uint64_t start;
  uint64_t end;       // inclusive
  int32_t blockedBy;  // the holder the snapshot names; 0 when it names none
};
std::vector<WaitRequest> WaitersOf(const StatusFile& file);

// The pid of a live lock on the file that holds up a request for
// [start, end] of this type by another owner; 0 when none does.
int32_t BlockerOf(const StatusFile& file, const WaitRequest& request);

// Every row of the snapshot, in the order of the file records, each file's
// opens first, then its locks, then its waiting requests.
std::vector<LockRow> BuildRows(const DBStatus& status, ProcFiles* proc);

// The rows of a lock store's listing (DB_Backend "etcd"): every machine's
// sessions and locks, PATH the file's cluster-wide name. COMMAND is looked
// up only for the processes of this machine (localMachine); a process of
// another is alive as long as its lease holds its keys.
std::vector<LockRow> BuildStoreRows(const std::vector<BackendStatusEntry>& entries, ProcFiles* proc,
                                    const std::string& localMachine);

// The columns, by name, in the order of the listing.
struct ColumnInfo {
  const char* name;
  const char* help;
  double widthHint;
  bool right;
  bool byDefault;
};
const std::vector<ColumnInfo>& Columns();
const ColumnInfo* FindColumn(const std::string& name);  // case-insensitive

// A cell as text ("" for none), and as JSON (numbers as numbers, none as
// null) is in StatusCommand.cpp.
std::string CellText(const LockRow& row, const std::string& column);

}  // namespace xantctl

#endif  // XANT_TOOLS_XANTCTL_LOCKROWS_H_
