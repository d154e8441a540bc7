// The pieces the subcommands of xantctl share: the configuration of the
// database (read through the library's private entry points, see
// src/startup/ToolEntry.h), messages, and the options of each subcommand.
#ifndef XANT_TOOLS_XANTCTL_TOOL_H_
#define XANT_TOOLS_XANTCTL_TOOL_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ExitCode.h"
#include "XantNLM.h"
#include "startup/ToolEntry.h"

namespace xantctl {

// "xantctl 1.1.0 (libxantnlm 1.1.0)": the tool's version and the loaded
// library's.
std::string VersionText();

// The preferences file named by --prefs, or the library's default.
void UsePrefsFile(const std::string& path);
// The preferences file that config was read from, in words: "the
// preferences file PATH", or "no preferences file (...)" when none was read.
std::string PrefsFileRead(const DBConfig& config);
// Whether the database file at path, or the folder it would be made in,
// refuses this user the access a start-up needs (read and write).
bool DatabaseAccessRefused(const char* path);
// Whether another process holds a lock on the database file's init lock
// (bytes 0 to 3) now: a start-up that failed with XantDBOpenErr waited its
// whole bound for it.
bool InitLockHeldByOther(const char* path);

// kExitOK when the loaded library is of the tool's own build; otherwise a
// message and kExitSoftware.
int CheckLibraryBuild();

// Reads and checks the configuration. kExitOK, or the exit code after a
// message on stderr (kExitNoInput: no preferences file; kExitNoPerm: one
// this user may not read; kExitConfig: the library would refuse it).
int LoadConfig(DBConfig* config, DBGeometry* geometry);

// "xantctl: " + message, on stderr.
void Fail(const std::string& message);

// XantStatusName's words.
std::string StatusText(XantStatus status);
// The same, with the library's own sentence about the last failure in this
// thread when it has one (for a failed XantInit).
std::string FailureText(XantStatus status);

// permStr without its trailing blanks.
std::string PermissionWords(int32_t permissions);
// "data" or "resource".
const char* ForkWord(uint32_t forkType);
// "READ" or "WRITE".
const char* LockWord(uint32_t lockType);

struct StatusOptions {
  std::string columns;  // -o: a list, or "+LIST" to add to the defaults
  bool allColumns = false;
  bool noHeadings = false;
  bool raw = false;
  bool json = false;
  int32_t pid = 0;       // -p; 0: every process
  std::string path;      // only the locks of this file
  bool records = false;  // the records as they lie, table by table
};
int RunStatus(const StatusOptions& options);

int RunCheck(bool json);

struct HoldOptions {
  bool noWait = false;
  std::string waitSeconds;  // -w as given; empty: without limit
  bool waitGiven = false;   // -w was given, even as '' (which is refused)
  int conflictCode = kExitConflict;
  std::string shellCommand;  // -c
  std::vector<std::string> permissions;
  std::vector<std::string> locks;
  uint32_t session = 0;
  std::string path;
  std::vector<std::string> command;
  std::string lostSignal = "TERM";  // what the command gets when the session is lost
};
int RunHold(const HoldOptions& options);

int RunDemo();

}  // namespace xantctl

#endif  // XANT_TOOLS_XANTCTL_TOOL_H_
