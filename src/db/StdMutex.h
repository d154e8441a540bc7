// StdMutex: a std::mutex that the thread-safety analysis knows as a lock,
// for state of one process that members name as GUARDED_BY it (the etcd
// store's sessions and waits), with StdMutexLock, its scoped holder. The
// standard library's own mutex carries no annotations, so a member guarded
// by it could not be checked.
//
// Concurrency: that of std::mutex (not recursive).
#ifndef XANT_DB_STDMUTEX_H_
#define XANT_DB_STDMUTEX_H_

#include <mutex>

#include "db/ThreadAnnotations.h"

class XANT_CAPABILITY("mutex") StdMutex {
 public:
  StdMutex() = default;
  StdMutex(const StdMutex&) = delete;
  StdMutex& operator=(const StdMutex&) = delete;

  // The bodies call std::mutex, which the analysis does not know as a
  // lock: left out of it.
  void Lock() XANT_ACQUIRE() XANT_NO_THREAD_SAFETY_ANALYSIS { fMutex.lock(); }
  void Unlock() XANT_RELEASE() XANT_NO_THREAD_SAFETY_ANALYSIS { fMutex.unlock(); }

 private:
  std::mutex fMutex;
};

class XANT_SCOPED_CAPABILITY StdMutexLock {
 public:
  explicit StdMutexLock(StdMutex& mutex) XANT_ACQUIRE(mutex) : fMutex(mutex) { fMutex.Lock(); }
  ~StdMutexLock() XANT_RELEASE() { fMutex.Unlock(); }
  StdMutexLock(const StdMutexLock&) = delete;
  StdMutexLock& operator=(const StdMutexLock&) = delete;

 private:
  StdMutex& fMutex;
};

#endif  // XANT_DB_STDMUTEX_H_
