#!/usr/bin/python3
"""Fails when the desktop's source folders include each other in a cycle, or when platform/
includes anything of the application: each folder may only include folders below it."""
import collections
import pathlib
import re
import sys

src = pathlib.Path(sys.argv[1])
folders = {p.name for p in src.iterdir() if p.is_dir()}
edges = collections.defaultdict(set)
for folder in folders:
    for path in (src / folder).rglob("*"):
        if path.suffix not in (".h", ".cpp"):
            continue
        for target in re.findall(r'^#include "([^/"]+)/', path.read_text(errors="ignore"), re.M):
            if target in folders and target != folder:
                edges[folder].add(target)

problems = [f"platform/ includes {t}/" for t in sorted(edges["platform"])]
state = {}  # folder -> "open" while on the path, "done" after


def visit(folder, path):
    state[folder] = "open"
    for target in sorted(edges[folder]):
        if state.get(target) == "open":
            cycle = path[path.index(target):] + [target]
            problems.append("include cycle: " + " -> ".join(cycle))
        elif target not in state:
            visit(target, path + [target])
    state[folder] = "done"


for folder in sorted(folders):
    if folder not in state:
        visit(folder, [folder])
print("\n".join(problems) if problems else f"{len(folders)} folders, no upward include")
sys.exit(1 if problems else 0)
