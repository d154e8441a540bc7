"""The module within one process: start-up, errors, locks as context
managers, threads, and a forked child."""

from __future__ import annotations

import errno
import fcntl
import multiprocessing
import os
import pickle
import signal
import threading
import time

import pytest

import xantnlm
from conftest import wait_for_waiter, write_prefs


def test_a_start_up_failure_carries_the_librarys_reason(tmp_path):
    missing = tmp_path / "none.plist"
    with pytest.raises(xantnlm.XantError) as caught:
        xantnlm.init(missing)
    error = caught.value
    assert error.name == "XantDBOpenErr"
    assert error.status == 30013
    assert error.call == "XantInit"
    assert str(missing) in error.message
    assert not xantnlm.started()


def test_init_twice_with_other_preferences_is_refused(prefs, tmp_path):
    xantnlm.init(prefs)  # the same file: nothing to do
    other = tmp_path / "other"
    other.mkdir()
    with pytest.raises(RuntimeError):
        xantnlm.init(write_prefs(other))
    assert xantnlm.started()


def test_close_gives_everything_back_and_the_next_open_starts_again(prefs, target):
    f = xantnlm.open(target, "rw", deny="rw")
    f.lock(0, 10, write=True)
    xantnlm.close()
    assert f.closed and not xantnlm.started()
    # The next use starts the library again, on the same preferences.
    with xantnlm.open(target, "rw", deny="rw") as g:
        g.lock(0, 10, write=True)
        assert xantnlm.status(pid=os.getpid())


# (row name, the open's arguments, the failure's name, its errno)
OPEN_FAILURES = [
    ("folder", dict(path=""), "errno 21 (Is a directory)", errno.EISDIR),
    ("missing_without_create", dict(path="missing"), "XantSysErr", None),
    (
        "missing_folder_with_create",
        dict(path="no/file", create=True),
        "errno 2 (No such file or directory)",
        errno.ENOENT,
    ),
]


@pytest.mark.parametrize(
    "args, name, number", [row[1:] for row in OPEN_FAILURES], ids=[row[0] for row in OPEN_FAILURES]
)
def test_open_failures_name_their_status(prefs, tmp_path, args, name, number):
    path = tmp_path / args.pop("path")
    with pytest.raises(xantnlm.XantError) as caught:
        xantnlm.open(path, "r", **args)
    error = caught.value
    assert type(error) is xantnlm.XantError
    assert error.name == name
    assert error.errno == number
    assert str(path) in error.message


def test_an_open_creates_the_file(prefs, tmp_path):
    path = tmp_path / "new"
    with xantnlm.open(path, "rw", create=True, file_mode=0o600) as f:
        os.write(f.fileno(), b"hello")
        assert os.get_inheritable(f.fileno()) is False
    assert path.read_bytes() == b"hello"
    assert path.stat().st_mode & 0o777 == 0o600


def test_arguments_are_checked_before_the_call(prefs, target):
    with pytest.raises(ValueError):
        xantnlm.open(target, "x")
    with pytest.raises(ValueError):
        xantnlm.open(target, "r", deny="q")
    with pytest.raises(ValueError):
        xantnlm.open(target, "r", session=-1)
    with xantnlm.open(target, "r") as f:
        with pytest.raises(ValueError):
            f.lock(-1, 10)
        with pytest.raises(ValueError):
            f.lock(0, 2**64)
        with pytest.raises(TypeError):
            f.lock(0.5, 10)  # type: ignore[arg-type]
        # The library's own checks: a length of 0, a range past 2**64 - 1.
        for offset, length in ((0, 0), (2**64 - 1, 2)):
            with pytest.raises(xantnlm.XantError) as caught:
                f.lock(offset, length)
            assert caught.value.name == "XantParamErr"
        # The largest range there is.
        f.lock(0, 2**64 - 1).release()
    with pytest.raises(ValueError):
        f.lock(0, 1)


def test_a_lock_is_given_back_when_its_block_ends(prefs, target):
    with xantnlm.open(target, "rw", session=1) as one, xantnlm.open(target, "rw", session=2) as two:
        with one.lock(0, 100, write=True) as held:
            assert held.held
            with pytest.raises(xantnlm.LockConflictError):
                two.lock(50, 1)
        assert not held.held
        two.lock(50, 1, write=True).release()
        # An exception leaving the block gives the lock back too.
        with pytest.raises(KeyError):
            with one.lock(0, 100, write=True):
                raise KeyError("out")
        assert two.can_write(0, 100)


def test_one_sessions_locks_never_conflict(prefs, target):
    with xantnlm.open(target, "rw", session=5) as one, xantnlm.open(target, "rw", session=5) as two:
        one.lock(0, 10, write=True)
        two.lock(0, 10, write=True)
        # Each lock is given back by its own unlock, through its own open.
        with pytest.raises(xantnlm.XantError) as caught:
            one.unlock(0, 10, write=False)
        assert caught.value.name == "XantBRLRecNotFound"
        one.unlock(0, 10)
        two.unlock(0, 10, write=True)


def test_closing_one_open_ends_its_sessions_locks(prefs, target):
    with xantnlm.open(target, "rw", session=9) as other:
        one = xantnlm.open(target, "rw", session=8)
        two = xantnlm.open(target, "rw", session=8)
        lock = two.lock(0, 10, write=True)
        assert not other.can_read(0, 10)
        one.close()
        assert other.can_read(0, 10)
        assert lock.held  # its File is open; the record went with the session
        two.close()
        assert not lock.held
        lock.release()  # nothing to do


def test_a_wait_in_one_thread_holds_up_no_other(prefs, target):
    with xantnlm.open(target, "rw", session=1) as holder, xantnlm.open(
        target, "rw", session=2
    ) as f:
        holder.lock(0, 10, write=True)
        outcome = {}

        def wait() -> None:
            try:
                f.lock(0, 10, write=True, wait=True)
                outcome["result"] = "granted"
            except xantnlm.XantError as error:
                outcome["result"] = error

        waiter = threading.Thread(target=wait)
        waiter.start()
        wait_for_waiter(os.getpid())
        # Calls through the same File go on while it waits.
        f.lock(100, 10, write=True).release()
        assert not f.can_write(0, 10)
        f.cancel_waits()
        waiter.join(60)
        assert isinstance(outcome["result"], xantnlm.WaitCanceledError)
        assert outcome["result"].name == "XantWaitCanceled"


def test_close_from_another_thread_ends_the_wait(prefs, target):
    with xantnlm.open(target, "rw", session=1) as holder:
        holder.lock(0, 10, write=True)
        f = xantnlm.open(target, "rw", session=2)
        outcome = {}

        def wait() -> None:
            try:
                f.lock(0, 10, write=True, wait=True)
            except (xantnlm.XantError, ValueError) as error:
                outcome["error"] = error

        waiter = threading.Thread(target=wait)
        waiter.start()
        wait_for_waiter(os.getpid())
        f.close()
        waiter.join(60)
        assert isinstance(outcome["error"], xantnlm.WaitCanceledError)
        assert f.closed


def test_errors_survive_pickling():
    error = xantnlm.LockTimeoutError(
        32023, "XantLockConflict", "the range is held", "XantByteRangeLockWait"
    )
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is xantnlm.LockTimeoutError
    assert (copy.status, copy.name, copy.message, copy.call) == (
        error.status,
        error.name,
        error.message,
        error.call,
    )
    assert str(copy) == "XantLockConflict: the range is held"


def test_texts_of_the_library(prefs):
    assert xantnlm.library_version().count(".") == 2
    assert xantnlm.status_name(32033) == "XantDeadlockErr"
    assert xantnlm.status_name(2).startswith("errno 2")
    fd = xantnlm.session_lost_fd()
    assert fd >= 0


def _in_forked_child(parent_file, target, answers):
    # Runs in a child made by fork after the parent opened target.
    try:
        result = {"parent_file_closed": parent_file.closed, "started": xantnlm.started()}
        # Closed, or its number taken since by another file (multiprocessing
        # opens /dev/null in the child).
        try:
            result["parent_fd_open"] = os.path.samestat(os.fstat(parent_file._fd), os.stat(target))
        except OSError:
            result["parent_fd_open"] = False
        try:
            xantnlm.open(target, "rw")
            result["write_open"] = "granted"
        except xantnlm.OpenDeniedError as error:
            result["write_open"] = error.name
        with xantnlm.open(target, "r") as mine:
            result["pid_is_mine"] = any(row["pid"] == os.getpid() for row in xantnlm.status(target))
            try:
                mine.lock(0, 1)
                result["lock"] = "granted"
            except xantnlm.LockConflictError as error:
                result["lock"] = error.name
        answers.send(result)
    except BaseException as error:  # the parent must hear of any failure
        answers.send({"failure": repr(error)})
    # Alive, with whatever descriptors it kept, until the parent has looked.
    answers.recv()


def test_a_forked_child_starts_its_own_and_leaves_the_parents(prefs, target):
    f = xantnlm.open(target, "rw", deny="w")
    f.lock(0, 100, write=True)
    context = multiprocessing.get_context("fork")
    theirs, mine = context.Pipe()
    child = context.Process(target=_in_forked_child, args=(f, str(target), mine))
    child.start()
    assert theirs.poll(60), "the child did not answer"
    result = theirs.recv()
    assert result == {
        "parent_file_closed": True,
        "started": False,
        "parent_fd_open": False,
        "write_open": "XantOpenDenied",
        "pid_is_mine": True,
        "lock": "XantLockConflict",
    }
    # The parent's deny mode and lock stand as before.
    assert not f.closed
    rows = xantnlm.status(pid=os.getpid())
    assert {row["type"] for row in rows} == {"DENY-WRITE", "WRITE"}
    f.close()
    # With the parent's close, nothing keeps the deny open's flock, though
    # the child lives on: its copy of the descriptor was closed.
    probe = os.open(target, os.O_RDONLY)
    try:
        fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
    finally:
        os.close(probe)
        theirs.send("done")
        child.join(60)


def test_ctrl_c_ends_a_wait_of_the_main_thread(prefs, target):
    assert threading.current_thread() is threading.main_thread()
    with xantnlm.open(target, "rw", session=1) as holder, xantnlm.open(
        target, "rw", session=2
    ) as f:
        held = holder.lock(0, 10, write=True)

        def interrupt() -> None:
            wait_for_waiter(os.getpid())
            os.kill(os.getpid(), signal.SIGINT)

        interrupter = threading.Thread(target=interrupt)
        interrupter.start()
        begun = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            f.lock(0, 10, write=True, wait=40.0)
        # At the signal, not at the end of the wait.
        assert time.monotonic() - begun < 30.0
        interrupter.join(60)
        # Nothing of the wait stays: no waiter, and no lock once the range
        # is free.
        assert not [row for row in xantnlm.status(pid=os.getpid()) if row["type"].endswith("*")]
        held.release()
        assert holder.can_write(0, 10)
