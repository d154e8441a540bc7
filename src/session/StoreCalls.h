// StoreCalls: what the exported calls do differently on a lock store other
// than the database file (DB_Backend "etcd", NLMDB::fStore); the rest of
// each call is the same for both back ends (api/StoreDispatch.h).
//
// A reference of the store is an NLMData like any other (the reference
// table and list of NLMDB), with the store's token and epoch in it; its
// file identity and record offset are 0.
//
// Concurrency: the calls through one reference but the waiting one take
// turns on its callMutex, so that a close never runs beside another call
// on the reference (the store frees the session's state at the close). The
// store serialises the rest itself, per session (EtcdLockStore.h), so the
// waiting call holds no callMutex: while a thread waits through a
// reference, the other threads' locks, unlocks and access checks through
// it go on. The close cancels the waits and lets them leave before it takes
// its turn. XantCancelWait takes no mutex at all (the store's CancelWaits
// steps two words and wakes a futex): safe in a signal handler, as on the
// file.
#ifndef XANT_API_STORECALLS_H_
#define XANT_API_STORECALLS_H_

#include <cstdint>

#include "XantNLM.h"
#include "db/WordMutex.h"
#include "session/LockBackend.h"
#include "session/NLMData.h"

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

}  // namespace store_calls

#endif  // XANT_API_STORECALLS_H_
