// StoreCalls: what the exported calls do differently on a lock store other
// than the database file (DB_Backend "etcd", NLMDB::fStore); the rest of
// each call is the same for both back ends (api/StoreDispatch.h).
//
// A reference of the store is an NLMData like any other (the reference
// table and list of NLMDB), with the store's token and epoch in it; its
// file identity and record offset are 0.
//
// Concurrency: the calls through one reference take turns on its callMutex
// (the store keeps one call per session at a time: manager/LockBackend.h),
// a waiting call for the whole of its wait; so a thread that waits through
// a reference holds up the other threads' calls through that reference
// until it is granted, times out or is cancelled: give each thread its own.
// XantCancelWait takes no reference mutex but the store's own std::mutex:
// under the store it is not safe in a signal handler.
#ifndef XANT_API_STORECALLS_H_
#define XANT_API_STORECALLS_H_

#include <cstdint>

#include "XantNLM.h"
#include "api/NLMData.h"
#include "db/WordMutex.h"
#include "manager/LockBackend.h"

namespace store_calls {

// Leaves the store's reason for a failure in XantLastError: not for the
// answers that are the call's verdict (a conflict, a refused open, an
// unlock of no lock, a cancelled wait), which need none.
XantStatus Noted(LockBackend& store, XantStatus status) noexcept;

// op() on ref's turn (its callMutex), its reason noted.
template <typename Op>
XantStatus OnTurn(LockBackend& store, NLMData* ref, Op op) noexcept {
  WordMutexLock call(&ref->callMutex);
  return Noted(store, op());
}

// The waiting lock, counted in the reference's waitsInside for the close.
XantStatus WaitLock(LockBackend& store, NLMData* ref, const NLMBRL& lock,
                    int64_t timeoutMs) noexcept;
// The waits through the reference end, then the session.
XantStatus CloseSession(LockBackend& store, NLMData* ref) noexcept;
// XantClose: every reference closed, the store stopped (its lease revoked).
XantStatus CloseAll() noexcept;

}  // namespace store_calls

#endif  // XANT_API_STORECALLS_H_
