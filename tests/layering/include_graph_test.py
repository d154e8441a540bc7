#!/usr/bin/env python3
"""Runs scripts/include-graph.py on small trees of its own: a sound tree
passes; an include up a floor, one across to the folder beside, one that
climbs out with "..", a folder on no floor, and a circle fail, each naming
the include at fault."""

import os
import subprocess
import sys
import tempfile

FLOORS = "host\ndb\nsession\nfilestore etcd\napi\n"


def make_tree(root, files):
    os.makedirs(root)
    with open(os.path.join(root, "floors.txt"), "w") as f:
        f.write(FLOORS)
    for path, includes in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        with open(os.path.join(root, path), "w") as f:
            for header in includes:
                f.write(f'#include "{header}"\n')


SOUND = {
    "host/Sys.h": [],
    "db/DB.h": ["host/Sys.h", "XantNLM.h", "<vector>"],
    "session/Ref.h": ["db/DB.h"],
    "filestore/Store.cpp": ["session/Ref.h", "filestore/Store.h"],
    "filestore/Store.h": ["session/Ref.h"],
    "etcd/Etcd.cpp": ["session/Ref.h", "rpc.grpc.pb.h"],
    "api/Calls.cpp": ["filestore/Store.h", "etcd/Etcd.h"],
    "etcd/Etcd.h": [],
}

CASES = [
    # name, files changed from SOUND, what the failure must name (None: passes)
    ("sound", {}, None),
    ("upward", {"db/DB.h": ["session/Ref.h"]}, "db/DB.h -> session/Ref.h"),
    ("beside", {"etcd/Etcd.cpp": ["filestore/Store.h"]}, "etcd/Etcd.cpp -> filestore/Store.h"),
    ("climbs_out", {"session/Ref.h": ["../api/Calls.h"]}, "session/Ref.h -> ../api/Calls.h"),
    ("no_floor", {"extra/Thing.h": []}, "extra/"),
    ("file_circle", {"filestore/Store.h": ["session/Ref.h", "filestore/Other.h"],
                     "filestore/Other.h": ["filestore/Store.h"]}, "circle of files"),
]


def main():
    script = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, change, expected in CASES:
            files = dict(SOUND)
            files.update(change)
            root = os.path.join(tmp, name)
            make_tree(root, files)
            run = subprocess.run([sys.executable, script, "--src", root, "--files"],
                                 capture_output=True, text=True)
            if expected is None:
                if run.returncode != 0:
                    failures.append(f"{name}: should pass, failed:\n{run.stderr}")
            elif run.returncode == 0:
                failures.append(f"{name}: should fail, passed:\n{run.stdout}")
            elif expected not in run.stderr:
                failures.append(f"{name}: failed without naming {expected!r}:\n{run.stderr}")
    if failures:
        print("\n".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
