#include "etcd/EtcdLease.h"

#include "host/EventFD.h"

EtcdLease::EtcdLease(EtcdClient& client, int64_t ttlSeconds)
    : fClient(client), fTTLSeconds(ttlSeconds), fLostFD(host::MakeEventFD()) {}

EtcdLease::~EtcdLease() {
  int64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(fMutex);
    fStop = true;
    if (!fLost) id = fID;
  }
  fWake.notify_all();
  if (fThread.joinable()) fThread.join();
  if (id != 0) (void)fClient.LeaseRevoke(id);
  host::CloseEventFD(fLostFD);
}

void EtcdLease::LoseLocked() {
  if (fLost) return;
  fLost = true;
  host::RaiseEventFD(fLostFD);
}

bool EtcdLease::HoldsLocked(Clock::time_point now) {
  if (!fLost && now >= fExpiry) LoseLocked();
  return !fLost;
}

bool EtcdLease::Holds(uint64_t epoch) noexcept {
  std::lock_guard<std::mutex> lock(fMutex);
  return epoch == fEpoch && HoldsLocked(Clock::now());
}

void EtcdLease::MarkLost(uint64_t epoch) noexcept {
  std::lock_guard<std::mutex> lock(fMutex);
  if (epoch == fEpoch) LoseLocked();
}

XantStatus EtcdLease::Acquire(int64_t* id, uint64_t* epoch) noexcept {
  try {
    {
      std::lock_guard<std::mutex> lock(fMutex);
      if (HoldsLocked(Clock::now())) {
        *id = fID;
        *epoch = fEpoch;
        return XantNoErr;
      }
    }
    // Granted outside the mutex (a network call); two threads that both
    // found none may both ask, and the second lease is given back.
    Clock::time_point sent = Clock::now();
    int64_t newID = 0;
    int64_t ttl = 0;
    XantStatus status = fClient.LeaseGrant(fTTLSeconds, &newID, &ttl);
    if (status != XantNoErr) return status;
    int64_t surplus = 0;
    {
      std::lock_guard<std::mutex> lock(fMutex);
      if (HoldsLocked(Clock::now())) {
        surplus = newID;
      } else {
        fID = newID;
        ++fEpoch;
        fLost = false;
        fExpiry = sent + std::chrono::seconds(ttl);
        if (!fThread.joinable()) fThread = std::thread([this] { Run(); });
      }
      *id = fID;
      *epoch = fEpoch;
    }
    fWake.notify_all();
    if (surplus != 0) (void)fClient.LeaseRevoke(surplus);
    return XantNoErr;
  } catch (...) {
    return XantMemErr;
  }
}

void EtcdLease::Run() {
  const auto interval = std::chrono::milliseconds(fTTLSeconds * 1000 / 3);
  std::unique_lock<std::mutex> lock(fMutex);
  while (!fStop) {
    // Up at the next keep-alive, or at the lease's end when that comes
    // first, so that a loss is told (LostFD) when it happens, not a round
    // later.
    Clock::time_point next = Clock::now() + interval;
    if (!fLost && fExpiry < next) next = fExpiry;
    fWake.wait_until(lock, next);
    if (fStop) break;
    if (!HoldsLocked(Clock::now())) {
      // Given up here, the lease may still live a moment in the cluster
      // (which counts its time from later): revoked, so that its keys stop
      // standing in others' way now. Best effort; it runs out regardless.
      if (fID != 0 && fID != fRevokedID) {
        const int64_t stale = fID;
        fRevokedID = stale;
        lock.unlock();
        (void)fClient.LeaseRevoke(stale);
        lock.lock();
        continue;
      }
      // Nothing to keep alive until a caller asks for a new lease.
      fWake.wait(lock, [this] { return fStop || !fLost; });
      continue;
    }
    const int64_t id = fID;
    const uint64_t epoch = fEpoch;
    lock.unlock();
    Clock::time_point sent = Clock::now();
    int64_t ttl = 0;
    XantStatus status = fClient.KeepAliveOnce(id, interval.count(), &ttl);
    lock.lock();
    if (epoch != fEpoch) continue;
    if (status == XantNoErr) {
      if (ttl <= 0) {
        LoseLocked();
      } else if (HoldsLocked(Clock::now())) {
        fExpiry = sent + std::chrono::seconds(ttl);
      }
    }
    // No answer: the lease is held until fExpiry, which the next round or
    // any call checks.
  }
}
