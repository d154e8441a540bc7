"""The C interface of libxantnlm.so.1, declared for ctypes.

Every exported function is given its exact argument and result types, so
that ctypes converts nothing by guesswork: XantStatus is a 32-bit signed
integer, the handle an opaque pointer, ranges 64-bit unsigned, bool a C bool.
The library is found by its soname, or at the path that the environment
variable XANTNLM_LIBRARY names (a build tree's copy, for its tests).
"""

from __future__ import annotations

import ctypes
import os
from ctypes import (
    POINTER,
    Structure,
    c_bool,
    c_char_p,
    c_int,
    c_int8,
    c_int16,
    c_int32,
    c_long,
    c_uint,
    c_uint16,
    c_uint32,
    c_uint64,
    c_void_p,
)

SONAME = "libxantnlm.so.1"

XantStatus = c_int32
XantLockType = c_uint32
XantForkType = c_uint32
# mode_t is an unsigned int on every Linux architecture.
mode_t = c_uint
# NLMData *: the library's opaque handle; Python never looks inside it.
NLMDataRef = c_void_p


class HostFileRef(Structure):
    """An opaque reference to a file, 80 bytes (XantHost.h)."""

    _fields_ = [("opaque", ctypes.c_uint8 * 80)]


class HostForkName(Structure):
    """A fork name: a count of 16-bit units and the units (XantHost.h)."""

    _fields_ = [("length", c_uint16), ("unicode", c_uint16 * 255)]


# name: (result type, argument types)
_FUNCTIONS = {
    "XantInit": (XantStatus, []),
    "XantClose": (XantStatus, []),
    "XantSessionLostFD": (c_int, []),
    "XantVerdaOpen": (
        XantStatus,
        [POINTER(HostFileRef), XantForkType, c_int32, POINTER(NLMDataRef), c_uint32],
    ),
    "XantPosixOpen": (
        XantStatus,
        [
            c_char_p,
            XantForkType,
            c_int32,
            c_int,
            mode_t,
            POINTER(NLMDataRef),
            c_uint32,
            c_bool,
        ],
    ),
    "XantCloseRef": (XantStatus, [NLMDataRef]),
    "XantGetDescriptor": (c_int, [NLMDataRef]),
    "XantGetForkRefNum": (c_int16, [NLMDataRef]),
    "XantByteRangeLock": (XantStatus, [NLMDataRef, XantLockType, c_uint64, c_uint64]),
    "XantByteRangeUnlock": (XantStatus, [NLMDataRef, XantLockType, c_uint64, c_uint64]),
    "XantCanRead": (XantStatus, [NLMDataRef, c_uint64, c_uint64]),
    "XantCanWrite": (XantStatus, [NLMDataRef, c_uint64, c_uint64]),
    "XantByteRangeLockWait": (
        XantStatus,
        [NLMDataRef, XantLockType, c_uint64, c_uint64, c_int32],
    ),
    "XantCancelWait": (XantStatus, [NLMDataRef]),
    "errStr": (c_char_p, [XantStatus]),
    "permStr": (c_char_p, [c_long]),
    "XantStatusName": (c_char_p, [XantStatus]),
    "XantLastError": (c_char_p, []),
    "XantVersion": (c_char_p, []),
    "InvalidPID": (c_bool, [c_int]),
    "GetElapsedMilliSeconds": (c_uint64, []),
    "nlm_yield": (None, []),
    "nlm_sleep": (None, [c_uint32]),
    "NLMDebug": (XantStatus, [c_int32]),
    "NLMDebugger": (None, [c_char_p]),
    "HostMakeFileRefFromPath": (c_int32, [c_char_p, POINTER(HostFileRef)]),
    "HostGetNodeInfo": (c_int32, [POINTER(HostFileRef), POINTER(c_uint32)]),
    "HostGetDataForkName": (c_int32, [POINTER(HostForkName)]),
    "HostGetResourceForkName": (c_int32, [POINTER(HostForkName)]),
    "HostOpenForkByRef": (
        c_int32,
        [POINTER(HostFileRef), c_uint16, POINTER(c_uint16), c_int8, POINTER(c_int16)],
    ),
    "HostCloseFork": (c_int32, [c_int16]),
    "HostGetForkDescriptor": (c_int, [c_int16]),
}


def library_path() -> str:
    """The file that load() opens: XANTNLM_LIBRARY when set, else the soname."""
    return os.environ.get("XANTNLM_LIBRARY") or SONAME


def load() -> ctypes.CDLL:
    """Loads the library and declares every exported function on it.

    ctypes.CDLL lets go of the interpreter lock during each call, so that a
    thread waiting in XantByteRangeLockWait holds up no other thread.
    use_errno keeps errno of XantSessionLostFD's failure for ctypes.get_errno.
    """
    path = library_path()
    try:
        lib = ctypes.CDLL(path, use_errno=True)
    except OSError as error:
        raise OSError(
            f"cannot load {path} ({error}): install the package libxantnlm1, or name "
            "the library's file in XANTNLM_LIBRARY"
        ) from error
    for name, (restype, argtypes) in _FUNCTIONS.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


def prefs_variable(lib: ctypes.CDLL) -> c_void_p:
    """The library's gPrefsFile, as a pointer.

    It is read and written as a plain pointer: the library tells "not set by
    the program" from "set" by the pointer it starts with, not by its text,
    so that value is kept as it is to be put back.
    """
    return c_void_p.in_dll(lib, "gPrefsFile")


def pid_variable(lib: ctypes.CDLL) -> c_int32:
    """The library's gPID, which XantInit sets."""
    return c_int32.in_dll(lib, "gPID")
