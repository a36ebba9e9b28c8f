#!/usr/bin/env python3
"""CPU time of one idle Tavlon over --seconds of quiet (default 60).

Runs two PCs of the virtual LAN side by side over the same interval: one with
Tavlon.exe, one with a bare program that only runs a window and a 100 ms timer
(tests/hosts/desk_probe.exe tick). For each, the CPU time (utime + stime from
/proc/<pid>/stat) of the program and of its prefix's Wine server. Prints
figures; the target is Tavlon within 1.5x of the bare program.
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))

import tavlon_pc  # noqa: E402
from lan import Lab  # noqa: E402


def environ(pid):
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            return dict(kv.split(b"=", 1) for kv in f.read().split(b"\0") if b"=" in kv)
    except OSError:
        return {}


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode("utf-8", "replace")
    except OSError:
        return ""


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def wine_processes(pc):
    """pid -> short name of every process of the PC's Wine prefix (matched
    by the environment Wine gives every process of the prefix)."""
    prefix = getattr(pc, "prefix", None) or (getattr(pc, "env", None) or {}).get("WINEPREFIX")
    if not prefix:
        raise RuntimeError("cannot tell the Wine prefix of %s" % pc.name)
    want = os.path.realpath(prefix).encode()
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        value = environ(pid).get(b"WINEPREFIX")
        if value and os.path.realpath(value) == want:
            found[pid] = comm(pid)
    return found


def pick(procs, exe_name):
    """(program pid, wineserver pid) among a prefix's processes."""
    program = [p for p in procs if exe_name.lower() in cmdline(p).lower()
               and "wineserver" not in procs[p]]
    server = [p for p, name in procs.items() if name.startswith("wineserver")]
    if not program or not server:
        raise RuntimeError("program %s or wineserver not found among %s"
                           % (exe_name, procs))
    # The Windows process itself is the last one started with that name
    # (the wine loader execs into it).
    return max(program), min(server)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default="build/win32")
    ap.add_argument("--seconds", type=int, default=60)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    probe = os.path.join(build, "tests", "desk_probe.exe")
    for f in (os.path.join(build, "Tavlon.exe"), probe):
        if not os.path.isfile(f):
            print("idle: %s not found (make build)" % f, file=sys.stderr)
            return 1

    with Lab(pcs=2, build=build) as lab:
        tavlon_pc.prepare_lab(lab)
        tav, bare = lab.pcs
        tavlon_pc.start_tavlon(tav, build, {"NUM_DebugLog": 0})
        exe = bare.install(probe)
        bare_proc = bare.start([exe, "tick", str(args.seconds + 60)], cwd=os.path.dirname(exe))
        time.sleep(5)  # let both prefixes' start-up work die down
        if bare_proc.poll() is not None:
            print("idle: the bare program ended early (%s)" % bare_proc.returncode,
                  file=sys.stderr)
            return 1
        watched = {"Tavlon.exe": (tav, "Tavlon.exe"), "bare tick program": (bare, "desk_probe.exe")}
        pids = {}
        for label, (pc, exe_name) in watched.items():
            procs = wine_processes(pc)
            pids[label] = pick(procs, exe_name)
        before = {label: (tavlon_pc.cpu_ms(p), tavlon_pc.cpu_ms(s)) for label, (p, s) in pids.items()}
        time.sleep(args.seconds)
        after = {label: (tavlon_pc.cpu_ms(p), tavlon_pc.cpu_ms(s)) for label, (p, s) in pids.items()}

        print("CPU time over %d s of quiet (program + its Wine server):" % args.seconds)
        totals = {}
        for label in watched:
            (p0, s0), (p1, s1) = before[label], after[label]
            if None in (p0, s0, p1, s1):
                print("  %s: a process ended during the measurement" % label)
                continue
            prog, server = p1 - p0, s1 - s0
            totals[label] = prog + server
            print("  %-18s program %7.1f ms, wineserver %7.1f ms, total %7.1f ms (%.3f%% of one CPU)"
                  % (label, prog, server, prog + server,
                     (prog + server) / (args.seconds * 10)))
        if len(totals) == 2 and totals["bare tick program"] > 0:
            print("  Tavlon / bare: %.2fx" % (totals["Tavlon.exe"] / totals["bare tick program"]))
    print("measured %s" % time.strftime("%Y-%m-%d"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
