#!/usr/bin/env python3
"""What one idle Tavlon costs over --seconds of quiet (default 60).

Three PCs of the virtual LAN run side by side over the same interval:
- Tavlon.exe with its defaults (the pane hidden, nothing on the clipboard);
- a bare program with one hidden window and a 100 ms timer that does nothing
  (tests/hosts/desk_probe.exe tick): what every instance cost while its tick
  ran ten times a second whether anything counted or not;
- the same bare program without the 100 ms timer (desk_probe.exe still): the
  floor, what a Wine program that nothing wakes costs with its Wine server,
  which keeps serving the prefix's own services.

For each: the CPU time of the program's threads and of its prefix's Wine
server (/proc schedstat, in ns), and the program's wake-ups per second (the
voluntary context switches of its threads: one each time a waiting thread is
woken). Prints figures and the ratios against their targets; it does not
pass or fail.
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))

import tavlon_pc  # noqa: E402
from lan import Lab  # noqa: E402

TAVLON = "Tavlon.exe"
BARE_TICK = "bare 100 ms timer"
BARE_STILL = "bare, no timer"


def sample(pids):
    """label -> (program ns, wineserver ns, program wake-ups), or None for a
    label whose process has ended."""
    out = {}
    for label, (program, server) in pids.items():
        values = (tavlon_pc.cpu_ns(program), tavlon_pc.cpu_ns(server),
                  tavlon_pc.wakeups(program))
        out[label] = None if None in values else values
    return out


def ratio(a, b):
    return "%.2fx" % (a / b) if b > 0 else "n/a"


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default="build/win32")
    ap.add_argument("--seconds", type=int, default=60)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    probe = os.path.join(build, "tests", "desk_probe.exe")
    for f in (os.path.join(build, TAVLON), probe):
        if not os.path.isfile(f):
            print("idle: %s not found (make build)" % f, file=sys.stderr)
            return 1

    with Lab(pcs=3, build=build) as lab:
        tavlon_pc.prepare_lab(lab)
        tav, tick, still = lab.pcs
        tavlon_pc.start_tavlon(tav, build, {"NUM_DebugLog": 0})
        bare = {}
        for pc, mode in ((tick, "tick"), (still, "still")):
            exe = pc.install(probe)
            bare[mode] = pc.start([exe, mode, str(args.seconds + 60)], cwd=os.path.dirname(exe))
        time.sleep(5)  # let the prefixes' start-up work die down
        for mode, proc in bare.items():
            if proc.poll() is not None:
                print("idle: the bare program (%s) ended early (%s)" % (mode, proc.returncode),
                      file=sys.stderr)
                return 1
        pids = {TAVLON: tavlon_pc.program_pids(tav, TAVLON),
                BARE_TICK: tavlon_pc.program_pids(tick, "desk_probe.exe"),
                BARE_STILL: tavlon_pc.program_pids(still, "desk_probe.exe")}
        before = sample(pids)
        started = time.monotonic()
        time.sleep(args.seconds)
        after = sample(pids)
        elapsed = time.monotonic() - started

    print("Idle over %.0f s of quiet: CPU of the program and its Wine server, and the"
          " program's wake-ups:" % elapsed)
    totals, programs = {}, {}
    for label in pids:
        if before[label] is None or after[label] is None:
            print("  %-18s a process ended during the measurement" % label)
            continue
        (p0, s0, w0), (p1, s1, w1) = before[label], after[label]
        prog, server = (p1 - p0) / 1e6, (s1 - s0) / 1e6
        programs[label], totals[label] = prog, prog + server
        print("  %-18s program %7.1f ms, wineserver %7.1f ms, total %7.1f ms"
              " (%.3f %% of one CPU); %5.1f wake-ups/s"
              % (label, prog, server, prog + server, (prog + server) / (elapsed * 10),
                 (w1 - w0) / elapsed))
    if len(totals) == 3:
        print("  Tavlon / bare 100 ms timer, program + server: %s"
              % ratio(totals[TAVLON], totals[BARE_TICK]))
        print("  Tavlon / bare 100 ms timer, program alone:    %s (target: at most 0.10x)"
              % ratio(programs[TAVLON], programs[BARE_TICK]))
        print("  Tavlon / bare without timer, program + server: %s (target: within 1.10x)"
              % ratio(totals[TAVLON], totals[BARE_STILL]))
        print("  bare without timer / bare 100 ms timer, program + server: %s"
              " (the floor under Wine)" % ratio(totals[BARE_STILL], totals[BARE_TICK]))
    print("measured %s" % time.strftime("%Y-%m-%d"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
