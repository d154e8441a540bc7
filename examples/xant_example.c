/*
 * xant_example: starts the lock manager on a private database and tells, in
 * plain words, what that did.
 *
 * It writes a preferences file into a new temporary folder (the database in
 * the same folder, default sizes), points gPrefsFile at it, calls XantInit,
 * then looks at the database file from outside: its path and size, and
 * whether this process is listed in the file's process table. It shuts down
 * with XantClose and removes the folder.
 *
 * The process table starts at byte 40 of the file: a 16-byte mutex, a 4-byte
 * entry count, then 12-byte entries {int32 pid, uint64 syncedAt} with the
 * 64-bit field at 4-byte alignment, in the machine's byte order.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "XantNLM.h"

enum {
  kPIDTableOffset = 40,
  kPIDTableCapacityOffset = kPIDTableOffset + 16,
  kPIDEntriesOffset = kPIDTableOffset + 20,
  kPIDEntrySize = 12
};

/* Looks for pid in the process table of the database file. Returns 1 when
 * listed, 0 when not, -1 when the file cannot be read. *outCapacity gets the
 * table's size. */
static int ProcessListed(const char *dbPath, int32_t pid, uint32_t *outCapacity) {
  FILE *in = fopen(dbPath, "rb");
  if (in == NULL) return -1;
  int listed = -1;
  uint32_t capacity = 0;
  if (fseek(in, kPIDTableCapacityOffset, SEEK_SET) == 0 &&
      fread(&capacity, sizeof capacity, 1, in) == 1 &&
      fseek(in, kPIDEntriesOffset, SEEK_SET) == 0) {
    listed = 0;
    for (uint32_t i = 0; i < capacity; ++i) {
      unsigned char entry[kPIDEntrySize];
      if (fread(entry, sizeof entry, 1, in) != 1) {
        listed = -1;
        break;
      }
      int32_t entryPID;
      memcpy(&entryPID, entry, sizeof entryPID);
      if (entryPID == pid) {
        listed = 1;
        break;
      }
    }
  }
  fclose(in);
  *outCapacity = capacity;
  return listed;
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

int main(void) {
  const char *tmp = getenv("TMPDIR");
  char folder[512];
  snprintf(folder, sizeof folder, "%s/xant-example-XXXXXX",
           tmp != NULL && *tmp != '\0' ? tmp : "/tmp");
  if (mkdtemp(folder) == NULL) {
    perror("xant_example: cannot make a temporary folder");
    return 1;
  }
  char prefsPath[600], dbPath[600];
  snprintf(prefsPath, sizeof prefsPath, "%s/prefs.plist", folder);
  snprintf(dbPath, sizeof dbPath, "%s/nlm.db", folder);

  FILE *prefs = fopen(prefsPath, "w");
  if (prefs == NULL) {
    perror("xant_example: cannot write the preferences file");
    rmdir(folder);
    return 1;
  }
  fputs(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "  <key>DB_Location</key><string>",
      prefs);
  PutXmlEscaped(prefs, dbPath);
  fputs("</string>\n</dict>\n</plist>\n", prefs);
  fclose(prefs);
  printf(
      "Wrote the preferences file %s,\n  which puts the database at %s with the default sizes.\n",
      prefsPath, dbPath);

  gPrefsFile = prefsPath;
  XantStatus status = XantInit();
  printf("Started the lock manager in process %d: %s (%d).\n", (int)getpid(), errStr(status),
         (int)status);
  int ok = status == XantNoErr;

  struct stat st;
  if (stat(dbPath, &st) == 0) {
    printf("The database file %s exists and holds %lld bytes.\n", dbPath, (long long)st.st_size);
  } else {
    printf("The database file %s does not exist.\n", dbPath);
    ok = 0;
  }

  uint32_t capacity = 0;
  int listed = ProcessListed(dbPath, (int32_t)getpid(), &capacity);
  if (listed == 1) {
    printf("This process (%d) is listed in the file's process table of %u entries.\n",
           (int)getpid(), (unsigned)capacity);
  } else {
    printf("This process (%d) is %s the file's process table.\n", (int)getpid(),
           listed == 0 ? "NOT listed in" : "unable to read");
    ok = 0;
  }

  status = XantClose();
  printf("Shut the lock manager down: %s (%d).\n", errStr(status), (int)status);
  if (status != XantNoErr) ok = 0;
  if (ProcessListed(dbPath, (int32_t)getpid(), &capacity) == 0) {
    printf("After the shut-down this process is no longer listed.\n");
  }

  unlink(dbPath);
  unlink(prefsPath);
  if (rmdir(folder) == 0) {
    printf("Removed the temporary folder %s.\n", folder);
  } else {
    perror("xant_example: cannot remove the temporary folder");
    ok = 0;
  }
  return ok ? 0 : 1;
}
