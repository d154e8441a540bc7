// EtcdLease: the one lease of this process, under which every session and
// lock key it writes lives, and the library thread that keeps it alive.
//
// The thread sends a keep-alive every third of the time to live, on the
// Lease service's KeepAlive stream. The lease is held until the moment its
// time to live, counted from the sending of the last keep-alive that was
// answered, has passed: counted from the sending, not the answer, so that
// this process never believes in a lease that the cluster has already let
// go (the cluster counts from the moment the keep-alive reached it, later).
//
// States of the lease, one epoch each:
//
//   (none) --Acquire--> HELD --answer TTL <= 0, a call that found it gone,
//                               or no answer for longer than the TTL--> LOST
//   LOST --Acquire--> HELD (a new lease, the next epoch)
//
// Fencing: a session made under epoch e is served only while Holds(e); a
// lost lease is never renewed, and every later call on a session of its
// epoch answers XantSessionLostErr, since the cluster may have given that
// session's ranges to others meanwhile. A pause of the whole process (a
// SIGSTOP, a long swap) is seen by the first call after it, by the clock,
// whether or not the thread has run yet, and by a call it caught between
// its answer and its return, which looks at Holds again before it returns
// (EtcdLockStore.h: answers after the lease).
//
// Telling the host: every passage from HELD to LOST raises LostFD(), an
// eventfd that the host polls (XantSessionLostFD), whichever of the thread
// or a call found the loss first. The thread wakes at the lease's end as
// well as for each keep-alive, so it finds the loss by itself when the
// lease runs out (later only by a keep-alive still in flight, at most a
// third of the time to live), and at once when the whole process resumes
// from a pause (its waits are counted on the monotonic clock, which ran on
// during the pause). Nothing can tell a process that is not running: it
// learns of its loss only when it runs again.
//
// Concurrency: fMutex guards every field below it; the thread and the
// callers' threads meet only there. The client is shared (EtcdClient is
// safe from any thread).
#ifndef XANT_ETCD_ETCDLEASE_H_
#define XANT_ETCD_ETCDLEASE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "XantNLM.h"
#include "etcd/EtcdClient.h"

class EtcdLease {
 public:
  using Clock = std::chrono::steady_clock;

  // Makes LostFD(), which is -1 when no eventfd could be made.
  EtcdLease(EtcdClient& client, int64_t ttlSeconds);
  // Stops the thread and revokes the lease (its keys go at once); closes
  // LostFD().
  ~EtcdLease();
  EtcdLease(const EtcdLease&) = delete;
  EtcdLease& operator=(const EtcdLease&) = delete;

  // The lease for new keys: the one held, or, when none is held, a new one
  // granted now (starting the thread the first time).
  [[nodiscard]] XantStatus Acquire(int64_t* id, uint64_t* epoch) noexcept;
  // Whether the lease of this epoch is still held.
  bool Holds(uint64_t epoch) noexcept;
  // A call learnt from the cluster that the lease of this epoch is gone.
  void MarkLost(uint64_t epoch) noexcept;
  // The time to live the cluster granted, in seconds.
  int64_t TTLSeconds() const noexcept { return fTTLSeconds; }
  // Readable once a lease held has been lost (host/EventFD.h); never
  // cleared by the lease: the host reads it.
  int LostFD() const noexcept { return fLostFD; }

 private:
  void Run();
  bool HoldsLocked(Clock::time_point now);
  // HELD -> LOST, told on LostFD(); nothing when no lease is held.
  void LoseLocked();

  EtcdClient& fClient;
  const int64_t fTTLSeconds;
  const int fLostFD;

  std::mutex fMutex;
  std::condition_variable fWake;
  int64_t fID = 0;            // 0: none held
  int64_t fRevokedID = 0;     // the lost lease the thread revoked last
  uint64_t fEpoch = 0;        // counts the leases granted
  bool fLost = true;          // no lease, or the one of fEpoch is gone
  Clock::time_point fExpiry;  // when the lease held ends unless kept alive
  bool fStop = false;
  std::thread fThread;
};

#endif  // XANT_ETCD_ETCDLEASE_H_
