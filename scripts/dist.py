#!/usr/bin/env python3
"""Makes the release package dist/Tavlon-<version>-win32.zip from a build.

The package is one folder Tavlon-<version>-win32/ holding the files listed in
PACKAGE and a SHA256SUMS file over them (`sha256sum -c SHA256SUMS` inside the
unpacked folder checks them). The zip is reproducible: the same inputs give
the same bytes wherever and whenever it is made (fixed file times, the list's
order, fixed permissions, no extra fields, no comment).

    scripts/dist.py [--build DIR] [--out DIR]

--build is the folder of the preset build trees (default: build/ of the
source tree), --out where the zip goes (default: dist/ of the source tree).
Prints the zip's path; exits 1 when a file of the package is missing.
"""

import argparse
import hashlib
import io
import os
import re
import sys
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Where a file of the package is read from.
SOURCE = "source"  # the source tree
BUILD = "build"  # the folder of the preset build trees

# How it goes in.
PROGRAM = "program"  # bytes as they are, executable
FILE = "file"  # bytes as they are
# UTF-8 text for Windows users: lines end in CR LF, and a text that is not
# plain ASCII starts with a byte order mark, so that Notepad on any Windows
# reads it as UTF-8 and not in the ANSI code page.
WINDOWS_TEXT = "windows-text"

# What the package holds, in this order: (read from, path there, name in the
# package, how).
PACKAGE = [
    (BUILD, "win32/Tavlon.exe", "Tavlon.exe", PROGRAM),
    (SOURCE, "packaging/README-ja.txt", "README-ja.txt", WINDOWS_TEXT),
    (SOURCE, "packaging/README-en.txt", "README-en.txt", WINDOWS_TEXT),
    (SOURCE, "LICENSE", "LICENSE.txt", WINDOWS_TEXT),
    # The Linux program (x86-64, preset linux) and its systemd user unit.
    (BUILD, "linux/tavlon", "tavlon", PROGRAM),
    (SOURCE, "packaging/tavlon.service", "tavlon.service", FILE),
]

CHECKSUMS = "SHA256SUMS"

# The earliest time a zip entry can hold: the package carries no time of its
# making.
ZIP_TIME = (1980, 1, 1, 0, 0, 0)
MODES = {PROGRAM: 0o100755, FILE: 0o100644, WINDOWS_TEXT: 0o100644}
DIRECTORY_MODE = 0o040755
UNIX = 3  # "made on" system of a zip entry, so that unzip takes its mode


def read_version(root):
    """The release's version: the first line of VERSION."""
    with open(os.path.join(root, "VERSION"), encoding="ascii") as f:
        version = f.readline().strip()
    if not re.fullmatch(r"\d+(\.\d+){0,3}", version):
        raise ValueError("VERSION holds %r, not a version number" % version)
    return version


def package_name(version):
    return "Tavlon-%s-win32" % version


def windows_text(data):
    """UTF-8 text `data` with CR LF line ends, and a byte order mark unless it
    is plain ASCII."""
    text = data.decode("utf-8").replace("\r\n", "\n").replace("\n", "\r\n")
    out = text.encode("utf-8")
    if not text.isascii():
        out = b"\xef\xbb\xbf" + out
    return out


def package_files(root, build):
    """The package's files as (name, bytes, mode), in order, SHA256SUMS last.
    Raises FileNotFoundError naming a missing input."""
    files = []
    for where, path, name, how in PACKAGE:
        full = os.path.join(root if where == SOURCE else build, path)
        with open(full, "rb") as f:
            data = f.read()
        if how == WINDOWS_TEXT:
            data = windows_text(data)
        files.append((name, data, MODES[how]))
    # The format sha256sum writes and `sha256sum -c` reads.
    sums = "".join("%s  %s\n" % (hashlib.sha256(data).hexdigest(), name)
                   for name, data, _ in files)
    files.append((CHECKSUMS, sums.encode("ascii"), MODES[FILE]))
    return files


def entry(name, mode):
    info = zipfile.ZipInfo(name, date_time=ZIP_TIME)
    info.create_system = UNIX
    info.external_attr = mode << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def zip_bytes(folder, files):
    """The zip of `files` inside `folder`/, as bytes."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        directory = entry(folder + "/", DIRECTORY_MODE)
        directory.compress_type = zipfile.ZIP_STORED
        z.writestr(directory, b"")
        for name, data, mode in files:
            z.writestr(entry("%s/%s" % (folder, name), mode), data, compresslevel=9)
    return out.getvalue()


def make_dist(root, build, out_dir):
    """Writes the package into `out_dir`; returns its path."""
    folder = package_name(read_version(root))
    data = zip_bytes(folder, package_files(root, build))
    os.makedirs(out_dir, exist_ok=True)
    path = os.path.join(out_dir, folder + ".zip")
    # Written aside and renamed, so that a half-written zip never has the name.
    with open(path + ".part", "wb") as f:
        f.write(data)
    os.replace(path + ".part", path)
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--out", default=os.path.join(ROOT, "dist"))
    args = parser.parse_args()
    try:
        print(make_dist(ROOT, args.build, args.out))
    except (OSError, ValueError) as e:
        print("dist: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
