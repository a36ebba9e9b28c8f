#!/usr/bin/env python3
"""Copy-to-paste latency of Tavlon on the virtual LAN.

From the moment a copy is made on PC A's display (this process takes the X
CLIPBOARD selection there, as a copy in any X program does) to the moment the
text can be pasted on a receiver's display (XFixes tells that CLIPBOARD has a
new owner there, and converting it yields the text). Two figures:

  1. A -> B, one receiver: median and 95th percentile over --copies copies;
  2. A -> 10 receivers at once: per copy the slowest receiver; median, p95.

Copies are spaced --gap seconds apart (beyond the program's hold-off). Prints
figures only; the targets to compare with are a median of about 8 ms and the
ten receivers' slowest within twice the two-PC median.
"""

import argparse
import math
import os
import statistics
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))

import xsel  # noqa: E402  (re-runs this script under Debian's python3 if needed)
import tavlon_pc  # noqa: E402
from lan import Lab  # noqa: E402

# Product defaults (the log off): the figure is what a user's program does.
SETTINGS = {"NUM_DebugLog": 0}
WAIT_PER_COPY = 3.0  # seconds before a copy counts as lost


def display_of(pc):
    for name in ("display", "display_name"):
        value = getattr(pc, name, None)
        if isinstance(value, str) and value:
            return value
        if isinstance(value, int):
            return ":%d" % value
    env = getattr(pc, "env", None) or {}
    if env.get("DISPLAY"):
        return env["DISPLAY"]
    raise RuntimeError("cannot tell the X display of %s" % pc.name)


def percentile(values, p):
    """Nearest-rank percentile."""
    ordered = sorted(values)
    return ordered[max(0, math.ceil(p / 100 * len(ordered)) - 1)]


def start_all(pcs, build):
    """Starts the program on every PC at once; raises on any failure."""
    tavlon_pc.start_many([(pc, SETTINGS) for pc in pcs], build)
    time.sleep(0.5)  # the transport opens right after the tray icon shows


def measure(owner, watches, copies, gap, label):
    """Makes `copies` copies on the owner's display; returns (per-copy slowest
    latencies in ms, per-receiver latencies in ms, lost count)."""
    slowest, each, lost, retried, confirmed = [], [], 0, 0, []
    run = uuid.uuid4().hex[:8]
    for i in range(copies):
        text = "tavlon bench %s %s %04d" % (label, run, i)
        for w in watches:
            w.reset(text)
        t0 = owner.take(text)
        xsel.serve(owner, watches, lambda: all(w.arrived is not None for w in watches),
                   WAIT_PER_COPY)
        got = [(w.arrived - t0) * 1000 for w in watches if w.arrived is not None]
        retried += sum(1 for w in watches if w.retries)
        if all(w.confirmed is not None for w in watches):
            confirmed.append(max(w.confirmed - t0 for w in watches) * 1000)
        each.extend(got)
        if len(got) < len(watches):
            lost += 1
            missing = ["%s (%s, pasted %r)"
                       % (w.name, "owner changed" if w.last_change else "owner unchanged",
                          w.pasted) for w in watches if w.arrived is None]
            print("  copy %d (%s) not pasteable within %.0f s on %s"
                  % (i, label, WAIT_PER_COPY, ", ".join(missing)), flush=True)
        else:
            slowest.append(max(got))
        # Keep the owner answering while the gap runs: Wine may come back
        # for more formats.
        left = gap - (time.perf_counter() - t0)
        if left > 0:
            xsel.serve(owner, [], lambda: False, left)
    if retried:
        print("  (%s: %d pastes had to be asked again: Wine refused or left the first"
              " unanswered)" % (label, retried))
    if confirmed and label not in ("warm-up",):
        print("  (%s: text read back by a paste: median %.2f ms, p95 %.2f ms)"
              % (label, statistics.median(confirmed), percentile(confirmed, 95)))
    return slowest, each, lost


def report(title, slowest, each, lost, copies):
    print(title)
    if not slowest:
        print("  no copy arrived (%d lost)" % lost)
        return None
    med = statistics.median(slowest)
    print("  copies %d, arrived %d, lost %d" % (copies, len(slowest), lost))
    print("  median %.2f ms, p95 %.2f ms, min %.2f ms, max %.2f ms"
          % (med, percentile(slowest, 95), min(slowest), max(slowest)))
    if len(each) != len(slowest):
        print("  every receiver: median %.2f ms, p95 %.2f ms"
              % (statistics.median(each), percentile(each, 95)))
    return med


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/win32")
    ap.add_argument("--copies", type=int, default=100)
    ap.add_argument("--receivers", type=int, default=10,
                    help="receivers of the second figure (0: skip it)")
    ap.add_argument("--gap", type=float, default=0.3, help="seconds between copies")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    if not os.path.isfile(os.path.join(build, "Tavlon.exe")):
        print("latency: %s/Tavlon.exe not found (make build)" % build, file=sys.stderr)
        return 1

    with Lab(pcs=1 + max(1, args.receivers), build=build) as lab:
        tavlon_pc.prepare_lab(lab)
        a, rx = lab.pcs[0], lab.pcs[1:]
        start_all([a, rx[0]], build)
        owner = xsel.ClipboardOwner(display_of(a))
        watches = [xsel.OwnerWatch(display_of(pc)) for pc in rx]
        for w, pc in zip(watches, rx):
            w.name = pc.name
        try:
            measure(owner, watches[:1], 5, args.gap, "warm-up")
            slowest, each, lost = measure(owner, watches[:1], args.copies, args.gap, "2pc")
            two = report("A -> B (2 PCs), copy on A's display to pasteable on B's:",
                         slowest, each, lost, args.copies)
            if args.receivers > 1:
                start_all(rx[1:], build)
                measure(owner, watches, 5, args.gap, "warm-up")
                slowest, each, lost = measure(owner, watches, args.copies, args.gap, "fan")
                ten = report("A -> %d receivers at once, slowest receiver per copy:"
                             % len(rx), slowest, each, lost, args.copies)
                if two and ten:
                    print("  slowest of %d / two-PC median: %.2fx" % (len(rx), ten / two))
        finally:
            owner.close()
            for w in watches:
                w.close()
    print("measured %s" % time.strftime("%Y-%m-%d"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
