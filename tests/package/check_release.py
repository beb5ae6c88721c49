#!/usr/bin/python3
# Debian's pefile is installed for the system's Python, hence the fixed path.
"""Checks a release archive and its symbols archive as a packager or a
release scanner would:

    check_release.py --flavour linux|win32-mingw|win32-msvc --tools DIR
                     --archive ARCHIVE --symbols SYMBOLS_ARCHIVE
                     [--forbid PATH ...]

- the members are sorted, have one time, root as owner and normal modes,
  and every Windows binary and program is rwxr-xr-x;
- LICENSE, THIRD-PARTY-NOTICES.md and a valid SPDX 2.3 SBOM naming the
  library, its version and the flavour's compiled-in components;
- no shipped binary has debug sections or holds a forbidden path (the
  source and build folders);
- every binary's debug information is in the symbols archive, and with it
  the line of an exported function of the shipped library is found
  (addr2line through the debug link, llvm-symbolizer through the .pdb).

DIR holds the flavour's binutils: objdump and addr2line with the
flavour's prefix (i686-w64-mingw32- for win32-mingw), llvm-symbolizer-14
for msvc. Prints one line per failure; exits 1 when any check fails.
"""

import argparse
import json
import os
import re
import stat
import subprocess
import sys
import tarfile
import tempfile
import zipfile

DOC = "share/doc/TavMtlComm"
SPDX_LICENSES = "/usr/share/nodejs/spdx-license-ids/index.json"
SPDX_EXCEPTIONS = "/usr/share/nodejs/spdx-exceptions/index.json"
# Third-party code each flavour compiles in (the SBOM must name each, by
# the start of its name).
COMPONENTS = {
    "linux": ["GCC runtime", "CLI11", "nlohmann-json", "asio", "Boost"],
    "win32-mingw": ["GCC runtime", "mingw-w64 runtime", "mingw-w64 winpthreads",
                    "CLI11", "nlohmann-json", "asio", "Boost"],
    "win32-msvc": [],
}
EXPORTED_FUNCTION = ("_ZN3TAV3MTL11TavMsAccess10disconnectERNS_7ErrCodeE",  # g++
                     "?disconnect@TavMsAccess@MTL@TAV@@QAEHAATErrCode@3@@Z")  # msvc
EXPORTED_SOURCE = "disconnect.cpp"


# --- SPDX ----------------------------------------------------------------------

SPDX_ID = re.compile(r"^SPDXRef-[A-Za-z0-9.-]+$")
CREATED = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
DOCUMENT_FIELDS = ["spdxVersion", "dataLicense", "SPDXID", "name", "documentNamespace", "creationInfo"]
PACKAGE_FIELDS = ["SPDXID", "name", "downloadLocation"]


def licence_ids():
    with open(SPDX_LICENSES, encoding="utf-8") as ids, open(SPDX_EXCEPTIONS, encoding="utf-8") as exceptions:
        return set(json.load(ids)), set(json.load(exceptions))


def licence_errors(expression, known):
    """Why an SPDX licence expression is not one: unknown ids, bad words."""
    licences, exceptions = known
    if expression in ("NOASSERTION", "NONE"):
        return []
    words = expression.replace("(", " ( ").replace(")", " ) ").split()
    errors, after_with = [], False
    for word in words:
        if word in ("AND", "OR", "(", ")"):
            continue
        if word == "WITH":
            after_with = True
            continue
        if after_with:
            if word not in exceptions:
                errors.append(f"unknown licence exception {word}")
            after_with = False
        elif word.rstrip("+") not in licences and not word.startswith("LicenseRef-"):
            errors.append(f"unknown licence {word}")
    return errors


def spdx_errors(document, known):
    """What makes the document no valid SPDX 2.3 JSON document."""
    errors = [f"no {field}" for field in DOCUMENT_FIELDS if field not in document]
    if document.get("spdxVersion") != "SPDX-2.3":
        errors.append(f"spdxVersion is {document.get('spdxVersion')!r}, not SPDX-2.3")
    if document.get("dataLicense") != "CC0-1.0":
        errors.append("dataLicense is not CC0-1.0")
    if document.get("SPDXID") != "SPDXRef-DOCUMENT":
        errors.append("the document's SPDXID is not SPDXRef-DOCUMENT")
    if not re.match(r"^[a-z][a-z0-9+.-]*://[^#\s]+$", str(document.get("documentNamespace", ""))):
        errors.append("documentNamespace is no absolute URI without a fragment")
    info = document.get("creationInfo", {})
    if not CREATED.match(str(info.get("created", ""))):
        errors.append("creationInfo.created is not YYYY-MM-DDThh:mm:ssZ")
    if not info.get("creators") or not all(re.match(r"^(Tool|Organization|Person): .+", c)
                                           for c in info.get("creators", [])):
        errors.append("creationInfo.creators is empty or not Tool:/Organization:/Person:")
    ids = {"SPDXRef-DOCUMENT"}
    for package in document.get("packages", []):
        name = package.get("name", "?")
        errors += [f"package {name}: no {field}" for field in PACKAGE_FIELDS if field not in package]
        if not SPDX_ID.match(str(package.get("SPDXID", ""))):
            errors.append(f"package {name}: SPDXID {package.get('SPDXID')!r} is malformed")
        if package.get("SPDXID") in ids:
            errors.append(f"package {name}: SPDXID {package.get('SPDXID')} is not unique")
        ids.add(package.get("SPDXID"))
        if package.get("filesAnalyzed", True) and "packageVerificationCode" not in package:
            errors.append(f"package {name}: files analysed, but no packageVerificationCode")
        for field in ("licenseConcluded", "licenseDeclared"):
            if field in package:
                errors += [f"package {name}: {field}: {e}" for e in licence_errors(package[field], known)]
    relationships = document.get("relationships", [])
    for relation in relationships:
        for end in ("spdxElementId", "relatedSpdxElement"):
            if relation.get(end) not in ids:
                errors.append(f"relationship {relation.get('relationshipType')}: {end} "
                              f"{relation.get(end)!r} names no element")
    if not any(r.get("spdxElementId") == "SPDXRef-DOCUMENT" and r.get("relationshipType") == "DESCRIBES"
               for r in relationships) and not document.get("documentDescribes"):
        errors.append("the document DESCRIBES no package")
    return errors


# --- Archives ------------------------------------------------------------------


class Archive:
    """The members of a .tar.gz or .zip as (name, mode, mtime, owner), and
    the archive unpacked in a folder."""

    def __init__(self, path, folder):
        self.entries = []
        if path.endswith(".zip"):
            with zipfile.ZipFile(path) as archive:
                for info in archive.infolist():
                    self.entries.append((info.filename.rstrip("/"), info.external_attr >> 16,
                                         info.date_time, None))
                archive.extractall(folder)
        else:
            with tarfile.open(path) as archive:
                for info in archive.getmembers():
                    mode = info.mode | {tarfile.DIRTYPE: stat.S_IFDIR, tarfile.SYMTYPE: stat.S_IFLNK}.get(
                        info.type, stat.S_IFREG)
                    self.entries.append((info.name, mode, info.mtime, (info.uid, info.gid)))
                archive.extractall(folder)


def member_errors(archive, label):
    errors = []
    names = [entry[0] for entry in archive.entries]
    if names != sorted(names):
        errors.append(f"{label}: the members are not in sorted order")
    if len({entry[2] for entry in archive.entries}) != 1:
        errors.append(f"{label}: the members have different times")
    if {entry[3] for entry in archive.entries} - {None, (0, 0)}:
        errors.append(f"{label}: members not owned by root")
    for name, mode, _time, _owner in archive.entries:
        if stat.S_ISLNK(mode):
            continue
        permissions = stat.S_IMODE(mode)
        if permissions not in (0o644, 0o755):
            errors.append(f"{label}: {name} has mode {permissions:o}")
        windows_binary = name.lower().endswith((".exe", ".dll"))
        program = "/bin/" in name and not name.endswith((".dll.a", ".pdb", ".debug"))
        if (windows_binary or program) and stat.S_ISREG(mode) and permissions != 0o755:
            errors.append(f"{label}: {name} is not rwxr-xr-x ({permissions:o})")
    return errors


def kind_of(path):
    with open(path, "rb") as file:
        head = file.read(4)
    if head == b"\x7fELF":
        return "elf"
    return "pe" if head[:2] == b"MZ" else None


def binaries(folder):
    found = []
    for parent, _dirs, files in os.walk(folder):
        for name in sorted(files):
            path = os.path.join(parent, name)
            if not os.path.islink(path) and kind_of(path):
                found.append(path)
    return found


def run(command):
    return subprocess.run(command, capture_output=True, text=True, check=False)


def debug_section_names(objdump, path):
    out = run([objdump, "-h", path]).stdout
    return [line.split()[1] for line in out.splitlines()
            if len(line.split()) > 1 and line.split()[1].startswith((".debug", ".zdebug"))]


def export_address(path):
    """The address where the exported function is loaded (image base + RVA
    for PE, the symbol's value for ELF)."""
    if kind_of(path) == "pe":
        import pefile
        pe = pefile.PE(path)
        for symbol in pe.DIRECTORY_ENTRY_EXPORT.symbols:
            if symbol.name and symbol.name.decode() in EXPORTED_FUNCTION:
                return pe.OPTIONAL_HEADER.ImageBase + symbol.address
        return None
    for line in run(["nm", "-D", "--defined-only", path]).stdout.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[2] in EXPORTED_FUNCTION:
            return int(fields[0], 16)
    return None


# --- The checks ----------------------------------------------------------------


def check(arguments):
    errors = []
    with tempfile.TemporaryDirectory() as work:
        shipped = Archive(arguments.archive, os.path.join(work, "merged"))
        symbols_only = os.path.join(work, "symbols")
        symbols = Archive(arguments.symbols, symbols_only)
        # Unpacked over the archive, as a user reading a crash does.
        Archive(arguments.symbols, os.path.join(work, "merged"))
        errors += member_errors(shipped, "archive") + member_errors(symbols, "symbols archive")
        top = os.path.join(work, "merged", shipped.entries[0][0].split("/")[0])
        errors += document_errors(top, arguments)
        errors += binary_errors(top, symbols_only, arguments)
    return errors


def document_errors(top, arguments):
    errors = []
    for name in ("LICENSE", "THIRD-PARTY-NOTICES.md"):
        if not os.path.isfile(os.path.join(top, DOC, name)):
            errors.append(f"no {DOC}/{name}")
    licence = os.path.join(top, DOC, "LICENSE")
    if os.path.isfile(licence) and "Apache License" not in open(licence, encoding="utf-8").read(400):
        errors.append("LICENSE is not the Apache License")
    sbom_path = os.path.join(top, DOC, os.path.basename(top) + ".spdx.json")
    if not os.path.isfile(sbom_path):
        return errors + [f"no SBOM {DOC}/{os.path.basename(sbom_path)}"]
    with open(sbom_path, encoding="utf-8") as sbom_file:
        sbom = json.load(sbom_file)
    errors += [f"SBOM: {e}" for e in spdx_errors(sbom, licence_ids())]
    packages = {p.get("name", ""): p for p in sbom.get("packages", [])}
    if packages.get("libTavMtlComm", {}).get("versionInfo") != arguments.version:
        errors.append(f"SBOM: no package libTavMtlComm {arguments.version}")
    flavour = "linux" if arguments.flavour.startswith("linux") else arguments.flavour
    for wanted in COMPONENTS[flavour]:
        found = [p for name, p in packages.items() if name.startswith(wanted)]
        if not found:
            errors.append(f"SBOM: no component {wanted}")
        elif not found[0].get("versionInfo") or found[0]["versionInfo"] == "NOASSERTION":
            errors.append(f"SBOM: {wanted} has no version")
    return errors


def binary_errors(top, symbols_only, arguments):
    prefix = "i686-w64-mingw32-" if arguments.flavour == "win32-mingw" else ""
    objdump = os.path.join(arguments.tools, prefix + "objdump")
    errors = []
    shipped = [p for p in binaries(top) if not p.endswith(".debug")]
    if not shipped:
        return ["the archive holds no binary"]
    for path in shipped:
        name = os.path.relpath(path, top)
        if kind_of(path) == "pe" and arguments.flavour == "win32-msvc":
            sections = []  # llvm's PE reading is enough; the msvc DLL keeps no DWARF
            debug_file = os.path.splitext(path)[0] + ".pdb"
        else:
            sections = debug_section_names(objdump, path)
            debug_file = path + ".debug"
        if sections:
            errors.append(f"{name} is not stripped: {' '.join(sections)}")
        with open(path, "rb") as binary:
            data = binary.read()
        for forbidden in arguments.forbid:
            if forbidden.encode() in data:
                errors.append(f"{name} holds the build path {forbidden}")
        relative = os.path.relpath(debug_file, top)
        if not os.path.isfile(os.path.join(symbols_only, os.path.basename(top), relative)):
            errors.append(f"{name}: no {relative} in the symbols archive")
    library = [p for p in shipped if re.search(r"libTavMtlComm\.(so\.\d+\.\d+\.\d+|dll)$", p)]
    if not library:
        return errors + ["no shared library in the archive"]
    errors += symbolizer_errors(library[0], arguments, prefix)
    return errors


def symbolizer_errors(library, arguments, prefix):
    address = export_address(library)
    if address is None:
        return [f"{os.path.basename(library)} does not export {EXPORTED_FUNCTION}"]
    if arguments.flavour == "win32-msvc":
        command = [os.path.join(arguments.tools, "llvm-symbolizer-14"), "--obj=" + library, hex(address)]
    else:
        command = [os.path.join(arguments.tools, prefix + "addr2line"), "-f", "-e", library, hex(address)]
    done = run(command)
    if EXPORTED_SOURCE not in done.stdout:
        return [f"{' '.join(command)} does not name {EXPORTED_SOURCE} with the symbols: "
                f"{done.stdout.strip()} {done.stderr.strip()}"]
    print(f"{os.path.basename(library)} {hex(address)}: {' '.join(done.stdout.split())}")
    return []


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--flavour", required=True, choices=["linux-x86_64", "win32-mingw", "win32-msvc"])
    parser.add_argument("--version", required=True)
    parser.add_argument("--tools", default="/usr/bin")
    parser.add_argument("--archive", required=True)
    parser.add_argument("--symbols", required=True)
    parser.add_argument("--forbid", action="append", default=[])
    arguments = parser.parse_args()
    errors = check(arguments)
    for error in errors:
        print(f"FAIL {error}")
    if not errors:
        print(f"{os.path.basename(arguments.archive)} and its symbols: every check passes")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
