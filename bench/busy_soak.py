#!/usr/bin/env python3
"""Soak of a busy clipboard: three PCs of the virtual LAN copy in turn, one
copy every --gap seconds (0.4), each from the next PC, for --minutes (10).
After every copy both other PCs paste until they see the text, as users
would; every paste makes Wine's clipboard bridge open that PC's clipboard, so
receipts meet a busy clipboard now and then, as they do beside clipboard
managers and remote-desktop clients.

A delivery (one copy reaching one other PC) counts when the receiver's log
shows its clipboard holding the text (the change notification that the
received text's write causes) or a paste there returned it. Prints the
deliveries missed (and how many of those the receiver's log shows arriving
as a classic datagram: a frame's arrival is logged without its text), and
how often the receivers found the clipboard busy. The figure to compare with
is 0 deliveries missed.
"""

import argparse
import os
import sys
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))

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


def soak(lab, build, minutes, gap):
    pcs = lab.pcs
    tp.start_many([(pc, SETTINGS) for pc in pcs], build)
    time.sleep(1.0)
    run = uuid.uuid4().hex[:6]
    copies = []  # (index of the copying PC, text)
    pasted = set()
    start = time.monotonic()
    end = start + minutes * 60
    i = 0
    while True:
        due = start + i * gap
        if due >= end:
            break
        wait = due - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        owner = i % len(pcs)
        text = "tavlon soak %s %05d" % (run, i)
        pcs[owner].copy_text(text)
        copies.append((owner, text))
        # Paste on the others until just before the next copy.
        until = start + (i + 1) * gap - 0.02
        threads = [threading.Thread(target=paste_until, args=(pc, text, until, pasted))
                   for k, pc in enumerate(pcs) if k != owner]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        i += 1
    elapsed = time.monotonic() - start
    time.sleep(2.0)  # the last copies' retries and log lines
    return copies, pasted, elapsed


def report(lab, copies, pasted, elapsed, gap):
    logs = {pc.name: tp.read_log(pc) for pc in lab.pcs}
    expected = delivered = logged_classic = 0
    examples = []
    for owner, text in copies:
        for k, pc in enumerate(lab.pcs):
            if k == owner:
                continue
            expected += 1
            log = logs[pc.name]
            if tp.CLIPBOARD_CHANGED + text in log or (pc.name, text) in pasted:
                delivered += 1
            elif CALLED + text in log:
                logged_classic += 1
                examples.append("%s: %s arrived, did not land" % (pc.name, text))
            else:
                examples.append("%s: %s not seen (no classic datagram logged)" % (pc.name, text))
    counts = {name: sum(log.count(s) for log in logs.values())
              for name, s in (("busy", BUSY), ("retried", RETRIED), ("given_up", GIVEN_UP),
                              ("change_given_up", CHANGE_GIVEN_UP))}
    print("copies: %d over %.0f s, one every %.2f s, each from the next of %d PCs (%s)"
          % (len(copies), elapsed, gap, len(lab.pcs),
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
    with Lab(pcs=3, build=args.build) as lab:
        tp.prepare_lab(lab)
        copies, pasted, elapsed = soak(lab, args.build, args.minutes, args.gap)
        report(lab, copies, pasted, elapsed, args.gap)
    return 0


if __name__ == "__main__":
    sys.exit(main())
