#include "db/ThreadMutex.h"

// The bodies work on the POSIX mutex, which the analysis does not know as a
// lock; each is left out of it.

ThreadMutex::ThreadMutex() noexcept : fLockCount(0), fOwnerThread() {
  pthread_mutex_init(&fPThreadMutex, nullptr);
}

ThreadMutex::~ThreadMutex() { pthread_mutex_destroy(&fPThreadMutex); }

// fOwnerThread equals the calling thread only when the caller stored it
// itself (it is cleared before the unlock, and no thread id is 0), so
// reading it without the mutex cannot give a false yes.
bool ThreadMutex::OwnedByCaller() const noexcept {
  pthread_t owner = __atomic_load_n(&fOwnerThread, __ATOMIC_RELAXED);
  return pthread_equal(owner, pthread_self()) != 0;
}

void ThreadMutex::Grab() noexcept XANT_NO_THREAD_SAFETY_ANALYSIS {
  if (!OwnedByCaller()) {
    pthread_mutex_lock(&fPThreadMutex);
    __atomic_store_n(&fOwnerThread, pthread_self(), __ATOMIC_RELAXED);
  }
  ++fLockCount;
}

bool ThreadMutex::TryGrab() noexcept XANT_NO_THREAD_SAFETY_ANALYSIS {
  if (!OwnedByCaller()) {
    if (pthread_mutex_trylock(&fPThreadMutex) != 0) return false;
    __atomic_store_n(&fOwnerThread, pthread_self(), __ATOMIC_RELAXED);
  }
  ++fLockCount;
  return true;
}

void ThreadMutex::Release() noexcept XANT_NO_THREAD_SAFETY_ANALYSIS {
  if (--fLockCount == 0) {
    __atomic_store_n(&fOwnerThread, pthread_t(), __ATOMIC_RELAXED);
    pthread_mutex_unlock(&fPThreadMutex);
  }
}
