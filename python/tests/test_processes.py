"""Deny modes, waits, deadlocks and dead holders between real processes."""

from __future__ import annotations

import os
import time

import pytest

import xantnlm
from conftest import wait_for_waiter


# (row name, the child's open: mode and deny, the parent's mode and deny,
#  whether the parent's open is refused)
DENY_CASES = [
    ("deny_write_refuses_write", ("r", "w"), ("rw", ""), True),
    ("deny_write_lets_read", ("r", "w"), ("r", ""), False),
    ("deny_read_refuses_read", ("w", "r"), ("r", ""), True),
    ("deny_read_lets_write", ("w", "r"), ("w", ""), False),
    ("deny_both_refuses_write", ("r", "rw"), ("w", ""), True),
    ("held_write_refuses_deny_write", ("rw", ""), ("r", "w"), True),
    ("held_read_lets_deny_write", ("r", ""), ("r", "w"), False),
]


@pytest.mark.parametrize(
    "child_open, parent_open, refused",
    [case[1:] for case in DENY_CASES],
    ids=[case[0] for case in DENY_CASES],
)
def test_deny_modes_between_processes(spawn, target, child_open, parent_open, refused):
    child = spawn()
    child.ok("open", path=str(target), mode=child_open[0], deny=child_open[1])
    if not refused:
        with xantnlm.open(target, parent_open[0], deny=parent_open[1]):
            pass
        return
    with pytest.raises(xantnlm.OpenDeniedError) as caught:
        xantnlm.open(target, parent_open[0], deny=parent_open[1])
    error = caught.value
    assert error.status == 32013
    assert error.name == "XantOpenDenied"
    assert error.call == "XantPosixOpen"
    # The library's own reason, naming the file.
    assert str(target) in error.message
    assert str(error).startswith("XantOpenDenied: ")


def test_deny_refusal_ends_with_the_holders_close(spawn, target):
    child = spawn()
    opened = child.ok("open", path=str(target), mode="r", deny="w")
    with pytest.raises(xantnlm.OpenDeniedError):
        xantnlm.open(target, "rw")
    child.ok("close", file=opened["file"])
    with xantnlm.open(target, "rw"):
        pass


def test_the_child_is_refused_by_the_parents_deny(spawn, target):
    with xantnlm.open(target, "rw", deny="rw"):
        child = spawn()
        reply = child.call("open", path=str(target), mode="r")
        assert reply["error"] == "OpenDeniedError"
        assert reply["name"] == "XantOpenDenied"
        assert str(target) in reply["message"]


def test_a_wait_is_granted_when_the_holder_unlocks(spawn, target):
    with xantnlm.open(target, "rw") as f:
        held = f.lock(0, 100, write=True)
        child = spawn()
        child.ok("open", path=str(target), mode="r")
        child.send("lock", file=1, offset=50, length=10, write=False, wait=60.0)
        waiter = wait_for_waiter(child.pid)
        assert waiter["blocked_by"] == os.getpid()
        assert (waiter["start"], waiter["end"]) == (50, 59)
        held.release()
        assert "error" not in child.answer()
        # Granted: the child's read lock now refuses the parent's write.
        assert not f.can_write(55, 1)
        assert f.can_read(55, 1)


def test_a_lock_refused_at_once_and_after_a_wait(spawn, target):
    child = spawn()
    child.ok("open", path=str(target), mode="rw")
    child.ok("lock", file=1, offset=0, length=10, write=True)
    with xantnlm.open(target, "r") as f:
        with pytest.raises(xantnlm.LockConflictError) as caught:
            f.lock(5, 1)
        assert type(caught.value) is xantnlm.LockConflictError
        assert caught.value.name == "XantLockConflict"
        assert str(target) in caught.value.message

        begun = time.monotonic()
        with pytest.raises(xantnlm.LockTimeoutError) as caught:
            f.lock(5, 1, wait=0.3)
        # The time ran out, never before it was up.
        assert time.monotonic() - begun >= 0.3
        assert isinstance(caught.value, xantnlm.LockConflictError)
        assert caught.value.status == 32023
        assert caught.value.call == "XantByteRangeLockWait"


def test_a_deadlock_between_two_processes_is_refused(spawn, target):
    with xantnlm.open(target, "rw") as f:
        mine = f.lock(0, 10, write=True)
        child = spawn()
        child.ok("open", path=str(target), mode="rw")
        child.ok("lock", file=1, offset=100, length=10, write=True)
        child.send("lock", file=1, offset=0, length=10, write=True, wait=60.0)
        wait_for_waiter(child.pid)
        begun = time.monotonic()
        with pytest.raises(xantnlm.DeadlockError) as caught:
            f.lock(100, 10, write=True, wait=60.0)
        # At once, not at the end of the wait.
        assert time.monotonic() - begun < 30.0
        assert caught.value.name == "XantDeadlockErr"
        assert caught.value.status == 32033
        # The refused side lets go; the other's wait is granted.
        mine.release()
        assert "error" not in child.answer()


def test_a_killed_holders_lock_goes_to_the_waiter(spawn, target):
    holder = spawn()
    holder.ok("open", path=str(target), mode="rw", deny="w")
    holder.ok("lock", file=1, offset=0, length=4096, write=True)
    waiter = spawn()
    waiter.ok("open", path=str(target), mode="r")
    waiter.send("lock", file=1, offset=10, length=10, write=True, wait=60.0)
    assert wait_for_waiter(waiter.pid)["blocked_by"] == holder.pid
    holder.kill()
    assert "error" not in waiter.answer()
    # Nothing of the dead process stands: its deny mode refuses nobody.
    rows = xantnlm.status(target)
    assert not [row for row in rows if row["pid"] == holder.pid and row["state"] == "alive"]
    with xantnlm.open(target, "rw"):
        pass


def test_a_killed_waiter_holds_up_nobody(spawn, target):
    with xantnlm.open(target, "rw") as f:
        held = f.lock(0, 10, write=True)
        waiter = spawn()
        waiter.ok("open", path=str(target), mode="rw")
        waiter.send("lock", file=1, offset=0, length=10, write=True, wait=True)
        wait_for_waiter(waiter.pid)
        waiter.kill()
        held.release()
        other = spawn()
        other.ok("open", path=str(target), mode="rw")
        assert "error" not in other.call("lock", file=1, offset=0, length=10, write=True)


def test_status_lists_opens_locks_and_waits(spawn, target):
    with xantnlm.open(target, "rw", deny="w", session=7) as f:
        f.lock(100, 50, write=True)
        child = spawn()
        child.ok("open", path=str(target), mode="r", session=3)
        child.send("lock", file=1, offset=120, length=1, write=False, wait=60.0)
        wait_for_waiter(child.pid)
        rows = xantnlm.status(target)
        mine = [row for row in rows if row["pid"] == os.getpid()]
        opened = [row for row in mine if row["start"] is None]
        locked = [row for row in mine if row["start"] is not None]
        assert len(opened) == 1 and len(locked) == 1
        assert opened[0]["session"] == 7
        assert opened[0]["type"] == "DENY-WRITE"
        assert opened[0]["access"] == "RDWR"
        assert opened[0]["path"] == str(target)
        assert opened[0]["state"] == "alive"
        assert (locked[0]["type"], locked[0]["start"], locked[0]["end"]) == ("WRITE", 100, 149)
        assert child.pid in locked[0]["waiters"]
        theirs = [row for row in rows if row["pid"] == child.pid]
        assert {row["session"] for row in theirs} == {3}
        waiting = [row for row in theirs if row["type"].endswith("*")]
        assert waiting[0]["blocked_by"] == os.getpid()
        # Only one process's rows with pid.
        assert {row["pid"] for row in xantnlm.status(pid=child.pid)} == {child.pid}
        f.cancel_waits()  # ends only this process's waits
        f.close()
        assert "error" not in child.answer()
    assert xantnlm.status(pid=os.getpid()) == []


def test_a_normal_exit_shuts_the_library_down(spawn, target):
    # A process that ends without closing: the module's shut-down at exit
    # takes its records out, where a killed process's stay until met.
    ending, killed = spawn(), spawn()
    for child in (ending, killed):
        child.ok("open", path=str(target), mode="r", deny="w", session=1)
        child.ok("lock", file=1, offset=child.pid, length=1)
    assert {row["pid"] for row in xantnlm.status(target)} == {ending.pid, killed.pid}
    ending.stop()
    killed.kill()
    assert xantnlm.status(pid=ending.pid) == []
    assert {row["state"] for row in xantnlm.status(pid=killed.pid)} == {"gone"}
