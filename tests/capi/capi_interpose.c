/*
 * A program that defines functions and a variable under names the shared
 * library exports, and uses them as its own: the library must go on using
 * its own. Linked with libxantnlm.so alone. The program's
 *   - GetElapsedMilliSeconds stands still, so a library that read the time
 *     through it would never end a timed wait;
 *   - nlm_yield and HostCloseFork count their calls and do nothing else;
 *   - XantStatusName names every status "interposed";
 *   - gPID is a variable of its own, which it sets to a pid that is no
 *     process once the library has started.
 * A forked child then meets the parent's write lock: it must be refused
 * (the lock is recorded under the parent's real pid, which is alive), and a
 * 300 ms wait for it must end with XantLockConflict while the parent still
 * holds it (the parent lets go only after the child's answer; an alarm ends
 * a child whose wait never ends). A fork opened by reference must be closed
 * by the library's own HostCloseFork. Exits 0 only when all of it holds.
 */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "XantHost.h"
#include "XantNLM.h"
#include "capi_prefs.h"

static int yields = 0;
static int forkCloses = 0;

uint64_t GetElapsedMilliSeconds(void) { return 1000; }
void nlm_yield(void) { ++yields; }
const char *XantStatusName(XantStatus status) {
  (void)status;
  return "interposed";
}
int32_t HostCloseFork(int16_t forkRefNum) {
  (void)forkRefNum;
  ++forkCloses;
  return 0;
}
int32_t gPID = 12345;

static int failures = 0;

static void Check(const char *what, int ok) {
  printf("%-58s %s\n", what, ok ? "yes" : "NO  <-- unexpected");
  if (!ok) ++failures;
}

/* The child: its own start-up, then the lock and the timed wait that the
 * parent's lock refuses. Writes the two statuses to the pipe. */
static int RunChild(const char *filePath, int out) {
  alarm(20); /* a wait that never ends fails the test instead of hanging it */
  int32_t statuses[2] = {-1, -1};
  NLMData *ref = NULL;
  if (XantInit() == XantNoErr && XantPosixOpen(filePath, XantDataFork, XantRead | XantWrite, 0, 0,
                                               &ref, 2, false) == XantNoErr) {
    statuses[0] = XantByteRangeLock(ref, XantWriteLock, 0, 10);
    statuses[1] = XantByteRangeLockWait(ref, XantWriteLock, 0, 10, 300);
  }
  ssize_t written = write(out, statuses, sizeof statuses);
  return written == (ssize_t)sizeof statuses ? 0 : 1;
}

int main(void) {
  const char *tmp = getenv("TMPDIR");
  char folder[512];
  snprintf(folder, sizeof folder, "%s/xant-interpose-XXXXXX",
           tmp != NULL && *tmp != '\0' ? tmp : "/tmp");
  if (mkdtemp(folder) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  char prefsPath[600], dbPath[600], filePath[600];
  snprintf(prefsPath, sizeof prefsPath, "%s/prefs.plist", folder);
  snprintf(dbPath, sizeof dbPath, "%s/nlm.db", folder);
  snprintf(filePath, sizeof filePath, "%s/shared-file", folder);
  int fd = open(filePath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || close(fd) != 0 || !CapiWritePrefs(prefsPath, dbPath)) {
    perror("setting up the folder");
    return 1;
  }
  gPrefsFile = prefsPath;

  Check("XantInit", XantInit() == XantNoErr);
  Check("the library tells the program's gPID the pid", gPID == (int32_t)getpid());
  gPID = 999999; /* the program's own variable, put to its own use */

  NLMData *ref = NULL;
  Check("XantPosixOpen", XantPosixOpen(filePath, XantDataFork, XantRead | XantWrite, 0, 0, &ref, 1,
                                       false) == XantNoErr);
  Check("XantByteRangeLock write [0, 9]",
        XantByteRangeLock(ref, XantWriteLock, 0, 10) == XantNoErr);

  int channel[2];
  if (pipe(channel) != 0) {
    perror("pipe");
    return 1;
  }
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    _exit(RunChild(filePath, channel[1]));
  }
  close(channel[1]);
  int32_t statuses[2] = {-1, -1};
  ssize_t got = read(channel[0], statuses, sizeof statuses);
  int childStatus = 0;
  waitpid(child, &childStatus, 0);
  Check("the child answered",
        got == (ssize_t)sizeof statuses && WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0);
  Check("the child's lock is refused by the live holder", statuses[0] == XantLockConflict);
  Check("the child's 300 ms wait ends while the holder holds on", statuses[1] == XantLockConflict);
  Check("XantByteRangeUnlock", XantByteRangeUnlock(ref, XantWriteLock, 0, 10) == XantNoErr);
  Check("XantCloseRef", XantCloseRef(ref) == XantNoErr);

  HostFileRef hostRef;
  NLMData *forkRef = NULL;
  Check("HostMakeFileRefFromPath", HostMakeFileRefFromPath(filePath, &hostRef) == 0);
  Check("XantVerdaOpen", XantVerdaOpen(&hostRef, XantDataFork, XantRead, &forkRef, 3) == XantNoErr);
  int16_t forkNumber = XantGetForkRefNum(forkRef);
  Check("the reference has a fork", forkNumber != 0 && HostGetForkDescriptor(forkNumber) >= 0);
  Check("XantCloseRef of the fork", XantCloseRef(forkRef) == XantNoErr);
  Check("the library's own HostCloseFork closed the fork",
        forkCloses == 0 && HostGetForkDescriptor(forkNumber) == -1);
  Check("the program's nlm_yield was never called by the library", yields == 0);
  Check("XantClose", XantClose() == XantNoErr);

  unlink(filePath);
  unlink(dbPath);
  unlink(prefsPath);
  rmdir(folder);
  if (failures != 0) {
    printf("%d checks went wrong\n", failures);
    return 1;
  }
  return 0;
}
