#!/usr/bin/env python3
"""Moves the debug information of staged binaries into a folder of its own:

    split-debug.py --objcopy OBJCOPY --objdump OBJDUMP --strip STRIP STAGE SYMBOLS

For every ELF or PE binary under STAGE (links are skipped: they name a file
handled once), the debug information is copied to SYMBOLS at the same
relative path with ".debug" added (objcopy --only-keep-debug), the binary is
stripped, and a debug link (the debug file's name and checksum) is added to
it, so that gdb, addr2line and the like find the file beside the binary once
both folders are unpacked into one. A binary without debug sections (the
msvc DLL, whose debug information is its .pdb) is left as it is; every .pdb
moves from STAGE to SYMBOLS.
"""

import argparse
import os
import shutil
import subprocess
import sys


def kind_of(path):
    with open(path, "rb") as file:
        head = file.read(4)
    if head == b"\x7fELF":
        return "elf"
    if head[:2] == b"MZ":
        return "pe"
    return None


def has_debug_sections(objdump, path):
    done = subprocess.run([objdump, "-h", path], capture_output=True, text=True, check=True)
    return any(line.split()[1:2] and line.split()[1].startswith((".debug_", ".zdebug_"))
               for line in done.stdout.splitlines())


def is_shared_library(objdump, path):
    done = subprocess.run([objdump, "-f", path], capture_output=True, text=True, check=True)
    return "DYNAMIC" in done.stdout and "EXEC_P" not in done.stdout


def split(tools, path, debug_file):
    os.makedirs(os.path.dirname(debug_file), exist_ok=True)
    subprocess.run([tools.objcopy, "--only-keep-debug", path, debug_file], check=True)
    os.chmod(debug_file, 0o644)
    # A shared library keeps the symbols its users bind to; everything
    # else of the symbol table goes.
    how = "--strip-all"
    if kind_of(path) == "elf" and is_shared_library(tools.objdump, path):
        how = "--strip-unneeded"
    subprocess.run([tools.strip, how, path], check=True)
    subprocess.run([tools.objcopy, "--add-gnu-debuglink=" + debug_file, path], check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--objcopy", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--strip", required=True)
    parser.add_argument("stage")
    parser.add_argument("symbols")
    tools = parser.parse_args()
    split_count = 0
    for folder, _dirs, files in os.walk(tools.stage):
        for name in sorted(files):
            path = os.path.join(folder, name)
            target = os.path.join(tools.symbols, os.path.relpath(path, tools.stage))
            if os.path.islink(path):
                continue
            if name.lower().endswith(".pdb"):
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.move(path, target)
                print(f"symbols: {target}")
                split_count += 1
            elif kind_of(path) and has_debug_sections(tools.objdump, path):
                split(tools, path, target + ".debug")
                print(f"stripped: {path}, symbols: {target}.debug")
                split_count += 1
    if not split_count:
        print(f"split-debug: no debug information under {tools.stage}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
