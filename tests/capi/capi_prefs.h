/*
 * The preferences file of the C programs' private database: a small one
 * (64 KiB, 64 hash slots, 16 process entries) at dbPath. Uses nothing of
 * the library, so that a program that declares the library's names its own
 * way can use it too.
 */
#ifndef XANT_TESTS_CAPI_CAPI_PREFS_H_
#define XANT_TESTS_CAPI_CAPI_PREFS_H_

/* Writes the preferences to prefsPath, the path XML-escaped; 0 when the
 * file could not be written. */
int CapiWritePrefs(const char *prefsPath, const char *dbPath);

#endif /* XANT_TESTS_CAPI_CAPI_PREFS_H_ */
