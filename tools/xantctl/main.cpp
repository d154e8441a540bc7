// xantctl: see, check and try the shared locks of the xantnlm lock manager
// from a shell. Subcommands: status, check, hold, demo.
#include <CLI/CLI.hpp>

#include "Tool.h"

int main(int argc, char** argv) {
  using namespace xantctl;
  CLI::App app{
      "xantctl: see, check and try the open deny modes and byte-range locks that the\n"
      "xantnlm lock manager keeps in its shared database file."};
  app.require_subcommand(1);
  app.fallthrough();

  std::string prefs;
  std::string prefsHelp =
      std::string("the preferences file that names the database (default ") + gPrefsFile + ")";
  auto addPrefs = [&](CLI::App* command) {
    command->add_option("--prefs", prefs, prefsHelp)->type_name("FILE");
  };
  addPrefs(&app);

  bool statusJson = false;
  CLI::App* status = app.add_subcommand(
      "status", "Show the processes, file forks, sessions and locks the database holds now.");
  status->add_flag("--json", statusJson, "one JSON object for scripts");
  addPrefs(status);

  bool checkJson = false;
  CLI::App* check = app.add_subcommand(
      "check",
      "Verify the database file. Exit 0 when it is sound, 1 when it is not, 2 when it cannot "
      "be read.");
  check->add_flag("--json", checkJson, "one JSON object for scripts");
  addPrefs(check);

  HoldOptions hold;
  CLI::App* holdCommand = app.add_subcommand(
      "hold",
      "Open PATH through the library with deny modes, take range locks, then run COMMAND (or\n"
      "wait for SIGINT, SIGTERM or the end of standard input) and release everything.\n"
      "Exit: COMMAND's own; 1 for a refused open or a lock conflict with -n or past -w;\n"
      "2 for bad arguments or a failed start-up.");
  CLI::Option* noWait =
      holdCommand->add_flag("-n,--nonblock", hold.noWait, "give up at once on a conflict");
  CLI::Option* wait = holdCommand
                          ->add_option("-w,--wait", hold.waitSeconds,
                                       "wait and retry on a conflict for at most SECONDS "
                                       "(default: without limit)")
                          ->type_name("SECONDS")
                          ->check(CLI::NonNegativeNumber);
  noWait->excludes(wait);
  holdCommand
      ->add_option("--perm", hold.permissions,
                   "open permissions: r read, w write, dr deny read, dw deny write "
                   "(default: r, and w when a write lock is asked for)")
      ->delimiter(',')
      ->allow_extra_args(false)
      ->type_name("r,w,dr,dw");
  holdCommand
      ->add_option("--lock", hold.locks,
                   "a read (r) or write (w) lock of LENGTH bytes from OFFSET; repeatable")
      ->allow_extra_args(false)
      ->type_name("r|w:OFFSET:LENGTH");
  holdCommand->add_option("--session", hold.session, "the session value of the open (default 0)")
      ->type_name("N");
  addPrefs(holdCommand);
  holdCommand->add_option("path", hold.path, "the file to open (created when missing)")
      ->required()
      ->type_name("PATH");
  holdCommand->add_option("command", hold.command, "the command to run while holding")
      ->type_name("-- COMMAND [ARG...]");

  CLI::App* demo = app.add_subcommand(
      "demo",
      "Show the library at work with real processes in a temporary folder: a deny-mode\n"
      "refusal, a lock conflict, a shared read, access checks and a killed process.");
  demo->add_option("--prefs", prefs, "accepted for uniformity; the demo writes its own")
      ->type_name("FILE");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help is a success; every other parse error is a usage error.
    int code = app.exit(e);
    return code == 0 ? kExitOK : kExitUsage;
  }

  if (!prefs.empty() && !demo->parsed()) UsePrefsFile(prefs);
  if (status->parsed()) return RunStatus(statusJson);
  if (check->parsed()) return RunCheck(checkJson);
  if (holdCommand->parsed()) return RunHold(hold);
  if (demo->parsed()) return RunDemo();
  return kExitUsage;
}
