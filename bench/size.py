#!/usr/bin/env python3
"""Size of Tavlon.exe and the DLLs it imports (statically linked: only system
DLLs). Prints figures; the target to compare with is about 150 KB."""

import argparse
import os
import shutil
import subprocess
import sys

TARGET_KB = 150


def imported_dlls(exe):
    tool = shutil.which("i686-w64-mingw32-objdump")
    if not tool:
        return None
    out = subprocess.run([tool, "-p", exe], capture_output=True, text=True).stdout
    return sorted({line.split(":", 1)[1].strip().lower()
                   for line in out.splitlines() if "DLL Name:" in line})


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default="build/win32")
    args = ap.parse_args()
    exe = os.path.join(args.build, "Tavlon.exe")
    if not os.path.isfile(exe):
        print("size: %s not found (build it first: make build)" % exe, file=sys.stderr)
        return 1
    size = os.path.getsize(exe)
    print("Tavlon.exe: %d bytes (%.1f KB; target about %d KB or less)"
          % (size, size / 1024, TARGET_KB))
    dlls = imported_dlls(exe)
    if dlls is not None:
        print("imports: %s" % ", ".join(dlls))
        foreign = [d for d in dlls if d.startswith(("libstdc++", "libgcc", "libwinpthread"))]
        if foreign:
            print("not statically linked: needs %s" % ", ".join(foreign))
    return 0


if __name__ == "__main__":
    sys.exit(main())
