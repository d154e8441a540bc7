/*
 * XantNLM.h: the exported interface of the shared lock manager.
 *
 * The library coordinates two things across every process of one machine
 * that loads it: open deny-modes (an open of a file fork may deny other opens
 * the right to read or to write it) and advisory byte-range locks (shared read
 * and exclusive write locks owned by an open session). All shared state lives
 * in one fixed-size database file that every client process maps.
 *
 * Conventions
 *  - Every call that can fail returns an XantStatus; 0 (XantNoErr) is success.
 *    The two open calls may also pass through an errno value of open(2)
 *    (XantPosixOpen) or a result code of the host file manager (XantVerdaOpen).
 *  - XantInit starts the library in the calling process and XantClose shuts it
 *    down. errStr, permStr, InvalidPID, GetElapsedMilliSeconds, nlm_yield and
 *    nlm_sleep may be called at any time, also before XantInit.
 *  - An open hands back an NLMData pointer: an opaque handle owned by the
 *    library. The caller never writes through it and never uses it after
 *    XantCloseRef (or XantClose) has ended it.
 *  - Threads: start the library before any thread uses it and shut it down
 *    after the last use has returned. Between the two, the calls may be made
 *    from any number of threads. Calls through different references take no
 *    lock of the process in common: they wait for one another only where
 *    they work on the same file (its record in the database, as threads of
 *    other processes do) or while an open or a close changes the process's
 *    list of references, for a few instructions. Calls through one reference
 *    from several threads take turns on that reference. A reference must
 *    not be used while another thread closes it (nor after its close): a
 *    handle that the library never handed out, or whose close has ended, is
 *    refused with XantDBInvalidRefErr (XantGetDescriptor -1,
 *    XantGetForkRefNum 0) and never read through, but a call that races
 *    the close of its own reference is the caller's error.
 *  - Processes: a start-up belongs to the process that made it. A child made
 *    with fork(2) after its parent called XantInit does not share it: every
 *    call in the child answers XantNotInitializedErr (XantGetDescriptor -1,
 *    XantGetForkRefNum 0), XantClose included, which changes nothing, until
 *    the child calls XantInit itself. That start-up lets go of the copy of
 *    the parent's state without touching the parent's sessions, locks or
 *    entry in the database; the parent's references are not the child's
 *    (their descriptors stay open in the child, for it to keep or close).
 *  - Signals: no call may be made from a signal handler. A handler that
 *    interrupts a call of the library and calls it again deadlocks on a
 *    mutex that the interrupted call holds.
 *  - A holder that is stopped (SIGSTOP, a debugger) while inside a call keeps
 *    the database lock: every other process's call waits, spinning, for as
 *    long as it stays stopped. Only a holder that dies is recovered from.
 *  - Returned texts are constant and have static lifetime; never free them.
 */
#ifndef XANT_NLM_H_
#define XANT_NLM_H_

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "XantHost.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the interface this header describes. XantVersion() gives
 * the version of the library actually loaded, "MAJOR.MINOR.PATCH". */
#define XANT_VERSION_MAJOR 1
#define XANT_VERSION_MINOR 1
#define XANT_VERSION_PATCH 0
#define XANT_VERSION_STRING "1.1.0"

/* XANT_EXPORT and XANT_NOEXCEPT come from XantHost.h. */

/* Status codes. */
typedef int32_t XantStatus;
enum {
  XantNoErr = 0,
  XantNotInitializedErr = 30003,
  XantDBOpenErr = 30013,
  XantDBInvalidErr = 30023,
  XantDBStaleErr = 30043,
  XantDBFullErr = 30053,
  XantDBBoundsError = 30063,
  XantDBHashIndexErr = 30083,
  XantDBInvalidRefErr = 31013,
  XantFileRecNotFound = 31023,
  XantProcRecNotFound = 31033,
  XantBRLRecNotFound = 31043,
  XantFileRecAlreadyExists = 31053,
  XantOpenDenied = 32013,
  XantLockConflict = 32023,
  XantDeadlockErr = 32033,
  XantWaitCanceled = 32043,
  XantSessionLostErr = 32053,
  XantParamErr = 35000,
  XantMemErr = 35013,
  XantSysErr = 35023,
  XantMiscErr = 39993
};

/* Lock kinds: a read lock is shared, a write lock exclusive. */
typedef uint32_t XantLockType;
enum { XantReadLock = 1, XantWriteLock = 2 };

/* Fork kinds: 1 is the data fork; every other value names the resource fork. */
typedef uint32_t XantForkType;
enum { XantDataFork = 1, XantResourceFork = 2 };

/* Open-permission bits. */
enum {
  XantRead = 0x01,
  XantWrite = 0x02,
  XantDenyRead = 0x10,
  XantDenyWrite = 0x20
};

/* One open of one fork, held by the caller as an opaque handle. */
typedef struct NLMData NLMData;


/* Start-up and shut-down. */
XANT_EXPORT XantStatus XantInit(void) XANT_NOEXCEPT;
XANT_EXPORT XantStatus XantClose(void) XANT_NOEXCEPT;

/* Opening and closing references.
 * XantPosixOpen opens regular files only: a folder is EISDIR, a FIFO, a
 * socket or a device ENXIO, refused before anything is opened. An open whose
 * flags let it change the file (O_WRONLY or O_RDWR in openFlags,
 * forceReadWrite, O_TRUNC) counts as a write whatever its permission bits:
 * it is refused under another open's XantDenyWrite, and its session denies
 * a later XantDenyWrite open while it stays open; a creating open truncates
 * only after that check has passed. The reference keeps the permission bits
 * as passed. XantVerdaOpen gives the fork the access its bits ask for and no
 * more (XantDenyWrite alone gives a read-only fork); an open that asks for
 * neither XantRead nor XantWrite still gets a fork that reads, as the host
 * has no access mode without it. */
XANT_EXPORT XantStatus XantVerdaOpen(const HostFileRef *hostRef, XantForkType forkType,
                                     int32_t permissions, NLMData **outRef,
                                     uint32_t sessionID) XANT_NOEXCEPT;
XANT_EXPORT XantStatus XantPosixOpen(const char *path, XantForkType forkType,
                                     int32_t permissions, int openFlags, mode_t mode,
                                     NLMData **outRef, uint32_t sessionID,
                                     bool forceReadWrite) XANT_NOEXCEPT;
XANT_EXPORT XantStatus XantCloseRef(NLMData *ref) XANT_NOEXCEPT;
XANT_EXPORT int XantGetDescriptor(NLMData *ref) XANT_NOEXCEPT;
XANT_EXPORT int16_t XantGetForkRefNum(NLMData *ref) XANT_NOEXCEPT;

/* Range locks and access checks. Ranges are [offset, offset + length - 1].
 * XantByteRangeLock takes XantReadLock or XantWriteLock; XantByteRangeUnlock
 * takes those or 0, which drops the lock of the range whatever its type. Any
 * other type, and a length of 0, is XantParamErr. A lock of either type may
 * be taken through any open, a write lock through a read-only one included,
 * as file-sharing protocols allow (the kernel's record locks refuse that with
 * EBADF); XantCanRead and XantCanWrite do need the open's access right. */
XANT_EXPORT XantStatus XantByteRangeLock(NLMData *ref, XantLockType type, uint64_t offset,
                                         uint64_t length) XANT_NOEXCEPT;
XANT_EXPORT XantStatus XantByteRangeUnlock(NLMData *ref, XantLockType type,
                                           uint64_t offset, uint64_t length) XANT_NOEXCEPT;
XANT_EXPORT XantStatus XantCanRead(NLMData *ref, uint64_t offset, uint64_t length) XANT_NOEXCEPT;
XANT_EXPORT XantStatus XantCanWrite(NLMData *ref, uint64_t offset, uint64_t length) XANT_NOEXCEPT;

/* Waits until the lock can be had, the time runs out, the wait would close a
   cycle of waiting sessions, or XantCancelWait ends it. timeoutMilliseconds 0
   makes one attempt (as XantByteRangeLock); a negative value waits without limit.
   Waiters on overlapping ranges are granted in the order they began to wait: a
   waiting request that conflicts with an earlier waiter's waits behind it, so
   read locks cannot starve a waiting write lock. XantByteRangeLock is not held
   back by waiters: it answers as if nobody waited. The owner of a wait is the
   session (process and sessionID), as for locks; a signal does not end the wait
   unless its handler calls XantCancelWait. Returns XantNoErr (the lock is
   held), XantLockConflict (the time ran out), XantDeadlockErr (at once, waiting
   for nothing: the range is held by a session that waits, directly or through
   others, for this session), XantWaitCanceled (XantCancelWait, XantCloseRef or
   XantClose ended it), or what XantByteRangeLock returns for its arguments and
   failures. */
XANT_EXPORT XantStatus XantByteRangeLockWait(NLMData *ref, XantLockType type, uint64_t offset,
                                             uint64_t length,
                                             int32_t timeoutMilliseconds) XANT_NOEXCEPT;
/* Ends every wait on ref, in any thread of this process; they return XantWaitCanceled.
   Waits begun after the call are not affected. Safe in a signal handler. Returns
   XantNoErr, XantNotInitializedErr, or XantDBInvalidRefErr for a reference that is
   not open. */
XANT_EXPORT XantStatus XantCancelWait(NLMData *ref) XANT_NOEXCEPT;

/* Texts of codes. */
XANT_EXPORT const char *errStr(XantStatus status) XANT_NOEXCEPT;
XANT_EXPORT const char *permStr(long permissions) XANT_NOEXCEPT;
/* The name of every status code ("XantDeadlockErr"), including those errStr
 * has no text for; a passed-through errno value gives "errno N (text)", any
 * other value "unknown status N". The text lives until the next call in the
 * same thread for the last two forms, for ever for the names. */
XANT_EXPORT const char *XantStatusName(XantStatus status) XANT_NOEXCEPT;
/* The sentence that explains the last failure of a call in this thread
 * (which file, which step, which errno), or "" when none is recorded. */
XANT_EXPORT const char *XantLastError(void) XANT_NOEXCEPT;
/* The version of the loaded library, "MAJOR.MINOR.PATCH". */
XANT_EXPORT const char *XantVersion(void) XANT_NOEXCEPT;

/* Helpers. */
XANT_EXPORT bool InvalidPID(int pid) XANT_NOEXCEPT;
XANT_EXPORT uint64_t GetElapsedMilliSeconds(void) XANT_NOEXCEPT;
XANT_EXPORT void nlm_yield(void) XANT_NOEXCEPT;
XANT_EXPORT void nlm_sleep(uint32_t milliseconds) XANT_NOEXCEPT;

/* Diagnostics. NLMDebug(1) prints the process table and the free lists of
 * the database on standard output; it is the only mode, and any other is
 * XantParamErr. */
XANT_EXPORT XantStatus NLMDebug(int32_t mode) XANT_NOEXCEPT;
XANT_EXPORT void NLMDebugger(const char *message) XANT_NOEXCEPT;

/* Exported variables. */
XANT_EXPORT extern int32_t gPID;
XANT_EXPORT extern const char *gPrefsFile;
XANT_EXPORT extern FILE *gNLMDebugFile;
XANT_EXPORT extern int32_t gNLMDebugFlag;
/* The database object of the most recent start-up (opaque). */
#ifdef __cplusplus
class DB;
XANT_EXPORT extern DB *fDB;
#else
struct DB;
XANT_EXPORT extern struct DB *fDB;
#endif

#ifdef __cplusplus
}
#endif

#endif /* XANT_NLM_H_ */
