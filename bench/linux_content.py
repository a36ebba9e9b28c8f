#!/usr/bin/env python3
"""Content beyond one datagram between two Linux PCs of the virtual LAN
(`tavlon` with its defaults, the log off): a 16 MB picture and a 1 MB text
copied on L1, timed until L2's clipboard offers them; beside it a bare TCP
transfer of the same 16 MB over the same virtual link in the same run; and
L2's peak memory (VmHWM) while it pulled. Prints figures only.

The copy-to-clipboard figures include this script's own X owner (python3-xlib
serving INCR chunks), the sender's SHA-256 and the pull; the pull alone is
timed from the receiver's log against the bare transfer.

Targets: the 16 MB transfer at least 0.5x the bare one; peak memory at most
3x the content + 10 MB.
"""

import argparse
import os
import random
import statistics
import struct
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))

import xsel  # noqa: E402  (re-runs this script under Debian's python3 if needed)
import tavlon_linux  # noqa: E402
import tavlon_pc  # noqa: E402
from lan import Lab  # noqa: E402

def picture(size):
    """A PNG header (its CRC right) and `size` bytes of noise behind it."""
    ihdr = b"IHDR" + struct.pack(">IIBBBBB", 2400, 2400, 8, 6, 0, 0, 0)
    head = b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + ihdr + struct.pack(">I", zlib.crc32(ihdr))
    return head + os.urandom(size - len(head))


def time_copy(lab, targets, check, timeout=30):
    """Seconds from L1's copy to L2's clipboard listing `check`."""
    l1, l2 = lab.pcs
    owner = xsel.ContentOwner(l1.display, targets)
    t0 = time.perf_counter()
    try:
        while time.perf_counter() - t0 < timeout:
            _, _, listed = xsel.read_target(l2.display, "TARGETS", timeout=5)
            if listed and check in listed:
                return time.perf_counter() - t0
            time.sleep(0.005)
    finally:
        owner.close()
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", help="build/win32 (for the lab's tools)")
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    with Lab(pcs=2, build=args.build, warm=False) as lab:
        l1, l2 = lab.pcs
        # The receiver's log times its pulls (a picture's pull logs no content).
        procs = [tavlon_linux.start(l1, {"NUM_DebugLog": 0}), tavlon_linux.start(l2)]
        receiver = procs[1].pid
        rss_before = tavlon_pc.status_kb(receiver, "VmRSS")
        big = picture(16000000)
        text = ("1 MB テキスト 😀 line\n" * 40000).encode("utf-8")[:1 << 20]
        figures = {"16 MB picture": [], "1 MB text": []}
        transfers = []
        for _ in range(args.runs):
            for name, targets, check in (("16 MB picture", {"image/png": big}, "image/png"),
                                         ("1 MB text", {"UTF8_STRING": text,
                                                        "text/html": b"<p>x</p>"}, "text/html")):
                pulls_before = len(tavlon_pc.pull_times(tavlon_linux.read_log(l2)))
                took = time_copy(lab, targets, check)
                if name == "16 MB picture":
                    transfers.extend(tavlon_pc.pull_times(tavlon_linux.read_log(l2))[pulls_before:])
                if took is not None:
                    figures[name].append(took)
                time.sleep(0.5)
        peak = tavlon_pc.status_kb(receiver, "VmHWM")
        bare_s = tavlon_pc.bare_tcp_seconds(l1, l2, len(big))
        for name, values in figures.items():
            if values:
                print("%-14s copy to clipboard: median %.0f ms (runs %s)" % (
                    name, statistics.median(values) * 1000,
                    " ".join("%.0f" % (v * 1000) for v in values)))
            else:
                print("%-14s did not arrive" % name)
        if transfers:
            ours = statistics.median(transfers)
            print("16 MB pull (request to hash checked): median %.0f ms; bare TCP 16 MB over the "
                  "same link: %.0f ms; the pull at %.2fx its speed" % (ours * 1000, bare_s * 1000,
                                                                       bare_s / ours))
        # In decimal MB throughout, as the content's size and the target.
        print("receiver memory: %.1f MB before, peak %.1f MB (content %.0f MB; target <= %.0f MB)"
              % (tavlon_pc.mb(rss_before), tavlon_pc.mb(peak), len(big) / 1e6,
                 3 * len(big) / 1e6 + 10))
        for pc, p in zip((l1, l2), procs):
            tavlon_linux.stop(pc, p)


if __name__ == "__main__":
    main()
