#!/usr/bin/python3
"""The binary check against small binaries built here with and without each
hardening flag: every rule must fire on the binary that lacks it and stay
quiet on the one that has it.

    check_binaries_test.py SCRIPT
"""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = os.path.join(HERE, "fixture.c")
MSVC_DLL = os.path.join(HERE, "msvc_fixture.c")
SCRIPT = None  # from the command line

ELF_ALL = {"relro", "bind-now", "nx-stack", "pie", "stack-protector", "fortify"}

GCC_PLAIN = ["gcc", "-O0", "-fno-stack-protector", "-fcf-protection=none",
             "-Wl,-z,norelro,-z,lazy,-z,execstack"]
GCC_HARDENED = ["gcc", "-O2", "-fstack-protector-strong", "-D_FORTIFY_SOURCE=2",
                "-fstack-clash-protection", "-fcf-protection",
                "-Wl,-z,relro,-z,now,-z,noexecstack"]
MINGW = ["i686-w64-mingw32-gcc", "-O2"]
MINGW_HARDENED = MINGW + ["-fstack-protector-strong", "-static", "-Wl,--no-seh"]
CLANG_MSVC = ["clang-14", "--target=i686-pc-windows-msvc", "-O2", "-c", MSVC_DLL]
CLANG_MSVC_HARDENED = CLANG_MSVC + ["-DHARDENED", "-fstack-protector-strong", "-Xclang", "-cfguard"]
LLD_LINK = ["lld-link-14", "/dll", "/nodefaultlib"]
PE_CHECKSUM = os.path.join(HERE, "..", "..", "scripts", "pe-checksum.py")

# name, flavour, build steps ({out} is the binary, {obj} an object file), the
# rules expected to fail.
CASES = [
    ("elf executable without flags", "gcc",
     [GCC_PLAIN + ["-no-pie", PROGRAM, "-o", "{out}"]], ELF_ALL),
    ("elf library without flags: no PIE rule", "gcc",
     [GCC_PLAIN + ["-shared", "-fPIC", PROGRAM, "-o", "{out}"]], ELF_ALL - {"pie"}),
    ("elf executable with every flag", "gcc",
     [GCC_HARDENED + ["-fPIE", "-pie", PROGRAM, "-o", "{out}"]], set()),
    ("sanitizer flavour: only the linker's rules", "asan",
     [GCC_PLAIN + ["-no-pie", PROGRAM, "-o", "{out}"]], {"relro", "bind-now", "nx-stack", "pie"}),
    ("mingw exe without ASLR, NX, SafeSEH, stack protector", "win32",
     [MINGW + ["-Wl,--disable-dynamicbase,--disable-nxcompat", PROGRAM, "-o", "{out}"]],
     {"dynamic-base", "nx-compat", "seh", "stack-protector"}),
    ("mingw exe with libssp-0.dll", "win32",
     [MINGW + ["-fstack-protector-strong", "-Wl,--no-seh", PROGRAM, "-o", "{out}"]],
     {"stack-protector"}),
    ("mingw exe hardened, with symbols", "win32",
     [MINGW_HARDENED + [PROGRAM, "-o", "{out}"]], set()),
    ("mingw exe hardened, stripped", "win32",
     [MINGW_HARDENED + ["-s", PROGRAM, "-o", "{out}"]], set()),
    ("mingw exe with a writable code section", "win32",
     [MINGW_HARDENED + [PROGRAM, "-o", "{obj}"],
      ["i686-w64-mingw32-objcopy", "--set-section-flags", ".data=alloc,load,data,code", "{obj}", "{out}"]],
     {"no-wx-section"}),
    ("msvc dll without flags", "msvc",
     [CLANG_MSVC + ["-o", "{obj}"],
      LLD_LINK + ["/noentry", "/dynamicbase:no", "/nxcompat:no", "/safeseh:no", "{obj}", "/out:{out}"]],
     {"dynamic-base", "nx-compat", "seh", "security-cookie", "guard-cf", "cet-compat", "pe-checksum"}),
    ("msvc dll with cookie, guard and CET", "msvc",
     [CLANG_MSVC_HARDENED + ["-o", "{obj}"],
      LLD_LINK + ["/entry:entry", "/guard:cf", "/cetcompat", "/safeseh", "{obj}", "/out:{out}"],
      [PE_CHECKSUM, "{out}"]],
     set()),
    ("msvc dll with a cookie, linked without guard, CET and checksum", "msvc",
     [CLANG_MSVC_HARDENED + ["-o", "{obj}"],
      LLD_LINK + ["/entry:entry", "/safeseh", "{obj}", "/out:{out}"]],
     {"guard-cf", "cet-compat", "pe-checksum"}),
]


def check(flavour, *paths):
    return subprocess.run([SCRIPT, "--flavour", flavour, *paths],
                          capture_output=True, text=True, check=False)


def failed_rules(output):
    """The rules of the FAIL lines: "FAIL <binary>: <rule>: <why>"."""
    return {line.split(": ")[1] for line in output.splitlines() if line.startswith("FAIL ")}


class CheckBinariesTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def build(self, name, steps, suffix):
        """Runs the steps; the binary's name ends as its system wants (mingw adds .exe)."""
        out = os.path.join(self.folder.name, "".join(c if c.isalnum() else "_" for c in name) + suffix)
        for step in steps:
            command = [{"{out}": out, "{obj}": out + ".obj"}.get(word, word) for word in step]
            command = [word.replace("/out:{out}", "/out:" + out).replace("{obj}", out + ".obj")
                       if word.startswith("/out:") else word for word in command]
            done = subprocess.run(command, capture_output=True, text=True, check=False)
            self.assertEqual(done.returncode, 0, f"{' '.join(command)}:\n{done.stderr}")
        return out

    def test_each_rule_fires_on_the_binary_without_it(self):
        for name, flavour, steps, expected in CASES:
            with self.subTest(name):
                binary = self.build(name, steps, {"win32": ".exe", "msvc": ".dll"}.get(flavour, ""))
                done = check(flavour, binary)
                self.assertEqual(failed_rules(done.stdout), expected, done.stdout + done.stderr)
                self.assertEqual(done.returncode, 1 if expected else 0, done.stdout + done.stderr)

    def test_a_folder_is_searched_and_links_are_checked_once(self):
        binary = self.build("hardened", [MINGW_HARDENED + [PROGRAM, "-o", "{out}"]], ".exe")
        os.symlink(binary, binary[:-4] + "-link.exe")
        with open(os.path.join(self.folder.name, "notes.txt"), "w") as notes:
            notes.write("not a binary\n")
        done = check("win32", self.folder.name)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("1 binaries checked, 0 failures", done.stdout)

    def test_a_folder_without_binaries_is_an_error(self):
        done = check("gcc", self.folder.name)
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        self.assertIn("no ELF or PE binaries", done.stderr)


if __name__ == "__main__":
    SCRIPT = sys.argv.pop(1)
    unittest.main()
