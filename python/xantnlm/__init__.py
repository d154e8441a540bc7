"""xantnlm: open deny-modes and byte-range locks shared by every process of
a machine (or, with the etcd back end, of several), over libxantnlm.so.1.

    import xantnlm

    with xantnlm.open("/srv/share/report.txt", "rw", deny="w") as f:
        with f.lock(0, 100, write=True, wait=5.0):
            os.pwrite(f.fileno(), b"...", 0)

Start-up: the first open starts the library in the process, with the
preferences file that XANT_PREFS names (else /etc/xantnlm/xantnlm.plist);
xantnlm.init(prefs=PATH) chooses another one first. The library is shut
down at exit (or by xantnlm.close()), which gives back every deny mode and
lock of the process. The library is found by its soname, libxantnlm.so.1,
or at the path that the environment variable XANTNLM_LIBRARY names.

Errors: every failure raises a XantError (its status, name and message:
the library's reason, XantLastError, for start-ups and opens), or one of
its subclasses for the refusals that callers catch: OpenDeniedError,
LockConflictError, LockTimeoutError, DeadlockError, WaitCanceledError,
SessionLostError, NotInitializedError.

Processes: deny modes and locks belong to a session (the pid and a session
number), and a process's records go when it dies, however it dies. After
os.fork() (multiprocessing's "fork" start method included) the child shares
nothing of the parent's start-up: the parent's Files are closed in the child
without touching the parent's deny modes and locks (their descriptors are
closed too, so that a child does not keep the parent's flock held), and the
child's first use of the module starts the library anew, with the parent's
preferences choice. Open the files again in the child; a lock the parent
holds refuses the child as it refuses any other process. Do not fork while
another thread is inside a call of the library.

Threads: every call may be made from any thread; a lock wait lets go of the
interpreter lock, so other threads run while it waits.
"""

from __future__ import annotations

import os
from . import _runtime
from ._errors import (
    DeadlockError,
    LockConflictError,
    LockTimeoutError,
    NotInitializedError,
    OpenDeniedError,
    SessionLostError,
    WaitCanceledError,
    XantError,
)
from ._file import File, Lock, open
from ._runtime import close, init
from ._status import status

__all__ = [
    "DeadlockError",
    "File",
    "Lock",
    "LockConflictError",
    "LockTimeoutError",
    "NotInitializedError",
    "OpenDeniedError",
    "SessionLostError",
    "WaitCanceledError",
    "XantError",
    "close",
    "init",
    "library_version",
    "open",
    "session_lost_fd",
    "started",
    "status",
    "status_name",
]

__version__ = "1.2.0"

# The exceptions and classes show under the package's name, where users
# import them from.
for _public in (
    DeadlockError,
    File,
    Lock,
    LockConflictError,
    LockTimeoutError,
    NotInitializedError,
    OpenDeniedError,
    SessionLostError,
    WaitCanceledError,
    XantError,
):
    _public.__module__ = __name__
del _public


def library_version() -> str:
    """The version of the loaded libxantnlm, "MAJOR.MINOR.PATCH"."""
    return os.fsdecode(_runtime.lib().XantVersion())


def status_name(status: int) -> str:
    """The name of a status code ("XantOpenDenied"), or "errno N (text)" for
    an errno value that an open passed through."""
    return os.fsdecode(_runtime.lib().XantStatusName(status))


def started() -> bool:
    """Whether the library is started in this process (a forked child's
    is not, until its first use)."""
    return _runtime.started()


def session_lost_fd() -> int:
    """A descriptor that becomes readable when the library loses this
    process's sessions without a call (the etcd back end's lease ran out):
    for select, poll or selectors. Read its 8 bytes once acted upon; never
    close it. With the database file it never becomes readable. Starts the
    library on first use; OSError when no descriptor could be made."""
    handle = _runtime.ensure_started()
    fd = handle.XantSessionLostFD()
    if fd < 0:
        import ctypes

        number = ctypes.get_errno()
        raise OSError(number, os.strerror(number))
    return int(fd)
