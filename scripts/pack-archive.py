#!/usr/bin/env python3
"""Packs a folder into a .tar.gz or .zip that depends on nothing but the
folder's contents, so two packs of the same files are byte for byte equal:

    pack-archive.py --epoch SECONDS FOLDER ARCHIVE

The archive holds FOLDER itself (its name as the top folder) and everything
under it, in sorted order; every member gets the time SECONDS (a
SOURCE_DATE_EPOCH), owner and group 0 (root), and the mode 0755 for folders
and files anyone may execute, 0644 for the other files. Symbolic links are
kept as links (in a .tar.gz; a ZIP has none, and refuses them). The gzip
header carries no name and the same time.
"""

import argparse
import gzip
import io
import os
import stat
import sys
import tarfile
import time
import zipfile

# ZIP times start in 1980; an earlier epoch is moved there.
ZIP_EARLIEST = 315532800


def members(folder):
    """(relative name, path) of the folder and everything under it, sorted."""
    top = os.path.basename(os.path.normpath(folder))
    found = [(top, folder)]
    for parent, dirs, files in os.walk(folder):
        dirs.sort()
        for name in dirs + files:
            path = os.path.join(parent, name)
            found.append((os.path.join(top, os.path.relpath(path, folder)), path))
    return sorted(found)


def normal_mode(path):
    mode = os.lstat(path).st_mode
    if stat.S_ISDIR(mode) or mode & 0o111:
        return 0o755
    return 0o644


def pack_tar(folder, archive, epoch):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name, path in members(folder):
            info = tar.gettarinfo(path, arcname=name)
            info.mtime = epoch
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            if not info.issym():
                info.mode = normal_mode(path)
            if info.isreg():
                with open(path, "rb") as data:
                    tar.addfile(info, data)
            else:
                tar.addfile(info)
    with open(archive, "wb") as out:
        with gzip.GzipFile(filename="", mode="wb", fileobj=out, mtime=epoch, compresslevel=9) as packed:
            packed.write(raw.getvalue())


def pack_zip(folder, archive, epoch):
    stamp = time.gmtime(max(epoch, ZIP_EARLIEST))[:6]
    with zipfile.ZipFile(archive, "w") as out:
        for name, path in members(folder):
            mode = os.lstat(path).st_mode
            if stat.S_ISLNK(mode):
                raise ValueError(f"{path} is a symbolic link, which a ZIP cannot hold")
            is_dir = stat.S_ISDIR(mode)
            info = zipfile.ZipInfo(name + "/" if is_dir else name, date_time=stamp)
            info.create_system = 3  # Unix, so the mode below is read
            kind = stat.S_IFDIR if is_dir else stat.S_IFREG
            info.external_attr = (kind | normal_mode(path)) << 16 | (0x10 if is_dir else 0)
            if is_dir:
                out.writestr(info, b"")
            else:
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(path, "rb") as data:
                    out.writestr(info, data.read(), compresslevel=9)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--epoch", type=int, required=True)
    parser.add_argument("folder")
    parser.add_argument("archive")
    arguments = parser.parse_args()
    if not os.path.isdir(arguments.folder):
        print(f"pack-archive: {arguments.folder} is not a folder", file=sys.stderr)
        return 2
    if arguments.archive.endswith(".tar.gz"):
        pack = pack_tar
    elif arguments.archive.endswith(".zip"):
        pack = pack_zip
    else:
        print(f"pack-archive: {arguments.archive}: only .tar.gz and .zip", file=sys.stderr)
        return 2
    try:
        pack(arguments.folder, arguments.archive + ".part", arguments.epoch)
    except (OSError, ValueError) as error:
        print(f"pack-archive: {error}", file=sys.stderr)
        return 1
    os.replace(arguments.archive + ".part", arguments.archive)
    return 0


if __name__ == "__main__":
    sys.exit(main())
