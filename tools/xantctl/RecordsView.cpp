/*
 * Prints one status snapshot either as four flat text tables or as one JSON document. The text
 * form spreads each file's nested sessions and locks over separate tables, repeating the file's
 * node and fork as the link between them, and prints the tables only after all of them are filled.
 * The JSON form keeps the nesting instead. Both only read the snapshot and do no filtering.
 */
#include "RecordsView.h"

#include <cinttypes>
#include <nlohmann/json.hpp>

#include "SmartTable.h"
#include "Tool.h"

namespace xantctl {

namespace {

// Takes unsigned values: a negative number would wrap to a huge one here, so signed fields such as
// pids go to std::to_string directly.
std::string Number(uint64_t value) { return std::to_string(value); }

// The JSON form's word for the way an open was made; the descriptor and the fork number stand
// beside it as fields of their own.
const char* OpenKind(uint32_t refKind) {
  switch (refKind) {
    case 1:
      return "fork";
    case 2:
      return "path";
    default:
      return "unknown";
  }
}

// Packs the kind and its number into one cell: kind 2 with descriptor 7 gives "path fd 7", kind 1
// with fork number 3 gives "fork 3". Another kind shows its raw number, as "kind 5", so an
// unexpected record stays visible.
std::string OpenWords(const StatusLock& lock) {
  if (lock.refKind == 2) return "path fd " + std::to_string(lock.descriptor);
  if (lock.refKind == 1) return "fork " + std::to_string(lock.forkRefNum);
  return "kind " + std::to_string(lock.refKind);
}

const char* Alive(bool alive) { return alive ? "alive" : "gone"; }

struct Section {
  const char* title;
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;
};

void PrintSection(FILE* out, const Section& section) {
  std::fprintf(out, "\n%s:\n", section.title);
  // An empty section returns before a table is made, so its title is followed by "(none)" and no
  // headers.
  if (section.rows.empty()) {
    std::fprintf(out, "(none)\n");
    return;
  }
  std::vector<SmartTable::Column> columns;
  // No width hint and left alignment for all columns, the numeric ones included.
  for (const std::string& h : section.headers) columns.push_back({h, 0, false});
  SmartTable table(columns);
  for (const auto& row : section.rows) table.Add(row);
  std::fflush(out);
  table.Print(out);
}

}  // namespace

void PrintRecordsText(FILE* out, const std::string& path, const DBGeometry& geometry,
                      const DBStatus& status) {
  std::fprintf(
      out, "Database %s: %" PRIu32 " bytes, %" PRIu32 " hash slots, %" PRIu32 " process slots\n",
      path.c_str(), geometry.dbSize, geometry.hashTableMax, geometry.procTableMax);
  Section processes{"Processes", {"ENTRY", "PID", "STATE", "SYNCED_AT"}, {}};
  for (const StatusProcess& p : status.processes) {
    processes.rows.push_back(
        {Number(p.entry), std::to_string(p.pid), Alive(p.alive), Number(p.syncedAt)});
  }
  Section files{"Files", {"NODE", "FORK", "SESSIONS", "LOCKS"}, {}};
  Section sessions{"Sessions", {"NODE", "FORK", "PID", "SESSION", "PERMISSIONS", "STATE"}, {}};
  Section locks{
      "Locks", {"NODE", "FORK", "PID", "SESSION", "TYPE", "START", "END", "OPEN", "STATE"}, {}};
  // A file with two sessions and three locks adds one row to Files, two to Sessions and three to
  // Locks, all five of the latter carrying its NODE and FORK. Cells go in by position, so each row
  // must keep the order of its section's headers.
  for (const StatusFile& f : status.files) {
    std::string node = Number(f.nodeID);
    const char* fork = ForkWord(f.forkType);
    files.rows.push_back({node, fork, Number(f.sessions.size()), Number(f.locks.size())});
    for (const StatusSession& s : f.sessions) {
      sessions.rows.push_back({node, fork, std::to_string(s.pid), Number(s.sessionID),
                               PermissionWords(s.permissions), Alive(s.alive)});
    }
    for (const StatusLock& l : f.locks) {
      locks.rows.push_back({node, fork, std::to_string(l.pid), Number(l.sessionID),
                            LockWord(l.lockType), Number(l.start), Number(l.end), OpenWords(l),
                            Alive(l.alive)});
    }
  }
  // Pointers let the loop walk the sections without copying their rows; their order here is the
  // order of printing.
  for (const Section* section : {&processes, &files, &sessions, &locks}) {
    PrintSection(out, *section);
  }
}

void PrintRecordsJson(FILE* out, const std::string& path, const DBGeometry& geometry,
                      const DBStatus& status) {
  using json = nlohmann::ordered_json;
  // Made an array explicitly, because a default json value is null and an empty table would then
  // print as null instead of [].
  json processes = json::array();
  for (const StatusProcess& p : status.processes) {
    // A brace list whose items are all pairs starting with a string becomes an object, and
    // ordered_json keeps its keys in the order written.
    processes.push_back(
        {{"entry", p.entry}, {"pid", p.pid}, {"alive", p.alive}, {"syncedAt", p.syncedAt}});
  }
  json files = json::array();
  for (const StatusFile& f : status.files) {
    json sessions = json::array();
    for (const StatusSession& s : f.sessions) {
      sessions.push_back({{"pid", s.pid},
                          {"session", s.sessionID},
                          {"permissions", s.permissions},
                          {"permStr", PermissionWords(s.permissions)},
                          {"alive", s.alive}});
    }
    json locks = json::array();
    for (const StatusLock& l : f.locks) {
      locks.push_back({{"pid", l.pid},
                       {"session", l.sessionID},
                       {"type", LockWord(l.lockType)},
                       {"start", l.start},
                       {"end", l.end},
                       {"open", OpenKind(l.refKind)},
                       {"descriptor", l.descriptor},
                       {"forkRefNum", l.forkRefNum},
                       {"alive", l.alive}});
    }
    files.push_back({{"node", f.nodeID},
                     {"fork", ForkWord(f.forkType)},
                     {"forkType", f.forkType},
                     {"identityCheck", f.identityCheck},
                     {"spareBlock", f.spareBlock},
                     {"sessions", sessions},
                     {"locks", locks}});
  }
  // The damaged flag goes into the document because RunStatus gives its warning on stderr, where a
  // program reading only stdout would miss it.
  json j = {{"database",
             {{"path", path},
              {"size", geometry.dbSize},
              {"hashSlots", geometry.hashTableMax},
              {"procSlots", geometry.procTableMax},
              {"capacity", status.capacity}}},
            {"damaged", status.damaged},
            {"processes", processes},
            {"files", files}};
  // The indent of -1 puts everything on one line. The replace handler turns bytes of the path that
  // are not UTF-8 into replacement characters, where the default handler would throw.
  std::string text = j.dump(-1, ' ', false, json::error_handler_t::replace);
  std::fprintf(out, "%s\n", text.c_str());
}

}  // namespace xantctl
