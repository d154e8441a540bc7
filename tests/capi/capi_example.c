/*
 * A C11 client of the shared library, linked with libxantnlm.so alone: it
 * starts the library on a private database, opens a file with a deny-write
 * open, takes and drops a write lock, closes everything, and exits 0 only
 * when every step gave the expected status.
 */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "XantNLM.h"
#include "capi_prefs.h"

static int failures = 0;

/* Prints the step and its status in words; counts a status other than the
 * expected one as a failure. */
static void Step(const char *what, XantStatus status, XantStatus expected) {
  int ok = status == expected;
  printf("%-44s %6d %s%s\n", what, (int)status, errStr(status), ok ? "" : "  <-- unexpected");
  if (!ok) ++failures;
}

static void Check(const char *what, int ok) {
  printf("%-44s %s\n", what, ok ? "yes" : "NO  <-- unexpected");
  if (!ok) ++failures;
}

int main(void) {
  const char *tmp = getenv("TMPDIR");
  char folder[512];
  snprintf(folder, sizeof folder, "%s/xant-capi-XXXXXX",
           tmp != NULL && *tmp != '\0' ? tmp : "/tmp");
  if (mkdtemp(folder) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  char prefsPath[600], dbPath[600], filePath[600], rsrcFolder[600];
  snprintf(prefsPath, sizeof prefsPath, "%s/prefs.plist", folder);
  snprintf(dbPath, sizeof dbPath, "%s/nlm.db", folder);
  snprintf(filePath, sizeof filePath, "%s/shared-file", folder);
  snprintf(rsrcFolder, sizeof rsrcFolder, "%s/.rsrc", folder);
  if (!CapiWritePrefs(prefsPath, dbPath)) {
    perror("writing the preferences file");
    rmdir(folder);
    return 1;
  }
  gPrefsFile = prefsPath;

  Step("XantInit", XantInit(), XantNoErr);
  Check("gPID is this process", gPID == (int32_t)getpid());
  /* The descriptor of a lost session, through the version node XANTNLM_1.2:
   * on the database file it is there and never becomes readable. */
  Check("a lost-session descriptor", XantSessionLostFD() >= 0);

  NLMData *ref = NULL;
  Step("XantPosixOpen read+write, deny write",
       XantPosixOpen(filePath, XantDataFork, XantRead | XantWrite | XantDenyWrite, O_CREAT, 0600,
                     &ref, 1, false),
       XantNoErr);
  Check("the open handed back a reference", ref != NULL);
  Check("the reference has a descriptor", XantGetDescriptor(ref) >= 0);
  Check("a path open has no fork number", XantGetForkRefNum(ref) == 0);

  Step("XantByteRangeLock write [0, 99]", XantByteRangeLock(ref, XantWriteLock, 0, 100), XantNoErr);
  Step("XantCanWrite [0, 99] through the lock", XantCanWrite(ref, 0, 100), XantNoErr);
  Step("XantByteRangeUnlock write [0, 99]", XantByteRangeUnlock(ref, XantWriteLock, 0, 100),
       XantNoErr);
  Step("XantCloseRef", XantCloseRef(ref), XantNoErr);
  Step("XantCloseRef(NULL)", XantCloseRef(NULL), XantDBInvalidRefErr);
  Step("XantClose", XantClose(), XantNoErr);
  Step("XantClose when not started", XantClose(), XantNotInitializedErr);
  Check("no lost-session descriptor when not started", XantSessionLostFD() == -1);

  struct stat st;
  Check("the database file has its configured size", stat(dbPath, &st) == 0 && st.st_size == 65536);

  unlink(filePath);
  unlink(dbPath);
  unlink(prefsPath);
  rmdir(rsrcFolder); /* only if something made one */
  if (rmdir(folder) != 0) {
    perror("removing the temporary folder");
    ++failures;
  }
  printf("%s\n", failures == 0 ? "all steps as expected" : "some steps went wrong");
  return failures == 0 ? 0 : 1;
}
