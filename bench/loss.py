#!/usr/bin/env python3
"""Copies over a lossy link, with one frame per copy and with three.

On the virtual LAN: a sender (NUM_FrameRepeats=1 or 3, NUM_DontSendTime=0,
started anew for each) and a receiver whose link drops the given share of the datagrams in each
direction (nftables in the bridge's namespace). Copies are made on a
sender's X display and watched for on the receiver's (xsel), each copy once
the one before has arrived whole or --wait seconds have passed.

  1. Delivered copies against loss (0, 5, 10, 20, 30 %), of the copies the
     sender put on the wire: how many arrived whole (a frame came: the emoji
     in the text is kept) and how many in any form (the classic datagram
     alone keeps "??" for it).
  2. Copy-to-paste latency at 0 % loss, 1 against 3 repeats, in alternating
     blocks of the same run: median, and the ratio 3/1 (target: within
     1.05x).

Prints figures only.
"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))

import xsel  # noqa: E402,F401  (re-runs this script under Debian's python3 if needed)
import tavlon_pc  # noqa: E402
from copyrun import CopyRun, copy_id, sender_with  # noqa: E402
from lan import Lab  # noqa: E402
from lan import frames  # noqa: E402

LOSSES = (0, 5, 10, 20, 30)
GAP = 0.05  # seconds from one copy to the next at least


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/win32")
    ap.add_argument("--copies", type=int, default=300, help="copies per loss rate and sender")
    ap.add_argument("--wait", type=float, default=0.4,
                    help="seconds a copy may take before the next one goes")
    ap.add_argument("--latency-copies", type=int, default=200,
                    help="copies per sender for the latency figure")
    ap.add_argument("--gap", type=float, default=0.3, help="seconds between latency copies")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    if not os.path.isfile(os.path.join(build, "Tavlon.exe")):
        print("loss: %s/Tavlon.exe not found (make build)" % build, file=sys.stderr)
        return 1

    with Lab(pcs=3, build=build) as lab:
        tavlon_pc.prepare_lab(lab)
        tx, rx, wire = lab.pcs
        peer = lab.peer(wire)
        tavlon_pc.start_tavlon(rx, build, {"NUM_DebugLog": 0})
        proc = None

        def sender(repeats):
            nonlocal proc
            proc = sender_with(tx, build, repeats, proc)
            time.sleep(0.5)
            CopyRun(tx, rx).copy_all(5, 1.0, 0.2)  # warm-up: Wine's first conversions

        print("Delivered copies, %d per cell, loss in each direction on the receiver's link"
              % args.copies)
        cells = {}
        for repeats in (1, 3):
            sender(repeats)
            for loss in LOSSES:
                lab.set_loss(rx, loss, "both")
                # A third PC, its link whole, hears which copies were sent: Wine's
                # X bridge on the sender now and then passes a copy on to no
                # program, which is no loss of the network.
                with peer.listen(tavlon_pc.PORT) as rec:
                    run = CopyRun(tx, rx).copy_all(args.copies, args.wait, GAP)
                    heard = [d[3] for d in rec.datagrams() if d[1] == tx.addr]
                sent = {copy_id(t.decode("cp932"), run.run)
                        for t in (frames.classic_receiver(d, tavlon_pc.PASSPHRASE) for d in heard)
                        if t is not None}
                n = max(1, len(sent))
                cells[repeats, loss] = (100.0 * len(run.whole & sent) / n,
                                        100.0 * len(run.anyhow & sent) / n,
                                        run.log.changes - len(run.anyhow), len(sent))
        lab.set_loss(rx, 0, "both")
        print("  loss | 1 repeat: whole / any form | 3 repeats: whole / any form")
        for loss in LOSSES:
            one, three = cells[1, loss], cells[3, loss]
            print("  %3d %% | %6.1f %% / %6.1f %%        | %6.1f %% / %6.1f %%"
                  "   (copies sent %d, %d)"
                  % (loss, one[0], one[1], three[0], three[1], one[3], three[3]))
            if one[2] or three[2]:
                print("        (clipboard changes beyond one per copy: %d, %d)" % (one[2], three[2]))

        print("Copy-to-paste latency at 0 %% loss, %d copies per setting in blocks of %d, "
              "%.1f s apart" % (args.latency_copies, args.latency_copies // 4, args.gap))
        lat = {1: [], 3: []}
        for _round in range(4):
            for repeats in (1, 3):
                sender(repeats)
                run = CopyRun(tx, rx).copy_all(args.latency_copies // 4, 2.0, args.gap)
                lat[repeats].extend(run.latency_ms.values())
        med = {n: statistics.median(v) for n, v in lat.items() if v}
        for n in (1, 3):
            v = sorted(lat[n])
            print("  %d repeat%s: median %.2f ms, p95 %.2f ms, arrived %d"
                  % (n, "" if n == 1 else "s", med[n], v[int(0.95 * (len(v) - 1))], len(v)))
        print("  3 repeats / 1 repeat: %.3fx" % (med[3] / med[1]))
    print("measured %s" % time.strftime("%Y-%m-%d"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
