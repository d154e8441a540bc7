"""The listing of what the database holds, as dicts.

The library exports no listing of its own: the tool of the same build,
xantctl, reads the database for it (xantctl status --json), without
registering in it, so that a listing changes nothing it lists.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
from typing import Any, Dict, List, Optional, Union

from . import _errors, _runtime

_DEFAULT_TOOL = "/usr/bin/xantctl"


def tool_path() -> str:
    """The xantctl that status() runs: XANTNLM_XANTCTL when set, else the
    one on PATH, else /usr/bin/xantctl (package xantnlm-tools)."""
    return os.environ.get("XANTNLM_XANTCTL") or shutil.which("xantctl") or _DEFAULT_TOOL


def status(
    path: Optional[_runtime.PathArg] = None,
    *,
    pid: Optional[int] = None,
    prefs: Union[_runtime._Unset, _runtime.PathArg] = _runtime.UNSET,
) -> List[Dict[str, Any]]:
    """The opens, locks and waiting lock requests that the database holds
    now, one dict per row, as `xantctl status --output-all --json` lists
    them.

    path   only the rows of this file
    pid    only the rows of this process
    prefs  the preferences file naming the database; left out, the file of
           the last init(prefs=...), else the library's own choice
           (XANT_PREFS, /etc/xantnlm/xantnlm.plist)

    Each dict has the keys command, pid, session, type, access, start, end,
    path, blocked_by, waiters, fork, node, open, state and host (xantctl's
    column names in lower case, "-" as "_"); a cell with nothing to show is
    None. An open's type is its deny mode, a lock's READ or WRITE; a waiting
    request's type ends in "*" and blocked_by names the pid it waits for.
    The rows are read record by record: consistent per file, not one moment
    across files.

    Needs xantctl (package xantnlm-tools; see tool_path()); raises
    XantError with xantctl's message when it fails, FileNotFoundError when
    it is missing.
    """
    command = [tool_path(), "status", "--output-all", "--json"]
    if prefs is _runtime.UNSET:
        choice = _runtime.prefs_choice()
        if isinstance(choice, bytes):
            command += ["--prefs", os.fsdecode(choice)]
    else:
        command += ["--prefs", os.fsdecode(os.fspath(prefs))]  # type: ignore[arg-type]
    if pid is not None:
        command += ["--pid", str(int(pid))]
    if path is not None:
        command += ["--", os.fsdecode(os.fspath(path))]
    done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, check=False)
    if done.returncode != 0:
        message = done.stderr.decode(errors="replace").strip()
        raise _errors.XantError(
            _errors.MISC,
            "XantMiscErr",
            message or f"exit status {done.returncode}",
            "xantctl status",
        )
    rows = json.loads(done.stdout.decode(errors="replace"))["locks"]
    return [{key.replace("-", "_"): value for key, value in row.items()} for row in rows]
