// Clang's thread-safety attributes, in short macros: they state in the types
// which lock guards a member and which lock a function needs, takes or lets
// go, so that a clang build with -Wthread-safety (make check-thread-safety)
// checks every call. Other compilers see nothing.
//
// The analysis knows locks of one process only, by the expression that names
// them. What it cannot know, the comment of each mutex says: the mutexes in
// the database file belong to processes, not threads, and a holder that dies
// leaves its hold in the file until another process breaks it.
#ifndef XANT_DB_THREADANNOTATIONS_H_
#define XANT_DB_THREADANNOTATIONS_H_

#if defined(__clang__)
#define XANT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define XANT_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define XANT_CAPABILITY(name) XANT_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock for their lifetime (a guard).
#define XANT_SCOPED_CAPABILITY XANT_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the lock held.
#define XANT_GUARDED_BY(x) XANT_THREAD_ANNOTATION(guarded_by(x))
// The caller holds the lock, and still holds it on return.
#define XANT_REQUIRES(...) XANT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller does not hold the lock (the function takes it).
#define XANT_EXCLUDES(...) XANT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes the lock (with no argument: the object's own).
#define XANT_ACQUIRE(...) XANT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function lets go of the lock.
#define XANT_RELEASE(...) XANT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function takes the lock exactly when it returns the given value.
#define XANT_TRY_ACQUIRE(...) XANT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller holds the lock, as the analysis cannot see (a hold handed
// over at run time): from the call on it counts as held.
#define XANT_ASSERT_CAPABILITY(x) XANT_THREAD_ANNOTATION(assert_capability(x))
// The function returns the lock named; for accessors that name a capability.
#define XANT_RETURN_CAPABILITY(x) XANT_THREAD_ANNOTATION(lock_returned(x))
// The function is left out of the analysis; each use says why.
#define XANT_NO_THREAD_SAFETY_ANALYSIS XANT_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // XANT_DB_THREADANNOTATIONS_H_
