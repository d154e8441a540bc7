// ThreadMutex: a recursive in-process mutex over a POSIX threads mutex; the
// lock manager holds one (fMutex) over its list of references.
// ThreadMutexGuard is the scoped holder that an open or a close keeps over
// it while it changes the list.
//
// Concurrency: excludes threads of one process; recursive per thread. The
// file's mutexes (DBMutex) exclude the threads of one process too, but the
// manager's own state (its list of references) does not live in the file:
// this mutex guards it, for a few stores at a time.
#ifndef XANT_DB_THREADMUTEX_H_
#define XANT_DB_THREADMUTEX_H_

#include <pthread.h>

#include <cstdint>

#include "db/ThreadAnnotations.h"

// For the thread-safety analysis a ThreadMutex is a capability; its bodies
// (over the POSIX mutex, which the analysis does not know) are left out.
class XANT_CAPABILITY("mutex") ThreadMutex {
 public:
  ThreadMutex() noexcept;
  ~ThreadMutex();
  ThreadMutex(const ThreadMutex&) = delete;
  ThreadMutex& operator=(const ThreadMutex&) = delete;

  void Grab() noexcept XANT_ACQUIRE();
  [[nodiscard]] bool TryGrab() noexcept XANT_TRY_ACQUIRE(true);
  // The caller is the owner.
  void Release() noexcept XANT_RELEASE();

  uint32_t LockCount() const noexcept { return fLockCount; }
  // Tells the analysis that the calling thread has what the mutex guards to
  // itself without taking it, where it cannot see why: state that no other
  // thread can reach (a forked child's copy of its parent's, whose mutex is
  // in whatever state the parent's threads left it). Checks nothing.
  void AssertExclusive() const noexcept XANT_ASSERT_CAPABILITY(this) {}

 private:
  uint32_t fLockCount;
  pthread_t fOwnerThread;  // written only by the owner, read by any thread
  pthread_mutex_t fPThreadMutex;

  bool OwnedByCaller() const noexcept;
};

// Holds one level of a ThreadMutex from its construction to the end of its
// scope (an exception included).
class XANT_SCOPED_CAPABILITY ThreadMutexGuard {
 public:
  explicit ThreadMutexGuard(ThreadMutex* mutex) noexcept XANT_ACQUIRE(mutex) : fThreadMutex(mutex) {
    fThreadMutex->Grab();
  }
  ~ThreadMutexGuard() XANT_RELEASE() { fThreadMutex->Release(); }
  ThreadMutexGuard(const ThreadMutexGuard&) = delete;
  ThreadMutexGuard& operator=(const ThreadMutexGuard&) = delete;

 private:
  ThreadMutex* fThreadMutex;
};

#endif  // XANT_DB_THREADMUTEX_H_
