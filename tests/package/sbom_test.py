#!/usr/bin/python3
"""The SBOM writer (scripts/sbom.py) and the SPDX check of the release test
(check_release.py): what the writer makes passes the check and says what
it was given, the same input gives the same bytes, and every kind of
broken document the check must catch is caught.

    sbom_test.py SBOM_SCRIPT
"""

import copy
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_release  # noqa: E402

SCRIPT = None  # from the command line
COMPONENTS = ["CLI11|2.1.2|BSD-3-Clause|Organization: CLIUtils|https://github.com/CLIUtils/CLI11",
              "GCC runtime libraries (libgcc, libstdc++)|12.2.0|GPL-3.0-or-later WITH GCC-exception-3.1"
              "|Organization: Free Software Foundation|"]


def write_sbom(folder, components=COMPONENTS, epoch=1767225600):
    out = os.path.join(folder, "sbom.json")
    command = [sys.executable, SCRIPT, "--out", out, "--name", "libTavMtlComm", "--version", "1.2.3",
               "--archive", "libTavMtlComm-1.2.3-linux-x86_64", "--epoch", str(epoch)]
    for component in components:
        command += ["--component", component]
    done = subprocess.run(command, capture_output=True, text=True, check=False)
    return done, out


def remove(document, *path):
    target = document
    for key in path[:-1]:
        target = target[key]
    del target[path[-1]]


# A change to a valid document, and what the check must then say.
BROKEN = [
    ("wrong version", lambda d: d.update(spdxVersion="SPDX-2.2"), "spdxVersion"),
    ("no namespace", lambda d: remove(d, "documentNamespace"), "no documentNamespace"),
    ("namespace with a fragment", lambda d: d.update(documentNamespace="https://x.example/a#b"),
     "documentNamespace"),
    ("creation time without zone", lambda d: d["creationInfo"].update(created="2026-01-01T00:00:00"),
     "created"),
    ("no creators", lambda d: d["creationInfo"].update(creators=[]), "creators"),
    ("SPDXID with a space", lambda d: d["packages"][1].update(SPDXID="SPDXRef-a b"), "malformed"),
    ("SPDXID twice", lambda d: d["packages"][1].update(SPDXID=d["packages"][0]["SPDXID"]), "not unique"),
    ("package without download location", lambda d: remove(d, "packages", 0, "downloadLocation"),
     "no downloadLocation"),
    ("files analysed without verification code", lambda d: d["packages"][0].update(filesAnalyzed=True),
     "packageVerificationCode"),
    ("unknown licence", lambda d: d["packages"][1].update(licenseDeclared="BSD-3"), "unknown licence BSD-3"),
    ("unknown exception", lambda d: d["packages"][2].update(licenseConcluded="GPL-3.0-or-later WITH GCC"),
     "unknown licence exception GCC"),
    ("relationship to nothing", lambda d: d["relationships"][1].update(relatedSpdxElement="SPDXRef-gone"),
     "names no element"),
    ("describes nothing", lambda d: d.update(relationships=d["relationships"][1:]), "DESCRIBES no package"),
]


class SbomTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.known = check_release.licence_ids()

    def valid_document(self):
        done, out = write_sbom(self.folder.name)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(out, encoding="utf-8") as sbom:
            return json.load(sbom)

    def test_the_written_document_is_valid_and_complete(self):
        document = self.valid_document()
        self.assertEqual(check_release.spdx_errors(document, self.known), [])
        packages = {p["name"]: p for p in document["packages"]}
        self.assertEqual(packages["libTavMtlComm"]["versionInfo"], "1.2.3")
        self.assertEqual(packages["libTavMtlComm"]["licenseDeclared"], "Apache-2.0")
        self.assertEqual(packages["CLI11"]["versionInfo"], "2.1.2")
        self.assertEqual(packages["CLI11"]["licenseDeclared"], "BSD-3-Clause")
        self.assertEqual(document["creationInfo"]["created"], "2026-01-01T00:00:00Z")
        contained = {r["relatedSpdxElement"] for r in document["relationships"]
                     if r["relationshipType"] == "CONTAINS"}
        self.assertEqual(contained, {p["SPDXID"] for p in document["packages"][1:]})

    def test_the_same_input_gives_the_same_bytes_and_another_epoch_another_namespace(self):
        with open(write_sbom(self.folder.name)[1], "rb") as first:
            once = first.read()
        with open(write_sbom(self.folder.name)[1], "rb") as second:
            self.assertEqual(second.read(), once)
        with open(write_sbom(self.folder.name, epoch=1)[1], encoding="utf-8") as other:
            self.assertNotEqual(json.load(other)["documentNamespace"], json.loads(once)["documentNamespace"])

    def test_a_component_without_its_fields_is_refused(self):
        done, _out = write_sbom(self.folder.name, components=["CLI11|2.1.2|BSD-3-Clause"])
        self.assertEqual(done.returncode, 2)
        self.assertIn("NAME|VERSION|LICENCE|SUPPLIER|HOMEPAGE", done.stderr)

    def test_each_broken_document_is_caught(self):
        valid = self.valid_document()
        for name, breaking, expected in BROKEN:
            with self.subTest(name):
                document = copy.deepcopy(valid)
                breaking(document)
                errors = check_release.spdx_errors(document, self.known)
                self.assertTrue(any(expected in e for e in errors), f"{expected!r} not in {errors}")


if __name__ == "__main__":
    SCRIPT = sys.argv.pop(1)
    unittest.main()
