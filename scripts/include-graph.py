#!/usr/bin/env python3
"""Prints the folder graph of src/ drawn from the includes, and fails when
an include runs up a floor, across two folders of one floor, or closes a
circle.

The floors are those of src/floors.txt, lowest first (a folder may include
its own headers and those of the floors below it; folders on one line lie
beside each other and may not include each other). Today:

  host < db < config < session < records < diag < filestore | etcd
       < startup < api

include/ (the exported headers) may be included from every floor; an
include that names no folder of src/ (a system or generated header) is
not drawn.

Usage: include-graph.py [--src DIR] [--files]
  --files  also look for circles among the files of one folder
Exit status: 0 when the graph has no arrow up and no circle, 1 otherwise.
"""

import argparse
import os
import re
import sys
from collections import defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCE_ENDINGS = (".h", ".cpp", ".cc", ".inc")


def read_floors(src):
    """{folder: floor number} from src/floors.txt."""
    floor_of = {}
    with open(os.path.join(src, "floors.txt"), encoding="utf-8") as f:
        lines = [line.split() for line in f if line.strip() and not line.startswith("#")]
    for level, folders in enumerate(lines):
        for folder in folders:
            floor_of[folder] = level
    return floor_of


def sources(src):
    for folder in sorted(os.listdir(src)):
        root = os.path.join(src, folder)
        if not os.path.isdir(root):
            continue
        for dirpath, _, names in os.walk(root):
            for name in sorted(names):
                if name.endswith(SOURCE_ENDINGS):
                    path = os.path.join(dirpath, name)
                    yield folder, os.path.relpath(path, src)


def includes_of(src, relpath):
    with open(os.path.join(src, relpath), encoding="utf-8", errors="replace") as f:
        return INCLUDE.findall(f.read())


def find_circle(graph):
    """A circle of the directed graph as a list of nodes, or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--src", default=os.path.join(here, "..", "src"))
    parser.add_argument("--files", action="store_true")
    args = parser.parse_args()
    src = os.path.abspath(args.src)
    floor_of = read_floors(src)

    edges = defaultdict(list)  # (from folder, to folder) -> [file -> header]
    file_graph = defaultdict(set)
    faults = []
    for folder, relpath in sources(src):
        if folder not in floor_of:
            faults.append(f"{relpath}: folder {folder}/ is on no floor of floors.txt")
            continue
        for header in includes_of(src, relpath):
            if ".." in header.split("/"):
                faults.append(f"include out of its folder: {relpath} -> {header}")
                continue
            target = header.split("/", 1)[0] if "/" in header else None
            if target is None or not os.path.isdir(os.path.join(src, target)):
                continue
            stem = os.path.splitext(relpath)[0]
            head_stem = os.path.splitext(header)[0]
            if head_stem != stem:
                file_graph[stem].add(head_stem)
            if target == folder:
                continue
            edges[(folder, target)].append(f"{relpath} -> {header}")

    print("folder graph (from -> to: includes):")
    for (a, b), lines in sorted(edges.items(), key=lambda e: (-floor_of.get(e[0][0], 0), e[0])):
        up = b not in floor_of or floor_of[b] >= floor_of[a]
        mark = "  UP" if up else ""
        print(f"  {a:9} -> {b:9} {len(lines):3}{mark}")
        if up:
            for line in lines:
                faults.append(f"upward include: {line}")

    folder_graph = defaultdict(set)
    for a, b in edges:
        folder_graph[a].add(b)
    circle = find_circle(folder_graph)
    if circle:
        faults.append("circle of folders: " + " -> ".join(circle))
    if args.files:
        circle = find_circle(file_graph)
        if circle:
            faults.append("circle of files: " + " -> ".join(circle))

    if faults:
        print("\n".join(faults), file=sys.stderr)
        return 1
    print("no arrow up, no circle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
