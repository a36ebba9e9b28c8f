#!/usr/bin/env python3
"""How fast the text pane (NUM_WinShow=1) makes way for the mouse and comes
back: from the pointer entering the pane to the pane's X window being
unmapped, and from the pointer leaving its rectangle to the window being
mapped again, over --rounds rounds. Timed with X events (python3-xlib: the
pointer is moved by this process through XTest, Map/UnmapNotify of Wine's X window for the
pane). The return is driven by the program's 100 ms tick, so about 0-100 ms
plus Wine's own delay is expected. Prints figures only.
"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))

import xsel  # noqa: E402  (re-runs this script under Debian's python3 if needed)
import tavlon_pc  # noqa: E402
from lan import Lab  # noqa: E402
from Xlib import X, display  # noqa: E402
from Xlib.ext import xtest  # noqa: E402

TIMEOUT = 3.0


def move(d, x, y):
    """Moves the pointer as a mouse does (XTest), so the windows under it
    get their motion events; a warp alone does not reach Wine as a move."""
    xtest.fake_input(d, X.MotionNotify, x=x, y=y)
    d.flush()


def pane_window(d):
    """The top-level X window Wine made for the pane (named "Tavlon")."""
    for w in d.screen().root.query_tree().children:
        try:
            if w.get_wm_name() == "Tavlon":
                return w
        except Exception:
            continue
    return None


def wait_for(d, window, kind, timeout):
    """Perf-counter moment of the next `kind` event of `window`, or None."""
    deadline = time.perf_counter() + timeout
    while time.perf_counter() < deadline:
        while d.pending_events():
            ev = d.next_event()
            if ev.type == kind and ev.window.id == window.id:
                return time.perf_counter()
        time.sleep(0.0005)
    return None


def percentile(values, p):
    ordered = sorted(values)
    return ordered[max(0, -(-len(ordered) * p // 100) - 1)]


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/win32")
    ap.add_argument("--rounds", type=int, default=30)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    if not os.path.isfile(os.path.join(build, "Tavlon.exe")):
        print("pane: %s/Tavlon.exe not found (make build)" % build, file=sys.stderr)
        return 1
    with Lab(pcs=1, build=build) as lab:
        tavlon_pc.prepare_lab(lab)
        pc = lab.pcs[0]
        pc.copy_text("pane benchmark")
        tavlon_pc.start_tavlon(pc, build, {"NUM_WinShow": 1, "NUM_DebugLog": 0})
        d = display.Display(pc.display)
        root = d.screen().root
        move(d, 600, 500)
        time.sleep(0.5)
        pane = pane_window(d)
        if pane is None:
            print("pane: no X window named Tavlon on the display", file=sys.stderr)
            return 1
        pane.change_attributes(event_mask=X.StructureNotifyMask)
        d.sync()
        hide, show, missed = [], [], 0
        for _ in range(args.rounds):
            t0 = time.perf_counter()
            # Inside the 200x50 pane at 0,0, clear of the "Wine System Tray"
            # window that Wine puts over it at 3,22.
            move(d, 188, 8)
            move(d, 190, 9)
            t1 = wait_for(d, pane, X.UnmapNotify, TIMEOUT)
            if t1 is None:
                missed += 1
                move(d, 600, 500)
                time.sleep(0.5)
                continue
            hide.append((t1 - t0) * 1000)
            time.sleep(0.15)  # a moment under the mouse: it stays hidden
            t2 = time.perf_counter()
            move(d, 600, 500)
            t3 = wait_for(d, pane, X.MapNotify, TIMEOUT)
            if t3 is None:
                missed += 1
                continue
            show.append((t3 - t2) * 1000)
            time.sleep(0.2)
        d.close()
    print("text pane, %d rounds (%d missed):" % (args.rounds, missed))
    for name, values in (("hidden after the pointer entered", hide),
                         ("shown again after the pointer left", show)):
        if values:
            print("  %s: median %.1f ms, p95 %.1f ms, max %.1f ms"
                  % (name, statistics.median(values), percentile(values, 95), max(values)))
    print("measured %s" % time.strftime("%Y-%m-%d"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
