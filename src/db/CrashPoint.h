// CrashPoint: named places between two stores of a change to a shared list,
// where the crash-consistency tests stop or kill a process.
//
// Compiled in only with XANT_TEST_HOOKS; in other builds a crash point is an
// empty inline function and costs nothing.
#ifndef XANT_DB_CRASHPOINT_H_
#define XANT_DB_CRASHPOINT_H_

#ifdef XANT_TEST_HOOKS
// Called at every crash point when set (tests only).
extern void (*gCrashPointHook)(const char* name);
inline void CrashPoint(const char* name) noexcept {
  if (gCrashPointHook != nullptr) gCrashPointHook(name);
}
#else
inline void CrashPoint(const char*) noexcept {}
#endif

#endif  // XANT_DB_CRASHPOINT_H_
