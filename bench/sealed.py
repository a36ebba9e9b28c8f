#!/usr/bin/env python3
"""Sealed mode's cost: copy-to-paste latency of a sealed pair of PCs against
a plain pair in the same run, and the key derivation at start-up.

Four PCs of the virtual LAN run Tavlon: A -> B with the defaults, C -> D with
NUM_Sealed=1 (another port, so the pairs do not hear each other). Copies
alternate between the two pairs, so that both see the same load. Latency is
timed as bench/latency.py times it (X selection owner on the copying
display, XFixes on the receiving one). A fifth PC starts sealed with the
debug log on and reports how long the key took ("key ready after N ms"),
and how fast its window answered meanwhile. Prints figures; the target
is the sealed median within 1.1x of the plain one.
"""

import argparse
import contextlib
import io
import os
import re
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, HERE)

import xsel  # noqa: E402  (re-runs this script under Debian's python3 if needed)
import tavlon_pc  # noqa: E402
from lan import Lab  # noqa: E402
from latency import display_of, measure, percentile  # noqa: E402

PLAIN = {"NUM_DebugLog": 0}
SEALED = {"NUM_DebugLog": 0, "NUM_Sealed": 1, "NUM_TcpipPort": 23456,
          "STR_PassWord": "bench 7 umi kaze sora"}


def wait_key(pc, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        m = re.search(r"key ready after (\d+) ms", tavlon_pc.read_log(pc))
        if m:
            return int(m.group(1))
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.1)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/win32")
    ap.add_argument("--copies", type=int, default=60, help="copies per pair")
    ap.add_argument("--gap", type=float, default=0.3, help="seconds between copies")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    if not os.path.isfile(os.path.join(build, "Tavlon.exe")):
        print("sealed: %s/Tavlon.exe not found (make build)" % build, file=sys.stderr)
        return 1

    with Lab(pcs=5, build=build) as lab:
        tavlon_pc.prepare_lab(lab)
        a, b, c, d, e = lab.pcs
        tavlon_pc.start_many([(e, dict(SEALED, NUM_DebugLog=1))], build)
        # While the key is derived, the window must go on answering: each
        # probe asks it for its text (a sent message, which a busy GUI
        # thread would hold up), and costs a wintool start besides.
        window = tavlon_pc.find_main_window(e, timeout=10)
        during, after = [], []
        while wait_key(e, timeout=0) is None and len(during) < 100:
            t0 = time.monotonic()
            e.wintool("text", window.hwnd)
            during.append((time.monotonic() - t0) * 1000)
        key_ms = wait_key(e)
        for _ in range(5):
            t0 = time.monotonic()
            e.wintool("text", window.hwnd)
            after.append((time.monotonic() - t0) * 1000)
        print("key derivation at start-up (600,000 rounds of PBKDF2-HMAC-SHA256, CNG under Wine):")
        print("  %s ms on its worker thread" % key_ms)
        if during:
            print("  window answered during it: %d probes, slowest %.0f ms (a probe when idle:"
                  " median %.0f ms)" % (len(during), max(during), statistics.median(after)))
        tavlon_pc.start_many([(a, PLAIN), (b, PLAIN), (c, SEALED), (d, SEALED)], build)
        time.sleep(3.0)  # the sealed pair's keys
        pairs = {}
        for label, src, dst in (("plain", a, b), ("sealed", c, d)):
            owner = xsel.ClipboardOwner(display_of(src))
            watch = xsel.OwnerWatch(display_of(dst))
            watch.name = dst.name
            pairs[label] = (owner, watch, [], [0])
        try:
            for label, (owner, watch, _, _) in pairs.items():
                with contextlib.redirect_stdout(io.StringIO()):
                    measure(owner, [watch], 5, args.gap, "warm-up")
            for _ in range(args.copies):
                for label, (owner, watch, got, lost) in pairs.items():
                    # One copy per call: its per-run remarks would be one line a copy.
                    with contextlib.redirect_stdout(io.StringIO()):
                        slowest, _each, n_lost = measure(owner, [watch], 1, args.gap, label)
                    got.extend(slowest)
                    lost[0] += n_lost
        finally:
            for owner, watch, _, _ in pairs.values():
                owner.close()
                watch.close()
        medians = {}
        for label, (_, _, got, lost) in pairs.items():
            if not got:
                print("%s: no copy arrived" % label)
                continue
            medians[label] = statistics.median(got)
            print("%s pair: copies %d, lost %d, median %.2f ms, p95 %.2f ms"
                  % (label, args.copies, lost[0], medians[label], percentile(got, 95)))
        if len(medians) == 2:
            print("sealed / plain median: %.2fx (target 1.1x or less)"
                  % (medians["sealed"] / medians["plain"]))
    print("measured %s" % time.strftime("%Y-%m-%d"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
