#!/usr/bin/env python3
"""Receiving under load: the transport engine judging datagrams as fast as a
foreign peer can send them.

Two PCs of the virtual LAN: pc1 runs tests/hosts/transport_host.exe (the
engine on a hidden window, callbacks only counted, debug log off, as the
product runs by default), pc2 sends --count datagrams in one burst, first all
valid, then a mix of valid, wrong passphrase, invalid, oversize and empty.
Prints, for each run: datagrams sent, notifications handled (datagrams
judged), texts accepted, accepted and judged per second, and the CPU time of
the engine's process and of the PC's Wine server per datagram judged.
Asserts nothing about time.
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tools"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "lan"))

import tavlon_pc  # noqa: E402
from lan import Lab  # noqa: E402
from lan.lab import namespace_pids  # noqa: E402
from test_transport import CAPACITY, PORT, Host, packet  # noqa: E402



def wineserver_cpu_s(pc):
    total = 0.0
    for pid in namespace_pids(pc.ns):
        try:
            with open("/proc/%d/comm" % pid) as f:
                if not f.read().startswith("wineserver"):
                    continue
        except OSError:
            continue
        total += (tavlon_pc.cpu_ms(pid) or 0.0) / 1000
    return total


def host_cpu_s(host):
    fields = dict(f.split("=") for f in host.cmd("cpu").split(" ")[1:])
    return (int(fields["user"]) + int(fields["kernel"])) / 1e7


def stats(host):
    f = host.cmd("stats").split(" ")
    return int(f[1]), int(f[2])


def mixed(n):
    out = []
    for i in range(n):
        kind = i % 5
        if kind == 0:
            out.append(packet(b"text-%06d" % i))
        elif kind == 1:
            out.append(packet(b"w", passphrase=b"wrong"))
        elif kind == 2:
            out.append(packet(b"i", error_detection=b"\x01\0\0\0"))
        elif kind == 3:
            out.append(packet(b"o" * (CAPACITY + 100)))
        else:
            out.append(b"")
    return out


def run(host, peer, pc, name, datagrams):
    delivered0, judged0 = stats(host)
    cpu0, server0 = host_cpu_s(host), wineserver_cpu_s(pc)
    start = time.monotonic()
    sent = peer.send_many(datagrams, port=PORT, to=pc.addr)
    # Poll until nothing changes for a second; the last change is the end.
    last, last_change = (delivered0, judged0), start
    while time.monotonic() - last_change < 1.0:
        now = stats(host)
        if now != last:
            last, last_change = now, time.monotonic()
        time.sleep(0.02)
    elapsed = max(last_change - start, 1e-6)
    delivered, judged = last[0] - delivered0, last[1] - judged0
    cpu, server = host_cpu_s(host) - cpu0, wineserver_cpu_s(pc) - server0
    per = max(judged, 1)
    print("%-6s sent %6d  judged %6d  accepted %6d  in %6.2f s  ->  accepted %7.0f/s  "
          "judged %7.0f/s  CPU per datagram: engine %5.1f us, Wine server %5.1f us"
          % (name, sent, judged, delivered, elapsed, delivered / elapsed, judged / elapsed,
             cpu / per * 1e6, server / per * 1e6))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(SOURCE, "build", "win32"))
    ap.add_argument("--count", type=int, default=20000)
    args = ap.parse_args()
    with Lab(pcs=2, build=args.build) as lab:
        receiver, sender = lab.pcs
        host = Host(lab, receiver, "bench")
        try:
            host.cmd("quiet 1")
            host.cmd("log 0")
            peer = lab.peer(sender)
            run(host, peer, receiver, "warmup", [packet(b"w")] * 500)
            run(host, peer, receiver, "valid", [packet(b"text-%06d" % i)
                                                for i in range(args.count)])
            run(host, peer, receiver, "mixed", mixed(args.count))
        finally:
            host.quit()


if __name__ == "__main__":
    main()
