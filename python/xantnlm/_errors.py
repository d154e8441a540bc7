"""The exceptions of the module: one base, a subclass per refusal that
callers catch."""

from __future__ import annotations

from typing import Dict, Optional, Type

# The status codes of XantNLM.h.
NO_ERR = 0
NOT_INITIALIZED = 30003
DB_OPEN = 30013
DB_INVALID = 30023
DB_STALE = 30043
DB_FULL = 30053
DB_BOUNDS = 30063
DB_HASH_INDEX = 30083
DB_INVALID_REF = 31013
FILE_REC_NOT_FOUND = 31023
PROC_REC_NOT_FOUND = 31033
BRL_REC_NOT_FOUND = 31043
FILE_REC_ALREADY_EXISTS = 31053
OPEN_DENIED = 32013
LOCK_CONFLICT = 32023
DEADLOCK = 32033
WAIT_CANCELED = 32043
SESSION_LOST = 32053
PARAM = 35000
MEM = 35013
SYS = 35023
MISC = 39993

# errno values that the open calls pass through lie below this.
_ERRNO_LIMIT = 4096


class XantError(Exception):
    """A call of the library failed.

    status   the XantStatus code (an int), or an errno value below 4096 that
             an open passed through
    name     its name, as XantStatusName gives it ("XantOpenDenied")
    message  the library's explanation (XantLastError), or "" when the call
             records none
    call     the library call that answered, e.g. "XantPosixOpen"
    errno    the errno value for a passed-through one, else None
    """

    def __init__(self, status: int, name: str, message: str = "", call: str = "") -> None:
        self.status = status
        self.name = name
        self.message = message
        self.call = call
        self.errno: Optional[int] = status if 0 < status < _ERRNO_LIMIT else None
        if message:
            text = f"{name}: {message}"
        else:
            text = f"{name} ({call})" if call else name
        super().__init__(text)

    def __reduce__(self):  # type: ignore[no-untyped-def]
        # Keeps the fields across pickling (multiprocessing sends exceptions).
        return (type(self), (self.status, self.name, self.message, self.call))


class OpenDeniedError(XantError):
    """An open was refused by another open's deny mode, or it would deny an
    access that another open holds (XantOpenDenied)."""


class LockConflictError(XantError):
    """Another session holds a lock that refuses the range
    (XantLockConflict)."""


class LockTimeoutError(LockConflictError):
    """A lock wait ran out of time with the range still refused: the
    XantLockConflict of XantByteRangeLockWait. A LockConflictError too."""


class DeadlockError(XantError):
    """The wait would close a cycle of waiting sessions (XantDeadlockErr);
    refused at once."""


class WaitCanceledError(XantError):
    """XantCancelWait, or the close of the reference, ended the wait
    (XantWaitCanceled)."""


class SessionLostError(XantError):
    """The etcd back end lost the session's lease, and with it every deny
    mode and lock of the session (XantSessionLostErr)."""


class NotInitializedError(XantError):
    """The library is not started in this process (XantNotInitializedErr)."""


_CLASSES: Dict[int, Type[XantError]] = {
    OPEN_DENIED: OpenDeniedError,
    LOCK_CONFLICT: LockConflictError,
    DEADLOCK: DeadlockError,
    WAIT_CANCELED: WaitCanceledError,
    SESSION_LOST: SessionLostError,
    NOT_INITIALIZED: NotInitializedError,
}


def error_class(status: int, waited: bool = False) -> Type[XantError]:
    """The exception class for a status; a conflict after a wait is a
    timeout."""
    if waited and status == LOCK_CONFLICT:
        return LockTimeoutError
    return _CLASSES.get(status, XantError)
