#!/usr/bin/python3
# Debian's pefile is installed for the system's Python, hence the fixed path.
"""Checks the hardening of shipped binaries the way release scanners do.

    check-binaries.py --flavour FLAVOUR PATH...

Each PATH is a binary or a folder searched for ELF and PE files (links are
skipped: the file they name is checked once). Every failed rule is printed
as one line, "FAIL <binary>: <rule>: <why>", followed by a summary per rule.
Exits 0 when every rule holds, 1 when any fails, 2 when nothing could be
checked (no binaries, a tool missing, an unreadable file).

ELF binaries are read with hardening-check (devscripts) and readelf, PE
binaries with pefile. The rules per flavour are in RULES.
"""

import argparse
import os
import subprocess
import sys

# --- Rules per flavour -------------------------------------------------------

# No CET rule: the linker writes the IBT/SHSTK property only when every
# object linked has it, and Debian 12's own start files (crti.o, crtn.o,
# libc_nonshared.a) have none, so no program linked there has it (not
# /usr/bin/ls either). The code of ours is still built with
# -fcf-protection; forcing the property with -z ibt would claim what the
# start files do not keep.
ELF_RULES = ["relro", "bind-now", "nx-stack", "pie", "stack-protector", "fortify"]
# The sanitizer flavours are Debug builds that ship nothing: FORTIFY needs
# optimisation and its checked functions would bypass the sanitizers'
# interceptors, the canary duplicates what the sanitizers instrument, and
# What the linker alone decides still holds there.
SANITIZER_RULES = ["relro", "bind-now", "nx-stack", "pie"]
WINDOWS_RULES = ["dynamic-base", "nx-compat", "seh", "no-wx-section", "pe-checksum"]

RULES = {
    "gcc": ELF_RULES,
    "clang": ELF_RULES,
    "asan": SANITIZER_RULES,
    "tsan": SANITIZER_RULES,
    "win32": WINDOWS_RULES + ["stack-protector"],
    "msvc": WINDOWS_RULES + ["security-cookie", "guard-cf", "cet-compat"],
}


class Unreadable(Exception):
    """A binary or a tool's answer that cannot be read."""


# --- ELF ---------------------------------------------------------------------

# hardening-check's line names and the rule each one decides. Its "Stack
# clash protection" is left out: it finds only the probe loop of frames
# several pages large and says "unknown" of any binary without one, so
# its answer tells nothing about the flag.
HARDENING_CHECK_RULES = {
    "Position Independent Executable": "pie",
    "Stack protected": "stack-protector",
    "Fortify Source functions": "fortify",
    "Read-only relocations": "relro",
    "Immediate binding": "bind-now",
}


def run(command):
    try:
        done = subprocess.run(command, capture_output=True, text=True, check=False)
    except FileNotFoundError as error:
        raise Unreadable(f"{command[0]} is missing (Debian: devscripts, binutils)") from error
    return done


def hardening_check_verdicts(path):
    """hardening-check's verdict per line name, e.g. {"Stack protected": "no, not found!"}."""
    done = run(["hardening-check", path])
    verdicts = {}
    for line in done.stdout.splitlines():
        name, colon, verdict = line.strip().partition(": ")
        if colon and line.startswith(" "):
            verdicts[name] = verdict
    if not verdicts:
        raise Unreadable(f"hardening-check gave no verdicts: {done.stderr.strip()}")
    return verdicts


def elf_failures(path):
    """Failed rules of an ELF binary, as {rule: why}."""
    failures = {}
    for name, verdict in hardening_check_verdicts(path).items():
        rule = HARDENING_CHECK_RULES.get(name)
        # "no, regular shared library (ignored)": PIE is for executables.
        if rule and verdict.startswith("no") and "(ignored)" not in verdict:
            failures[rule] = f"hardening-check: {name}: {verdict}"
    segments = run(["readelf", "--wide", "--program-headers", path]).stdout
    stack = [line.split() for line in segments.splitlines() if line.split()[:1] == ["GNU_STACK"]]
    if not stack:
        failures["nx-stack"] = "no GNU_STACK header: the loader makes the stack executable"
    elif "E" in "".join(stack[0][6:-1]):  # the flags, e.g. "RW" or "R E"
        failures["nx-stack"] = "GNU_STACK is executable"
    return failures


# --- PE ----------------------------------------------------------------------

IMAGE_FILE_MACHINE_I386 = 0x014C
IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE = 0x0040
IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100
IMAGE_DLLCHARACTERISTICS_NO_SEH = 0x0400
IMAGE_DLLCHARACTERISTICS_GUARD_CF = 0x4000
IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_SCN_MEM_WRITE = 0x80000000
IMAGE_GUARD_CF_INSTRUMENTED = 0x00000100
IMAGE_DEBUG_TYPE_EX_DLLCHARACTERISTICS = 20
IMAGE_DLLCHARACTERISTICS_EX_CET_COMPAT = 0x0001
# What mingw-w64's libssp writes when a canary is found overwritten: the
# fallback sign of a linked stack protector in an image without symbols.
SSP_FAILURE_MESSAGE = b"*** stack smashing detected ***"


def load_config(pe):
    """The load configuration's fields, {} when the image has none."""
    entry = getattr(pe, "DIRECTORY_ENTRY_LOAD_CONFIG", None)
    if entry is None:
        return {}
    fields = entry.struct.dump_dict()
    # Fields past the directory's own size are not in the image.
    size = fields["Size"]["Value"]
    return {name: field["Value"] for name, field in fields.items()
            if isinstance(field, dict) and field["Offset"] < size}


def coff_symbol_names(pe):
    """Names in the COFF symbol table (unstripped mingw images keep one)."""
    header = pe.FILE_HEADER
    table, count = header.PointerToSymbolTable, header.NumberOfSymbols
    if not table or not count:
        return set()
    data = pe.__data__
    strings = table + 18 * count
    names, index = set(), 0
    while index < count:
        record = data[table + 18 * index: table + 18 * index + 18]
        if record[:4] == b"\0\0\0\0":
            start = strings + int.from_bytes(record[4:8], "little")
            names.add(bytes(data[start: data.find(b"\0", start)]).decode("latin-1"))
        else:
            names.add(bytes(record[:8]).rstrip(b"\0").decode("latin-1"))
        index += 1 + record[17]  # auxiliary records follow their symbol
    return names


def imported_dlls(pe):
    return {entry.dll.decode("latin-1").lower() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])}


def section_name(section):
    return section.Name.rstrip(b"\0").decode("latin-1")


def check_dynamic_base(pe, _config):
    if not pe.OPTIONAL_HEADER.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE:
        return "DllCharacteristics lack DYNAMIC_BASE: the image is not relocated at random (no ASLR)"
    return None


def check_nx_compat(pe, _config):
    if not pe.OPTIONAL_HEADER.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_NX_COMPAT:
        return "DllCharacteristics lack NX_COMPAT: data may be executed"
    return None


def check_seh(pe, config):
    if pe.FILE_HEADER.Machine != IMAGE_FILE_MACHINE_I386:
        return None
    if pe.OPTIONAL_HEADER.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_NO_SEH:
        return None
    if config.get("SEHandlerTable") and config.get("SEHandlerCount"):
        return None
    return "neither NO_SEH nor a SafeSEH handler table: any address may serve as an exception handler"


def check_no_wx_section(pe, _config):
    both = IMAGE_SCN_MEM_WRITE | IMAGE_SCN_MEM_EXECUTE
    wx = [section_name(s) for s in pe.sections if s.Characteristics & both == both]
    return f"sections both writable and executable: {', '.join(wx)}" if wx else None


def check_pe_checksum(pe, _config):
    # Drivers and some scanners reject an image whose checksum is missing
    # or wrong; Windows checks it for boot drivers and DLLs loaded early.
    stored, computed = pe.OPTIONAL_HEADER.CheckSum, pe.generate_checksum()
    if stored == 0:
        return "the PE checksum is 0 (not set)"
    if stored != computed:
        return f"the PE checksum {stored:#x} is wrong ({computed:#x})"
    return None


def check_stack_protector(pe, _config):
    if "libssp-0.dll" in imported_dlls(pe):
        return "imports libssp-0.dll: the stack protector must be linked statically"
    symbols = coff_symbol_names(pe)
    if "___stack_chk_fail" in symbols or pe.__data__.find(SSP_FAILURE_MESSAGE) >= 0:
        return None
    return "no stack protector linked (no __stack_chk_fail)"


def check_security_cookie(pe, config):
    if not config:
        return "no load configuration, so no security cookie"
    cookie = config.get("SecurityCookie", 0)
    base, size = pe.OPTIONAL_HEADER.ImageBase, pe.OPTIONAL_HEADER.SizeOfImage
    if not base <= cookie < base + size:
        return f"the load configuration's SecurityCookie {cookie:#x} is not inside the image"
    section = pe.get_section_by_rva(cookie - base)
    if section is None or not section.Characteristics & IMAGE_SCN_MEM_WRITE:
        return f"the SecurityCookie {cookie:#x} is not in a writable section, so it cannot be initialised"
    return None


def check_guard_cf(pe, config):
    missing = []
    if not pe.OPTIONAL_HEADER.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_GUARD_CF:
        missing.append("DllCharacteristics GUARD_CF")
    if not config.get("GuardFlags", 0) & IMAGE_GUARD_CF_INSTRUMENTED:
        missing.append("load configuration GuardFlags CF_INSTRUMENTED")
    if not (config.get("GuardCFFunctionTable") and config.get("GuardCFFunctionCount")):
        missing.append("a GuardCFFunctionTable")
    return f"control flow guard lacks {', '.join(missing)}" if missing else None


def extended_dll_characteristics(pe):
    for entry in getattr(pe, "DIRECTORY_ENTRY_DEBUG", []):
        if entry.struct.Type == IMAGE_DEBUG_TYPE_EX_DLLCHARACTERISTICS:
            offset = entry.struct.PointerToRawData
            return int.from_bytes(pe.__data__[offset: offset + 4], "little")
    return 0


def check_cet_compat(pe, _config):
    if not extended_dll_characteristics(pe) & IMAGE_DLLCHARACTERISTICS_EX_CET_COMPAT:
        return "no CET_COMPAT in the debug directory's extended DLL characteristics (no shadow stack)"
    return None


PE_CHECKS = {
    "dynamic-base": check_dynamic_base,
    "nx-compat": check_nx_compat,
    "seh": check_seh,
    "no-wx-section": check_no_wx_section,
    "pe-checksum": check_pe_checksum,
    "stack-protector": check_stack_protector,
    "security-cookie": check_security_cookie,
    "guard-cf": check_guard_cf,
    "cet-compat": check_cet_compat,
}


def pe_failures(path):
    try:
        import pefile  # only PE checks need it
    except ImportError as error:
        raise Unreadable("the Python module pefile is missing (Debian: python3-pefile)") from error
    try:
        pe = pefile.PE(path)
    except pefile.PEFormatError as error:
        raise Unreadable(str(error)) from error
    config = load_config(pe)
    failures = {}
    for rule, check in PE_CHECKS.items():
        why = check(pe, config)
        if why:
            failures[rule] = why
    return failures


# --- Driver --------------------------------------------------------------------


def kind_of(path):
    """"elf", "pe" or None, from the file's first bytes."""
    with open(path, "rb") as file:
        head = file.read(2)
    return {b"\x7fE": "elf", b"MZ": "pe"}.get(head)


def binaries_under(paths):
    found = []
    for path in paths:
        if os.path.isdir(path):
            for folder, _dirs, files in os.walk(path):
                found += [os.path.join(folder, f) for f in sorted(files)]
        else:
            found.append(path)
    return [p for p in found if not os.path.islink(p) and os.path.isfile(p) and kind_of(p)]


def check(path, rules):
    failures = elf_failures(path) if kind_of(path) == "elf" else pe_failures(path)
    return {rule: why for rule, why in failures.items() if rule in rules}


def print_summary(failed_by_rule, checked):
    if failed_by_rule:
        print("\nFailed rules:")
        for rule in sorted(failed_by_rule):
            print(f"  {rule}: {', '.join(failed_by_rule[rule])}")
    print(f"{checked} binaries checked, {sum(map(len, failed_by_rule.values()))} failures")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--flavour", required=True, choices=sorted(RULES))
    parser.add_argument("paths", nargs="+", metavar="PATH")
    arguments = parser.parse_args()
    rules = RULES[arguments.flavour]
    binaries = binaries_under(arguments.paths)
    if not binaries:
        print(f"check-binaries: no ELF or PE binaries in {' '.join(arguments.paths)}", file=sys.stderr)
        return 2
    print(f"{arguments.flavour} rules: {' '.join(rules)}")
    failed_by_rule = {}
    for path in binaries:
        try:
            failures = check(path, rules)
        except Unreadable as error:
            print(f"check-binaries: {path}: {error}", file=sys.stderr)
            return 2
        for rule, why in failures.items():
            print(f"FAIL {path}: {rule}: {why}")
            failed_by_rule.setdefault(rule, []).append(os.path.basename(path))
        if not failures:
            print(f"ok   {path}")
    print_summary(failed_by_rule, len(binaries))
    return 1 if failed_by_rule else 0


if __name__ == "__main__":
    sys.exit(main())
