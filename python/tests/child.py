"""A process that uses the module on a test's command: one JSON command a
line on standard input, one JSON answer a line on standard output. Opens and
locks are kept by number. Ends at the end of its input."""

from __future__ import annotations

import json
import os
import sys
from typing import Any, Dict

import xantnlm


def main() -> None:
    xantnlm.init(sys.argv[1])
    files: Dict[int, xantnlm.File] = {}
    locks: Dict[int, xantnlm.Lock] = {}
    out = sys.stdout

    def reply(answer: Dict[str, Any]) -> None:
        out.write(json.dumps(answer) + "\n")
        out.flush()

    reply({"ready": True, "pid": os.getpid()})
    for line in sys.stdin:
        command = json.loads(line)
        op = command.pop("op")
        try:
            if op == "open":
                file = xantnlm.open(command.pop("path"), **command)
                files[len(files) + 1] = file
                reply({"file": len(files)})
            elif op == "lock":
                file = files[command.pop("file")]
                lock = file.lock(**command)
                locks[len(locks) + 1] = lock
                reply({"lock": len(locks)})
            elif op == "release":
                locks[command["lock"]].release()
                reply({})
            elif op == "close":
                files[command["file"]].close()
                reply({})
            else:
                reply({"error": "unknown", "op": op})
        except xantnlm.XantError as error:
            reply(
                {
                    "error": type(error).__name__,
                    "status": error.status,
                    "name": error.name,
                    "message": error.message,
                }
            )


if __name__ == "__main__":
    main()
