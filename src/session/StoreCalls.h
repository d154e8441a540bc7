// StoreCalls: the calls of the api on a lock store other than the database
// file (DB_Backend "etcd", NLMDB::fStore): each one runs the store's
// operation on the reference's turn, its callMutex, and leaves the store's
// reason for a failure in XantLastError. The file store's calls take no
// reference mutex (its record mutex serialises them) and are made directly
// on its final type (api/BackendRoute.h).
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
// it go on. The close ends the waits and lets them leave before it takes
// its turn (session/RefWaits.h, as on the file). XantCancelWait takes no
// mutex at all (the store's CancelWaits steps two words and wakes a futex):
// safe in a signal handler, as on the file.
#ifndef XANT_SESSION_STORECALLS_H_
#define XANT_SESSION_STORECALLS_H_

#include <cstdint>

#include "XantNLM.h"
#include "session/LockBackend.h"
#include "session/NLMData.h"

namespace store_calls {

// Leaves the store's reason for a failure in XantLastError: not for the
// answers that are the call's verdict (a conflict, a refused open, an
// unlock of no lock, a cancelled wait), which need none.
XantStatus Noted(LockBackend& store, XantStatus status) noexcept;

// The store's AddLock, RemoveLock and CheckAccess, each under ref's
// callMutex, its reason noted.
XantStatus AddLockUnderCallMutex(LockBackend& store, NLMData* ref, const NLMBRL& lock) noexcept;
XantStatus RemoveLockUnderCallMutex(LockBackend& store, NLMData* ref, const NLMBRL& lock) noexcept;
XantStatus CheckAccessUnderCallMutex(LockBackend& store, NLMData* ref,
                                     const NLMBRL& range) noexcept;
// The waiting lock, without the callMutex, counted as a wait through ref
// for the close.
XantStatus WaitLockWithoutCallMutex(LockBackend& store, NLMData* ref, const NLMBRL& lock,
                                    int64_t timeoutMs) noexcept;
// The waits through the reference end, then the session, under the
// callMutex.
XantStatus CloseSessionUnderCallMutex(LockBackend& store, NLMData* ref) noexcept;

}  // namespace store_calls

#endif  // XANT_SESSION_STORECALLS_H_
