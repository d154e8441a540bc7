"""Fixtures of the module's tests: each test gets a folder of its own with
its own preferences file and database, and the library started on them."""

from __future__ import annotations

import json
import os
import plistlib
import select
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional

import pytest

import xantnlm

HERE = Path(__file__).resolve().parent
# Generous: a child that does not answer in this time is stuck.
ANSWER_SECONDS = 60.0


def write_prefs(folder: Path) -> Path:
    """A preferences file for a small database in folder."""
    prefs = folder / "prefs.plist"
    with prefs.open("wb") as out:
        plistlib.dump(
            {
                "DB_Location": str(folder / "nlm.db"),
                "DB_INIT_SIZE": 64 * 1024,
                "DB_HASH_TABLE_MAX": 64,
                "DB_PROC_TABLE_MAX": 16,
            },
            out,
        )
    return prefs


@pytest.fixture
def prefs(tmp_path: Path):
    """The test's preferences file, the library started on it in this
    process, and shut down after the test."""
    path = write_prefs(tmp_path)
    xantnlm.init(path)
    yield path
    xantnlm.close()


@pytest.fixture
def target(tmp_path: Path) -> Path:
    """A file to open, 4 KiB long."""
    path = tmp_path / "shared.dat"
    path.write_bytes(b"\0" * 4096)
    return path


class Child:
    """Another process using the module, commanded through a pipe: one JSON
    command a line on its standard input, one JSON answer a line back."""

    def __init__(self, prefs: Path) -> None:
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(
            [str(HERE.parent)] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else [])
        )
        self.process = subprocess.Popen(
            [sys.executable, str(HERE / "child.py"), str(prefs)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            env=env,
            start_new_session=True,
        )
        ready = self.answer()
        assert ready.get("ready"), ready
        self.pid: int = ready["pid"]

    def send(self, op: str, **args: Any) -> None:
        assert self.process.stdin is not None
        self.process.stdin.write((json.dumps({"op": op, **args}) + "\n").encode())
        self.process.stdin.flush()

    def answer(self) -> Dict[str, Any]:
        assert self.process.stdout is not None
        readable, _, _ = select.select([self.process.stdout], [], [], ANSWER_SECONDS)
        assert readable, "the child did not answer"
        line = self.process.stdout.readline()
        assert line, f"the child ended (exit status {self.process.poll()})"
        return json.loads(line)

    def call(self, op: str, **args: Any) -> Dict[str, Any]:
        self.send(op, **args)
        return self.answer()

    def ok(self, op: str, **args: Any) -> Dict[str, Any]:
        reply = self.call(op, **args)
        assert "error" not in reply, reply
        return reply

    def kill(self) -> None:
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()

    def stop(self) -> None:
        if self.process.poll() is None:
            assert self.process.stdin is not None
            try:
                self.process.stdin.close()
                self.process.wait(timeout=ANSWER_SECONDS)
            except (OSError, subprocess.TimeoutExpired):
                pass
        self.kill()
        if self.process.stdout is not None:
            self.process.stdout.close()


@pytest.fixture
def spawn(prefs: Path):
    """Starts children on the test's database; all are ended after it."""
    children: List[Child] = []

    def start() -> Child:
        child = Child(prefs)
        children.append(child)
        return child

    yield start
    for child in children:
        child.stop()


def wait_until(
    condition: Callable[[], Optional[Any]], what: str, seconds: float = ANSWER_SECONDS
) -> Any:
    """Polls condition until it gives something true; fails after seconds.
    For states that no process announces (a waiter queued in the database),
    read from the database itself."""
    deadline = time.monotonic() + seconds
    while True:
        result = condition()
        if result:
            return result
        assert time.monotonic() < deadline, f"never came: {what}"
        time.sleep(0.01)


def waiting_rows(pid: int) -> List[Dict[str, Any]]:
    """The waiting lock requests of pid in the database."""
    return [
        row
        for row in xantnlm.status(pid=pid)
        if row["type"] is not None and row["type"].endswith("*")
    ]


def wait_for_waiter(pid: int) -> Dict[str, Any]:
    """The waiting request of pid, once the database lists it."""
    return wait_until(lambda: waiting_rows(pid), f"a waiting request of pid {pid}")[0]
