// The pieces the subcommands of xantctl share: the exit codes, the
// configuration of the database, and the output helpers (aligned tables for
// people, JSON for scripts).
#ifndef XANT_TOOLS_XANTCTL_TOOL_H_
#define XANT_TOOLS_XANTCTL_TOOL_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "XantNLM.h"
#include "diag/Checker.h"
#include "diag/StatusReader.h"
#include "manager/Config.h"

namespace xantctl {

// Exit codes common to the subcommands (hold also passes on its command's).
constexpr int kExitOK = 0;
constexpr int kExitFailed = 1;  // check: not sound; hold: refused or conflict
constexpr int kExitUsage = 2;   // bad arguments, unreadable configuration,
                                // failed start-up; check: unreadable file

// The preferences file named by --prefs, or the library's default.
void UsePrefsFile(const std::string& path);
const char* PrefsFile();

// Reads the configuration from the preferences file. False, with a message
// on stderr, when the file cannot be read or names no database.
bool LoadConfig(DBConfig* config, DBGeometry* geometry);

// "xantctl: " + message, on stderr.
void Fail(const std::string& message);

// "XantOpenDenied", or for an errno value passed through, its text too.
std::string StatusText(XantStatus status);

// permStr without its trailing blanks.
std::string PermissionWords(int32_t permissions);
// "data" or "resource".
const char* ForkWord(uint32_t forkType);

// A table of left-aligned columns, two blanks apart, like lslocks.
class Table {
 public:
  explicit Table(std::vector<std::string> headers) : fHeaders(std::move(headers)) {}
  void Add(std::vector<std::string> row) { fRows.push_back(std::move(row)); }
  bool Empty() const { return fRows.empty(); }
  void Print(FILE* out) const;

 private:
  std::vector<std::string> fHeaders;
  std::vector<std::vector<std::string>> fRows;
};

// A JSON string literal with its quotes.
std::string JsonString(const std::string& text);

// The status as text for people, or as one JSON object.
void PrintStatusText(FILE* out, const std::string& path, const DBGeometry& geometry,
                     const DBStatus& status);
void PrintStatusJson(FILE* out, const std::string& path, const DBGeometry& geometry,
                     const DBStatus& status);

// Reads the status of the configured database and prints it; the exit code.
int RunStatus(bool json);
int RunCheck(bool json);

struct HoldOptions {
  bool noWait = false;
  double waitSeconds = -1;  // < 0: without limit
  std::vector<std::string> permissions;
  std::vector<std::string> locks;
  uint32_t session = 0;
  std::string path;
  std::vector<std::string> command;
};
int RunHold(const HoldOptions& options);

int RunDemo();

}  // namespace xantctl

#endif  // XANT_TOOLS_XANTCTL_TOOL_H_
