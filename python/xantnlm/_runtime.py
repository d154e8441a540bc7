"""The library's start-up in this process: loaded and started on first use,
started again in a forked child, shut down at exit."""

from __future__ import annotations

import atexit
import ctypes
import os
import threading
import weakref
from typing import TYPE_CHECKING, Optional, Union

from . import _errors, _lib

if TYPE_CHECKING:
    from ._file import File

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class _Unset:
    """The default of init(prefs=...): the library's own choice."""

    def __repr__(self) -> str:
        return "<library default>"


UNSET = _Unset()

_lock = threading.RLock()
_lib_handle: Optional[ctypes.CDLL] = None
_default_prefs_pointer: Optional[int] = None
# The pid whose XantInit holds now, or None.
_started_pid: Optional[int] = None
# The preferences choice of the last init(): UNSET, None (no file) or a path.
_prefs_choice: Union[_Unset, None, bytes] = UNSET
# The encoded path that gPrefsFile points into while XantInit reads it.
_prefs_buffer: Optional["ctypes.Array[ctypes.c_char]"] = None
# Every File of this process that is open, for the close at shut-down and
# after a fork.
_open_files: "weakref.WeakSet[File]" = weakref.WeakSet()


def lib() -> ctypes.CDLL:
    """The loaded library (loaded on the first call)."""
    global _lib_handle, _default_prefs_pointer
    if _lib_handle is None:
        with _lock:
            if _lib_handle is None:
                handle = _lib.load()
                _default_prefs_pointer = _lib.prefs_variable(handle).value
                _lib_handle = handle
    return _lib_handle


def raise_for(status: int, call: str, message: Optional[str] = None, waited: bool = False) -> None:
    """Raises the exception for a failed status; nothing for XantNoErr.

    message None takes XantLastError's text: only for the calls that record
    one (XantInit and the opens). It must be read first, before any other
    call of the library in this thread replaces it.
    """
    if status == _errors.NO_ERR:
        return
    handle = lib()
    if message is None:
        raw = handle.XantLastError()
        message = os.fsdecode(raw) if raw else ""
    raw_name = handle.XantStatusName(status)
    name = os.fsdecode(raw_name) if raw_name else f"status {status}"
    raise _errors.error_class(status, waited)(status, name, message, call)


def _encode_prefs(prefs: Union[_Unset, None, PathArg]) -> Union[_Unset, None, bytes]:
    if prefs is UNSET or prefs is None:
        return prefs  # type: ignore[return-value]
    return os.fsencode(prefs)  # type: ignore[arg-type]


def _start(choice: Union[_Unset, None, bytes]) -> None:
    global _started_pid, _prefs_choice, _prefs_buffer
    handle = lib()
    variable = _lib.prefs_variable(handle)
    buffer = None
    if choice is UNSET:
        variable.value = _default_prefs_pointer
    elif choice is None:
        variable.value = None
    else:
        buffer = ctypes.create_string_buffer(choice)  # type: ignore[arg-type]
        variable.value = ctypes.addressof(buffer)
    _prefs_buffer = buffer
    status = handle.XantInit()
    # The library reads the file during XantInit only: the default pointer
    # goes back, so that the program's later starts choose as before.
    variable.value = _default_prefs_pointer
    _prefs_buffer = None
    raise_for(status, "XantInit")
    _started_pid = os.getpid()
    _prefs_choice = choice


def init(prefs: Union[_Unset, None, PathArg] = UNSET) -> None:
    """Starts the library in this process (XantInit).

    prefs  the preferences file to read; None for none (every setting its
           default); left out, the library's own choice: the file that the
           environment variable XANT_PREFS names, else
           /etc/xantnlm/xantnlm.plist.

    Calling it is optional: the first open starts the library with the
    library's own choice, or with the file of the last init(). A second
    init() while started does nothing when it names the same file, and
    raises RuntimeError when it names another (call close() first).
    Raises XantError when the start-up fails (XantDBOpenErr,
    XantParamErr, ...), with the library's reason as its message.
    """
    choice = _encode_prefs(prefs)
    with _lock:
        if _started_pid == os.getpid():
            if prefs is UNSET or choice == _prefs_choice:
                return
            raise RuntimeError(
                f"the library is started with preferences {_prefs_choice!r}: "
                "call xantnlm.close() before starting it with others"
            )
        _start(choice)


def ensure_started() -> ctypes.CDLL:
    """The library, started in this process (after a fork too)."""
    handle = lib()
    if _started_pid != os.getpid():
        with _lock:
            if _started_pid != os.getpid():
                _start(_prefs_choice)
    return handle


def started() -> bool:
    """Whether the library is started in this process."""
    return _started_pid == os.getpid()


def prefs_choice() -> Union[_Unset, None, bytes]:
    """The preferences choice of the last start-up (or init())."""
    return _prefs_choice


def register(file: "File") -> None:
    _open_files.add(file)


def unregister(file: "File") -> None:
    _open_files.discard(file)


def close() -> None:
    """Shuts the library down in this process (XantClose).

    Every File still open is closed first, its deny modes and locks given
    back. Nothing happens when the library is not started here. A later
    open starts it again, with the same preferences choice.
    """
    global _started_pid
    with _lock:
        if _started_pid != os.getpid():
            return
        for file in list(_open_files):
            try:
                file.close()
            except _errors.XantError:
                pass  # ended all the same; the shut-down goes on
        _started_pid = None
        status = lib().XantClose()
        if status != _errors.NOT_INITIALIZED:
            raise_for(status, "XantClose", message="")


def _at_exit() -> None:
    try:
        close()
    except Exception:  # pragma: no cover - nothing to tell at exit
        pass


def _after_fork_in_child() -> None:
    # The parent's start-up is not the child's: the library answers every
    # call of the child with XantNotInitializedErr until the child starts it
    # itself, which the next use here does. The parent's references are
    # dropped without a call (their sessions are the parent's), and their
    # descriptors closed: a child's copy of a deny open's descriptor would
    # keep its flock held after the parent closes it.
    global _lock
    _lock = threading.RLock()
    for file in list(_open_files):
        file._forget_after_fork()
    _open_files.clear()


atexit.register(_at_exit)
os.register_at_fork(after_in_child=_after_fork_in_child)
