/* Writes a minimal XML property list that points the library at a private test database, escaping
   the path so that it cannot break the markup. */
#define _POSIX_C_SOURCE 200809L

#include "capi_prefs.h"

#include <stdio.h>

/* Writes text with the three characters that XML reserves as entities. */
static void PutXmlEscaped(FILE *out, const char *text) {
  /* Works byte by byte, so multi-byte UTF-8 passes through unchanged; a&b comes out as a&amp;b. */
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

int CapiWritePrefs(const char *prefsPath, const char *dbPath) {
  /* Mode "w" empties a file left by an earlier call. */
  FILE *out = fopen(prefsPath, "w");
  if (out == NULL) return 0;
  fputs(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "  <key>DB_Location</key><string>",
      out);
  PutXmlEscaped(out, dbPath);
  fputs(
      "</string>\n"
      "  <key>DB_INIT_SIZE</key><integer>65536</integer>\n"
      "  <key>DB_HASH_TABLE_MAX</key><integer>64</integer>\n"
      "  <key>DB_PROC_TABLE_MAX</key><integer>16</integer>\n"
      "</dict>\n</plist>\n",
      out);
  /* Buffered text may reach the file only at this point, so the result of fclose decides between 1
     and 0. */
  return fclose(out) == 0;
}
