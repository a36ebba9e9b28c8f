#!/usr/bin/env python3
"""Soak of a busy clipboard: PCs of the virtual LAN copy in turn, one copy
every --gap seconds (0.4), each from the next PC, for --minutes (10): three
run Tavlon.exe, a fourth the Linux program, a fifth a bare Wine program
(tests/hosts/soak_bare.cpp) that makes Tavlon's clipboard calls and nothing
else (on each change it reads CF_TEXT, CF_UNICODETEXT, CF_LOCALE and the
three secret marks; each frame that reaches it it writes as CF_UNICODETEXT).
After every copy the other Tavlon PCs paste until they see the text, as
users would; every paste makes Wine's clipboard bridge open that PC's
clipboard, so receipts meet a busy clipboard now and then, as they do beside
clipboard managers and remote-desktop clients.

A delivery (one copy reaching one other Tavlon PC, Windows or Linux) counts
when the receiver's log shows its clipboard holding the text (the change
notification that the received text's write causes; the Linux program logs
the write) or a paste there returned it. The bare program sends nothing, so
its copies are delivered to nobody. Prints the deliveries missed (and how
many of those the receiver's log shows arriving as a classic datagram: a
frame's arrival is logged without its text), how often the receivers found
the clipboard busy, and each program's resident memory once a minute: under
Wine it grows with every copy by the clipboard's own doing, which the bare
program shows; the Linux program has no Wine and stays flat. The figure to
compare with is 0 deliveries missed; a leak of ours would show as Tavlon.exe
growing faster than the bare program (tests/lan/test_balance.py counts what
the program holds instead).
"""

import argparse
import os
import sys
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))

import tavlon_linux as tl  # noqa: E402
import tavlon_pc as tp  # noqa: E402
from lan import Lab  # noqa: E402

# The log is the record of every delivery; everything else is the default.
SETTINGS = {"NUM_DebugLog": 1}
CALLED = "ClipBoardRecvCallBackFunc: called pText="
BUSY = "ClipBoardRecvCallBackFunc: OpenClipboard failed"
RETRIED = "retry_received_text: OpenClipboard succeeded at try "
GIVEN_UP = "retry_received_text: OpenClipboard failed "
CHANGE_GIVEN_UP = "retry_change: OpenClipboard failed "


def paste_until(pc, text, until, seen):
    """Pastes on `pc` until it returns `text` or the moment `until`."""
    while time.monotonic() < until:
        try:
            if pc.paste_text(timeout=max(0.2, until - time.monotonic())) == text:
                seen.add((pc.name, text))
                return
        except Exception:  # no text at that instant, or xclip gave up: paste again
            pass
        time.sleep(0.03)


def rss_kb(pid):
    """Resident memory of a process in KB, or None when it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


class Memory:
    """Samples the programs' resident memory at the start and once a minute."""

    def __init__(self, pids):
        self.pids = pids  # [(label, pid)]
        self.rows = []  # (minute, [kb per pid])
        self.stop = threading.Event()

    def sample(self, minute):
        self.rows.append((minute, [rss_kb(pid) for _label, pid in self.pids]))

    def run(self, start):
        minute = 0
        self.sample(0)
        while not self.stop.wait(max(0.0, start + (minute + 1) * 60 - time.monotonic())):
            minute += 1
            self.sample(minute)


def start_bare(pc, build):
    import subprocess
    exe = pc.install(os.path.join(build, "tests", "soak_bare.exe"))
    proc = pc.start([exe, str(tp.PORT)], cwd=tp.app_dir(pc), stdout=subprocess.PIPE)
    line = proc.stdout.readline()
    if line.strip() != b"ready":
        raise RuntimeError("%s: soak_bare did not start: %r" % (pc.name, line))
    return proc


def soak(lab, build, minutes, gap):
    windows, linux, bare = lab.pcs[:3], lab.pcs[3], lab.pcs[4]
    tp.start_many([(pc, SETTINGS) for pc in windows], build)
    linux_proc = tl.start(linux, SETTINGS)
    bare_proc = start_bare(bare, build)
    time.sleep(1.0)
    pids = [("Tavlon.exe %s" % pc.name, tp.program_pids(pc, "Tavlon.exe")[0]) for pc in windows]
    pids.append(("bare Wine program %s" % bare.name, tp.program_pids(bare, "soak_bare.exe")[0]))
    pids.append(("Linux program %s" % linux.name, linux_proc.pid))
    memory = Memory(pids)
    # Every PC copies in turn; the bare one's copies go nowhere.
    pcs = windows + [linux, bare]
    takers = windows + [linux]
    run = uuid.uuid4().hex[:6]
    copies = []  # (index of the copying PC, text)
    pasted = set()
    start = time.monotonic()
    sampler = threading.Thread(target=memory.run, args=(start,))
    sampler.start()
    end = start + minutes * 60
    i = 0
    while True:
        due = start + i * gap
        if due >= end:
            break
        wait = due - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        owner = pcs[i % len(pcs)]
        text = "tavlon soak %s %05d" % (run, i)
        owner.copy_text(text)
        copies.append((owner, text))
        # Paste on the others until just before the next copy.
        until = start + (i + 1) * gap - 0.02
        threads = [threading.Thread(target=paste_until, args=(pc, text, until, pasted))
                   for pc in takers if pc is not owner and owner is not bare]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        i += 1
    elapsed = time.monotonic() - start
    memory.stop.set()
    sampler.join()
    memory.sample(round(elapsed / 60.0, 1))
    time.sleep(2.0)  # the last copies' retries and log lines
    bare_proc.kill()
    bare_proc.wait()
    return copies, pasted, elapsed, memory, takers, bare


def read_any_log(pc, linux):
    return tl.read_log(pc) if pc is linux else tp.read_log(pc)


def report(lab, copies, pasted, elapsed, gap, memory, takers, bare):
    linux = lab.pcs[3]
    logs = {pc.name: read_any_log(pc, linux) for pc in takers}
    expected = delivered = logged_classic = 0
    examples = []
    for owner, text in copies:
        if owner is bare:
            continue
        for pc in takers:
            if pc is owner:
                continue
            expected += 1
            log = logs[pc.name]
            if (tp.CLIPBOARD_CHANGED + text in log or (pc.name, text) in pasted
                    or (pc is linux and CALLED + text in log)):
                delivered += 1
            elif CALLED + text in log:
                logged_classic += 1
                examples.append("%s: %s arrived, did not land" % (pc.name, text))
            else:
                examples.append("%s: %s not seen (no classic datagram logged)" % (pc.name, text))
    counts = {name: sum(log.count(s) for log in logs.values())
              for name, s in (("busy", BUSY), ("retried", RETRIED), ("given_up", GIVEN_UP),
                              ("change_given_up", CHANGE_GIVEN_UP))}
    print("copies: %d over %.0f s, one every %.2f s, each from the next of %d PCs: %s (%s)"
          % (len(copies), elapsed, gap, len(lab.pcs),
             "3 Tavlon.exe, the Linux program, the bare Wine program",
             "classic datagrams only" if SETTINGS.get("NUM_SendFrames") == 0
             else "frames as set by default"))
    print("deliveries: %d expected, %d delivered" % (expected, delivered))
    print("deliveries missed: %d (of which logged arriving as a classic datagram: %d)"
          % (expected - delivered, logged_classic))
    print("receipts that met a busy clipboard: %d; landed on a later tick: %d; given up: %d; "
          "changes given up: %d" % (counts["busy"], counts["retried"], counts["given_up"],
                                    counts["change_given_up"]))
    print("pastes that saw the text before the next copy: %d of %d"
          % (len(pasted), expected))
    for line in examples[:10]:
        print("  missed: " + line)
    print("resident memory (KB), once a minute:")
    labels = [label for label, _pid in memory.pids]
    print("  minute  " + "  ".join("%22s" % label for label in labels))
    for minute, kbs in memory.rows:
        print("  %6s  " % minute + "  ".join("%22s" % (kb if kb is not None else "-")
                                              for kb in kbs))
    first, last = memory.rows[0][1], memory.rows[-1][1]
    # Each PC copied one in len(pcs) of the copies and took the others'
    # (the bare one's reach nobody; the bare one takes every frame).
    made = {pc.name: sum(1 for owner, _t in copies if owner is pc) for pc in lab.pcs}
    for (label, _pid), a, b in zip(memory.pids, first, last):
        if a is None or b is None:
            print("  %s: gone before the end" % label)
            continue
        name = label.split()[-1]
        own = made.get(name, 0)
        others = len(copies) - own - (0 if name == bare.name else made[bare.name])
        line = ("  %s: %+d KB over %d copies made and %d taken, %.2f KB a copy"
                % (label, b - a, own, others, (b - a) / max(1, own + others)))
        # From the first minute's sample on: what a start grows once (the
        # allocator's arenas, buffers grown and kept) is behind it by then.
        rows = [kbs for minute, kbs in memory.rows if minute != 0]
        k = memory.pids.index((label, _pid))
        if len(rows) >= 2 and rows[0][k] is not None and elapsed > 120:
            share = (len(copies) * (elapsed - 60) / elapsed) / max(1, len(copies))
            line += ("; after the first minute %+d KB, %.2f KB a copy"
                     % (b - rows[0][k], (b - rows[0][k]) / max(1, (own + others) * share)))
        print(line)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("TAVLON_BUILD", "build/win32"))
    ap.add_argument("--minutes", type=float, default=10.0)
    ap.add_argument("--gap", type=float, default=0.4)
    ap.add_argument("--classic", action="store_true",
                    help="classic datagrams only (NUM_SendFrames=0 on every PC)")
    args = ap.parse_args()
    if args.classic:
        SETTINGS["NUM_SendFrames"] = 0
    with Lab(pcs=5, build=args.build) as lab:
        tp.prepare_lab(lab)
        copies, pasted, elapsed, memory, takers, bare = soak(lab, args.build, args.minutes,
                                                             args.gap)
        report(lab, copies, pasted, elapsed, args.gap, memory, takers, bare)
    return 0


if __name__ == "__main__":
    sys.exit(main())
