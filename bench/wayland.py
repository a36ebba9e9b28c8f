#!/usr/bin/env python3
"""The Linux program on Wayland: two Linux PCs of the virtual LAN, each with
sway headless and `tavlon` in its session (defaults: frames on, the log off).

Copy-to-paste latency, timed with Wayland events (tools/wlclip.py): this
process makes each copy on A's compositor through data-control (and serves
its text when A's tavlon reads it), and a data-control watcher on B hears the
moment B's compositor announces the new selection that B's tavlon set; its
text is then read there to confirm it. Target: median at most 2 ms here, as
X11 to X11.

The same once more with the tests' own compositor (tests/wayland) offering
only the standard data-control protocol on both PCs, which the Linux program
and the watcher then speak.

Then (on sway) the CPU time and the wake-ups of an idle `tavlon` over --idle
seconds (target: none). Prints figures only.
"""

import argparse
import os
import statistics
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))

import select  # noqa: E402
import tavlon_linux  # noqa: E402
import tavlon_pc  # noqa: E402
import wlclip  # noqa: E402
from lan import Lab  # noqa: E402
from lan import wayland  # noqa: E402

SETTINGS = {"NUM_DebugLog": 0}
WAIT_PER_COPY = 5.0
TEXT_TYPE = "text/plain;charset=utf-8"


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def measure(owner, watcher, copies, gap):
    """(latencies in ms of the copies that arrived, lost, wrong texts)."""
    got, lost, wrong = [], 0, 0
    run = uuid.uuid4().hex[:8]
    for i in range(copies):
        text = ("tavlon wayland bench %s %04d" % (run, i)).encode()
        seen = len(watcher.selections)
        t0 = owner.take({TEXT_TYPE: text})
        deadline = t0 + WAIT_PER_COPY
        while len(watcher.selections) == seen and time.perf_counter() < deadline:
            ready = select.select([owner.conn, watcher.conn], [], [], 0.5)[0]
            if owner.conn in ready:
                owner.serve()
            if watcher.conn in ready:
                watcher.conn.read_events()
        if len(watcher.selections) == seen:
            lost += 1
            continue
        at, offer = watcher.selections[-1]
        got.append((at - t0) * 1000)
        if watcher.receive(offer, TEXT_TYPE) != text:
            wrong += 1
        end = t0 + gap
        while time.perf_counter() < end:
            owner.serve(max(0, end - time.perf_counter()))
    return got, lost, wrong


def run_desktop(lab, name, make_session, manager, args, idle):
    """The figures of one desktop on both PCs of `lab`."""
    a, b = lab.pcs
    sessions = {pc.name: make_session(pc).start() for pc in (a, b)}
    procs = {pc.name: tavlon_linux.start(pc, SETTINGS, session=sessions[pc.name])
             for pc in (a, b)}
    time.sleep(0.5)
    owner = wlclip.Owner(sessions[a.name].socket, thread=False, manager=manager)
    watcher = wlclip.Watcher(sessions[b.name].socket, manager=manager)
    try:
        measure(owner, watcher, 5, args.gap)  # warm-up
        got, lost, wrong = measure(owner, watcher, args.copies, args.gap)
    finally:
        owner.close()
        watcher.close()
    print("Wayland to Wayland on %s, copy on A's compositor to the selection announced on B's:"
          % name)
    print("  copies %d, arrived %d, lost %d, wrong text %d" % (args.copies, len(got), lost,
                                                              wrong))
    if got:
        print("  median %.2f ms, p95 %.2f ms, min %.2f ms, max %.2f ms"
              % (statistics.median(got), percentile(got, 95), min(got), max(got)))

    if idle:
        pid = procs[a.name].pid
        time.sleep(1.0)  # the hold-offs of the last copy run out
        cpu0, wake0, t0 = (tavlon_pc.cpu_ms(pid), tavlon_pc.main_thread_switches(pid),
                           time.monotonic())
        time.sleep(args.idle)
        cpu1, wake1, t1 = (tavlon_pc.cpu_ms(pid), tavlon_pc.main_thread_switches(pid),
                           time.monotonic())
        print("idle tavlon on Wayland over %.0f s: CPU %.1f ms (%.4f %% of one CPU), "
              "%d wake-ups" % (t1 - t0, cpu1 - cpu0, (cpu1 - cpu0) / ((t1 - t0) * 10),
                               wake1 - wake0))
    for pc in (a, b):
        tavlon_linux.stop(pc, procs[pc.name])
        sessions[pc.name].close()


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/win32")
    ap.add_argument("--linux-build", default=None, help="default: build/linux beside --build")
    ap.add_argument("--copies", type=int, default=100)
    ap.add_argument("--gap", type=float, default=0.3, help="seconds between copies")
    ap.add_argument("--idle", type=float, default=30.0, help="seconds of the idle figure")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    linux_build = os.path.abspath(args.linux_build or os.path.join(build, "..", "linux"))
    os.environ["TAVLON_LINUX_BUILD"] = linux_build
    if not os.path.isfile(tavlon_linux.program(linux_build)):
        print("wayland: %s not found (make build)" % tavlon_linux.program(linux_build),
              file=sys.stderr)
        return 1

    desktops = [
        # name, the session of each PC, the protocol this process speaks,
        # whether the idle figure is taken
        ("sway (wlroots' data-control)", wayland.Session, wlclip.MANAGER, True),
        ("the tests' compositor with the standard data-control alone",
         lambda pc: wayland.StandIn(pc, ["ext"]), wlclip.EXT_MANAGER, False),
    ]
    with Lab(pcs=2, build=build, warm=False) as lab:
        for name, make_session, manager, idle in desktops:
            run_desktop(lab, name, make_session, manager, args, idle)
    print("measured %s" % time.strftime("%Y-%m-%d"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
