/*
 * A program that defines variables of its own types under names of the
 * library's exported variables: gPrefsFile a character array, gPID a 16-bit
 * number. They are not the library's variables (the dynamic linker cannot
 * tell a program's definition from a copy of the library's, but their sizes
 * differ from the library's objects): the library must neither read the
 * array as the preferences file's path (its first bytes taken for a pointer
 * crashed the start-up) nor write its 32-bit pid into the 16-bit number.
 * The preferences file is named by XANT_PREFS instead. Built twice, as a
 * position-independent executable and as one that is not. Exits 0 only when
 * all of it holds.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "capi_prefs.h"

/* Declared here, not through XantNLM.h, whose declarations of these names
 * have the library's types. */
extern int32_t XantInit(void);
extern int32_t XantClose(void);
extern const char *XantLastError(void);

/* Visible to the dynamic linker, as a program's variables are unless it is
 * built with hidden visibility (as this project builds its own). */
__attribute__((visibility("default"))) char gPrefsFile[16] = "not a pointer";
__attribute__((visibility("default"))) int16_t gPID = 7;

int main(void) {
  const char *tmp = getenv("TMPDIR");
  char folder[512];
  snprintf(folder, sizeof folder, "%s/xant-foreign-XXXXXX",
           tmp != NULL && *tmp != '\0' ? tmp : "/tmp");
  if (mkdtemp(folder) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  char prefsPath[600], dbPath[600];
  snprintf(prefsPath, sizeof prefsPath, "%s/prefs.plist", folder);
  snprintf(dbPath, sizeof dbPath, "%s/nlm.db", folder);
  if (!CapiWritePrefs(prefsPath, dbPath) || setenv("XANT_PREFS", prefsPath, 1) != 0) return 1;

  int failures = 0;
  int32_t status = XantInit();
  if (status != 0) {
    printf("XantInit: %d (%s)\n", (int)status, XantLastError());
    ++failures;
  }
  if (access(dbPath, F_OK) != 0) {
    printf("the database named by XANT_PREFS was not made\n");
    ++failures;
  }
  if (strcmp(gPrefsFile, "not a pointer") != 0 || gPID != 7) {
    printf("the program's own variables changed: \"%.15s\", %d\n", gPrefsFile, (int)gPID);
    ++failures;
  }
  if (status == 0 && XantClose() != 0) ++failures;
  if (gPID != 7) {
    printf("the shut-down wrote into the program's gPID: %d\n", (int)gPID);
    ++failures;
  }
  unlink(dbPath);
  unlink(prefsPath);
  rmdir(folder);
  return failures == 0 ? 0 : 1;
}
