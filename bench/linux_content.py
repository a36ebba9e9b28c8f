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
import subprocess
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))

import xsel  # noqa: E402  (re-runs this script under Debian's python3 if needed)
import tavlon_linux  # noqa: E402
from lan import Lab  # noqa: E402

PORT = 23999
BARE_SERVER = """
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", int(sys.argv[1]))); s.listen(1); print("ready", flush=True)
c, _ = s.accept(); data = b"x" * (1 << 20); n = int(sys.argv[2])
while n > 0:
    k = min(n, len(data)); c.sendall(data[:k]); n -= k
c.close()
"""
BARE_CLIENT = """
import socket, sys, time
t = time.perf_counter(); c = socket.create_connection((sys.argv[1], int(sys.argv[2]))); n = 0
while True:
    b = c.recv(1 << 20)
    if not b: break
    n += len(b)
print(n, time.perf_counter() - t)
"""


def picture(size):
    """A PNG header (its CRC right) and `size` bytes of noise behind it."""
    ihdr = b"IHDR" + struct.pack(">IIBBBBB", 2400, 2400, 8, 6, 0, 0, 0)
    head = b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + ihdr + struct.pack(">I", zlib.crc32(ihdr))
    return head + os.urandom(size - len(head))


def status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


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


def pull_times(pc):
    """Seconds of each pull in the PC's log, from its start to its end."""
    import re
    stamp = r"(\d+):(\d\d):(\d\d\.\d+) "
    start, out = None, []
    for line in tavlon_linux.read_log(pc).splitlines():
        m = re.search(stamp, line)
        if not m:
            continue
        t = int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3))
        if "fetch: pulling" in line:
            start = t
        elif "pull: done" in line and start is not None:
            out.append(t - start)
            start = None
    return out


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
        rss_before = status_kb(receiver, "VmRSS")
        big = picture(16000000)
        text = ("1 MB テキスト 😀 line\n" * 40000).encode("utf-8")[:1 << 20]
        figures = {"16 MB picture": [], "1 MB text": []}
        transfers = []
        for _ in range(args.runs):
            for name, targets, check in (("16 MB picture", {"image/png": big}, "image/png"),
                                         ("1 MB text", {"UTF8_STRING": text,
                                                        "text/html": b"<p>x</p>"}, "text/html")):
                pulls_before = len(pull_times(l2))
                took = time_copy(lab, targets, check)
                if name == "16 MB picture":
                    transfers.extend(pull_times(l2)[pulls_before:])
                if took is not None:
                    figures[name].append(took)
                time.sleep(0.5)
        peak = status_kb(receiver, "VmHWM")
        server = l1.start([sys.executable, "-c", BARE_SERVER, str(PORT), str(len(big))],
                          stdout=subprocess.PIPE, _warm=False)
        server.stdout.readline()
        bare = l2.run([sys.executable, "-c", BARE_CLIENT, l1.addr, str(PORT)], _warm=False)
        server.wait(30)
        server.stdout.close()
        bare_s = float(bare.stdout.split()[1])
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
        print("receiver memory: %.1f MB before, peak %.1f MB (content 16 MB; target <= %.0f MB)"
              % (rss_before / 1024, peak / 1024, 3 * 16 + 10))
        for pc, p in zip((l1, l2), procs):
            tavlon_linux.stop(pc, p)


if __name__ == "__main__":
    main()
