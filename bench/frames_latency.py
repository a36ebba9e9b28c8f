#!/usr/bin/env python3
"""Copy-to-paste latency with frames against a classic wire, in one run.

Two senders on the virtual LAN, pc1 with the defaults (each copy goes out as
its classic datagram and its frame; the receiver waits for the frame and
writes it as CF_UNICODETEXT) and pc2 with NUM_SendFrames=0 (one classic
datagram, written at once), copy in turn to the same receiver, pc3, so that
the machine's load falls on both alike. Latency is timed as in latency.py:
from taking CLIPBOARD on the sender's display to XFixes' notice of a new
owner on the receiver's. Prints both medians and their ratio; the target is
within 1.05x.
"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))

import latency  # noqa: E402  (brings xsel, which re-runs under Debian's python3 if needed)
import tavlon_pc  # noqa: E402
import xsel  # noqa: E402
from lan import Lab  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/win32")
    ap.add_argument("--copies", type=int, default=200, help="copies from each sender")
    ap.add_argument("--gap", type=float, default=0.3, help="seconds between copies")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    if not os.path.isfile(os.path.join(build, "Tavlon.exe")):
        print("frames_latency: %s/Tavlon.exe not found (make build)" % build, file=sys.stderr)
        return 1

    with Lab(pcs=3, build=build) as lab:
        tavlon_pc.prepare_lab(lab)
        framed, classic, rx = lab.pcs
        tavlon_pc.start_many([(framed, latency.SETTINGS),
                              (classic, dict(latency.SETTINGS, NUM_SendFrames=0)),
                              (rx, latency.SETTINGS)], build)
        time.sleep(0.5)
        owners = {"frames": xsel.ClipboardOwner(latency.display_of(framed)),
                  "classic": xsel.ClipboardOwner(latency.display_of(classic))}
        watch = xsel.OwnerWatch(latency.display_of(rx))
        watch.name = rx.name
        results = {"frames": ([], 0), "classic": ([], 0)}
        try:
            for label, owner in owners.items():
                latency.measure(owner, [watch], 5, args.gap, "warm-up")
            # In turns of ten, so that a burst of load meets both.
            for _ in range(max(1, args.copies // 10)):
                for label, owner in owners.items():
                    slowest, _each, lost = latency.measure(owner, [watch], 10, args.gap, label)
                    got, lost_before = results[label]
                    results[label] = (got + slowest, lost_before + lost)
        finally:
            for owner in owners.values():
                owner.close()
            watch.close()
        medians = {}
        for label, title in (("frames", "with frames (NUM_SendFrames=1)"),
                             ("classic", "classic wire (NUM_SendFrames=0)")):
            got, lost = results[label]
            medians[label] = latency.report("%s, copy on the sender's display to pasteable on"
                                            " the receiver's:" % title, got, got, lost,
                                            len(got) + lost)
        if medians["frames"] and medians["classic"]:
            print("  frames / classic median: %.3fx (target: within 1.05x)"
                  % (medians["frames"] / medians["classic"]))
            print("  medians: frames %.2f ms, classic %.2f ms"
                  % (statistics.median(results["frames"][0]),
                     statistics.median(results["classic"][0])))
    print("measured %s" % time.strftime("%Y-%m-%d"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
