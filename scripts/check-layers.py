#!/usr/bin/env python3
"""Checks that every include of the library's layers and of the simulator's
wings points down its board: a folder includes headers of its own, of the
folders under it, and of protocol/, never of a folder above it.

    scripts/check-layers.py [ROOT]

ROOT is the source tree (default: the one this script is in). Prints each
include that points up and exits 1 when there is one.
"""
import os
import re
import sys

# Each board from the bottom up, as the README draws it.
BOARDS = {
    "src": ["platform", "outcome", "wire", "call", "connection", "operations"],
    "tools/sim": ["base", "wire", "config", "record", "pair", "control",
                  "network", "options"],
}

INCLUDE = re.compile(r'\s*#\s*include\s+"([A-Za-z0-9_]+)/')


def upward_includes(root, board, floors):
    rank = {floor: i for i, floor in enumerate(floors)}
    for floor in floors:
        top = os.path.join(root, board, floor)
        for folder, _, files in os.walk(top):
            for name in sorted(files):
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE.match(line)
                        if match and rank.get(match.group(1), -1) > rank[floor]:
                            yield "%s:%d: %s includes %s, a floor above it" % (
                                os.path.relpath(path, root), number, floor,
                                match.group(1))


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..")
    problems = []
    for board, floors in BOARDS.items():
        missing = [f for f in floors if not os.path.isdir(os.path.join(root, board, f))]
        problems += ["%s/%s: no such folder on the board" % (board, f) for f in missing]
        problems += list(upward_includes(root, board, [f for f in floors if f not in missing]))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
