#!/usr/bin/python3
# Debian's pefile is installed for the system's Python, hence the fixed path.
"""Writes the PE checksum into each image given, in place:

    pe-checksum.py IMAGE...

lld-link leaves the checksum 0; GNU ld and osslsigncode write it
themselves.
"""

import sys

import pefile


def set_checksum(path):
    pe = pefile.PE(path, fast_load=True)
    offset = pe.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum")
    checksum = pe.generate_checksum()
    pe.close()
    with open(path, "r+b") as image:
        image.seek(offset)
        image.write(checksum.to_bytes(4, "little"))


def main():
    if len(sys.argv) < 2:
        print("usage: pe-checksum.py IMAGE...", file=sys.stderr)
        return 2
    for path in sys.argv[1:]:
        try:
            set_checksum(path)
        except (OSError, pefile.PEFormatError) as error:
            print(f"pe-checksum: {path}: {error}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
