// StoreCalls: the exported calls on references whose state lives in a lock
// store (DB_Backend "etcd", NLMDB::fStore) instead of the database file.
// Each exported function comes here only where the file's manager is not
// ready (NLMDB::Ready() is false), so the file's calls pay nothing for the
// store; each of these answers XantNotInitializedErr when no store is
// installed either.
//
// A reference of the store is an NLMData like any other (the reference
// table and list of NLMDB), with the store's token and epoch in it; its
// file identity and record offset are 0. The file's descriptor is opened as
// with the file back end (XantOpen.cpp), after the store's deny check.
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
#include <string>

#include "XantNLM.h"
#include "manager/LockBackend.h"

class NLMDB;
struct NLMData;

namespace store_calls {

// The store's session of ref, as the store's operations take it.
BackendSession SessionOf(const NLMData& ref) noexcept;

// Leaves the store's reason for a failure in XantLastError: not for the
// answers that are the call's verdict (a conflict, a refused open, an
// unlock of no lock, a cancelled wait), which need none.
XantStatus Noted(NLMDB* manager, XantStatus status) noexcept;

// XantByteRangeLock (add) and XantByteRangeUnlock.
XantStatus ChangeLock(NLMData* ref, uint32_t type, bool typeAccepted, uint64_t offset,
                      uint64_t length, bool add) noexcept;
// XantCanRead (XantRead) and XantCanWrite (XantWrite).
XantStatus CheckAccess(NLMData* ref, int32_t access, uint64_t offset, uint64_t length) noexcept;
XantStatus WaitLock(NLMData* ref, uint32_t type, uint64_t offset, uint64_t length,
                    int32_t timeoutMilliseconds) noexcept;
XantStatus CancelWait(NLMData* ref) noexcept;
XantStatus CloseRef(NLMData* ref) noexcept;
// XantClose: every reference closed, the store stopped (its lease revoked).
XantStatus CloseAll() noexcept;

}  // namespace store_calls

#endif  // XANT_API_STORECALLS_H_
