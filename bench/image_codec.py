#!/usr/bin/env python3
"""How long the Windows program's picture conversions take under Wine: a
1920x1080 32-bit CF_DIB to PNG (WIC) and the PNG back to a CF_DIB, for a
screenshot-like picture (flat areas, text-like rows) and for noise, over
--rounds rounds each. Runs the image_clip test host in the unit-test prefix
(it opens no socket). Prints figures only; for the copy-to-paste target of a
screenshot (300 ms, PNG work included) the encode and decode add up."""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default="build/win32")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--size", default="1920x1080")
    args = ap.parse_args()
    host = os.path.join(args.build, "tests", "image_clip.exe")
    if not os.path.isfile(host):
        print("image_codec: %s not found (build it first: make build)" % host, file=sys.stderr)
        return 1
    width, height = args.size.split("x")
    runner = os.path.join(SOURCE, "cmake", "wine-run.sh")
    print("picture conversions, %sx%s, 32-bit CF_DIB, %d rounds (median, best)"
          % (width, height, args.rounds))
    for kind in ("screen", "noise"):
        out = subprocess.run([runner, host, "bench", width, height, kind, str(args.rounds)],
                             capture_output=True, text=True, timeout=600)
        if out.returncode != 0:
            print("image_codec: %s failed: %s" % (kind, out.stderr.strip()), file=sys.stderr)
            return 1
        facts = {}
        for line in out.stdout.splitlines():
            word, *values = line.split()
            facts[word] = values
        label = "screenshot-like" if kind == "screen" else "noise"
        print("  %-16s DIB->PNG %7s ms (best %s)  PNG->DIB %6s ms (best %s)  PNG %8s bytes"
              % (label, facts["encode_ms"][0], facts["encode_ms"][1], facts["decode_ms"][0],
                 facts["decode_ms"][1], facts["png_bytes"][0]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
