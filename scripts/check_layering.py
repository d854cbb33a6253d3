#!/usr/bin/python3
"""Fails when a library's source folders include each other in a cycle: each folder may only
include folders below it.

  check_layering.py SRC [--nested DIR [--shared DIR/SUB] [--sub-order A,B|C,...] [--pending-up DIR/SUB/A:B ...]]
                       [--leaf DIR] [--only-from DIR=A,B] [--pending A:B ...]

--nested DIR          each sub-folder of DIR counts as a folder of its own (models/whisper); one
                      includes another only when that one is named by --shared
--sub-order A,B|C     inside each folder of a nested DIR, its sub-folders include only sub-folders
                      named at or before their own place in this order (B and C share a place);
                      a sub-folder the order does not name fails, files at the folder's top are
                      below every sub-folder
--pending-up F/A:B    an include from sub-folder A of F up into its sub-folder B, still to be moved;
                      one that is gone fails until it is taken off the list, so the list only shrinks
--leaf DIR            DIR includes no other folder (a platform layer)
--only-from DIR=A,B   only A, B and DIR's own sub-folders include DIR/ (DIR= with no list: no other
                      folder of the library does; its users live outside it)
--pending A:B         an include from A up into B that still closes a cycle, to be broken; the rest
                      must be free of cycles, and a pending include that no longer closes one fails
                      until it is taken off the list, so the list only shrinks
"""
import argparse
import collections
import pathlib
import re
import sys

parser = argparse.ArgumentParser()
parser.add_argument("src", type=pathlib.Path)
parser.add_argument("--nested", action="append", default=[])
parser.add_argument("--shared", action="append", default=[])
parser.add_argument("--leaf", action="append", default=[])
parser.add_argument("--only-from", action="append", default=[])
parser.add_argument("--pending", action="append", default=[])
parser.add_argument("--sub-order")
parser.add_argument("--pending-up", action="append", default=[])
args = parser.parse_args()
src = args.src

folders = set()
for path in src.iterdir():
    if path.is_dir() and path.name in args.nested:
        folders |= {f"{path.name}/{sub.name}" for sub in path.iterdir() if sub.is_dir()}
    elif path.is_dir():
        folders.add(path.name)


def folder_of(include):
    """The folder an include path names, or None outside the library."""
    parts = include.split("/")
    name = "/".join(parts[:2]) if len(parts) > 2 and parts[0] in args.nested else parts[0]
    return name if name in folders else None


edges = collections.defaultdict(set)
includes = collections.defaultdict(list)  # (from, to) -> "file -> include" lines
for folder in sorted(folders):
    for path in sorted((src / folder).rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        for include in re.findall(r'^#include "([^"]+/[^"]+)"', path.read_text(errors="ignore"), re.M):
            target = folder_of(include)
            if target is not None and target != folder:
                edges[folder].add(target)
                includes[(folder, target)].append(f"{path.relative_to(src).as_posix()} -> {include}")

problems = []
pending = set()
for edge in args.pending:
    a, b = edge.split(":")
    pending.add((a, b))


def reaches(start, goal, skip=frozenset()):
    seen, todo = {start}, [start]
    while todo:
        node = todo.pop()
        for target in edges[node]:
            if (node, target) in skip:
                continue
            if target == goal:
                return True
            if target not in seen:
                seen.add(target)
                todo.append(target)
    return False


for a, b in sorted(pending):
    if b not in edges[a] or not reaches(b, a):
        problems.append(f"pending {a}:{b} no longer closes a cycle: take it off the list")

for rule in args.only_from:
    target, allowed = rule.split("=")
    for (a, b), lines in sorted(includes.items()):
        if b.split("/")[0] == target and a.split("/")[0] != target and a not in allowed.split(","):
            if (a, b) not in pending:
                problems += [f"{line}: only {allowed} include {target}/" for line in lines]

for (a, b), lines in sorted(includes.items()):
    if a.split("/")[0] in args.nested and a.split("/")[0] == b.split("/")[0] and b not in args.shared:
        problems += [f"{line}: {a}/ includes {b}/, which is not shared" for line in lines]

for leaf in args.leaf:
    problems += [f"{leaf}/ includes {t}/" for t in sorted(edges[leaf])]

# With the pending includes left out, no folder reaches itself.
state = {}  # folder -> "open" while on the path, "done" after


def visit(folder, path):
    state[folder] = "open"
    for target in sorted(edges[folder]):
        if (folder, target) in pending:
            continue
        if state.get(target) == "open":
            cycle = path[path.index(target):] + [target]
            first = includes[(cycle[0], cycle[1])][0]
            problems.append("include cycle: " + " -> ".join(cycle) + f" ({first}, …)")
        elif target not in state:
            visit(target, path + [target])
    state[folder] = "done"


for folder in sorted(folders):
    if folder not in state:
        visit(folder, [folder])
# Inside a nested folder's folder, sub-folders keep the one order.
if args.sub_order:
    place = {name: rank for rank, names in enumerate(args.sub_order.split(",")) for name in names.split("|")}
    pending_up = set(args.pending_up)
    seen_up = set()
    for folder in sorted(f for f in folders if f.split("/")[0] in args.nested):
        root = src / folder
        for sub in sorted(d.name for d in root.iterdir() if d.is_dir()):
            if sub not in place:
                problems.append(f"{folder}/{sub}/ is not in the sub-folder order {args.sub_order}")
        for path in sorted(root.rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            parts = path.relative_to(root).parts
            here = parts[0] if len(parts) > 1 else None
            for include in re.findall(rf'^#include "{re.escape(folder)}/([^"]+)"', path.read_text(errors="ignore"), re.M):
                names = include.split("/")
                there = names[0] if len(names) > 1 else None
                if there is None or there == here or there not in place:
                    continue
                if here is None or place[there] > place.get(here, -1):
                    edge = f"{folder}/{here}:{there}"
                    if edge in pending_up:
                        seen_up.add(edge)
                        continue
                    problems.append(f"{path.relative_to(src).as_posix()} -> {folder}/{include}: {here or 'the top'} is below {there}/")
    problems += [f"pending-up {edge} no longer includes upward: take it off the list" for edge in sorted(pending_up - seen_up)]

print("\n".join(problems) if problems else f"{len(folders)} folders, no upward include")
sys.exit(1 if problems else 0)
