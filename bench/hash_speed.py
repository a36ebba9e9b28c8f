#!/usr/bin/env python3
"""How fast a content part's SHA-256 goes in both programs: Tavlon.exe's
code under Wine (the processor's SHA extensions, the portable rounds, and
CNG's beside them, as Wine provides it) and the Linux program's (the same
code, and libcrypto's beside it). The receiver hashes each chunk of a pull
as it lands and the sender hashes each new copy before offering it, so this
is a floor of both. Runs the hash_speed programs of the win32 and linux
builds (they open no socket; the Windows one in the unit-test prefix).
Prints figures only."""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, ".."))


def run_both(program, description):
    """Runs `program` of the win32 build under Wine and of the linux build,
    printing what each prints; 1 when one is missing or fails."""
    ap = argparse.ArgumentParser(description=description)
    ap.add_argument("--build", default="build/win32", help="the win32 build")
    ap.add_argument("--linux-build", default=os.path.join(SOURCE, "build", "linux"))
    ap.add_argument("--mb", type=int, default=16)
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    runs = [("Tavlon.exe under Wine", [os.path.join(SOURCE, "cmake", "wine-run.sh"),
                                       os.path.join(args.build, program + ".exe")]),
            ("the Linux program", [os.path.join(args.linux_build, program)])]
    print("load average at start: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    status = 0
    for label, argv in runs:
        if not os.path.isfile(argv[-1]):
            print("%s: %s not found (make build)" % (program, argv[-1]), file=sys.stderr)
            return 1
        out = subprocess.run(argv + [str(args.mb), str(args.rounds)], capture_output=True,
                             text=True, timeout=300)
        print("%s: %s" % (label, out.stdout.rstrip()))
        if out.returncode != 0:
            print("%s: %s failed: %s" % (program, label, out.stderr.strip()), file=sys.stderr)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(run_both("hash_speed", __doc__))
