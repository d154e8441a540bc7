// The exit codes of xantctl, the same for the same cause in every subcommand.
// They follow flock(1), which takes them from <sysexits.h>: 1 (or hold -E)
// for a conflict, 64 and up for the causes sysexits names.
#ifndef XANT_TOOLS_XANTCTL_EXITCODE_H_
#define XANT_TOOLS_XANTCTL_EXITCODE_H_

#include <sysexits.h>

namespace xantctl {

constexpr int kExitOK = 0;
constexpr int kExitConflict = 1;      // hold: refused open or lock conflict (-E changes
                                      // it); check: the file is not sound;
                                      // demo: an answer not the expected one
constexpr int kExitUsage = 64;        // bad arguments
constexpr int kExitDataErr = 65;      // the database file is no database of the
                                      // configured layout (shorter than its size)
constexpr int kExitNoInput = 66;      // no such file: the preferences file, the
                                      // database, or PATH (or it cannot be opened)
constexpr int kExitUnavailable = 69;  // no etcd member answers (or the cluster refuses
                                      // us); hold: the command cannot be run
constexpr int kExitSoftware = 70;     // internal: nothing else fits (a library of
                                      // another build, an unexpected status)
constexpr int kExitOSErr = 71;        // the system refused: fork, memory
constexpr int kExitCantCreate = 73;   // hold: PATH cannot be created (read-only
                                      // file system, no space)
constexpr int kExitTempFail = 75;     // a mutex of the database (hold: or the init lock)
                                      // stayed held; try again
constexpr int kExitNoPerm = 77;       // permission denied: the preferences file, the
                                      // database, or PATH
constexpr int kExitConfig = 78;       // the preferences give what the library refuses
// hold: the session was lost while held (the etcd lease ran out: a pause or
// a partition longer than DB_LeaseSeconds), so the locks were no longer
// held for the command. A code of its own, above those of <sysexits.h>.
constexpr int kExitSessionLost = 79;

static_assert(kExitUsage == EX_USAGE && kExitDataErr == EX_DATAERR && kExitNoInput == EX_NOINPUT &&
              kExitUnavailable == EX_UNAVAILABLE && kExitSoftware == EX_SOFTWARE &&
              kExitOSErr == EX_OSERR && kExitCantCreate == EX_CANTCREAT &&
              kExitTempFail == EX_TEMPFAIL && kExitNoPerm == EX_NOPERM &&
              kExitConfig == EX_CONFIG && kExitSessionLost > EX__MAX);

}  // namespace xantctl

#endif  // XANT_TOOLS_XANTCTL_EXITCODE_H_
