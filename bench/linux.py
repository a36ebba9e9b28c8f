#!/usr/bin/env python3
"""The Linux program `tavlon` against the Windows program, in one run on the
virtual LAN: two Linux PCs (L1, L2) and two Windows PCs (W1, W2, Tavlon.exe
under Wine), every program with its defaults (frames on, the log off).

Copy-to-paste latency, timed with X events as bench/latency.py does (this
process owns CLIPBOARD on the sending display; XFixes tells of the new owner
on the receiving one, and a conversion there must give the text):

  L1 -> L2    Linux to Linux (target: median at most 2 ms here)
  W1 -> W2    the Windows program alone, for comparison
  L1 -> W1    Linux to Windows
  W1 -> L1    Windows to Linux

Then the CPU time (user + system, from /proc) that an idle `tavlon` spends
over --idle seconds, and how often it woke up meanwhile. Prints figures
only.
"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, HERE)

import xsel  # noqa: E402  (re-runs this script under Debian's python3 if needed)
import latency  # noqa: E402
import tavlon_linux  # noqa: E402
import tavlon_pc  # noqa: E402
from lan import Lab  # noqa: E402

SETTINGS = {"NUM_DebugLog": 0}


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/win32")
    ap.add_argument("--linux-build", default=None, help="default: build/linux beside --build")
    ap.add_argument("--copies", type=int, default=100)
    ap.add_argument("--gap", type=float, default=0.3, help="seconds between copies")
    ap.add_argument("--idle", type=float, default=60.0, help="seconds of the idle figure")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    linux_build = os.path.abspath(args.linux_build or os.path.join(build, "..", "linux"))
    os.environ["TAVLON_LINUX_BUILD"] = linux_build
    for path in (os.path.join(build, "Tavlon.exe"), tavlon_linux.program(linux_build)):
        if not os.path.isfile(path):
            print("linux: %s not found (make build)" % path, file=sys.stderr)
            return 1

    with Lab(pcs=4, build=build) as lab:
        tavlon_pc.prepare_lab(lab)
        l1, l2, w1, w2 = lab.pcs
        tavlon_pc.start_many([(w1, SETTINGS), (w2, SETTINGS)], build)
        procs = {pc.name: tavlon_linux.start(pc, SETTINGS) for pc in (l1, l2)}
        time.sleep(0.5)
        names = {l1.name: "L1", l2.name: "L2", w1.name: "W1", w2.name: "W2"}
        watches = {}
        for pc in lab.pcs:
            watches[pc.name] = xsel.OwnerWatch(latency.display_of(pc))
            watches[pc.name].name = names[pc.name]
        figures = {}
        try:
            for sender, receiver in ((l1, l2), (w1, w2), (l1, w1), (w1, l1)):
                label = "%s->%s" % (names[sender.name], names[receiver.name])
                owner = xsel.ClipboardOwner(latency.display_of(sender))
                try:
                    watch = [watches[receiver.name]]
                    latency.measure(owner, watch, 5, args.gap, "warm-up")
                    slowest, each, lost = latency.measure(owner, watch, args.copies, args.gap,
                                                          label)
                    figures[label] = latency.report(
                        "%s, copy on %s's display to pasteable on %s's:"
                        % (label, names[sender.name], names[receiver.name]),
                        slowest, each, lost, args.copies)
                finally:
                    owner.close()
        finally:
            for w in watches.values():
                w.close()
        if figures.get("L1->L2") and figures.get("W1->W2"):
            print("Linux to Linux / Windows to Windows median: %.2fx"
                  % (figures["L1->L2"] / figures["W1->W2"]))

        pid = procs[l1.name].pid
        time.sleep(1.0)  # the hold-offs of the last copy run out
        cpu0, wake0, t0 = (tavlon_pc.cpu_ms(pid), tavlon_pc.main_thread_switches(pid),
                           time.monotonic())
        time.sleep(args.idle)
        cpu1, wake1, t1 = (tavlon_pc.cpu_ms(pid), tavlon_pc.main_thread_switches(pid),
                           time.monotonic())
        print("idle tavlon over %.0f s: CPU %.1f ms (%.4f %% of one CPU), %d wake-ups"
              % (t1 - t0, cpu1 - cpu0, (cpu1 - cpu0) / ((t1 - t0) * 10), wake1 - wake0))
        for pc in (l1, l2):
            tavlon_linux.stop(pc, procs[pc.name])
    print("measured %s" % time.strftime("%Y-%m-%d"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
