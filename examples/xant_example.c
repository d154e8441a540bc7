/*
 * xant_example: two processes share a file through the lock manager.
 *
 * The parent opens a file for reading and writing and denies other opens the
 * right to write it, then takes a write lock on its first 100 bytes. A child
 * (fork, then a start-up of its own) tries what another program would:
 *
 *   1. to open the file for writing: refused by the parent's deny-write;
 *   2. to open it for reading: allowed, a reader is not denied;
 *   3. to take the kernel's exclusive flock on it: refused as well, since a
 *      deny-mode open also holds a whole-file flock (what `flock -n -x`
 *      meets from a shell);
 *   4. to read-lock bytes 0 to 9 and to check a read of bytes 50 to 59:
 *      both meet the parent's write lock;
 *   5. to read-lock bytes 200 to 299, which nobody holds;
 *   6. to wait for the lock of step 4, which the parent then gives back.
 *
 * Each step prints the status it got and what that means; the program exits
 * 0 only when every step got the status the comment above says.
 *
 * Everything lives in a new temporary folder (removed at the end): the
 * preferences file, the database file it names, and the shared file; so the
 * program runs anywhere, without root and without touching the system's
 * database. The two processes take turns through a pair of pipes, so the
 * output comes in the same order every time.
 */
#define _POSIX_C_SOURCE 200809L
#define _DEFAULT_SOURCE /* flock(2) */

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "XantNLM.h"

/* Session numbers: a session is a pid and a number that the caller picks
 * (a file server would use one per client connection). */
enum { kParentSession = 1, kChildSession = 7 };

static const char *gWho = "parent";
static int gFailures = 0;

/* Prints one step and the status it got; counts an unexpected one. */
static void Report(const char *step, XantStatus got, XantStatus expected) {
  int ok = got == expected;
  printf("[%s] %-52s %s%s\n", gWho, step, XantStatusName(got),
         ok ? "" : "   <-- not what was expected");
  if (!ok) ++gFailures;
  fflush(stdout);
}

static void Say(const char *text) {
  printf("[%s] %s\n", gWho, text);
  fflush(stdout);
}

/* The two processes take turns by passing one byte through a pipe. */
static void Signal(int fd) {
  char token = '.';
  while (write(fd, &token, 1) < 0 && errno == EINTR) {
  }
}

static int Await(int fd) {
  char token;
  ssize_t got;
  do {
    got = read(fd, &token, 1);
  } while (got < 0 && errno == EINTR);
  return got == 1;
}

/* Writes text with the three characters that XML reserves as entities. */
static void PutXmlEscaped(FILE *out, const char *text) {
  for (; *text != '\0'; ++text) {
    switch (*text) {
      case '&':
        fputs("&amp;", out);
        break;
      case '<':
        fputs("&lt;", out);
        break;
      case '>':
        fputs("&gt;", out);
        break;
      default:
        fputc(*text, out);
    }
  }
}

/* A preferences file that puts the database at dbPath with default sizes. */
static int WritePrefs(const char *prefsPath, const char *dbPath) {
  FILE *prefs = fopen(prefsPath, "w");
  if (prefs == NULL) return 0;
  fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        "  <key>DB_Location</key><string>",
        prefs);
  PutXmlEscaped(prefs, dbPath);
  fputs("</string>\n</dict>\n</plist>\n", prefs);
  return fclose(prefs) == 0;
}

/* Starts the library in this process; says why when it cannot. */
static int Start(void) {
  XantStatus status = XantInit();
  Report("XantInit", status, XantNoErr);
  if (status != XantNoErr && XantLastError()[0] != '\0') {
    printf("[%s]   because: %s\n", gWho, XantLastError());
  }
  return status == XantNoErr;
}

/* The other program. toParent and fromParent are its ends of the pipes. */
static int RunChild(const char *path, int toParent, int fromParent) {
  gWho = "child ";
  /* The parent's start-up does not carry over a fork: every call answers
   * XantNotInitializedErr until this process starts the library itself. */
  Report("a call before the child's own XantInit", XantCloseRef(NULL), XantNotInitializedErr);
  if (!Start()) return 1;

  NLMData *writer = NULL;
  Report("1. open for writing (the parent denies writes)",
         XantPosixOpen(path, XantDataFork, XantRead | XantWrite, O_RDWR, 0, &writer,
                       kChildSession, false),
         XantOpenDenied);

  NLMData *reader = NULL;
  XantStatus opened = XantPosixOpen(path, XantDataFork, XantRead, O_RDONLY, 0, &reader,
                                    kChildSession, false);
  Report("2. open for reading", opened, XantNoErr);
  if (opened != XantNoErr) {
    XantClose();
    return 1;
  }

  /* A descriptor of the file outside the library: the kernel's flock. */
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  int flocked = fd >= 0 ? flock(fd, LOCK_EX | LOCK_NB) : -1;
  int flockError = errno;
  printf("[%s] %-52s %s\n", gWho, "3. flock(LOCK_EX | LOCK_NB) on a plain descriptor",
         flocked == 0 ? "taken" : strerror(flockError));
  if (flocked == 0 || flockError != EWOULDBLOCK) ++gFailures;
  if (fd >= 0) close(fd);

  Report("4. read lock of bytes 0-9 (the parent holds 0-99)",
         XantByteRangeLock(reader, XantReadLock, 0, 10), XantLockConflict);
  Report("   may bytes 50-59 be read now?", XantCanRead(reader, 50, 10), XantLockConflict);
  Report("5. read lock of bytes 200-299", XantByteRangeLock(reader, XantReadLock, 200, 100),
         XantNoErr);

  Say("6. asks the parent to give its lock back, and waits for bytes 0-9");
  Signal(toParent);
  /* The wait ends as soon as the parent's unlock lets the lock through,
   * whichever of the two comes first; ten seconds is only a bound. */
  XantStatus waited = XantByteRangeLockWait(reader, XantReadLock, 0, 10, 10000);
  (void)Await(fromParent); /* the parent has told of its unlock */
  Report("   read lock of bytes 0-9, waiting up to 10 s", waited, XantNoErr);
  Report("   may bytes 50-59 be read now?", XantCanRead(reader, 50, 10), XantNoErr);

  /* Closing the reference gives back its session's locks; XantClose would
   * close every reference still open. */
  Report("XantCloseRef (drops the child's two locks)", XantCloseRef(reader), XantNoErr);
  Report("XantClose", XantClose(), XantNoErr);
  Signal(toParent);
  return gFailures == 0 ? 0 : 1;
}

static int RunParent(const char *path) {
  printf("libxantnlm %s (built against the header of %s)\n", XantVersion(),
         XANT_VERSION_STRING);
  if (!Start()) return 1;

  NLMData *ref = NULL;
  XantStatus opened = XantPosixOpen(path, XantDataFork, XantRead | XantWrite | XantDenyWrite,
                                    O_RDWR | O_CREAT, 0644, &ref, kParentSession, false);
  printf("[%s] opens %s as %s\n", gWho, path, permStr(XantRead | XantWrite | XantDenyWrite));
  Report("XantPosixOpen", opened, XantNoErr);
  if (opened != XantNoErr) {
    XantClose();
    return 1;
  }
  Report("write lock of bytes 0-99", XantByteRangeLock(ref, XantWriteLock, 0, 100), XantNoErr);
  Report("may this reference write bytes 0-99?", XantCanWrite(ref, 0, 100), XantNoErr);

  int toChild[2], toParent[2];
  if (pipe(toChild) != 0 || pipe(toParent) != 0) {
    perror("xant_example: pipe");
    XantClose();
    return 1;
  }
  fflush(stdout); /* or the child would print the parent's buffer again */
  pid_t child = fork();
  if (child < 0) {
    perror("xant_example: fork");
    XantClose();
    return 1;
  }
  if (child == 0) {
    close(toChild[1]);
    close(toParent[0]);
    _exit(RunChild(path, toParent[1], toChild[0]));
  }
  close(toChild[0]);
  close(toParent[1]);

  if (!Await(toParent[0])) {
    Say("the child ended early");
    ++gFailures;
  } else {
    Report("gives back its write lock of bytes 0-99",
           XantByteRangeUnlock(ref, XantWriteLock, 0, 100), XantNoErr);
    Signal(toChild[1]);
    (void)Await(toParent[0]);
  }
  int childStatus = 0;
  while (waitpid(child, &childStatus, 0) < 0 && errno == EINTR) {
  }
  int childOK = WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0;
  printf("[%s] the child %s\n", gWho, childOK ? "got what it expected" : "did not");
  if (!childOK) ++gFailures;

  Report("XantCloseRef", XantCloseRef(ref), XantNoErr);
  Report("XantClose", XantClose(), XantNoErr);
  return gFailures == 0 ? 0 : 1;
}

int main(void) {
  const char *tmp = getenv("TMPDIR");
  char folder[512];
  snprintf(folder, sizeof folder, "%s/xant-example-XXXXXX",
           tmp != NULL && *tmp != '\0' ? tmp : "/tmp");
  if (mkdtemp(folder) == NULL) {
    perror("xant_example: cannot make a temporary folder");
    return 1;
  }
  char prefsPath[600], dbPath[600], dataPath[600];
  snprintf(prefsPath, sizeof prefsPath, "%s/prefs.plist", folder);
  snprintf(dbPath, sizeof dbPath, "%s/nlm.db", folder);
  snprintf(dataPath, sizeof dataPath, "%s/shared.dat", folder);
  if (!WritePrefs(prefsPath, dbPath)) {
    perror("xant_example: cannot write the preferences file");
    rmdir(folder);
    return 1;
  }
  /* Read by XantInit in each process; set before the first start-up. */
  gPrefsFile = prefsPath;
  printf("A private database: %s (named by %s)\n", dbPath, prefsPath);

  int result = RunParent(dataPath);

  unlink(dataPath);
  unlink(dbPath);
  unlink(prefsPath);
  rmdir(folder);
  printf("%s\n", result == 0 ? "Every step went as expected." : "Some step went otherwise.");
  return result;
}
