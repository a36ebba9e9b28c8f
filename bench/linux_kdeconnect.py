#!/usr/bin/env python3
"""Linux to Linux copy to paste: Tavlon beside KDE Connect and the bare floor,
timed in one run on the virtual LAN with one X-event instrument.

Eight PCs, two for each program, each PC its own X display:

  Tavlon       build/linux/tavlon on L1 and L2, the defaults (frames on, log
               off), its own timestamps on (TAVLON_TRACE) for the breakdown
  KDE Connect  Debian's kdeconnectd on K1 and K2, each with a private D-Bus
               session bus, paired through D-Bus, its clipboard plugin on
  floor        floor_x11 on F1 and F2: a new owner heard, its UTF8_STRING
               read, one UDP datagram to the peer, the new owner taken;
               nothing else (it notes the same timestamps as Tavlon)
  floor + list floor_x11 --list on G1 and G2: the same, with the owner's
               TARGETS asked beside the text and waited for, as a sharer
               that checks for a password manager's hint must

A copy: the instrument takes CLIPBOARD on the sender's display (L1, K1, F1);
the figure ends when XFixes tells of the new owner on the receiver's
display, and again when converting it there gave the text back ("read
back"). Copies go round the three programs in turn, so that whatever else
the machine does meanwhile falls on each alike. The instrument is
instrument_x11 of the Linux build (answers as a compiled X program does:
what waits in its queue, then one flush), or with --instrument python the
python-xlib owner and watch of tools/xsel.py (a flush per answer, and the
interpreter's time on each); every program of a run meets the same one.

The breakdown of Tavlon and of the floor comes from their timestamps
(diag/trace.h) beside this process's own, all on CLOCK_MONOTONIC: copy
taken -> the sender hears the new owner -> the text (and the hint) read ->
the first datagram out -> in at the receiver -> the receiver's ownership
asked -> the new owner seen -> the text read back.

Then the idle figure: CPU and wake-ups over --idle seconds of each daemon
with nothing copied. Prints figures only (targets: Tavlon at most 0.3x KDE
Connect's median, at most 1.2x the floor's).
"""

import argparse
import os
import statistics
import subprocess
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, HERE)

import xsel  # noqa: E402  (re-runs this script under Debian's python3 if needed)
import kdeconnect  # noqa: E402
import latency  # noqa: E402
import tavlon_linux  # noqa: E402
import tavlon_pc  # noqa: E402
from lan import Lab  # noqa: E402

SETTINGS = {"NUM_DebugLog": 0}
FLOOR_PORT = 24680
# The floor that also asks for the owner's list (floor_x11 --list).
FLOOR_LIST = "floor + list"
WAIT_PER_COPY = 3.0


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Route:
    """One program's pair of PCs with the instrument on both displays: the
    python one of tools/xsel.py, or instrument_x11 (the same events, answered
    as a compiled X program answers them)."""

    def __init__(self, label, sender, receiver, instrument):
        self.label = label
        self.probe = None
        if instrument == "python":
            self.owner = xsel.ClipboardOwner(latency.display_of(sender))
            self.watch = xsel.OwnerWatch(latency.display_of(receiver))
            self.watch.name = receiver.name
        else:
            self.probe = subprocess.Popen(
                [instrument, "--from", latency.display_of(sender),
                 "--to", latency.display_of(receiver),
                 "--wait-ms", str(int(WAIT_PER_COPY * 1000))],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
            if self.probe.stdout.readline().strip() != "ready":
                raise RuntimeError("instrument_x11 did not start on %s" % receiver.name)
        self.copies = []  # (t0, owner seen, read back) in perf counter seconds; None: lost
        self.retries = 0

    def copy(self, text):
        if self.probe is not None:
            self.probe.stdin.write("copy %s\n" % text)
            line = self.probe.stdout.readline().split()
            if len(line) != 5 or line[0] != "copied":
                raise RuntimeError("instrument_x11 answered %r" % line)
            # CLOCK_MONOTONIC, as time.perf_counter and the programs' traces.
            t0, seen, back = (int(v) / 1e9 for v in line[1:4])
            self.retries += int(line[4])
            self.copies.append((t0, seen or None, back or None))
            return
        self.watch.reset(text)
        t0 = self.owner.take(text)
        xsel.serve(self.owner, [self.watch], lambda: self.watch.confirmed is not None,
                   WAIT_PER_COPY)
        self.retries += self.watch.retries
        self.copies.append((t0, self.watch.arrived, self.watch.confirmed))

    def idle(self, seconds):
        """Keeps the owner answering while nothing else happens."""
        if self.probe is not None:
            time.sleep(seconds)  # instrument_x11 answers by itself
            return
        xsel.serve(self.owner, [], lambda: False, seconds)

    def figures(self, skip):
        got = [c for c in self.copies[skip:] if c[2] is not None]
        seen = [(a - t0) * 1000 for t0, a, _c in got]
        back = [(c - t0) * 1000 for t0, _a, c in got]
        return seen, back, len(self.copies) - skip - len(got)

    def close(self):
        if self.probe is not None:
            try:
                self.probe.stdin.write("quit\n")
                self.probe.stdin.close()
            except (BrokenPipeError, ValueError):
                pass
            try:
                self.probe.wait(5)
            except subprocess.TimeoutExpired:
                self.probe.kill()
                self.probe.wait()
            return
        self.owner.close()
        self.watch.close()


def describe(values):
    return "median %.2f ms, p95 %.2f ms, min %.2f ms" % (
        statistics.median(values), latency.percentile(values, 95), min(values))


def read_trace(path):
    marks = []
    try:
        with open(path) as f:
            for line in f:
                name, ns = line.split()
                marks.append((int(ns) / 1e9, name))
    except FileNotFoundError:
        pass
    return marks


def first(marks, name, after, before):
    for t, n in marks:
        if n == name and after <= t < before:
            return t
    return None


def last(marks, name, after, before):
    found = None
    for t, n in marks:
        if n == name and after <= t < before:
            found = t
    return found


# The breakdown's steps: (label, from, to); the names are the trace's points
# of the sender (s:) or the receiver (r:), and the instrument's own moments.
STEPS = [
    ("copy taken -> the sender hears the new owner", "taken", "s:owner_changed"),
    ("... -> its text and hint read (TARGETS and text at once)", "s:owner_changed",
     "s:text_read"),
    ("... -> the first datagram handed to the kernel", "s:text_read", "s:sending"),
    ("wire: the kernel's send -> the receiver has it", "s:sending", "r:received"),
    ("receiver: first datagram -> the one written (its frame)", "r:received",
     "r:received_last"),
    ("... -> the ownership asked", "r:received_last", "r:owned"),
    ("... -> the new owner seen on the receiver's display", "r:owned", "seen"),
    ("... -> the text read back by a paste", "seen", "back"),
]


EARLY = 0.005  # seconds


def breakdown(route, sender_marks, receiver_marks, skip):
    """Per step the median of its milliseconds over the copies whose every
    moment was found; and how many copies that was."""
    rows = {label: [] for label, _a, _b in STEPS}
    used = 0
    copies = route.copies[skip:]
    for i, (t0, seen, back) in enumerate(copies):
        if back is None:
            continue
        end = copies[i + 1][0] if i + 1 < len(copies) else t0 + WAIT_PER_COPY
        m = {"taken": t0, "seen": seen, "back": back}
        # The instrument notes its moment once the ownership request is on
        # its way; on a busy machine the sender may hear it before that.
        m["s:owner_changed"] = first(sender_marks, "owner_changed", t0 - EARLY, end)
        m["s:text_read"] = m["s:owner_changed"] and first(sender_marks, "text_read",
                                                          m["s:owner_changed"], end)
        m["s:sending"] = m["s:text_read"] and first(sender_marks, "sending", m["s:text_read"],
                                                    end)
        m["r:received"] = m["s:sending"] and first(receiver_marks, "received", m["s:sending"],
                                                   end)
        m["r:owned"] = m["r:received"] and first(receiver_marks, "owned", m["r:received"], end)
        m["r:received_last"] = m["r:owned"] and last(receiver_marks, "received",
                                                     m["r:received"], m["r:owned"])
        if any(v is None for v in m.values()):
            continue
        used += 1
        for label, a, b in STEPS:
            rows[label].append((m[b] - m[a]) * 1000)
    return rows, used


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/win32", help="beside it: build/linux")
    ap.add_argument("--linux-build", default=None, help="default: build/linux beside --build")
    ap.add_argument("--copies", type=int, default=100, help="copies of each program")
    ap.add_argument("--gap", type=float, default=0.3, help="seconds between copies")
    ap.add_argument("--idle", type=float, default=30.0, help="seconds of the idle figure")
    ap.add_argument("--against", default=None, metavar="DIR",
                    help="also time the tavlon of another build directory (an earlier "
                         "version, say) on two more PCs, in the same turns")
    ap.add_argument("--against-label", default="other build")
    ap.add_argument("--instrument", choices=("c", "python"), default="c",
                    help="c: instrument_x11 of the Linux build (default); python: the "
                         "python-xlib owner and watch of tools/xsel.py")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    linux_build = os.path.abspath(args.linux_build or os.path.join(build, "..", "linux"))
    os.environ["TAVLON_LINUX_BUILD"] = linux_build
    floor = os.path.join(linux_build, "floor_x11")
    instrument = "python"
    if args.instrument == "c":
        instrument = os.path.join(linux_build, "instrument_x11")
    for path in [tavlon_linux.program(linux_build), floor] + (
            [instrument] if args.instrument == "c" else []):
        if not os.path.isfile(path):
            print("linux_kdeconnect: %s not found (make build)" % path, file=sys.stderr)
            return 1
    missing = kdeconnect.available()
    if missing:
        print("linux_kdeconnect: %s" % missing, file=sys.stderr)
        return 1

    # Each program on a segment of its own: a broadcast floods its two PCs
    # only, and no program hears another's traffic.
    pairs = 5 if args.against else 4
    segments = [(n // 2,) for n in range(2 * pairs)]
    with Lab(pcs=2 * pairs, build=build, warm=False, segments=segments) as lab:
        l1, l2, k1, k2, f1, f2, g1, g2 = lab.pcs[:8]
        against = {}
        if args.against:
            os.environ["TAVLON_LINUX_BUILD"] = os.path.abspath(args.against)
            against = {pc.name: tavlon_linux.start(pc, SETTINGS) for pc in lab.pcs[8:]}
            os.environ["TAVLON_LINUX_BUILD"] = linux_build
        traces = {pc.name: os.path.join(pc.dir, "trace.txt") for pc in (l1, l2, f1, f2, g1, g2)}
        tavlon = {pc.name: tavlon_linux.start(pc, SETTINGS, env={"TAVLON_TRACE": traces[pc.name]})
                  for pc in (l1, l2)}
        floors = {}
        for pc, peer, extra in ((f1, f2, []), (f2, f1, []), (g1, g2, ["--list"]),
                                (g2, g1, ["--list"])):
            floors[pc.name] = pc.start([floor, "--port", FLOOR_PORT, "--peer", peer.addr] + extra,
                                       env={"TAVLON_TRACE": traces[pc.name]}, _warm=False)
        kde = [kdeconnect.Instance(k1), kdeconnect.Instance(k2)]
        routes = []
        try:
            t = time.monotonic()
            kdeconnect.pair(*kde)
            print("KDE Connect paired on the virtual LAN in %.1f s" % (time.monotonic() - t))
            time.sleep(1.0)
            routes = [Route("Tavlon", l1, l2, instrument),
                      Route("KDE Connect", k1, k2, instrument),
                      Route("floor", f1, f2, instrument),
                      Route(FLOOR_LIST, g1, g2, instrument)]
            if args.against:
                routes.append(Route(args.against_label, *lab.pcs[8:], instrument))
            run = uuid.uuid4().hex[:8]
            warm = 5
            for i in range(warm + args.copies):
                for r in routes:
                    r.copy("bench %s %s %04d" % (r.label, run, i))
                    r.idle(args.gap)
            print("Linux to Linux, copy on one display to the other's "
                  "(%d copies each, taken in turn; instrument: %s; load %s):"
                  % (args.copies, "instrument_x11" if args.instrument == "c" else "python-xlib",
                     " ".join("%.2f" % v for v in os.getloadavg())))
            medians = {}
            for r in routes:
                seen, back, lost = r.figures(warm)
                print("  %-14s new owner seen: %s" % (r.label, describe(seen) if seen else "-"))
                print("  %-14s read back:      %s; lost %d%s"
                      % ("", describe(back) if back else "-", lost,
                         ", %d pastes asked again" % r.retries if r.retries else ""))
                t0, first_seen, first_back = r.copies[0]
                if first_back is not None:
                    print("  %-14s the first copy after start: seen %.2f ms, read back %.2f ms"
                          % ("", (first_seen - t0) * 1000, (first_back - t0) * 1000))
                if seen:
                    medians[r.label] = (statistics.median(seen), statistics.median(back))
            if all(k in medians for k in ("Tavlon", "KDE Connect", "floor", FLOOR_LIST)):
                for what, i in (("new owner seen", 0), ("read back", 1)):
                    t, k, f, g = (medians[n][i]
                                  for n in ("Tavlon", "KDE Connect", "floor", FLOOR_LIST))
                    print("  %s: Tavlon / KDE Connect %.2fx, Tavlon / floor %.2fx, "
                          "KDE Connect / floor %.2fx, Tavlon / %s %.2fx"
                          % (what, t / k, t / f, k / f, FLOOR_LIST, t / g))
            if args.against and "Tavlon" in medians and args.against_label in medians:
                t, o = medians["Tavlon"], medians[args.against_label]
                print("  Tavlon / %s: %.2fx new owner seen, %.2fx read back"
                      % (args.against_label, t[0] / o[0], t[1] / o[1]))

            idle_pids = {"Tavlon": tavlon[l1.name].pid, "KDE Connect": kde[0].pid(),
                         "floor": floors[f1.name].pid}
            time.sleep(1.0)
            before = {n: (tavlon_pc.cpu_ms(p), tavlon_pc.main_thread_switches(p))
                      for n, p in idle_pids.items()}
            t0 = time.monotonic()
            time.sleep(args.idle)
            span = time.monotonic() - t0
            print("idle over %.0f s (the sending PC's daemon):" % span)
            for n, p in idle_pids.items():
                cpu, wake = tavlon_pc.cpu_ms(p), tavlon_pc.main_thread_switches(p)
                print("  %-12s CPU %.1f ms, %d wake-ups, RSS %.1f MB"
                      % (n, cpu - before[n][0], wake - before[n][1], rss_mb(p)))
        finally:
            for r in routes:
                r.close()
            for inst in kde:
                inst.close()
            for pc in (l1, l2):
                tavlon_linux.stop(pc, tavlon[pc.name])
            for pc in lab.pcs[8:]:
                tavlon_linux.stop(pc, against[pc.name])
            for pc in (f1, f2, g1, g2):
                floors[pc.name].terminate()
                floors[pc.name].wait(10)

        if routes:
            split = {}
            for label, sender, receiver in (("Tavlon", l1, l2), ("floor", f1, f2),
                                            (FLOOR_LIST, g1, g2)):
                route = next(r for r in routes if r.label == label)
                split[label] = breakdown(route, read_trace(traces[sender.name]),
                                         read_trace(traces[receiver.name]), warm)
            print("Breakdown, medians in ms (their own timestamps; copies: Tavlon %d, floor %d, "
                  "%s %d):" % (split["Tavlon"][1], split["floor"][1], FLOOR_LIST,
                               split[FLOOR_LIST][1]))
            columns = ("Tavlon", "floor", FLOOR_LIST)
            print("  %-58s %7s %7s %12s" % ("", *columns))
            for label, _a, _b in STEPS:
                cells = [split[n][0][label] for n in columns]
                print("  %-58s %7s %7s %12s" % (label, *("%.3f" % statistics.median(c) if c else "-"
                                                          for c in cells)))
    print("measured %s" % time.strftime("%Y-%m-%d"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
