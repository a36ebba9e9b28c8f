#!/usr/bin/env python3
"""Where a receiving Tavlon.exe's memory goes (Tavlon.exe under Wine on the
virtual LAN). Prints figures only.

Three PCs: pc1 copies a 16 MB text (this script owns its display's CLIPBOARD,
as bench/windows_content.py does), pc2 runs the receiving Tavlon.exe, pc3 a
bare Windows program with one hidden window (desk_probe.exe still), the floor
of any windowed program under the same Wine. For the receiver it reads
/proc/PID/smaps at idle, at the highest resident size seen while the copy
came (a sampler reads VmRSS every millisecond and smaps at each new high) and
a second after the copy, and prints, in MiB:

  - VmRSS and VmHWM at each moment, beside the bare program's VmRSS;
  - resident pages by kind of mapping: the program's own image, each Windows
    DLL (Wine's PE files), each Unix library, anonymous memory (Wine's heaps,
    VirtualAlloc'd blocks, thread stacks; Linux's [heap] and [stack] too);
  - the DLLs the receiver has loaded that the bare program has not, with what
    their files cost resident (their data and heap use is anonymous and shows
    in the idle difference between the two programs);
  - the anonymous mappings that grew most from idle to the peak and after.

--ascii makes the text ASCII (its UTF-16 form twice its size), --runs N
takes N copies one after another (the peak after each).
"""

import argparse
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, HERE)

import xsel  # noqa: E402  (re-runs this script under Debian's python3 if needed)
import tavlon_pc  # noqa: E402
import windows_content  # noqa: E402
from lan import Lab  # noqa: E402

MIB = 1024.0


def smaps(pid):
    """[(start, end, perms, path, rss kB)] of a process; [] once it is gone."""
    out, current = [], None
    try:
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                head = line.split(None, 5)
                if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                    start, end = (int(x, 16) for x in head[0].split("-"))
                    path = head[5].strip() if len(head) > 5 else ""
                    current = [start, end, head[1], path, 0]
                    out.append(current)
                elif head[0] == "Rss:" and current is not None:
                    current[4] = int(head[1])
    except OSError:
        return []
    return [tuple(m) for m in out]


def kind(path, exe):
    """The group a mapping's pages are counted in."""
    if not path or path.startswith("[anon") or path in ("[heap]", "[stack]"):
        return "anonymous" if path not in ("[heap]", "[stack]") else "anonymous " + path
    name = os.path.basename(path)
    if name.lower() == exe.lower():
        return "image " + name
    if "/i386-windows/" in path or name.lower().endswith((".dll", ".exe", ".drv", ".sys")):
        return "dll " + name.lower()
    return "unix " + name


def groups(maps, exe):
    total = {}
    for _s, _e, _p, path, rss in maps:
        k = kind(path, exe)
        total[k] = total.get(k, 0) + rss
    return total


def dlls(maps, exe):
    return {k for k in groups(maps, exe).keys() if k.startswith("dll ")}


def thread_sps(pid):
    """[(tid, name, stack pointer)] of the process's threads that wait in a
    system call (/proc/PID/task/TID/syscall gives the user stack pointer;
    under Wine a thread that waits in the Unix side shows the pointer of its
    kernel stack, the upper part of its stack's mapping)."""
    out = []
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/syscall" % (pid, tid)) as f:
                words = f.read().split()
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
        except OSError:
            continue
        if len(words) >= 3 and words[0] not in ("running", "-1"):
            out.append((int(tid), name, int(words[-2], 16)))
    return out


def owner_of(s, e, sps):
    names = ["%s %d" % (name, tid) for tid, name, sp in sps if s <= sp < e]
    return "  stack of " + ", ".join(names) if names else ""


class Sampler(threading.Thread):
    """Reads VmRSS every millisecond; at each new high (by 256 KB or more)
    reads smaps too. `best` is (VmRSS kB, smaps) of the highest seen."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.stop, self.best = pid, threading.Event(), (0, [])

    def run(self):
        while not self.stop.is_set():
            rss = tavlon_pc.status_kb(self.pid, "VmRSS")
            if rss > self.best[0] + 256:
                maps = smaps(self.pid)
                self.best = (max(rss, sum(m[4] for m in maps)), maps)
            time.sleep(0.001)


def print_groups(title, columns, exe, min_kb=64):
    """One row per group, one column per (label, maps)."""
    tables = [groups(maps, exe) for _label, maps in columns]
    names = sorted(set().union(*tables), key=lambda k: -max(t.get(k, 0) for t in tables))
    print(title)
    print("  %-40s" % "" + "".join("%12s" % label for label, _ in columns))
    shown = {i: 0 for i in range(len(columns))}
    for name in names:
        if max(t.get(name, 0) for t in tables) < min_kb:
            continue
        print("  %-40s" % name[:40] + "".join("%12.2f" % (t.get(name, 0) / MIB) for t in tables))
        for i, t in enumerate(tables):
            shown[i] += t.get(name, 0)
    print("  %-40s" % "(smaller groups)" + "".join(
        "%12.2f" % ((sum(t.values()) - shown[i]) / MIB) for i, t in enumerate(tables)))
    print("  %-40s" % "all mappings' Rss" + "".join("%12.2f" % (sum(t.values()) / MIB)
                                                     for t in tables))


def print_growth(title, before, after, exe, rows=12, sps=()):
    """The anonymous mappings whose resident pages grew most (by address
    range: a mapping split or merged meanwhile counts as its parts)."""
    old = {}
    for s, e, _p, path, rss in before:
        if kind(path, exe).startswith("anonymous"):
            old[(s, e)] = rss
    grown = []
    for s, e, perms, path, rss in after:
        if kind(path, exe).startswith("anonymous"):
            was = old.get((s, e), 0)
            if rss - was >= 64:
                grown.append((rss - was, s, e, perms, rss))
    grown.sort(reverse=True)
    print(title)
    for delta, s, e, perms, rss in grown[:rows]:
        print("  %08x-%08x %s size %8.2f  Rss %8.2f  +%.2f%s%s"
              % (s, e, perms, (e - s) / 1048576.0, rss / MIB, delta / MIB,
                 "" if (s, e) in old else "  (new)", owner_of(s, e, sps)))
    print("  in all: +%.2f MiB in %d mappings" % (sum(g[0] for g in grown) / MIB, len(grown)))


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/win32")
    ap.add_argument("--ascii", action="store_true", help="an ASCII text (UTF-16 twice its size)")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--log", type=int, default=1, help="the receiver's NUM_DebugLog (1 as in"
                    " windows_content.py, whose pull is timed from the log)")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    probe = os.path.join(build, "tests", "desk_probe.exe")
    for f in (os.path.join(build, "Tavlon.exe"), probe):
        if not os.path.isfile(f):
            print("receiver_memory: %s not found (make build)" % f, file=sys.stderr)
            return 1
    print("load average at start: %s" % tavlon_pc.load_average())
    with Lab(pcs=3, build=build) as lab:
        tavlon_pc.prepare_lab(lab)
        a, b, c = lab.pcs
        bare = c.start([c.install(probe), "still", "600"], cwd=os.path.join(c.dir, "app"))
        tavlon_pc.start_tavlon(a, build, {"NUM_DebugLog": 0})
        proc = tavlon_pc.start_tavlon(b, build, {"NUM_DebugLog": args.log})
        pid, _server = tavlon_pc.program_pids(b, "Tavlon.exe")
        bare_pid, _ = tavlon_pc.program_pids(c, "desk_probe.exe")
        watch = xsel.OwnerChanges(b.display, b.name)
        try:
            time.sleep(2.0)
            idle = smaps(pid)
            bare_maps = smaps(bare_pid)
            idle_rss, idle_hwm = (tavlon_pc.status_kb(pid, k) for k in ("VmRSS", "VmHWM"))
            bare_rss = tavlon_pc.status_kb(bare_pid, "VmRSS")
            columns, peaks = [("bare", bare_maps), ("idle", idle)], []
            for i in range(args.runs):
                make = windows_content.ascii_text_of if args.ascii else windows_content.text_of
                data = make(windows_content.BIG, "mem-%d-%s" % (i, os.urandom(3).hex()))
                sampler = Sampler(pid)
                sampler.start()
                _arrived, _read, missing, _t0 = windows_content.copy_once(a, [watch], data, 90,
                                                                          patience=20.0)
                time.sleep(1.0)
                sampler.stop.set()
                sampler.join()
                if missing:
                    print("copy %d not pasted whole: %s" % (i, missing))
                after = smaps(pid)
                after_sps = thread_sps(pid)
                hwm = tavlon_pc.status_kb(pid, "VmHWM")
                rss = tavlon_pc.status_kb(pid, "VmRSS")
                peaks.append((hwm, rss, sampler.best[0]))
                if i == 0:
                    columns += [("peak seen", sampler.best[1]), ("after", after)]
                    first_peak = sampler.best[1]
        finally:
            watch.close()
            b.kill(proc)
            proc.wait(10)
            c.kill(bare)
            bare.wait(10)
    content = windows_content.BIG
    print("16 MB %stext received by pc2, content %.2f MiB; target peak 3x + 10 MB = %.2f MiB"
          % ("ASCII " if args.ascii else "", content / 1048576.0,
             (3 * content + 10e6) / 1048576.0))
    print("  bare windowed program (desk_probe still): VmRSS %.2f MiB" % (bare_rss / MIB))
    print("  receiver idle: VmRSS %.2f MiB (%.1f MB), VmHWM %.2f MiB"
          % (idle_rss / MIB, tavlon_pc.mb(idle_rss), idle_hwm / MIB))
    for i, (hwm, rss, seen) in enumerate(peaks):
        print("  after copy %d: VmHWM %.2f MiB (%.1f MB; +%.2f MiB over idle), VmRSS %.2f MiB,"
              " highest VmRSS sampled %.2f MiB" % (i + 1, hwm / MIB, tavlon_pc.mb(hwm),
                                                   (hwm - idle_rss) / MIB, rss / MIB, seen / MIB))
    print_groups("Resident by mapping kind (MiB):", columns, "Tavlon.exe")
    extra = sorted(dlls(idle, "Tavlon.exe") - dlls(bare_maps, "desk_probe.exe"))
    print("DLLs the receiver has loaded that the bare program has not (resident file pages,"
          " MiB):")
    idle_groups = groups(idle, "Tavlon.exe")
    for name in extra:
        print("  %-30s %6.2f" % (name[4:], idle_groups[name] / MIB))
    print("  in all %.2f MiB" % (sum(idle_groups[n] for n in extra) / MIB))
    print_growth("Anonymous mappings grown from idle to the peak seen (MiB):", idle, first_peak,
                 "Tavlon.exe")
    print_growth("Anonymous mappings grown from idle to a second after the copy (MiB):", idle,
                 columns[-1][1], "Tavlon.exe", sps=after_sps)
    print("Threads after the copy (id, name, the mapping their stack pointer is in):")
    for tid, name, sp in after_sps:
        where = [(ms, me, rss) for ms, me, _p, _path, rss in columns[-1][1] if ms <= sp < me]
        print("  %6d %-16s %s" % (tid, name, "%08x-%08x Rss %.2f" % (
            where[0][0], where[0][1], where[0][2] / MIB) if where else "?"))
    tavlon_pc.print_measured()
    return 0


if __name__ == "__main__":
    sys.exit(main())
