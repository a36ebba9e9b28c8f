#!/usr/bin/env python3
"""How fast a pulled text's UTF-8 becomes UTF-16 in both programs, on each
of the decoder's paths the processor has (the portable loop, SSE2, SSSE3):
Tavlon.exe's code under Wine, where a 16 MB pull's decoder runs beside the
reads, and the same code natively. The texts are the 16 MB pull's of
bench/windows_content.py (mixed Japanese, emoji and ASCII; ASCII). Runs the
decode_speed programs of the win32 and linux builds (they open no socket;
the Windows one in the unit-test prefix). Prints figures only."""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, ".."))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default="build/win32", help="the win32 build")
    ap.add_argument("--linux-build", default=os.path.join(SOURCE, "build", "linux"))
    ap.add_argument("--mb", type=int, default=16)
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    runs = [("Tavlon.exe under Wine", [os.path.join(SOURCE, "cmake", "wine-run.sh"),
                                       os.path.join(args.build, "decode_speed.exe")]),
            ("the Linux program", [os.path.join(args.linux_build, "decode_speed")])]
    print("load average at start: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    status = 0
    for label, argv in runs:
        if not os.path.isfile(argv[-1]):
            print("decode_speed: %s not found (make build)" % argv[-1], file=sys.stderr)
            return 1
        out = subprocess.run(argv + [str(args.mb), str(args.rounds)], capture_output=True,
                             text=True, timeout=300)
        print("%s: %s" % (label, out.stdout.rstrip()))
        if out.returncode != 0:
            print("decode_speed: %s failed: %s" % (label, out.stderr.strip()), file=sys.stderr)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
