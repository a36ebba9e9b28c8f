#!/usr/bin/env python3
"""Where a screenshot's copy to paste goes between two Windows PCs (Tavlon.exe
under Wine on the virtual LAN). A 1920x1080 screenshot-like picture is put on
pc1's clipboard as CF_DIB by the image_clip test host, --copies times; each
copy is timed as bench/windows_content.py times it (the sending display's
owner change to the receiving display's, the pixels checked), and both
programs' logs give its steps:

  read     pc1 reads the CF_DIB from the clipboard (Wine fetches it from its
           server)
  encode   pc1's worker makes the PNG (WIC)
  pull     pc2 pulls the PNG ("fetch: pulling" to "pull: done")
  decode   pc2's worker makes the CF_DIB again (WIC)
  write    pc2 writes "PNG" and CF_DIB and closes the clipboard
  rest     the whole less these: Wine's notices and X bridge on both ends,
           the threads' starts, the offer, the log itself

The logs are on here, as they must be for the steps (each line is flushed);
the copy and paste figures of bench/windows_content.py run with them off.
Prints figures only."""

import argparse
import os
import re
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, HERE)

import xsel  # noqa: E402  (re-runs this script under Debian's python3 if needed)
import tavlon_pc  # noqa: E402
import windows_content  # noqa: E402
from lan import Lab  # noqa: E402

SPANS = {
    "read": re.compile(r"clip_board_changed: picture of \d+ bytes read in ([\d.]+) ms"),
    "encode": re.compile(r"made into a PNG of \d+ bytes in ([\d.]+) ms"),
    "decode": re.compile(r"pull: picture decoded into a CF_DIB of \d+ bytes in ([\d.]+) ms"),
    "write": re.compile(r"ClipBoardRecvCallBackFunc: copy written in ([\d.]+) ms"),
}
STEPS = ("read", "encode", "pull", "decode", "write", "rest")


def spans(log, name):
    return [float(m.group(1)) for m in SPANS[name].finditer(log)]


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/win32")
    ap.add_argument("--copies", type=int, default=10)
    ap.add_argument("--gap", type=float, default=0.6, help="seconds between copies")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    if not os.path.isfile(os.path.join(build, "Tavlon.exe")):
        print("screenshot_steps: %s/Tavlon.exe not found (make build)" % build, file=sys.stderr)
        return 1
    print("load average at start: %s" % tavlon_pc.load_average())
    rows = []
    with Lab(pcs=2, build=build) as lab:
        tavlon_pc.prepare_lab(lab)
        a, b = lab.pcs
        log_on = {"NUM_DebugLog": 1}
        tavlon_pc.start_tavlon(a, build, log_on)
        tavlon_pc.start_tavlon(b, build, log_on)
        watch = xsel.OwnerChanges(b.display, b.name)
        sender_watch = xsel.OwnerChanges(a.display, a.name)
        helper = lab.host_program("image_clip")
        try:
            for i in range(args.copies):
                seen_a, seen_b = len(tavlon_pc.read_log(a)), len(tavlon_pc.read_log(b))
                arrived, missing, _unseen = windows_content.picture_once(
                    a, sender_watch, [watch], {b.name: b}, helper, 2000 + i)
                time.sleep(0.3)  # the last log lines
                log_a = tavlon_pc.read_log(a)[seen_a:]
                log_b = tavlon_pc.read_log(b)[seen_b:]
                step = {name: spans(log_a if name in ("read", "encode") else log_b, name)
                        for name in SPANS}
                pulls = tavlon_pc.pull_times(log_b)
                if missing or any(len(v) != 1 for v in step.values()) or len(pulls) != 1:
                    print("  copy %d: not timed (pasted: %s, steps logged: %s, pulls: %d)"
                          % (i, not missing, {k: len(v) for k, v in step.items()}, len(pulls)))
                    continue
                row = {k: v[0] for k, v in step.items()}
                row["pull"] = pulls[0] * 1000
                row["total"] = arrived[b.name] * 1000
                row["rest"] = row["total"] - sum(row[k] for k in STEPS if k != "rest")
                rows.append(row)
                time.sleep(args.gap)
        finally:
            watch.close()
            sender_watch.close()
    print("1920x1080 screenshot, pc1 -> pc2, %d of %d copies timed (ms: median, min, max):"
          % (len(rows), args.copies))
    if rows:
        for name in STEPS + ("total",):
            values = [r[name] for r in rows]
            print("  %-6s %7.1f %7.1f %7.1f" % (name, statistics.median(values), min(values),
                                                 max(values)))
    tavlon_pc.print_measured()
    return 0


if __name__ == "__main__":
    sys.exit(main())
