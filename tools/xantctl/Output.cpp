// Configuration and output helpers of xantctl.
#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "Tool.h"

namespace xantctl {

namespace {

std::string& PrefsStorage() {
  static std::string path;
  return path;
}

std::string Number(uint64_t value) { return std::to_string(value); }

const char* LockWord(uint32_t type) {
  switch (type) {
    case XantReadLock:
      return "READ";
    case XantWriteLock:
      return "WRITE";
    default:
      return "?";
  }
}

std::string OpenWords(const StatusLock& lock) {
  if (lock.refKind == 2) return "path fd " + std::to_string(lock.descriptor);
  if (lock.refKind == 1) return "fork " + std::to_string(lock.forkRefNum);
  return "kind " + std::to_string(lock.refKind);
}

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

const char* Alive(bool alive) { return alive ? "alive" : "gone"; }

}  // namespace

void UsePrefsFile(const std::string& path) {
  PrefsStorage() = path;
  gPrefsFile = PrefsStorage().c_str();
}

const char* PrefsFile() { return gPrefsFile; }

bool LoadConfig(DBConfig* config, DBGeometry* geometry) {
  *config = ReadConfig(gPrefsFile);
  if (!config->prefsLoaded) {
    Fail(std::string("cannot read the preferences file ") +
         (gPrefsFile != nullptr ? gPrefsFile : "(none)"));
    return false;
  }
  char reason[kConfigReasonSize];
  if (!ConfigUsable(*config, reason, sizeof reason)) {
    Fail(std::string("the preferences give a configuration the library refuses: ") + reason);
    return false;
  }
  if (config->path[0] == '\0') {
    Fail(std::string("the preferences file ") + gPrefsFile + " names no database (DB_Location)");
    return false;
  }
  *geometry = DBGeometry{config->size, config->hashSlots, config->procSlots};
  if (!GeometryUsable(*geometry)) {
    Fail("the preferences give a database layout the library refuses (size " +
         Number(config->size) + ", " + Number(config->hashSlots) + " hash slots, " +
         Number(config->procSlots) + " process slots)");
    return false;
  }
  return true;
}

void Fail(const std::string& message) { std::fprintf(stderr, "xantctl: %s\n", message.c_str()); }

std::string StatusText(XantStatus status) {
  std::string text = errStr(status);
  // The open calls pass errno values of open(2) and flock(2) through.
  if (status > 0 && status < 30000) {
    text = std::string("errno ") + std::to_string(status) + " (" + std::strerror(status) + ")";
  } else if (text == "bogus err") {
    text += " (" + std::to_string(status) + ")";
  }
  return text;
}

std::string PermissionWords(int32_t permissions) {
  std::string words = permStr(permissions);
  while (!words.empty() && words.back() == ' ') words.pop_back();
  return words;
}

const char* ForkWord(uint32_t forkType) { return forkType == XantDataFork ? "data" : "resource"; }

void Table::Print(FILE* out) const {
  std::vector<size_t> widths(fHeaders.size(), 0);
  for (size_t c = 0; c < fHeaders.size(); ++c) widths[c] = fHeaders[c].size();
  for (const auto& row : fRows) {
    for (size_t c = 0; c < row.size() && c < widths.size(); ++c) {
      widths[c] = std::max(widths[c], row[c].size());
    }
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string text;
    for (size_t c = 0; c < cells.size() && c < widths.size(); ++c) {
      text += cells[c];
      if (c + 1 < cells.size()) text += std::string(widths[c] - cells[c].size() + 2, ' ');
    }
    std::fprintf(out, "%s\n", text.c_str());
  };
  line(fHeaders);
  for (const auto& row : fRows) line(row);
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void PrintStatusText(FILE* out, const std::string& path, const DBGeometry& geometry,
                     const DBStatus& status) {
  std::fprintf(
      out, "Database %s: %" PRIu32 " bytes, %" PRIu32 " hash slots, %" PRIu32 " process slots\n",
      path.c_str(), geometry.dbSize, geometry.hashTableMax, geometry.procTableMax);
  if (status.damaged) {
    std::fprintf(out, "(a list in the file is damaged; run `xantctl check`)\n");
  }

  Table processes({"ENTRY", "PID", "STATE", "SYNCED_AT"});
  for (const StatusProcess& p : status.processes) {
    processes.Add({Number(p.entry), std::to_string(p.pid), Alive(p.alive), Number(p.syncedAt)});
  }
  Table files({"NODE", "FORK", "SESSIONS", "LOCKS"});
  Table sessions({"NODE", "FORK", "PID", "SESSION", "PERMISSIONS", "STATE"});
  Table locks({"NODE", "FORK", "PID", "SESSION", "TYPE", "START", "END", "OPEN", "STATE"});
  for (const StatusFile& f : status.files) {
    std::string node = Number(f.nodeID);
    const char* fork = ForkWord(f.forkType);
    files.Add({node, fork, Number(f.sessions.size()), Number(f.locks.size())});
    for (const StatusSession& s : f.sessions) {
      sessions.Add({node, fork, std::to_string(s.pid), Number(s.sessionID),
                    PermissionWords(s.permissions), Alive(s.alive)});
    }
    for (const StatusLock& l : f.locks) {
      locks.Add({node, fork, std::to_string(l.pid), Number(l.sessionID), LockWord(l.lockType),
                 Number(l.start), Number(l.end), OpenWords(l), Alive(l.alive)});
    }
  }
  struct Section {
    const char* title;
    const Table& table;
  } sections[] = {
      {"Processes", processes}, {"Files", files}, {"Sessions", sessions}, {"Locks", locks}};
  for (const Section& section : sections) {
    std::fprintf(out, "\n%s:\n", section.title);
    if (section.table.Empty()) {
      std::fprintf(out, "(none)\n");
    } else {
      section.table.Print(out);
    }
  }
}

void PrintStatusJson(FILE* out, const std::string& path, const DBGeometry& geometry,
                     const DBStatus& status) {
  std::string j = "{\"database\":{\"path\":" + JsonString(path) +
                  ",\"size\":" + Number(geometry.dbSize) +
                  ",\"hashSlots\":" + Number(geometry.hashTableMax) +
                  ",\"procSlots\":" + Number(geometry.procTableMax) +
                  ",\"capacity\":" + Number(status.capacity) +
                  "},\"damaged\":" + (status.damaged ? "true" : "false") + ",\"processes\":[";
  for (size_t i = 0; i < status.processes.size(); ++i) {
    const StatusProcess& p = status.processes[i];
    j += std::string(i ? "," : "") + "{\"entry\":" + Number(p.entry) +
         ",\"pid\":" + std::to_string(p.pid) + ",\"alive\":" + (p.alive ? "true" : "false") +
         ",\"syncedAt\":" + Number(p.syncedAt) + "}";
  }
  j += "],\"files\":[";
  for (size_t i = 0; i < status.files.size(); ++i) {
    const StatusFile& f = status.files[i];
    j += std::string(i ? "," : "") + "{\"node\":" + Number(f.nodeID) +
         ",\"fork\":" + JsonString(ForkWord(f.forkType)) + ",\"forkType\":" + Number(f.forkType) +
         ",\"identityCheck\":" + Number(f.identityCheck) +
         ",\"spareBlock\":" + Number(f.spareBlock) + ",\"sessions\":[";
    for (size_t k = 0; k < f.sessions.size(); ++k) {
      const StatusSession& s = f.sessions[k];
      j += std::string(k ? "," : "") + "{\"pid\":" + std::to_string(s.pid) +
           ",\"session\":" + Number(s.sessionID) +
           ",\"permissions\":" + std::to_string(s.permissions) +
           ",\"permStr\":" + JsonString(PermissionWords(s.permissions)) +
           ",\"alive\":" + (s.alive ? "true" : "false") + "}";
    }
    j += "],\"locks\":[";
    for (size_t k = 0; k < f.locks.size(); ++k) {
      const StatusLock& l = f.locks[k];
      j += std::string(k ? "," : "") + "{\"pid\":" + std::to_string(l.pid) +
           ",\"session\":" + Number(l.sessionID) + ",\"type\":" + JsonString(LockWord(l.lockType)) +
           ",\"start\":" + Number(l.start) + ",\"end\":" + Number(l.end) +
           ",\"open\":" + JsonString(OpenKind(l.refKind)) +
           ",\"descriptor\":" + std::to_string(l.descriptor) +
           ",\"forkRefNum\":" + std::to_string(l.forkRefNum) +
           ",\"alive\":" + (l.alive ? "true" : "false") + "}";
    }
    j += "]}";
  }
  j += "]}";
  std::fprintf(out, "%s\n", j.c_str());
}

}  // namespace xantctl
