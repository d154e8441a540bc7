// xantctl: see, check and try the shared locks of the xantnlm lock manager
// from a shell. Subcommands: status, check, hold, demo.
#include <CLI/CLI.hpp>

#include "LockRows.h"
#include "Tool.h"

namespace {

using namespace xantctl;

// The column list for status --help, one line per column.
std::string ColumnHelp() {
  std::string text = "\nColumns (-o; * shown by default):\n";
  for (const ColumnInfo& c : Columns()) {
    std::string name = c.name;
    // The padding brings the names to 11 characters: a name of 3 gets 8 blanks. A name of 11 or
    // more gets a single blank, since the unsigned subtraction would wrap for a longer one.
    text += "  " + name + std::string(name.size() < 11 ? 11 - name.size() : 1, ' ') +
            (c.byDefault ? "* " : "  ") + c.help + "\n";
  }
  return text;
}

constexpr char kExitHelp[] =
    "\nExit status: 0 done; 1 a conflict (hold: or -E CODE), the file not sound (check);\n"
    "64 bad arguments; 65 the database is shorter than configured; 66 no such file\n"
    "(preferences, database or PATH); 69 no etcd member answers, or the command cannot\n"
    "be run; 70 internal error; 71 the system refused (fork, memory); 73 PATH cannot be\n"
    "created; 75 the database mutex (hold: or the init lock) stayed held; 77 permission\n"
    "denied; 78 the preferences give what the library refuses; 79 hold: the session was\n"
    "lost (its etcd lease ran out). hold passes on its command's own status otherwise.\n"
    "See xantctl(1).";

// Must agree with the add_subcommand() names in main(): a subcommand left out here is refused as
// unknown before the parser sees it.
constexpr const char* kSubcommands[] = {"status", "check", "hold", "demo"};

// The first word that is no option (nor the value of --prefs) when it names
// no subcommand, so that a typo is called one; nullptr otherwise.
const char* UnknownSubcommand(int argc, char** argv) {
  // In "--prefs FILE stauts" the file is stepped over and "stauts" is returned. "--prefs=FILE" is
  // one word beginning with a dash, so it is skipped like other options. A --prefs at the very end
  // just ends the loop, and the parser is left to report the missing value. Words after a known
  // subcommand are not looked at.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--prefs") {
      ++i;
      continue;
    }
    if (arg.empty() || arg[0] == '-') continue;
    for (const char* name : kSubcommands) {
      if (arg == name) return nullptr;
    }
    return argv[i];
  }
  return nullptr;
}

}  // namespace

// Declares the whole command line first, with the options bound to locals, then parses it once and
// hands the filled struct to one Run function, whose result becomes the exit status.
int main(int argc, char** argv) {
  CLI::App app{
      "xantctl: see, check and try the open deny modes and byte-range locks that the\n"
      "xantnlm lock manager keeps in its shared database file."};
  // A command line without a subcommand is thus a parse error and ends in the catch block below.
  app.require_subcommand(1);
  // Lets an option that a subcommand does not know be matched against app's own. Subcommands copy
  // the setting when they are added, so this has to come before the add_subcommand() calls.
  app.fallthrough();
  app.footer(kExitHelp);

  // Shared by app and the subcommands, so --prefs may stand before or after the subcommand's name.
  std::string prefs;
  // Built before UsePrefsFile() can run, so the help names the default even when --prefs is given.
  // The null test is needed because a null pointer must not be appended to a std::string.
  std::string prefsHelp = std::string("the preferences file that names the database (default ") +
                          (gPrefsFile != nullptr ? gPrefsFile : "none") + ")";
  std::string version = VersionText();
  auto common = [&](CLI::App* command) {
    command->add_option("--prefs", prefs, prefsHelp)->type_name("FILE");
    command->set_version_flag("-V,--version", version,
                              "print the versions of xantctl and "
                              "libxantnlm and exit");
  };
  common(&app);

  // The parser keeps references to the bound members and writes them during parse(), so the struct
  // has to live until then. Options that are not given leave the defaults from Tool.h in place.
  StatusOptions statusOptions;
  CLI::App* status = app.add_subcommand(
      "status",
      "List the opens (with their deny modes), locks and waiting lock requests that the\n"
      "database holds now, one per row, as lslocks(8) lists the kernel's locks.");
  status
      ->add_option("-o,--output", statusOptions.columns,
                   "the columns to show, comma-separated; +LIST adds to the default ones")
      ->type_name("LIST");
  status->add_flag("--output-all", statusOptions.allColumns, "show every column");
  status->add_flag("-n,--noheadings", statusOptions.noHeadings, "do not print the headings");
  status->add_flag("-r,--raw", statusOptions.raw, "raw output: cells one blank apart, escaped");
  status->add_flag("-J,--json", statusOptions.json,
                   "one JSON object for scripts: {\"locks\": [a row per object]}");
  // PositiveNumber refuses 0, which stays free to mean that no -p was given.
  status->add_option("-p,--pid", statusOptions.pid, "only the rows of this process")
      ->type_name("PID")
      ->check(CLI::PositiveNumber);
  status->add_flag("--records", statusOptions.records,
                   "the records as they lie instead: processes, files, sessions and locks "
                   "(with -J as one JSON object)");
  status->add_option("path", statusOptions.path, "only the rows of this file")->type_name("PATH");
  status->footer(ColumnHelp() + kExitHelp);
  common(status);

  bool checkJson = false;
  CLI::App* check = app.add_subcommand(
      "check",
      "Verify the database file, or with the etcd back end its keys as of one revision.\n"
      "Exit 0 when sound, 1 when not, 66 when the file is missing, 77 when this user\n"
      "may not read it, 65 when it is shorter than configured, 69 when no etcd member\n"
      "answers.");
  check->add_flag("-J,--json", checkJson, "one JSON object for scripts");
  check->footer(kExitHelp);
  common(check);

  HoldOptions hold;
  CLI::App* holdCommand = app.add_subcommand(
      "hold",
      "Open PATH through the library with deny modes, take range locks, then run COMMAND (or\n"
      "wait for SIGINT, SIGTERM or the end of standard input) and release everything, as\n"
      "flock(1) does. The open and the locks belong to xantctl's own session, not to the\n"
      "command: a SIGKILL of xantctl frees them while the command runs on, and the command\n"
      "inherits nothing of them (as with flock -o).");
  CLI::Option* noWait = holdCommand->add_flag("-n,--nonblock", hold.noWait,
                                              "give up at once on a conflict (exit 1, or -E CODE)");
  CLI::Option* wait =
      holdCommand
          ->add_option("-w,--wait,--timeout", hold.waitSeconds,
                       "wait for at most SECONDS (fractions allowed) on a conflict; a lock "
                       "waits asleep, a refused open is tried again every 50 ms (default: "
                       "wait without limit)")
          ->type_name("SECONDS");
  // Giving both -n and -w is a parse error, so RunHold() does not have to choose between them.
  noWait->excludes(wait);
  // The range is what an exit status can carry: only its low 8 bits reach the parent, so 256 would
  // look like 0.
  holdCommand
      ->add_option("-E,--conflict-exit-code", hold.conflictCode,
                   "the exit status on a conflict with -n or past -w (default 1)")
      ->type_name("CODE")
      ->check(CLI::Range(0, 255));
  holdCommand->add_flag("-o,--close",
                        "accepted as flock(1) takes it: the command never inherits the open or "
                        "its locks, with or without -o");
  // The delimiter splits "r,dw" into the entries "r" and "dw". Without allow_extra_args(false) the
  // vector would go on taking words, and in "--perm r,w FILE" the path would be swallowed as one
  // more permission.
  holdCommand
      ->add_option("--perm", hold.permissions,
                   "open permissions: r read, w write, dr deny read, dw deny write "
                   "(default: r, and w when a write lock is asked for)")
      ->delimiter(',')
      ->allow_extra_args(false)
      ->type_name("r,w,dr,dw");
  // Each --lock adds one string, unsplit: "w:0:4" asks for a write lock on bytes 0 to 3. The text
  // is not checked here but goes to RunHold() as given.
  holdCommand
      ->add_option("--lock", hold.locks,
                   "a read (r) or write (w) lock of LENGTH bytes from OFFSET; repeatable")
      ->allow_extra_args(false)
      ->type_name("r|w:OFFSET:LENGTH");
  holdCommand->add_option("--session", hold.session, "the session value of the open (default 0)")
      ->type_name("N");
  holdCommand
      ->add_option("--lost-signal", hold.lostSignal,
                   "the signal the command gets when the session is lost (the etcd lease ran "
                   "out); xantctl then exits 79 once the command has ended (default TERM)")
      ->type_name("SIGNAL");
  holdCommand
      ->add_option("-c,--command", hold.shellCommand,
                   "run STRING through the shell ($SHELL, else /bin/sh) while holding")
      ->type_name("STRING");
  // Positionals are filled in the order they are added, so path must come before the open-ended
  // command. In "hold f -- ls -l" path gets "f" and command gets "ls" and "-l"; the "--" keeps
  // "-l" from being read as an option of hold.
  holdCommand->add_option("path", hold.path, "the file to open (created when missing)")
      ->required()
      ->type_name("PATH");
  holdCommand->add_option("command", hold.command, "the command to run while holding")
      ->type_name("-- COMMAND [ARG...]");
  holdCommand->footer(kExitHelp);
  common(holdCommand);

  CLI::App* demo = app.add_subcommand(
      "demo",
      "Show the library at work with real processes in a temporary folder: a deny-mode\n"
      "refusal, a lock conflict, a shared read, access checks and a killed process.");
  // Declared apart from common() with its own help text. The value lands in the same prefs, but
  // the demo->parsed() test after the parse keeps it from UsePrefsFile().
  demo->add_option("--prefs", prefs, "accepted for uniformity; the demo writes its own")
      ->type_name("FILE");
  demo->set_version_flag("-V,--version", version, "print the versions and exit");

  // Runs ahead of the parser, so "stauts --help" reports the unknown word instead of printing
  // help.
  if (const char* unknown = UnknownSubcommand(argc, argv)) {
    Fail(std::string("unknown subcommand ") + unknown +
         ": expected status, check, hold or demo (see xantctl --help)");
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and the version are a success; every other parse error is a
    // usage error.
    int code = app.exit(e);
    // The parser's own nonzero codes are folded into the one usage status that kExitHelp
    // documents.
    return code == 0 ? kExitOK : kExitUsage;
  }

  // Has to precede the Run calls, which work on the chosen file. An empty --prefs value counts as
  // not given and leaves the default.
  if (!prefs.empty() && !demo->parsed()) UsePrefsFile(prefs);
  if (status->parsed()) return RunStatus(statusOptions);
  if (check->parsed()) return RunCheck(checkJson);
  if (holdCommand->parsed()) {
    // Can be set only after parse(), since count() is the number of times the option was seen,
    // whatever its value.
    hold.waitGiven = wait->count() > 0;
    return RunHold(hold);
  }
  if (demo->parsed()) return RunDemo();
  // require_subcommand(1) makes parse() throw when no subcommand is given, so this is reached only
  // if one is added above without a branch here.
  return kExitUsage;
}
