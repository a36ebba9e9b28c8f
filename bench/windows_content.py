#!/usr/bin/env python3
"""Content beyond one datagram between Windows PCs (Tavlon.exe under Wine on
the virtual LAN). Prints figures only:

  1. copy to paste of a 1 MB text (Japanese, emoji, CR LF lines), 2 PCs:
     median and p95 over --copies copies;
  2. the same with 10 receivers at once: per copy the moment the last
     receiver has it whole;
  3. copy to paste of a 1920x1080 screenshot put on the sender's clipboard as
     CF_DIB by a Windows program (the image_clip test host), PNG made and read
     again by WIC included: 2 PCs, and 10 receivers until the last has its
     pixels as CF_DIB;
  4. a 16 MB text pulled by one receiver, against a bare TCP transfer of
     16 MB over the same virtual link in the same run, and that receiver's
     peak memory meanwhile (VmHWM of the Wine process running Tavlon.exe, in
     decimal MB as the content's size and the target),
     after the first copy and after each one after it (the copy before is
     still on the clipboard then), beside its Wine server's memory.
     --big-only gives these alone; --big-ascii makes the text ASCII, whose
     UTF-16 form is twice its size (the mix's is 1.3 times).

A copy is made on the sending PC's X display (this script owns CLIPBOARD
there and serves the text in INCR chunks of 256,000 bytes, as a GTK program
does). It counts
as pasted on a receiver when that display's CLIPBOARD gets a new owner (an
XFixes notice: the receiving program has written the pulled copy) whose text,
read back afterwards and outside the time, is the whole copy. Each change is
timed by the X server's own stamp, so reading one receiver back (or running
image_clip on it) does not make the next one's change count later. Wine turns the
Windows clipboard's CR LF into LF on the way to X, so the text read back is
compared with LF lines. The 2-PC figure also gives the time until that read
back ended (Wine serving 1 MB to X through INCR).

The pull of the 16 MB text is timed from the receiver's log ("fetch: pulling"
to "pull: done", the span that line gives on the program's precise clock);
beside the bare TCP transfer (python3 on both PCs) it is set against a bare
Winsock transfer between two Windows programs under the same Wine (the
bare_winsock test host), the floor of what Tavlon.exe can do there. The copy
and paste figures run with the log off, as a user's program does.

Targets: 1 MB median within 100 ms; a screenshot within 300 ms; the 16 MB pull at least 0.5x the bare
transfer; peak memory at most 3x the content + 10 MB.
"""

import argparse
import concurrent.futures
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))

import xsel  # noqa: E402  (re-runs this script under Debian's python3 if needed)
import tavlon_pc  # noqa: E402
from lan import Lab  # noqa: E402

QUIET = {"NUM_DebugLog": 0}
BIG = 16000000
# A full chunk of the answer stream on the wire (header and 64 KiB).
STREAM_CHUNK_WIRE = 12 + 65536
# INCR chunks of the copying X program: about the largest one X request
# carries without BIG-REQUESTS, as GTK programs send them.
X_CHUNK = 256000


def numbered_lines(size, line):
    """The first `size` bytes of UTF-8 of `line` % 0, 1, 2 ... one after
    the other (a character cut at the end is left out)."""
    parts, total, i = [], 0, 0
    while total < size:
        piece = (line % i).encode("utf-8")
        parts.append(piece)
        total += len(piece)
        i += 1
    return b"".join(parts)[:size].decode("utf-8", "ignore").encode("utf-8")


def text_of(size, mark):
    """`size` bytes of UTF-8 (never a character cut) in CR LF lines:
    Japanese, ASCII and emoji, made unique by `mark`."""
    line = "%s 日本語のテキストと絵文字 😀🎉 and ASCII, line %%07d\r\n" % mark
    return numbered_lines(size, line)


def pasted_form(data):
    """The text as X programs paste it from a Windows clipboard."""
    return data.replace(b"\r\n", b"\n")


def percentile(values, p):
    ordered = sorted(values)
    return ordered[max(0, -(-p * len(ordered) // 100) - 1)]


def read_back(watch, patience=2.0):
    """The watched display's text, asked again while Wine refuses it: it
    does while the receiving program still has the clipboard open after
    its write (its own change notice reads it). None when refused
    throughout or when the owner changed again meanwhile."""
    seen = len(watch.times)
    deadline = time.perf_counter() + patience
    while True:
        try:
            got, _incr, _ = xsel.read_target(watch.display_name, "UTF8_STRING", timeout=5)
        except TimeoutError:
            got = None
        watch.drain()
        if got is not None or len(watch.times) != seen or time.perf_counter() > deadline:
            return got
        time.sleep(0.02)


def copy_once(sender, watches, data, timeout, time_read=False, patience=2.0):
    """Copies `data` on the sender's display and waits until every watched
    display holds it whole. Returns ({watch name: seconds to its change},
    seconds until the read back ended or None, {name of a receiver that did
    not get it: what was seen there}, the copy's moment on the perf_counter
    scale). A read back that Wine refused throughout, or that gave another
    text, is tried again every half second: the change's moment stands when
    the text it brought is the copy."""
    expected = pasted_form(data)
    for w in watches:
        w.drain()
        w.times.clear()
    owner = xsel.ContentOwner(sender.display, {"UTF8_STRING": data}, chunk=X_CHUNK)
    t0 = owner.taken
    arrived, checked, read_done, again, seen = {}, {}, None, {}, {}
    try:
        deadline = t0 + timeout
        while len(arrived) < len(watches) and time.perf_counter() < deadline:
            # Wait until each receiver not yet done has changed since its last
            # check (or is to be read again), then read those back (the
            # others' changes keep their moments meanwhile: each carries the
            # X server's time stamp).
            def due(w):
                return (len(w.times) > checked.get(w.name, 0)
                        or time.perf_counter() >= again.get(w.name, deadline))

            xsel.wait_changes(watches, lambda: all(due(w) for w in watches
                                                   if w.name not in arrived),
                              min(0.25, max(0.0, deadline - time.perf_counter())))
            for w in watches:
                if w.name in arrived or not due(w):
                    continue
                checked[w.name] = len(w.times)
                got = read_back(w, patience)
                if got == expected:
                    arrived[w.name] = w.times[checked[w.name] - 1] - t0
                    again.pop(w.name, None)
                    if time_read and len(watches) == 1:
                        read_done = time.perf_counter() - t0
                else:
                    again[w.name] = time.perf_counter() + 0.5
                    seen[w.name] = ("read back refused" if got is None else
                                    "read back %d bytes, not the copy's %d" % (len(got),
                                                                               len(expected)))
                for x in watches:
                    x.drain()
        # Keep serving a moment: Wine may come back for the text.
        time.sleep(0.2)
    finally:
        owner.close()
    missing = {w.name: "%d owner changes, %s" % (len(w.times), seen.get(w.name, "no read back"))
               for w in watches if w.name not in arrived}
    return arrived, read_done, missing, t0


def series(label, sender, watches, copies, size, gap, moments=None):
    """Times `copies` copies; each timed one's (moment, {name: seconds},
    raw_ahead()) is added to `moments` when given."""
    slowest, reads, lost = [], [], 0
    for i in range(copies):
        data = text_of(size, "%s-%04d-%s" % (label, i, os.urandom(3).hex()))
        arrived, read_done, missing, t0 = copy_once(sender, watches, data, 20, time_read=True)
        if missing:
            lost += 1
            print("  copy %d (%s) not pasted whole on %s" % (
                i, label, ", ".join("%s (%s)" % item for item in sorted(missing.items()))),
                flush=True)
        else:
            slowest.append(max(arrived.values()) * 1000)
            if moments is not None:
                moments.append((t0, arrived, raw_ahead()))
            if read_done is not None:
                reads.append(read_done * 1000)
        time.sleep(gap)
    return slowest, reads, lost


def report(title, slowest, lost, copies):
    print(title)
    if not slowest:
        print("  no copy arrived whole (%d lost)" % lost)
        return None
    med = statistics.median(slowest)
    print("  copies %d, timed %d, lost %d; median %.1f ms, p95 %.1f ms, min %.1f, max %.1f"
          % (copies, len(slowest), lost, med, percentile(slowest, 95), min(slowest),
             max(slowest)))
    return med


def dump(pc, helper):
    """What the PC's clipboard holds, as image_clip's dump tells it."""
    r = pc.run([helper, "dump"], timeout=120)
    facts = {}
    for line in r.stdout.splitlines():
        word, _, rest = line.partition(" ")
        facts[word] = rest.split()
    return facts


def picture_once(sender, sender_watch, watches, pcs, helper, seed, timeout=30):
    """Puts a 1920x1080 screenshot-like picture as CF_DIB on the sender's
    clipboard (image_clip, a Windows program of its own) and waits until every
    watched display's clipboard got a new owner holding its pixels as CF_DIB.
    The copy's moment is the sender display's owner change (Wine takes the X
    selection as the Windows clipboard changes, when Tavlon hears of it too):
    the helper's own start-up is not counted. Returns ({name: seconds}, [names
    of receivers without the pixels], [names of those that have them without
    an owner change seen], the copy's moment). `pcs` maps a watch's name to
    its PC."""
    everyone = [sender_watch] + watches
    for w in everyone:
        w.drain()
        w.times.clear()
    proc = sender.start([helper, "put-dib", 1920, 1080, seed, "screen", "xrgb"],
                        stdout=subprocess.PIPE, _warm=False)
    deadline = time.perf_counter() + timeout
    xsel.wait_changes(everyone, lambda: sender_watch.times and proc.poll() is not None, timeout)
    out = proc.stdout.read().decode()
    proc.wait(60)
    proc.stdout.close()
    words = out.split()
    if proc.returncode != 0 or len(words) < 4 or not sender_watch.times:
        raise RuntimeError("image_clip put-dib failed (%s): %r" % (proc.returncode, out))
    pixels, t0 = words[3], sender_watch.times[0]
    # The pixels are read on other threads while this one drains the
    # displays: a dump takes a Wine process's start, and ten of them one
    # after the other under load took much of the deadline. (A change keeps
    # its moment whenever it is drained: xsel.OwnerChanges stamps it with the
    # X server's time.)
    arrived, reading = {}, {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(watches)) as pool:
        while len(arrived) < len(watches) and time.perf_counter() < deadline:
            xsel.wait_changes(
                watches, lambda: any(f.done() for f, _ in reading.values()) or any(
                    w.times for w in watches if w.name not in arrived and w.name not in reading),
                min(0.5, max(0.0, deadline - time.perf_counter())))
            for w in watches:
                if w.name in arrived:
                    continue
                if w.name in reading:
                    future, seen = reading[w.name]
                    if not future.done():
                        continue
                    del reading[w.name]
                    if future.result().get("dib", [None])[-1] == pixels:
                        arrived[w.name] = w.times[seen - 1] - t0
                        continue
                if w.times:
                    # Its clipboard changed: read until the pixels are there
                    # (a dump may find the clipboard open by the receiving
                    # program).
                    reading[w.name] = (pool.submit(dump, pcs[w.name], helper), len(w.times))
    missing = [w.name for w in watches if w.name not in arrived]
    unseen = [name for name in missing
              if dump(pcs[name], helper).get("dib", [None])[-1] == pixels]
    if missing:
        w = next(x for x in watches if x.name == missing[0])
        print("  (%s: %d owner changes seen; the pixels %s on its clipboard)"
              % (w.name, len(w.times), "are" if w.name in unseen else "are not"))
    return arrived, missing, unseen, t0


def pictures(label, sender, sender_watch, watches, pcs, helper, copies, gap, moments=None):
    slowest, lost, unseen_copies = [], 0, 0
    for i in range(copies):
        arrived, missing, unseen, t0 = picture_once(sender, sender_watch, watches, pcs, helper,
                                                1000 + i + (0 if label == "2pc" else 500))
        if missing and not slowest and i == 0 and not unseen:
            print("  the first picture did not arrive on %s: no more pictures (does this build"
                  " carry pictures?)" % ", ".join(missing))
            return slowest, copies
        really = [name for name in missing if name not in unseen]
        if really:
            lost += 1
            print("  picture %d (%s) not pasted on %s" % (i, label, ", ".join(really)),
                  flush=True)
        elif missing:
            unseen_copies += 1
            print("  picture %d (%s) pasted on %s without an owner change seen there in time:"
                  " not timed" % (i, label, ", ".join(unseen)), flush=True)
        else:
            slowest.append(max(arrived.values()) * 1000)
            if moments is not None:
                moments.append((t0, arrived, raw_ahead()))
        time.sleep(gap)
    if unseen_copies:
        print("  (%s: %d copies arrived but were not timed)" % (label, unseen_copies))
    return slowest, lost


def ascii_text_of(size, mark):
    """`size` bytes of ASCII in CR LF lines, made unique by `mark`: its
    UTF-16 form is twice its UTF-8, the most a text's can be."""
    line = "%s plain ASCII text of a log or of code, line %%07d\r\n" % mark
    return numbered_lines(size, line)


_STAMP = re.compile(r"^\s*(\d+):(\d\d):(\d\d)\.(\d\d\d) (.*)$")


def raw_ahead():
    """How far CLOCK_MONOTONIC_RAW, on which Wine counts GetTickCount (the
    logs' stamps), is ahead of perf_counter's CLOCK_MONOTONIC now: here about
    half a second behind, the two drifting apart by NTP's slew (some
    milliseconds over a run), so it is taken at each copy."""
    return time.clock_gettime(time.CLOCK_MONOTONIC_RAW) - time.perf_counter()


def log_lines(pc):
    """[(seconds on CLOCK_MONOTONIC_RAW, text)] of the PC's log."""
    out = []
    for line in tavlon_pc.read_log(pc).splitlines():
        m = _STAMP.match(line)
        if m:
            h, mi, sec, ms = (int(g) for g in m.groups()[:4])
            out.append(((((h * 60 + mi) * 60 + sec) * 1000 + ms) / 1000.0, m.group(5)))
    return out


def first_at(lines, start, test):
    """The first (seconds, text) at or after line index `start` that passes
    `test`, with its index; (None, None, len) when none."""
    for i in range(start, len(lines)):
        if test(lines[i][1]):
            return lines[i][0], lines[i][1], i
    return None, None, len(lines)


def where_time_goes(title, sender, pcs, moments):
    """From the logs (--log): each timed copy's way, for its slowest
    receiver, in medians of milliseconds. The logs write each clipboard
    text whole, which costs time of its own: the figures show where the
    time goes, the copy-to-paste figures of a run without --log how long it
    takes."""
    sent = log_lines(sender)
    logs = {name: log_lines(pc) for name, pc in pcs.items()}
    steps = {}
    offsets = []

    def note(step, seconds):
        if seconds is not None:
            steps.setdefault(step, []).append(seconds * 1000)

    for t0, arrived, ahead in moments:
        slow = max(arrived, key=arrived.get)
        t0 += ahead
        start = next((i for i, (t, _) in enumerate(sent) if t >= t0 - 0.005), len(sent))
        seen, _, i = first_at(sent, start, lambda x: x.startswith(tavlon_pc.CLIPBOARD_CHANGED))
        offer, text, i = first_at(sent, i, lambda x: x.startswith("offer: seq="))
        if offer is None:
            continue
        seq = text.split("=", 1)[1].split(",", 1)[0]
        gone, _, i = first_at(sent, i, lambda x: x.startswith("l_send_offer: called"))
        answers = [t for t, x in sent[i:] if x.startswith("serve: answering seq=%s " % seq)]
        took = [float(x.rsplit(" in ", 1)[1].split()[0]) for _, x in sent[i:]
                if x.startswith("serve: answered seq=%s " % seq)]
        rx = logs[slow]
        pulling, _, j = first_at(rx, 0, lambda x: x.startswith("fetch: pulling seq=%s," % seq))
        if pulling is None or gone is None:
            continue
        begins, _, _ = first_at(rx, j, lambda x: x.startswith("pull: the answer begins"))
        done, _, j = first_at(rx, j, lambda x: x.startswith("pull: done"))
        taken, _, j = first_at(rx, j, lambda x: x.startswith("pull: copy of"))
        written, _, _ = first_at(rx, j, lambda x: x.startswith("pull: handed to the clipboard"))
        if begins is not None and done is not None and begins > done:
            begins = None
        pasted = t0 + arrived[slow]
        offsets.append(seen - t0 if seen is not None else 0)
        note("copy -> the sender has read it (its change logged)", seen - t0 if seen else None)
        note("... -> its offer handed over (read for the offer, PNG made)",
             gone - seen if seen else None)
        note("... -> the slowest receiver begins its pull", pulling - gone)
        note("... -> its answer's first bytes", begins - pulling if begins else None)
        note("... -> the copy checked", done - (begins or pulling) if done else None)
        note("... -> its copy taken (a picture decoded)", taken - done if taken and done else None)
        note("... -> handed to its clipboard (UTF-16 made, written)",
             written - taken if written and taken else None)
        note("... -> the new owner on its display (Wine's X side)",
             pasted - written if written else None)
        note("sender: offer -> first answer begun", answers[0] - gone if answers else None)
        note("sender: offer -> last answer begun", answers[-1] - gone if answers else None)
        for ms in took:
            note("sender: one answer, begun to sent whole (each)", ms / 1000.0)
        note("copy -> pasted on the slowest receiver", arrived[slow])
    print(title)
    if not steps:
        print("  no copy found in the logs")
        return
    for step, values in steps.items():
        print("  %-62s %7.1f  (%d)" % (step, statistics.median(values), len(values)))
    if offsets and min(offsets) < -0.05:
        print("  (a log stamp came before its X event: the clocks are not one, figures unsure)")


def big_pull(lab, build, runs, ascii_only=False):
    """The 16 MB figures on pc1 -> pc2 (pc2 logging, restarted after)."""
    a, b = lab.pcs[0], lab.pcs[1]
    proc = tavlon_pc.start_tavlon(b, build, {"NUM_DebugLog": 1})
    pid, server = tavlon_pc.program_pids(b, "Tavlon.exe")
    rss_before = tavlon_pc.status_kb(pid, "VmRSS")
    server_before = tavlon_pc.status_kb(server, "VmRSS")
    watch = xsel.OwnerChanges(b.display, b.name)
    whole, copies, peaks = [], [], []
    try:
        for i in range(runs):
            make = ascii_text_of if ascii_only else text_of
            data = make(BIG, "big-%d-%s" % (i, os.urandom(3).hex()))
            before = len(tavlon_pc.pull_times(tavlon_pc.read_log(b)))
            # The copy's own time includes the sender reading 16 MB from this
            # script's X owner through Wine: the pull is timed from the log.
            # Wine serves 16 MB to X in INCR steps; under load one read of it
            # has been seen to stall for the reader's whole time-out.
            arrived, _read, missing, _t0 = copy_once(a, [watch], data, 90, patience=20.0)
            pulls = tavlon_pc.pull_times(tavlon_pc.read_log(b))[before:]
            if missing or not pulls:
                print("  16 MB run %d: not pasted whole (pulls logged: %s)" % (i, pulls))
                continue
            whole.extend(pulls)
            copies.append(arrived[b.name] * 1000)
            time.sleep(1.0)
            # The peak so far: after the first copy, and with the copies
            # before still on the clipboard (Wine lets a copy's blocks go
            # only when the next one replaces it).
            peaks.append(tavlon_pc.status_kb(pid, "VmHWM"))
        peak = tavlon_pc.status_kb(pid, "VmHWM")
        rss_after = tavlon_pc.status_kb(pid, "VmRSS")
        server_after = tavlon_pc.status_kb(server, "VmRSS")
    finally:
        watch.close()
        b.kill(proc)
        proc.wait(10)
    bare = [tavlon_pc.bare_tcp_seconds(a, b, BIG) for _ in range(3)]
    # The same transfer between two Windows programs under the same Wine,
    # in send() calls of one 64 KiB chunk and of four (as the program sends).
    winsock = {n: [tavlon_pc.bare_winsock_seconds(lab, a, b, BIG, n, port=23990 + i)
                   for i in range(3)]
               for n in (STREAM_CHUNK_WIRE, 4 * STREAM_CHUNK_WIRE)}
    print("16 MB %stext, pc1 -> pc2 (%d runs):" % ("ASCII " if ascii_only else "", runs))
    if whole:
        ours, bare_s = statistics.median(whole), statistics.median(bare)
        print("  copy to paste: median %.0f ms (runs %s; includes the sender reading it from X)"
              % (statistics.median(copies), " ".join("%.0f" % c for c in copies)))
        print("  pull (request to hash checked): median %.0f ms (runs %s); bare TCP 16 MB over the"
              " same link: median %.0f ms (runs %s); the pull at %.2fx its speed"
              % (ours * 1000, " ".join("%.0f" % (w * 1000) for w in whole), bare_s * 1000,
                 " ".join("%.0f" % (s * 1000) for s in bare), bare_s / ours))
        for n, seconds in sorted(winsock.items()):
            w = statistics.median(seconds)
            print("  bare Winsock under the same Wine, send() of %d bytes: median %.0f ms (runs %s);"
                  " the pull at %.2fx its speed"
                  % (n, w * 1000, " ".join("%.0f" % (x * 1000) for x in seconds), w / ours))
    # Every figure in decimal MB, the unit of the content's size and of the
    # target (/proc counts in KB of 1,024 bytes).
    mb = tavlon_pc.mb
    print("  receiver Tavlon.exe memory: %.1f MB before, peak %.1f MB (+%.1f MB), %.1f MB after;"
          " content %.1f MB, target peak <= %.1f MB"
          % (mb(rss_before), mb(peak), mb(peak - rss_before), mb(rss_after),
             BIG / 1e6, 3 * BIG / 1e6 + 10))
    if peaks:
        print("  peak after each copy: %s"
              % ", ".join("%.1f MB (+%.1f)" % (mb(p), mb(p - rss_before)) for p in peaks))
    # The clipboard's data lives in the Wine server too, outside the program.
    print("  the receiving PC's Wine server: %.1f MB before, %.1f MB after"
          % (mb(server_before), mb(server_after)))


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/win32")
    ap.add_argument("--copies", type=int, default=30, help="1 MB copies, 2 PCs")
    ap.add_argument("--fan-copies", type=int, default=15, help="1 MB copies, 10 receivers")
    ap.add_argument("--receivers", type=int, default=10)
    ap.add_argument("--big-runs", type=int, default=3)
    ap.add_argument("--big-only", action="store_true", help="the 16 MB figures alone")
    ap.add_argument("--big-ascii", action="store_true",
                    help="the 16 MB text in ASCII (its UTF-16 twice its size) instead of the mix")
    ap.add_argument("--pictures", type=int, default=15, help="screenshots, 2 PCs (0: none)")
    ap.add_argument("--fan-pictures", type=int, default=10, help="screenshots, 10 receivers")
    ap.add_argument("--gap", type=float, default=0.6, help="seconds between copies")
    ap.add_argument("--size", type=int, default=1 << 20)
    ap.add_argument("--log", action="store_true",
                    help="every program logs (NUM_DebugLog 1); with TAVLON_KEEP_LAB=1 the logs"
                    " stay in build/lab/<run-id>/pcN/app/log.txt")
    args = ap.parse_args()
    if args.log:
        QUIET["NUM_DebugLog"] = 1
    build = os.path.abspath(args.build)
    if not os.path.isfile(os.path.join(build, "Tavlon.exe")):
        print("windows_content: %s/Tavlon.exe not found (make build)" % build, file=sys.stderr)
        return 1
    print("load average at start: %s" % tavlon_pc.load_average())
    receivers = 1 if args.big_only else max(1, args.receivers)
    with Lab(pcs=1 + receivers, build=build) as lab:
        tavlon_pc.prepare_lab(lab)
        a, rx = lab.pcs[0], lab.pcs[1:]
        tavlon_pc.start_tavlon(a, build, QUIET)
        if args.big_runs:
            big_pull(lab, build, args.big_runs, args.big_ascii)
        if args.big_only:
            tavlon_pc.print_measured()
            return 0
        tavlon_pc.start_tavlon(rx[0], build, QUIET)
        watches = [xsel.OwnerChanges(pc.display, pc.name) for pc in rx]
        sender_watch = xsel.OwnerChanges(a.display, a.name)
        pcs = {pc.name: pc for pc in rx}
        helper = lab.host_program("image_clip") if args.pictures else None
        try:
            series("warm", a, watches[:1], 3, args.size, args.gap)
            moments = {"2pc": [], "fan": [], "2pc-pic": [], "fan-pic": []}
            slowest, reads, lost = series("2pc", a, watches[:1], args.copies, args.size, args.gap,
                                          moments["2pc"])
            two = report("1 MB text, pc1 -> pc2, copy on pc1's display to pasteable whole on"
                         " pc2's:", slowest, lost, args.copies)
            if reads:
                print("  until the read back of the whole text ended: median %.1f ms, p95 %.1f ms"
                      % (statistics.median(reads), percentile(reads, 95)))
            pic_two = None
            if args.pictures:
                slowest, lost = pictures("2pc", a, sender_watch, watches[:1], pcs, helper,
                                         args.pictures, args.gap, moments["2pc-pic"])
                pic_two = report("1920x1080 screenshot put as CF_DIB on pc1 to CF_DIB with its"
                                 " pixels on pc2 (PNG made and read by WIC):", slowest, lost,
                                 args.pictures)
            if args.receivers > 1:
                tavlon_pc.start_many([(pc, QUIET) for pc in rx[1:]], build)
                series("warm", a, watches, 2, args.size, args.gap)
                slowest, _reads, lost = series("fan", a, watches, args.fan_copies, args.size,
                                               args.gap, moments["fan"])
                ten = report("1 MB text to %d receivers at once, until the last has it whole:"
                             % len(rx), slowest, lost, args.fan_copies)
                if two and ten:
                    print("  last of %d / two-PC median: %.2fx" % (len(rx), ten / two))
                if args.pictures and pic_two:
                    slowest, lost = pictures("fan", a, sender_watch, watches, pcs, helper,
                                             args.fan_pictures, args.gap, moments["fan-pic"])
                    ten = report("1920x1080 screenshot to %d receivers at once, until the last"
                                 " has its pixels:" % len(rx), slowest, lost, args.fan_pictures)
                    if ten:
                        print("  last of %d / two-PC median: %.2fx" % (len(rx), ten / pic_two))
            if args.log:
                for key, title in (("2pc", "1 MB text, 2 PCs"), ("fan", "1 MB text, %d receivers"),
                                   ("2pc-pic", "screenshot, 2 PCs"),
                                   ("fan-pic", "screenshot, %d receivers")):
                    if moments[key]:
                        where_time_goes("Where the time goes (from the logs), %s, ms:"
                                        % (title.replace("%d", str(len(rx)))), a, pcs,
                                        moments[key])
        finally:
            for w in watches + [sender_watch]:
                w.close()
    tavlon_pc.print_measured()
    return 0


if __name__ == "__main__":
    sys.exit(main())
