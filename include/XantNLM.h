/*
 * XantNLM.h: the exported interface of the shared lock manager.
 *
 * The library coordinates two things across every process of one machine
 * that loads it: open deny-modes (an open of a file fork may deny other opens
 * the right to read or to write it) and advisory byte-range locks (shared read
 * and exclusive write locks owned by an open session). All shared state lives
 * in one fixed-size database file that every client process maps; the
 * preferences file (gPrefsFile) says where it is and how large.
 *
 * Back ends: with DB_Backend "etcd" in the preferences, the same state lives
 * instead in an etcd cluster that the processes of several machines share
 * (file servers exporting one shared file system), and no database file is
 * made or opened. The calls and their rules are the same; a process's
 * sessions and locks live under one etcd lease that a thread of the library
 * keeps alive, so that those of a process that dies or is cut off go once
 * the lease runs out (DB_LeaseSeconds). A process that loses its lease while
 * it lives (paused or cut off for longer than that) loses its sessions:
 * their calls answer XantSessionLostErr, and XantSessionLostFD tells it
 * without a call. The etcd back end is a module of its own
 * (libxantnlm-etcd.so), loaded only when the preferences ask for it.
 *
 * Sessions
 *  - Deny modes and locks belong to a session: the process's pid and the
 *    sessionID that the caller gives each open (a file server uses one per
 *    client). Opens with the same pair are one session: their locks never
 *    conflict with one another (their deny modes do). Every process is its
 *    own set of sessions.
 *  - A session's deny modes and locks last until its reference is closed
 *    (XantCloseRef, XantClose) or its process ends: the records of a process
 *    that has died, however it died, are removed by the next call of any
 *    process that meets them, and never refuse anybody.
 *  - The database file has a fixed size. Before a call answers XantMemErr
 *    for want of room in it, the records of every process that has died are
 *    reclaimed, in files nobody opens any more too: a full file is full of
 *    live processes' records.
 *  - Locks are advisory: they refuse other locks, XantCanRead and
 *    XantCanWrite, never read(2) or write(2). Deny modes refuse other opens
 *    through the library; a path open's kernel flock (XantPosixOpen) is what
 *    programs outside the library can see.
 *
 * Conventions
 *  - Every call that can fail returns an XantStatus; 0 (XantNoErr) is success.
 *    The two open calls may also pass through an errno value of open(2) or
 *    flock(2) (XantPosixOpen) or of the host file manager (XantVerdaOpen);
 *    errno values lie below 4096, the library's own codes above 30000.
 *    XantStatusName names either kind.
 *  - XantInit starts the library in the calling process and XantClose shuts it
 *    down. errStr, permStr, XantStatusName, XantLastError, XantVersion,
 *    InvalidPID, GetElapsedMilliSeconds, nlm_yield and nlm_sleep may be called
 *    at any time, also before XantInit; every other call answers
 *    XantNotInitializedErr (XantGetDescriptor and XantSessionLostFD -1,
 *    XantGetForkRefNum 0) while the library is not started.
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
 *  - Signals: no call but XantCancelWait may be made from a signal handler.
 *    A handler that interrupts a call of the library and calls it again
 *    deadlocks on a mutex that the interrupted call holds.
 *  - A holder that is stopped (SIGSTOP, a debugger) while inside a call keeps
 *    the mutex it holds: every other call that needs it waits (asleep after
 *    a short spin) for as long as it stays stopped. Only a holder that dies
 *    is recovered from.
 *  - Returned texts are constant and have static lifetime, unless their call
 *    says otherwise; never free them.
 *
 * The manual page libxantnlm(3) describes the preferences file, and the
 * example program (share/doc/xantnlm/examples) shows the calls at work.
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
 * the version of the library actually loaded, "MAJOR.MINOR.PATCH". The major
 * number is the one of the library's file name (libxantnlm.so.1): it changes
 * only when a program built against an older header could break. */
#define XANT_VERSION_MAJOR 1
#define XANT_VERSION_MINOR 2
#define XANT_VERSION_PATCH 0
#define XANT_VERSION_STRING "1.2.0"

/* XANT_EXPORT and XANT_NOEXCEPT come from XantHost.h. */

/* Status codes. Each call below says which it returns and when. */
typedef int32_t XantStatus;
enum {
  XantNoErr = 0,                    /* success */
  XantNotInitializedErr = 30003,    /* the library is not started in this process */
  XantDBOpenErr = 30013,            /* the database file cannot be opened or used */
  XantDBInvalidErr = 30023,         /* a record the call needs is not in the file */
  XantDBStaleErr = 30043,           /* the file's process table is not this layout's */
  XantDBFullErr = 30053,            /* the process table has no free entry */
  XantDBBoundsError = 30063,        /* a link in the file points outside it: damaged */
  XantDBHashIndexErr = 30083,       /* a hash slot outside the table */
  XantDBInvalidRefErr = 31013,      /* not a live reference of this process */
  XantFileRecNotFound = 31023,      /* the fork has no record in the database */
  XantProcRecNotFound = 31033,      /* the session has no record on the fork */
  XantBRLRecNotFound = 31043,       /* no such lock to give back */
  XantFileRecAlreadyExists = 31053, /* the fork's record exists already */
  XantOpenDenied = 32013,           /* a deny mode refuses the open */
  XantLockConflict = 32023,         /* another session's lock refuses the range */
  XantDeadlockErr = 32033,          /* waiting would close a cycle of waiters */
  XantWaitCanceled = 32043,         /* XantCancelWait ended the wait */
  XantSessionLostErr = 32053,       /* etcd: the session's lease was lost, its locks with it */
  XantParamErr = 35000,             /* an argument or a setting is refused */
  XantMemErr = 35013,               /* no room left: in the database file, or memory */
  XantSysErr = 35023,               /* the file system refused a step */
  XantMiscErr = 39993               /* anything else */
};
/* XantSessionLostErr comes from the etcd back end (DB_Backend "etcd"): the
   process's lease has run out, and with it every session and lock opened
   under it, which other machines may hold now. Every call on such a
   reference answers it, including a call whose answer arrived but whose lease
   passed before it could return (a pause of the process): the lease is
   looked at again after the answer. The return itself is the window no
   library closes: a process paused between that look and its use of the
   answer, past the lease, acts on an answer that no longer holds. Only
   fencing by the storage (refusing writes made under an older lease) closes
   it, which a file system does not do; a lease well above the longest pause
   expected keeps it shut in practice. */

/* Lock kinds: a read lock is shared, a write lock exclusive. */
typedef uint32_t XantLockType;
enum { XantReadLock = 1, XantWriteLock = 2 };

/* Fork kinds: 1 is the data fork; every other value names the resource fork.
 * Deny modes and locks are kept per fork: the two forks of a file never
 * refuse one another. */
typedef uint32_t XantForkType;
enum { XantDataFork = 1, XantResourceFork = 2 };

/* Open-permission bits. XantRead and XantWrite are the access an open asks
 * for; XantDenyRead and XantDenyWrite the access it denies every other open
 * of the fork while it stays open, in this process and session too. An open
 * is refused (XantOpenDenied) when another live open denies an access that
 * it asks for, or holds an access that it denies. */
enum { XantRead = 0x01, XantWrite = 0x02, XantDenyRead = 0x10, XantDenyWrite = 0x20 };

/* One open of one fork, held by the caller as an opaque handle. */
typedef struct NLMData NLMData;

/* ---- Start-up and shut-down -------------------------------------------- */

/* XantInit starts the library in this process: it reads the preferences
 * file (gPrefsFile), opens the database file that it names (creating it, or
 * making it anew when nobody alive uses it) and lists the process in the
 * file's process table. With DB_Backend "etcd" it loads the etcd back end
 * instead, reaches a member of DB_Endpoints and takes the process's lease;
 * no database file is made or opened. Call it once, before any other thread uses the
 * library; a second call without XantClose makes a new start-up in the place
 * of the first, whose references are then refused, lists the process twice,
 * and the first XantClose ends the library in the process.
 * The database file records the numbers it was made with (DB_INIT_SIZE,
 * DB_HASH_TABLE_MAX, DB_PROC_TABLE_MAX). A start-up whose numbers differ from
 * those of a file that other live processes use refuses it (XantDBOpenErr,
 * and XantLastError() names both sets); it never adopts the file's numbers,
 * which would run the process with other sizes than its preferences say.
 * A file that nobody uses is made anew with this start-up's numbers.
 *   XantNoErr
 *   XantParamErr      a setting is refused: a negative number, a number
 *                     that is no whole 32-bit value, a DB_HASH_TABLE_MAX
 *                     that is not a power of two, a layout beyond the
 *                     build's bounds, DB_Location not a string, a DB_Mode
 *                     or DB_Group that cannot be used (a DB_Mode that lets
 *                     the group or others read without writing, or others
 *                     in at all without DB_AllowOthers), a
 *                     DB_InitLockWaitMilliseconds outside 0 to 3600000;
 *                     etcd: the back end is not installed, an endpoint or
 *                     lease out of range, a certificate, key or password
 *                     file that cannot be read, a password file that its
 *                     group or others may read
 *   XantDBOpenErr     the preferences file that gPrefsFile or XANT_PREFS
 *                     names does not exist; the database file cannot be
 *                     opened, created, locked or mapped; it is a symbolic
 *                     link, not a regular file, or another user's (unless
 *                     DB_AllowOtherOwner, or its DB_Group and DB_Mode share
 *                     it); or live processes use it and it was made with
 *                     other sizes or by another format; or its init lock
 *                     (bytes 0 to 3) stays held for
 *                     DB_InitLockWaitMilliseconds (10 s; the reason names
 *                     the holder's pid), or read locks of other processes
 *                     cover every byte this process may mark itself alive
 *                     with (etcd: no member answered within the time limit,
 *                     or the cluster refused the user or the certificate)
 *   XantDBFullErr     the process table is full (DB_PROC_TABLE_MAX)
 *   XantMemErr        the new file cannot be made DB_INIT_SIZE long
 *   XantSysErr        the process is out of memory
 * A failure changes nothing: an earlier start-up of the process stays as it
 * was. Its reason in words is XantLastError(), and is written on
 * gNLMDebugFile when one is set. */
XANT_EXPORT XantStatus XantInit(void) XANT_NOEXCEPT;
/* XantClose shuts the library down in this process: it closes every
 * reference still open, as XantCloseRef does (its session's deny modes and
 * locks end), takes the process out of the process table and unmaps the
 * file. It also closes gNLMDebugFile (fclose) and sets it to NULL.
 *   XantNoErr
 *   XantNotInitializedErr   not started (also in a forked child before its
 *                           own XantInit); nothing changes
 * Call it after every other thread's last call has returned. */
XANT_EXPORT XantStatus XantClose(void) XANT_NOEXCEPT;
/* XantSessionLostFD gives a descriptor that becomes readable (POLLIN, for a
 * poll(2), select(2) or epoll(7) loop) when the library loses the sessions
 * of this process without a call of the process: with DB_Backend "etcd",
 * when the lease under which they live runs out or is found gone (a pause,
 * a stall or a partition longer than DB_LeaseSeconds, a cluster without a
 * quorum). From that moment the deny modes and locks of every reference
 * opened before are no longer held: other processes, on any machine, may
 * have been granted them, and every call on such a reference answers
 * XantSessionLostErr. A server that sees the descriptor readable stops
 * serving the files of those sessions (their clients' locks are gone, as
 * after a restart of the server: tell them so), closes the references
 * (XantCloseRef) and opens them again, under a new lease.
 * What it cannot do: a process that is not running (SIGSTOP, swapped out)
 * learns of its loss only when it runs again, within a third of the lease
 * after it resumes; others may have been granted its ranges meanwhile, and
 * a write it had begun before the pause may land after theirs (the
 * storage checks no lease).
 * The descriptor is an eventfd(2), non-blocking and close-on-exec, and it
 * is the library's: read it, never close it (XantClose does). It stays
 * readable until read (8 bytes, as eventfd(2) says): a loop that has acted
 * reads it once, and it becomes readable again on the loss of a later
 * lease. With DB_Backend "file" it never becomes readable: there the
 * sessions of a process end only with the process.
 * Returns the descriptor; -1 when the library is not started (also in a
 * forked child before its own XantInit) or no descriptor could be made
 * (errno says why). Thread-safe. */
XANT_EXPORT int XantSessionLostFD(void) XANT_NOEXCEPT;

/* ---- Opening and closing references ------------------------------------ */

/* XantVerdaOpen opens a fork of the file that hostRef names
 * (HostMakeFileRefFromPath) through the host file manager, once the deny
 * modes of the fork's other opens let it.
 *   hostRef      the file; a reference whose path no longer names its file
 *                is refused, never followed to another one
 *   forkType     XantDataFork, or the resource fork (any other value)
 *   permissions  XantRead, XantWrite, XantDenyRead, XantDenyWrite or'ed
 *   outRef       receives the reference; NULL on every failure
 *   sessionID    with the pid, the session that owns the open's deny modes
 *                and the locks taken through it
 * The fork gets the access its bits ask for and no more (XantDenyWrite alone
 * gives a read-only fork); an open that asks for neither XantRead nor
 * XantWrite still gets a fork that reads, as the host has no access mode
 * without it. No kernel lock is taken (unlike XantPosixOpen). The etcd back
 * end refuses it (XantParamErr): the host file manager's forks are this
 * machine's, with no name that other machines share; open by path there.
 *   XantNoErr
 *   XantNotInitializedErr
 *   XantParamErr      outRef or hostRef NULL, or a bit beyond the four; or
 *                     hostRef names the library's own database file (the
 *                     same device and inode), which is never opened for a
 *                     caller: its close would drop this process's record
 *                     locks on it, its liveness lock among them; always
 *                     with the etcd back end
 *   XantSysErr        hostRef is not a reference, or its file is gone or
 *                     replaced
 *   XantOpenDenied    another live open's deny mode refuses the access
 *                     asked for, or it holds an access this open denies
 *   errno value       of the host open (HostOpenForkByRef): EACCES, EISDIR,
 *                     EMFILE, ESTALE, ...
 *   XantMemErr        no room left in the database file, or memory
 *   XantDBBoundsError the database file is damaged
 * Thread-safe. */
XANT_EXPORT XantStatus XantVerdaOpen(const HostFileRef *hostRef, XantForkType forkType,
                                     int32_t permissions, NLMData **outRef,
                                     uint32_t sessionID) XANT_NOEXCEPT;
/* XantPosixOpen opens the regular file at path with open(2), once the deny
 * modes of the fork's other opens let it.
 *   path            the file; symbolic links are followed
 *   forkType        the fork whose deny modes and locks the open joins; the
 *                   descriptor is always of the file at path itself
 *   permissions     XantRead, XantWrite, XantDenyRead, XantDenyWrite or'ed;
 *                   other bits are not looked at: pass none
 *   openFlags       open(2) flags or'ed to those the bits give (XantRead and
 *                   XantWrite O_RDWR, XantWrite O_WRONLY, else O_RDONLY):
 *                   O_CREAT, O_TRUNC, O_APPEND, O_CLOEXEC... The library does
 *                   not add O_CLOEXEC to this descriptor: it is the caller's
 *   mode            the mode of a file that O_CREAT creates
 *   outRef          receives the reference; NULL on every failure
 *   sessionID       with the pid, the session (see XantVerdaOpen)
 *   forceReadWrite  opens O_RDWR whatever the bits say
 * An open whose flags let it change the file (O_WRONLY or O_RDWR in
 * openFlags, forceReadWrite, O_TRUNC) counts as a write whatever its
 * permission bits: it is refused under another open's XantDenyWrite, and its
 * session denies a later XantDenyWrite open while it stays open; a creating
 * open truncates only after that check has passed. The reference keeps the
 * permission bits as passed (XantCanRead and XantCanWrite go by them).
 *
 * Kernel locks: an open with XantDenyRead or XantDenyWrite also takes a
 * flock(2) on its descriptor, shared for one of the two and exclusive for
 * both (an open that asks for neither XantRead nor XantWrite takes a shared
 * one), without waiting, so that programs outside the library see the file
 * in use: while a deny-write open is held, `flock -n -x FILE` fails, and
 * while a deny-both open is held `flock -n -s FILE` fails too. A program
 * that already holds a flock the open's would conflict with makes the open
 * fail with EWOULDBLOCK. The flock lasts as long as the open file
 * description: a dup(2) of the descriptor, or a child's copy of it, keeps
 * it held after XantCloseRef. Such opens, and those without access bits,
 * leave O_NONBLOCK set on the descriptor (a regular file's reads and writes
 * ignore it; fcntl(F_GETFL) and every dup of the descriptor show it); the
 * other opens return a descriptor without it.
 *   XantNoErr
 *   XantNotInitializedErr
 *   XantParamErr      outRef or path NULL; or path names the library's own
 *                     database file (by device and inode, whatever the
 *                     name), refused before anything could truncate it or
 *                     close a descriptor of it (which would drop this
 *                     process's record locks on it)
 *   EISDIR, ENXIO     path names a folder (EISDIR), a FIFO, a socket or a
 *                     device (ENXIO): refused before anything is opened
 *   XantSysErr        path names nothing and openFlags lack O_CREAT (not
 *                     ENOENT), or path was renamed over during the open
 *   XantOpenDenied    another live open's deny mode refuses the access, or
 *                     it holds an access this open denies
 *   errno value       of open(2) or flock(2): EACCES, ENOENT (a missing
 *                     folder with O_CREAT), EWOULDBLOCK, EMFILE, ...
 *   XantMemErr        no room left in the database file, or memory
 *   XantDBBoundsError the database file is damaged
 *   XantDBOpenErr     etcd: no member answered
 *   XantSessionLostErr etcd: the lease was lost during the open, twice over
 * Every failure of the two open calls leaves its reason in XantLastError.
 * Thread-safe. */
XANT_EXPORT XantStatus XantPosixOpen(const char *path, XantForkType forkType, int32_t permissions,
                                     int openFlags, mode_t mode, NLMData **outRef,
                                     uint32_t sessionID, bool forceReadWrite) XANT_NOEXCEPT;
/* XantCloseRef ends a reference: its session's record on the fork goes (its
 * deny modes end), every lock of its session on the fork goes, those taken
 * through other references of the same pid and sessionID included, and its
 * descriptor or fork is closed. As with any close(2), the process's own
 * fcntl(2) record locks on the file, taken through any descriptor, go too.
 *   XantNoErr
 *   XantNotInitializedErr
 *   XantDBInvalidRefErr  ref is NULL, already closed, or never was one; or
 *                        the fork's record was missing (the reference is
 *                        ended all the same)
 *   XantDBBoundsError    the database file is damaged (ended all the same)
 *   XantSessionLostErr   etcd: the session's lease was lost before (ended
 *                        all the same; its keys went with the lease)
 * Thread-safe, but not while another thread uses the same reference. */
XANT_EXPORT XantStatus XantCloseRef(NLMData *ref) XANT_NOEXCEPT;
/* The descriptor of a path open (XantPosixOpen); -1 for a by-reference open,
 * for a handle that is not a live reference, or when the library is not
 * started. The descriptor stays the reference's: read and write through it,
 * but never close it (XantCloseRef does). Thread-safe. */
XANT_EXPORT int XantGetDescriptor(NLMData *ref) XANT_NOEXCEPT;
/* The host fork number of a by-reference open (XantVerdaOpen), for
 * HostGetForkDescriptor; 0 for a path open, a handle that is not a live
 * reference, or when the library is not started. Never close the fork
 * (XantCloseRef does). Thread-safe. */
XANT_EXPORT int16_t XantGetForkRefNum(NLMData *ref) XANT_NOEXCEPT;

/* ---- Range locks and access checks ------------------------------------- */

/* Ranges are [offset, offset + length - 1], anywhere in 0 to 2^64 - 1,
 * beyond the end of the file too; a range that would end past 2^64 - 1 is
 * XantParamErr. Two locks conflict when they overlap, belong to different
 * sessions, and are not both read locks. The locks of one session never
 * conflict: each call adds a lock of its own, never merged with, split from
 * or upgraded over the others, and each is given back by its own unlock.
 * A lock of either type may be taken through any open, a write lock through
 * a read-only one included, as file-sharing protocols allow (the kernel's
 * record locks refuse that with EBADF); XantCanRead and XantCanWrite do
 * need the open's access right. The four calls are thread-safe. */

/* XantByteRangeLock takes a lock for the reference's session, or fails at
 * once (XantByteRangeLockWait waits).
 *   type  XantReadLock (shared) or XantWriteLock (exclusive)
 *   XantNoErr
 *   XantNotInitializedErr
 *   XantDBInvalidRefErr  ref is not a live reference
 *   XantParamErr         another type, a length of 0, or past 2^64 - 1
 *   XantLockConflict     another session (of a live process, this one's
 *                        included) holds a lock that conflicts with it
 *   XantMemErr           no room left in the database file
 *   XantDBBoundsError    the database file is damaged
 *   XantSessionLostErr   etcd: the session's lease was lost; nothing of
 *                        it is held any more (see XantSessionLostFD)
 *   XantDBOpenErr        etcd: no member answered */
XANT_EXPORT XantStatus XantByteRangeLock(NLMData *ref, XantLockType type, uint64_t offset,
                                         uint64_t length) XANT_NOEXCEPT;
/* XantByteRangeUnlock gives back one lock taken through this reference, with
 * this offset and length exactly; part of a lock cannot be given back.
 *   type  the lock's type, or 0 for a lock of either type
 *   XantNoErr
 *   XantNotInitializedErr
 *   XantDBInvalidRefErr  ref is not a live reference
 *   XantParamErr         another type, a length of 0, or past 2^64 - 1
 *   XantBRLRecNotFound   this reference holds no such lock (another range,
 *                        the other type, or a lock taken through another
 *                        reference of the session)
 *   XantDBBoundsError    the database file is damaged
 *   XantSessionLostErr   etcd: the session's lease was lost (its locks
 *                        went with it)
 *   XantDBOpenErr        etcd: no member answered */
XANT_EXPORT XantStatus XantByteRangeUnlock(NLMData *ref, XantLockType type, uint64_t offset,
                                           uint64_t length) XANT_NOEXCEPT;
/* XantCanRead and XantCanWrite say whether the reference may read (write)
 * the range now, by the locks that stand: a read is refused by an
 * overlapping write lock, a write by any overlapping lock, held by another
 * session or taken through another reference of this one; the reference's
 * own locks refuse nothing. The answer is a moment's: take a lock to keep
 * it. A length of 0 is XantNoErr.
 *   XantNoErr
 *   XantLockConflict     a lock refuses the access
 *   XantNotInitializedErr
 *   XantDBInvalidRefErr  ref is not a live reference
 *   XantParamErr         the open lacks XantRead (XantWrite), or the range
 *                        passes 2^64 - 1
 *   XantDBBoundsError    the database file is damaged
 *   XantSessionLostErr   etcd: the session's lease was lost
 *   XantDBOpenErr        etcd: no member answered */
XANT_EXPORT XantStatus XantCanRead(NLMData *ref, uint64_t offset, uint64_t length) XANT_NOEXCEPT;
XANT_EXPORT XantStatus XantCanWrite(NLMData *ref, uint64_t offset, uint64_t length) XANT_NOEXCEPT;

/* Waits until the lock can be had, the time runs out, the wait would close a
   cycle of waiting sessions, or XantCancelWait ends it. timeoutMilliseconds 0
   makes one attempt (as XantByteRangeLock); a negative value waits without limit.
   Waiters on overlapping ranges are granted in the order they began to wait: a
   waiting request that conflicts with an earlier waiter's waits behind it, so
   read locks cannot starve a waiting write lock. With the database file, an
   earlier waiter that could have had its lock for a while (about a tenth of a
   second) and has not taken it (its thread is stopped, say) is passed by those
   behind it; it keeps its place for the next time the range is free. XantByteRangeLock is not held
   back by waiters: it answers as if nobody waited. The owner of a wait is the
   session (process and sessionID), as for locks; a signal does not end the wait
   unless its handler calls XantCancelWait. Returns XantNoErr (the lock is
   held), XantLockConflict (the time ran out: never before timeoutMilliseconds
   have passed), XantDeadlockErr (at once, waiting for nothing: the range is
   held by a session that waits, directly or through others, for a range this
   session holds; a wait of this session that others queue behind closes no
   cycle by itself), XantWaitCanceled (XantCancelWait, XantCloseRef or
   XantClose ended it), XantSessionLostErr (etcd: the session's lease was lost,
   before or during the wait), or what XantByteRangeLock returns for its
   arguments and failures. A waiting thread holds up no other thread: their calls through the
   same reference (locks, unlocks, access checks, other waits) go on while it
   waits, with either back end; XantCloseRef ends the waits first. */
XANT_EXPORT XantStatus XantByteRangeLockWait(NLMData *ref, XantLockType type, uint64_t offset,
                                             uint64_t length,
                                             int32_t timeoutMilliseconds) XANT_NOEXCEPT;
/* Ends every wait on ref, in any thread of this process; they return XantWaitCanceled.
   Waits begun after the call are not affected. Safe in a signal handler, with
   either back end (DB_Backend "file" or "etcd"): it takes no lock. Returns
   XantNoErr, XantNotInitializedErr, or XantDBInvalidRefErr for a reference that is
   not open. */
XANT_EXPORT XantStatus XantCancelWait(NLMData *ref) XANT_NOEXCEPT;

/* ---- Texts ------------------------------------------------------------- */

/* The name of a status code ("XantOpenDenied"); "bogus err" for the codes
 * it has no text for (XantNotInitializedErr, XantDBHashIndexErr,
 * XantDeadlockErr, XantWaitCanceled, XantSessionLostErr) and for errno
 * values. XantStatusName names them all. */
XANT_EXPORT const char *errStr(XantStatus status) XANT_NOEXCEPT;
/* The permission bits in words ("Read|Write|DenyWrite") for the twelve
 * combinations that ask for XantRead, XantWrite or both; "bogus permissions"
 * for any other value. The texts with DenyRead end in a space. */
XANT_EXPORT const char *permStr(long permissions) XANT_NOEXCEPT;
/* The name of every status code ("XantDeadlockErr"), including those errStr
 * has no text for; a passed-through errno value gives "errno N (text)", any
 * other value "unknown status N". The text lives until the next call in the
 * same thread for the last two forms, for ever for the names. */
XANT_EXPORT const char *XantStatusName(XantStatus status) XANT_NOEXCEPT;
/* The sentence that explains the last failure of a call in this thread
 * (which file, which step, which errno), or "" when none is recorded; every
 * failure of XantInit, XantPosixOpen and XantVerdaOpen records one (an open
 * clears the last one first). The text lives until the next call of the
 * library in the same thread. */
XANT_EXPORT const char *XantLastError(void) XANT_NOEXCEPT;
/* The version of the loaded library, "MAJOR.MINOR.PATCH" (compare
 * XANT_VERSION_STRING, the header's). */
XANT_EXPORT const char *XantVersion(void) XANT_NOEXCEPT;

/* ---- Helpers ----------------------------------------------------------- */

/* Whether no process has the pid now (kill(2) finds none). True for a
 * negative number, which no process has (kill(2) would take it for a
 * process group, or -1 for every process). False for 0 and for every live
 * process, those of other users included. */
XANT_EXPORT bool InvalidPID(int pid) XANT_NOEXCEPT;
/* Milliseconds of the monotonic clock (CLOCK_MONOTONIC, from an unspecified
 * start): for measuring spans, not for telling the time. */
XANT_EXPORT uint64_t GetElapsedMilliSeconds(void) XANT_NOEXCEPT;
/* Lets another thread run (sched_yield). */
XANT_EXPORT void nlm_yield(void) XANT_NOEXCEPT;
/* Sleeps for the whole time given, signals notwithstanding. */
XANT_EXPORT void nlm_sleep(uint32_t milliseconds) XANT_NOEXCEPT;

/* ---- Diagnostics ------------------------------------------------------- */

/* NLMDebug(1) prints the process table and the free lists of the database
 * on standard output; it is the only mode, and any other is XantParamErr.
 * XantNotInitializedErr when the library is not started. It walks the file
 * while other processes change it: for a developer's eyes, not a program's. */
XANT_EXPORT XantStatus NLMDebug(int32_t mode) XANT_NOEXCEPT;
/* Writes message (NULL: an empty one) on gNLMDebugFile when one is set,
 * then acts by gNLMDebugFlag: 0 returns; 1 raises SIGTRAP, then SIGABRT
 * (a debugger stops there, else the process ends); 2 never returns, and
 * prints the message on standard output every two minutes, keeping the
 * thread for a debugger to attach to. */
XANT_EXPORT void NLMDebugger(const char *message) XANT_NOEXCEPT;

/* ---- Exported variables ------------------------------------------------ */

/* The library binds every use of its own names to itself: a program that
 * defines a function or a variable under one of the names this header
 * exports (GetElapsedMilliSeconds, nlm_yield, XantStatusName, gPID, ...)
 * keeps it for its own calls and changes nothing inside the library. The
 * variables below are the host's side of the library's state: it reads
 * gPrefsFile, gNLMDebugFile and gNLMDebugFlag from the object that the
 * program reaches under those names (the program's copy of the library's
 * variable, or its own definition, which then sets them), and writes gPID
 * and fDB there at every XantInit and XantClose. */

/* The pid of this process, set by XantInit. Read it; never write it. */
XANT_EXPORT extern int32_t gPID;
/* The preferences file that XantInit reads. A program that sets it before
 * XantInit chooses its own file over XANT_PREFS and the default (see
 * libxantnlm(3)), and NULL for none (every setting its default); the string
 * must stay valid while XantInit runs. */
XANT_EXPORT extern const char *gPrefsFile;
/* Where the library writes why a start-up failed and NLMDebugger's
 * messages; NULL (the default) for nowhere. XantClose closes the stream
 * with fclose and sets this to NULL: give it a stream of its own, not
 * stderr (fdopen(dup(2), "w") serves). */
XANT_EXPORT extern FILE *gNLMDebugFile;
/* What NLMDebugger does after its message: 0 (the default), 1 or 2. */
XANT_EXPORT extern int32_t gNLMDebugFlag;
/* The database object of the most recent start-up (opaque; for the
 * library's own tools). */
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
