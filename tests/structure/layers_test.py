#!/usr/bin/env python3
"""The layer check passes on the source tree and finds an include that
points up, or a floor that went missing, in a small tree made for it."""
import os
import runpy
import subprocess
import sys
import tempfile

checker, root = sys.argv[1], sys.argv[2]


def check(tree):
    return subprocess.run([sys.executable, checker, tree], capture_output=True, text=True)


def small_tree(folder, upward):
    # The checker's own boards, read without running its main.
    boards = runpy.run_path(checker)["BOARDS"]
    for board, floors in boards.items():
        for floor in floors:
            os.makedirs(os.path.join(folder, board, floor))
        # The lowest floor's one file, which includes downwards or up.
        target = floors[-1] if upward else floors[0]
        with open(os.path.join(folder, board, floors[0], "a.h"), "w") as f:
            f.write('#include "%s/b.h"\n#include "wire_protocol.h"\n' % target)


failures = []
tree = check(root)
if tree.returncode != 0:
    failures.append("the source tree has includes that point up:\n" + tree.stdout)
with tempfile.TemporaryDirectory() as folder:
    small_tree(folder, upward=False)
    if check(folder).returncode != 0:
        failures.append("a tree that only includes downwards was refused")
with tempfile.TemporaryDirectory() as folder:
    small_tree(folder, upward=True)
    result = check(folder)
    if result.returncode != 1 or result.stdout.count("a floor above it") != 2:
        failures.append("an include that points up went unseen:\n" + result.stdout)
with tempfile.TemporaryDirectory() as folder:
    small_tree(folder, upward=False)
    os.rmdir(os.path.join(folder, "src", "call"))
    if "src/call: no such folder" not in check(folder).stdout:
        failures.append("a missing floor went unseen")
for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
