"""The module over the etcd back end: a deny refusal between processes,
and a lost lease told by session_lost_fd() and SessionLostError. Skipped
where etcd (the etcd-server package) is not installed."""

from __future__ import annotations

import os
import plistlib
import select
import shutil
import signal
import socket
import subprocess
import time
import urllib.request
from pathlib import Path

import pytest

import xantnlm
from conftest import ANSWER_SECONDS, Child, wait_until

ETCD = os.environ.get("XANT_ETCD_BINARY") or shutil.which("etcd") or "/usr/bin/etcd"
pytestmark = pytest.mark.skipif(
    not os.access(ETCD, os.X_OK), reason="etcd is not installed (the etcd-server package)"
)


def _free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def _healthy(url: str) -> bool:
    try:
        with urllib.request.urlopen(url + "/health", timeout=2) as answer:
            return bool(answer.status == 200)
    except OSError:
        return False


@pytest.fixture
def etcd_prefs(tmp_path: Path):
    """One etcd member on loopback, and the library started on it with a
    lease of 2 s."""
    client = f"http://127.0.0.1:{_free_port()}"
    peer = f"http://127.0.0.1:{_free_port()}"
    log = (tmp_path / "etcd.log").open("wb")
    member = subprocess.Popen(
        [
            ETCD,
            "--name=m",
            f"--data-dir={tmp_path / 'm.data'}",
            f"--listen-client-urls={client}",
            f"--advertise-client-urls={client}",
            f"--listen-peer-urls={peer}",
            f"--initial-advertise-peer-urls={peer}",
            f"--initial-cluster=m={peer}",
            "--heartbeat-interval=50",
            "--election-timeout=500",
        ],
        stdout=log,
        stderr=log,
        start_new_session=True,
    )
    try:
        wait_until(lambda: _healthy(client), f"etcd at {client} (log in {log.name})")
        prefs = tmp_path / "etcd.plist"
        with prefs.open("wb") as out:
            plistlib.dump({"DB_Backend": "etcd", "DB_Endpoints": client, "DB_LeaseSeconds": 2}, out)
        xantnlm.init(prefs)
        yield prefs, member
        xantnlm.close()
    finally:
        os.killpg(member.pid, signal.SIGKILL)
        member.wait()
        log.close()


def test_a_deny_refusal_through_etcd(etcd_prefs, target):
    prefs, _ = etcd_prefs
    child = Child(prefs)
    try:
        child.ok("open", path=str(target), mode="r", deny="w")
        with pytest.raises(xantnlm.OpenDeniedError) as caught:
            xantnlm.open(target, "rw")
        assert caught.value.name == "XantOpenDenied"
        with xantnlm.open(target, "r"):
            pass
    finally:
        child.stop()


def test_a_lost_lease_is_told_and_refuses_the_calls(etcd_prefs, target):
    _, member = etcd_prefs
    f = xantnlm.open(target, "rw")
    f.lock(0, 10, write=True)
    lost = xantnlm.session_lost_fd()
    assert select.select([lost], [], [], 0)[0] == []
    # A member that stops answering keeps no lease alive.
    os.killpg(member.pid, signal.SIGSTOP)
    try:
        assert select.select([lost], [], [], ANSWER_SECONDS)[0] == [lost]
        begun = time.monotonic()
        with pytest.raises(xantnlm.SessionLostError) as caught:
            f.lock(100, 10, write=True)
        assert time.monotonic() - begun < ANSWER_SECONDS
        assert caught.value.name == "XantSessionLostErr"
        assert caught.value.status == 32053
    finally:
        os.killpg(member.pid, signal.SIGCONT)
    os.read(lost, 8)
    # The close ends the reference all the same.
    with pytest.raises(xantnlm.SessionLostError):
        f.close()
    assert f.closed
