// ThreadMutex: a recursive in-process mutex over a POSIX threads mutex; the
// lock manager holds one (fMutex). ThreadMutexGuard is the scoped holder
// that every exported call keeps over it.
//
// Concurrency: excludes threads of one process; recursive per thread. The
// database mutex and the init lock exclude processes only, so this is what
// keeps two threads of one process from changing the shared file together:
// every exported call that keeps a guard takes one grab through it for its
// whole run.
#ifndef XANT_DB_THREADMUTEX_H_
#define XANT_DB_THREADMUTEX_H_

#include <pthread.h>

#include <cstdint>

class ThreadMutex {
 public:
  ThreadMutex() noexcept;
  ~ThreadMutex();
  ThreadMutex(const ThreadMutex&) = delete;
  ThreadMutex& operator=(const ThreadMutex&) = delete;

  void Grab() noexcept;
  [[nodiscard]] bool TryGrab() noexcept;
  // The caller is the owner.
  void Release() noexcept;

  uint32_t LockCount() const noexcept { return fLockCount; }

 private:
  uint32_t fLockCount;
  pthread_t fOwnerThread;  // written only by the owner, read by any thread
  pthread_mutex_t fPThreadMutex;

  bool OwnedByCaller() const noexcept;
};

class ThreadMutexGuard {
 public:
  explicit ThreadMutexGuard(ThreadMutex* mutex) noexcept : fThreadMutex(mutex), fGrabCount(0) {}
  ~ThreadMutexGuard() {
    while (fGrabCount > 0) {
      fThreadMutex->Release();
      --fGrabCount;
    }
  }
  ThreadMutexGuard(const ThreadMutexGuard&) = delete;
  ThreadMutexGuard& operator=(const ThreadMutexGuard&) = delete;

  void Grab() noexcept {
    fThreadMutex->Grab();
    ++fGrabCount;
  }
  int32_t GrabCount() const noexcept { return fGrabCount; }

 private:
  ThreadMutex* fThreadMutex;
  int32_t fGrabCount;
};

#endif  // XANT_DB_THREADMUTEX_H_
