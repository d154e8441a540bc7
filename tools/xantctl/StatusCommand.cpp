// xantctl status: what the database holds now, as lslocks(8) lists the
// kernel's locks; read under the database mutex without registering in the
// file (src/diag/StatusReader.h). Each file record is read under its own
// mutex, so the view is consistent per record, not one moment across
// records; the /proc lookups for COMMAND and PATH come after the reading,
// and a holder that went away in between shows none.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>

#include "LockRows.h"
#include "RecordsView.h"
#include "SmartTable.h"
#include "Tool.h"

namespace xantctl {

namespace {

using Json = nlohmann::ordered_json;

// The chosen columns: the defaults, all, or -o LIST ("+LIST" adds to the
// defaults, as lslocks takes it). False, with a message, for an unknown name.
bool ChooseColumns(const StatusOptions& options, std::vector<const ColumnInfo*>* chosen) {
  // With "+NODE,OPEN" the defaults go in first and the two named columns follow. Columns appear in
  // the order they were chosen, and a name given twice is added twice.
  std::string list = options.columns;
  bool add = !list.empty() && list[0] == '+';
  if (list.empty() || add || options.allColumns) {
    for (const ColumnInfo& c : Columns()) {
      if (c.byDefault || options.allColumns) chosen->push_back(&c);
    }
  }
  if (add) list.erase(0, 1);
  // Asking for all columns overrides the list, so names given along with it are not even looked
  // up.
  if (options.allColumns) list.clear();
  std::stringstream names(list);
  std::string name;
  // An empty name between two commas reaches FindColumn and is refused as unknown, while a single
  // trailing comma adds no name.
  while (std::getline(names, name, ',')) {
    const ColumnInfo* c = FindColumn(name);
    if (c == nullptr) {
      Fail("unknown column: " + name + " (see xantctl status --help)");
      return false;
    }
    chosen->push_back(c);
  }
  if (chosen->empty()) {
    Fail("-o names no column");
    return false;
  }
  return true;
}

// Columns that hold numbers are answered here so that JSON gets numbers; the rest go through
// CellText, with empty text turned into null. WAITERS is an array even when nobody waits, and then
// it is empty.
Json CellJson(const LockRow& row, const std::string& column) {
  if (column == "PID") return row.pid;
  if (column == "SESSION") return row.session;
  if (column == "NODE") return row.nodeID;
  // Both branches must be a Json for the conditional to compile. A default-made Json is null, so a
  // lock from byte 0 gives 0 and an open gives null.
  if (column == "START") return row.start ? Json(*row.start) : Json();
  if (column == "END") return row.end ? Json(*row.end) : Json();
  if (column == "BLOCKED-BY") {
    return row.blockedBy != 0 ? Json(row.blockedBy) : Json();
  }
  if (column == "WAITERS") return row.waiters;
  std::string text = CellText(row, column);
  return text.empty() ? Json() : Json(text);
}

std::string Lower(const char* name) {
  std::string text = name;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

int PrintRows(const std::vector<LockRow>& rows, const std::vector<const ColumnInfo*>& columns,
              const StatusOptions& options) {
  if (options.json) {
    // As lslocks -J: one object whose "locks" holds a row per object, keyed
    // by the lower-case column names.
    Json list = Json::array();
    for (const LockRow& row : rows) {
      Json object = Json::object();
      // ordered_json keeps keys in the order of insertion, so they follow the chosen columns. A
      // column chosen twice appears once, as the second assignment meets the same key.
      for (const ColumnInfo* c : columns) object[Lower(c->name)] = CellJson(row, c->name);
      list.push_back(object);
    }
    Json out = {{"locks", list}};
    // Command names and paths are bytes that need not be valid UTF-8. The default handler would
    // throw on them; this one puts the replacement character in their place.
    std::string text = out.dump(2, ' ', false, Json::error_handler_t::replace);
    std::fprintf(stdout, "%s\n", text.c_str());
    return kExitOK;
  }
  std::vector<SmartTable::Column> heads;
  for (const ColumnInfo* c : columns) heads.push_back({c->name, c->widthHint, c->right});
  SmartTable table(heads);
  table.EnableRaw(options.raw);
  table.EnableNoHeadings(options.noHeadings);
  for (const LockRow& row : rows) {
    std::vector<std::string> cells;
    // Cells are added in the same order as the headings above, one for each column, as
    // SmartTable::Add expects.
    for (const ColumnInfo* c : columns) cells.push_back(CellText(row, c->name));
    if (!table.Add(cells)) {
      Fail("out of memory for the table");
      return kExitOSErr;
    }
  }
  if (!table.Print(stdout)) {
    Fail("cannot print the table");
    return kExitOSErr;
  }
  return kExitOK;
}

std::string LocalMachine() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is offered, so a name cut short still ends in the zero set at
  // initialisation. BuildStoreRows compares the result with each entry's machine.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// The status of a lock store: every machine's sessions and locks, with the
// machine (HOST) among the default columns.
int RunStoreStatus(const StatusOptions& options, const DBConfig& config,
                   std::vector<const ColumnInfo*> columns) {
  if (options.records) {
    Fail(
        "the etcd back end keeps no database records to show (status without --records lists "
        "its sessions and locks)");
    return kExitUsage;
  }
  // HOST is added only when the user made no choice of columns. The vector was passed by value, so
  // the caller's copy stays unchanged.
  if (options.columns.empty() && !options.allColumns) {
    auto pid = std::find_if(columns.begin(), columns.end(),
                            [](const ColumnInfo* c) { return std::strcmp(c->name, "PID") == 0; });
    // Places HOST right after PID, since the two together identify a holder: COMMAND, PID, HOST,
    // SESSION and so on.
    columns.insert(pid == columns.end() ? columns.end() : pid + 1, FindColumn("HOST"));
  }
  std::vector<BackendStatusEntry> entries;
  char reason[kConfigReasonSize + kDBPathBufferSize];
  XantStatus result = xant_private_store_status(&config, &entries, reason, sizeof reason);
  if (result != XantNoErr) {
    Fail(std::string("cannot list the etcd back end's locks: ") + reason);
    return result == XantParamErr ? kExitConfig : kExitUnavailable;
  }
  ProcFiles proc;
  std::vector<LockRow> rows;
  // The temporary vector lives until the loop ends, so its rows can be moved out instead of
  // copied.
  for (LockRow& row : BuildStoreRows(entries, &proc, LocalMachine())) {
    if (options.pid != 0 && row.pid != options.pid) continue;
    rows.push_back(std::move(row));
  }
  return PrintRows(rows, columns, options);
}

}  // namespace

// The arguments are checked first, then the match with the library, then the configuration, so a
// mistyped column is reported without touching the database. The back end then decides which way
// the listing is built.
int RunStatus(const StatusOptions& options) {
  std::vector<const ColumnInfo*> columns;
  if (!options.records && !ChooseColumns(options, &columns)) return kExitUsage;
  uint32_t nodeID = 0, check = 0;
  // Only the file's identity is kept, not its name, so another hard link or a symbolic link to the
  // same file selects the same rows.
  if (!options.path.empty() && !IdentityOfPath(options.path, &nodeID, &check)) {
    Fail("cannot look at " + options.path + ": " + std::strerror(errno));
    return kExitNoInput;
  }
  if (int code = CheckLibraryBuild()) return code;
  DBConfig config;
  DBGeometry geometry;
  if (int code = LoadConfig(&config, &geometry)) return code;
  if (config.backend == BackendKind::kEtcd) {
    // Store rows carry a cluster-wide name and no local node ID or check, so there is nothing to
    // compare a path's identity with.
    if (!options.path.empty()) {
      Fail("a path filter is not offered with the etcd back end; filter by -p PID");
      return kExitUsage;
    }
    return RunStoreStatus(options, config, columns);
  }
  DBStatus status;
  XantStatus result =
      xant_private_read_status(config.path, &geometry, kStatusMutexWaitMilliseconds, &status);
  switch (result) {
    case XantNoErr:
      break;
    case XantDBOpenErr:
      Fail(std::string("cannot open the database ") + config.path + ": " +
           std::strerror(status.sysError));
      // Running out of memory says nothing about the file, so it is kept apart from the permission
      // and missing-input exit codes.
      if (status.sysError == ENOMEM) return kExitOSErr;
      return status.sysError == EACCES || status.sysError == EPERM ? kExitNoPerm : kExitNoInput;
    case XantDBInvalidErr:
      Fail(std::string("the database ") + config.path +
           (status.geometryRecorded
                ? " is shorter than the " + std::to_string(status.geometry.dbSize) +
                      " bytes its header records"
                : " is shorter than the configured " + std::to_string(geometry.dbSize) + " bytes"));
      return kExitDataErr;
    case XantLockConflict:
      Fail("the database mutex or a file's record mutex stayed held by a live process; try again");
      return kExitTempFail;
    case XantMemErr:
      Fail("out of memory for the status");
      return kExitOSErr;
    default:
      Fail(std::string("cannot read the database ") + config.path + ": " + StatusText(result));
      return kExitSoftware;
  }
  // Damage does not end the command: the warning goes to standard error, and the rows that could
  // be read are still listed with a successful exit code.
  if (status.damaged) {
    Fail(
        "a list in the database is damaged; what follows is what could be read "
        "(run xantctl check)");
  }
  if (options.records) {
    // The file's own layout, which its users computed every offset from.
    if (options.json) {
      PrintRecordsJson(stdout, config.path, status.geometry, status);
    } else {
      PrintRecordsText(stdout, config.path, status.geometry, status);
    }
    return kExitOK;
  }

  ProcFiles proc;
  std::vector<LockRow> rows;
  // The rows are built in full before filtering, so BLOCKED-BY and WAITERS can still name
  // processes whose own rows are filtered out.
  for (LockRow& row : BuildRows(status, &proc)) {
    if (options.pid != 0 && row.pid != options.pid) continue;
    // Node ID and check must both match. The fork is not compared, so rows for the data and the
    // resource fork of the file both stay.
    if (!options.path.empty() && (row.nodeID != nodeID || row.identityCheck != check)) continue;
    rows.push_back(std::move(row));
  }
  return PrintRows(rows, columns, options);
}

}  // namespace xantctl
