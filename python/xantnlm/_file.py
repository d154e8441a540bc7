"""An open of a file through the library, and the range locks taken
through it."""

from __future__ import annotations

import ctypes
import math
import os
import threading
from typing import Dict, Optional, Union

from . import _errors, _lib, _runtime

# Permission bits and lock and fork kinds of XantNLM.h.
READ = 0x01
WRITE = 0x02
DENY_READ = 0x10
DENY_WRITE = 0x20
READ_LOCK = 1
WRITE_LOCK = 2
DATA_FORK = 1
RESOURCE_FORK = 2

_UINT64_MAX = 2**64 - 1
_INT32_MAX = 2**31 - 1

_ACCESS = {"": 0, "r": READ, "w": WRITE, "rw": READ | WRITE, "wr": READ | WRITE}
_DENY = {
    "": 0,
    "r": DENY_READ,
    "w": DENY_WRITE,
    "rw": DENY_READ | DENY_WRITE,
    "wr": DENY_READ | DENY_WRITE,
}
_FORKS = {"data": DATA_FORK, "resource": RESOURCE_FORK}

WaitArg = Union[None, bool, float]


def _bits(table: Dict[str, int], value: str, what: str) -> int:
    try:
        return table[value]
    except (KeyError, TypeError):
        raise ValueError(f"{what} must be one of {sorted(table)!r}, not {value!r}") from None


def _range(offset: int, length: int) -> None:
    for name, value in (("offset", offset), ("length", length)):
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"{name} must be an int, not {type(value).__name__}")
        if not 0 <= value <= _UINT64_MAX:
            raise ValueError(f"{name} must lie in 0 to 2**64 - 1, not {value}")


def _timeout_ms(wait: WaitArg) -> Optional[int]:
    """The wait in milliseconds for XantByteRangeLockWait; None for no wait,
    -1 for no limit."""
    if wait is None or wait is False:
        return None
    if wait is True:
        return -1
    seconds = float(wait)
    if math.isnan(seconds):
        raise ValueError("wait must be a number of seconds, not NaN")
    if seconds < 0 or math.isinf(seconds):
        return -1
    # Rounded up: a wait never ends before the time asked for.
    return min(_INT32_MAX, math.ceil(seconds * 1000))


class Lock:
    """A range lock held through a File; a context manager that gives it
    back on leaving.

    offset, length  the range [offset, offset + length - 1]
    write           True for an exclusive lock, False for a shared one
    held            False once released (or its File closed)
    """

    __slots__ = ("file", "offset", "length", "write", "_held")

    def __init__(self, file: "File", offset: int, length: int, write: bool) -> None:
        self.file = file
        self.offset = offset
        self.length = length
        self.write = write
        self._held = True

    @property
    def held(self) -> bool:
        return self._held and not self.file.closed

    def release(self) -> None:
        """Gives the lock back (XantByteRangeUnlock). Does nothing when it
        is released already or its File is closed (the close gave it back)."""
        if not self.held:
            return
        self._held = False
        self.file.unlock(self.offset, self.length, write=self.write)

    def __enter__(self) -> "Lock":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.release()

    def __repr__(self) -> str:
        kind = "write" if self.write else "read"
        state = "held" if self.held else "released"
        return f"<xantnlm.Lock {kind} {self.offset}+{self.length} {state}>"


class File:
    """One open of a file through the library (XantPosixOpen), made by
    xantnlm.open(). A context manager that closes it on leaving.

    path, mode, deny, session, fork  as given to open()
    closed                           True once closed

    The File belongs to the process that opened it. In a child made by
    fork() it is closed without a call of the library (its deny modes and
    locks stay the parent's), its descriptor closed in the child: the child
    opens the file anew with xantnlm.open().

    Calls through one File may come from several threads at once, and a
    lock wait in one thread holds up none of the others. close() from
    another thread ends the waits (WaitCanceledError), waits for the calls
    under way and then closes.
    """

    def __init__(
        self,
        path: str,
        mode: str,
        deny: str,
        session: int,
        fork: str,
        ref: int,
        fd: int,
    ) -> None:
        self.path = path
        self.mode = mode
        self.deny = deny
        self.session = session
        self.fork = fork
        self._ref: Optional[int] = ref
        self._pid = os.getpid()
        self._fd = fd
        self._users = 0
        self._closing = False
        self._state = threading.Condition(threading.Lock())

    # ---- The use of the reference ---------------------------------------

    def _enter(self) -> int:
        with self._state:
            if self._ref is None or self._closing:
                raise ValueError(f"I/O operation on closed xantnlm.File ({self.path})")
            self._users += 1
            return self._ref

    def _leave(self) -> None:
        with self._state:
            self._users -= 1
            if self._users == 0:
                self._state.notify_all()

    def _call(self, call: str, *args: object) -> int:
        ref = self._enter()
        try:
            return int(getattr(_runtime.lib(), call)(ref, *args))
        finally:
            self._leave()

    def _describe(self, call: str, what: str) -> str:
        # The lock calls record no reason of their own (XantLastError may
        # still hold an earlier open's): the message says what was asked.
        return f"{call}: {what} of {self.path}"

    # ---- Locks ------------------------------------------------------------

    def lock(self, offset: int, length: int, *, write: bool = False, wait: WaitArg = None) -> Lock:
        """Takes a range lock for this open's session and returns it.

        offset, length  the range [offset, offset + length - 1] (length 1 or
                        more, the end at most 2**64 - 1; past the end of the
                        file too)
        write           an exclusive lock; else a shared (read) one
        wait            None or False: fail at once (LockConflictError);
                        seconds (a float): wait at most that long
                        (LockTimeoutError when the time runs out); True, a
                        negative number or math.inf: wait without limit

        A wait also ends with DeadlockError, at once, when it would close a
        cycle of waiting sessions, and with WaitCanceledError when
        cancel_waits() or close() ends it. In the main thread a signal's
        exception (KeyboardInterrupt) ends it too, and with it the other
        waits on this File (XantCancelWait ends them all). The locks of one session never
        conflict with one another; each call adds a lock of its own, which
        its own release gives back.

            with f.lock(0, 100, write=True, wait=5.0):
                ...
        """
        _range(offset, length)
        kind = WRITE_LOCK if write else READ_LOCK
        timeout = _timeout_ms(wait)
        what = f"{'write' if write else 'read'} lock of bytes {offset}+{length}"
        if timeout is None:
            status = self._call("XantByteRangeLock", kind, offset, length)
            _runtime.raise_for(
                status, "XantByteRangeLock", self._describe("XantByteRangeLock", what)
            )
        else:
            status = self._wait(kind, offset, length, timeout)
            if timeout >= 0:
                what += f" after a wait of {timeout} ms"
            _runtime.raise_for(
                status,
                "XantByteRangeLockWait",
                self._describe("XantByteRangeLockWait", what),
                waited=True,
            )
        return Lock(self, offset, length, bool(write))

    def _wait(self, kind: int, offset: int, length: int, timeout: int) -> int:
        """XantByteRangeLockWait, interruptible in the main thread.

        Python runs its signal handlers in the main thread between calls
        only, so that a SIGINT would wait for the end of the wait. There the
        wait runs in a thread of its own while the main thread waits for it,
        interruptibly: an exception (KeyboardInterrupt) ends the wait with
        XantCancelWait, gives back a lock granted meanwhile, and goes on up.
        """
        if threading.current_thread() is not threading.main_thread():
            return self._call("XantByteRangeLockWait", kind, offset, length, timeout)
        ref = self._enter()
        outcome: Dict[str, int] = {}

        def wait() -> None:
            try:
                lib = _runtime.lib()
                outcome["status"] = lib.XantByteRangeLockWait(ref, kind, offset, length, timeout)
            finally:
                self._leave()

        waiter = threading.Thread(target=wait, name="xantnlm lock wait", daemon=True)
        try:
            waiter.start()
        except BaseException:
            self._leave()
            raise
        try:
            waiter.join()
        except BaseException:
            # Ends every wait on the reference: the call has no other.
            _runtime.lib().XantCancelWait(ref)
            waiter.join()
            if outcome.get("status") == _errors.NO_ERR:
                _runtime.lib().XantByteRangeUnlock(ref, kind, offset, length)
            raise
        return outcome["status"]

    def unlock(self, offset: int, length: int, *, write: Optional[bool] = None) -> None:
        """Gives back one lock taken through this File with exactly this
        range (XantByteRangeUnlock); write None for a lock of either type.
        XantError (XantBRLRecNotFound) when there is none."""
        _range(offset, length)
        kind = 0 if write is None else (WRITE_LOCK if write else READ_LOCK)
        status = self._call("XantByteRangeUnlock", kind, offset, length)
        _runtime.raise_for(
            status,
            "XantByteRangeUnlock",
            self._describe("XantByteRangeUnlock", f"unlock of bytes {offset}+{length}"),
        )

    def _can(self, call: str, offset: int, length: int) -> bool:
        _range(offset, length)
        status = self._call(call, offset, length)
        if status == _errors.LOCK_CONFLICT:
            return False
        _runtime.raise_for(status, call, self._describe(call, f"check of bytes {offset}+{length}"))
        return True

    def can_read(self, offset: int, length: int) -> bool:
        """Whether the locks that stand let this open read the range now
        (XantCanRead); the open's own locks refuse nothing. A moment's
        answer: take a lock to keep it. XantError (XantParamErr) when the
        open lacks read access."""
        return self._can("XantCanRead", offset, length)

    def can_write(self, offset: int, length: int) -> bool:
        """Whether the locks that stand let this open write the range now
        (XantCanWrite); see can_read()."""
        return self._can("XantCanWrite", offset, length)

    def cancel_waits(self) -> None:
        """Ends every lock wait on this File, in any thread: they raise
        WaitCanceledError (XantCancelWait). Waits begun later go on."""
        status = self._call("XantCancelWait")
        _runtime.raise_for(status, "XantCancelWait", self._describe("XantCancelWait", "cancel"))

    # ---- The open itself --------------------------------------------------

    def fileno(self) -> int:
        """The descriptor of the open, for os.read, os.write, mmap...; it
        stays the File's: never close it (close() does)."""
        with self._state:
            if self._ref is None:
                raise ValueError(f"I/O operation on closed xantnlm.File ({self.path})")
            return self._fd

    @property
    def closed(self) -> bool:
        return self._ref is None

    def close(self) -> None:
        """Closes the open (XantCloseRef): its session's deny modes on the
        file end, and every lock of its session on the file goes, those
        taken through other Files of the same session included. Ends the
        waits on it first. Does nothing when closed already. A failure
        (SessionLostError: the etcd back end lost the lease before) is
        raised after the File is closed all the same."""
        with self._state:
            if self._ref is None or self._closing:
                return
            self._closing = True
            ref = self._ref
        try:
            if self._pid == os.getpid():
                # Waits in other threads end, then their calls return. A
                # call that entered before the close but had not begun its
                # wait when the cancel came would wait on: the cancel is
                # given again until every call has returned.
                lib = _runtime.lib()
                with self._state:
                    while True:
                        lib.XantCancelWait(ref)
                        if not self._users:
                            break
                        self._state.wait(0.05)
                status = _runtime.lib().XantCloseRef(ref)
            else:
                status = _errors.NO_ERR
        finally:
            with self._state:
                self._ref = None
                self._state.notify_all()
            _runtime.unregister(self)
        if status != _errors.NOT_INITIALIZED:
            _runtime.raise_for(status, "XantCloseRef", self._describe("XantCloseRef", "close"))

    def _forget_after_fork(self) -> None:
        # In a forked child: the reference is the parent's.
        fd = self._fd if self._ref is not None else -1
        self._ref = None
        self._closing = False
        self._users = 0
        self._state = threading.Condition(threading.Lock())
        if fd >= 0:
            try:
                os.close(fd)
            except OSError:
                pass

    def __enter__(self) -> "File":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        # An open that is dropped without close() keeps its deny modes no
        # longer than its File.
        try:
            if self._ref is not None and self._pid == os.getpid():
                self.close()
        except Exception:
            pass

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return (
            f"<xantnlm.File {self.path!r} mode={self.mode!r} deny={self.deny!r} "
            f"session={self.session} {state}>"
        )


def open(
    path: _runtime.PathArg,
    mode: str = "r",
    *,
    deny: str = "",
    session: int = 0,
    create: bool = False,
    truncate: bool = False,
    file_mode: int = 0o666,
    flags: int = 0,
    fork: str = "data",
    inheritable: bool = False,
) -> File:
    """Opens the file at path through the library (XantPosixOpen), once the
    deny modes of its other opens let it, and returns a File.

    mode       the access asked for: "r", "w" or "rw" ("" for neither)
    deny       the access denied every other open while this one stays
               open, in this process and session too: "", "r", "w", "rw"
    session    with the pid, the session that owns the open's deny modes
               and the locks taken through it (a file server uses one per
               client); opens of one session never refuse each other's
               locks
    create     create the file when missing (O_CREAT), with file_mode
    truncate   truncate it (O_TRUNC; counts as a write)
    flags      more open(2) flags to or in (os.O_APPEND, ...)
    fork       "data", or "resource" for the deny modes and locks of the
               resource fork (the descriptor is of the file itself)
    inheritable  leave the descriptor open across exec (no O_CLOEXEC)

    Raises OpenDeniedError when a deny mode refuses the open, XantError for
    the other failures (its errno set for those of open(2) and flock(2)),
    with the library's reason (XantLastError) as its message. Starts the
    library on first use (see init()).

    An open that denies "r" or "w" also takes a flock(2) on its descriptor,
    so that programs outside the library see the file in use.
    """
    access = _bits(_ACCESS, mode, "mode")
    denied = _bits(_DENY, deny, "deny")
    fork_kind = _bits(_FORKS, fork, "fork")
    if isinstance(session, bool) or not isinstance(session, int) or not 0 <= session < 2**32:
        raise ValueError(f"session must be an int in 0 to 2**32 - 1, not {session!r}")
    open_flags = flags
    if create:
        open_flags |= os.O_CREAT
    if truncate:
        open_flags |= os.O_TRUNC
    if not inheritable:
        open_flags |= os.O_CLOEXEC
    encoded = os.fsencode(path)
    handle = _runtime.ensure_started()
    ref = _lib.NLMDataRef()
    status = handle.XantPosixOpen(
        encoded,
        fork_kind,
        access | denied,
        open_flags,
        file_mode,
        ctypes.byref(ref),
        session,
        False,
    )
    _runtime.raise_for(status, "XantPosixOpen")
    fd = handle.XantGetDescriptor(ref.value)
    file = File(os.fsdecode(encoded), mode, deny, session, fork, ref.value, fd)  # type: ignore[arg-type]
    _runtime.register(file)
    return file
