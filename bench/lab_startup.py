#!/usr/bin/env python3
"""What a test pays for its virtual LAN: seconds to build a lab of N PCs
(namespaces, displays, prefix copies; and with Wine sessions warmed), the
first and a later wintool call on a PC, and the teardown. Prints figures.
"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))

from lan import Lab  # noqa: E402


def timed(fn):
    t = time.monotonic()
    value = fn()
    return time.monotonic() - t, value


def one_round(count, warm, build):
    up, lab = timed(lambda: Lab(pcs=count, build=build, warm=warm))
    try:
        first, _ = timed(lambda: lab.pcs[-1].wintool("cursor"))
        later = [timed(lambda: lab.pcs[-1].wintool("cursor"))[0] for _ in range(5)]
    finally:
        down, _ = timed(lab.close)
    return up, first, statistics.median(later), down


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("TAVLON_BUILD", "build/win32"))
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    print("%-5s %-5s %8s %14s %14s %10s" % ("pcs", "warm", "up s", "1st wintool s",
                                             "wintool s", "down s"))
    for count in (1, 3, 10):
        for warm in (False, True):
            rows = [one_round(count, warm, args.build) for _ in range(args.rounds)]
            med = [statistics.median(col) for col in zip(*rows)]
            print("%-5d %-5s %8.2f %14.2f %14.2f %10.2f" % (count, warm, *med))
    return 0


if __name__ == "__main__":
    sys.exit(main())
