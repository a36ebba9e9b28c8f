"""Tears a lab down when the process that built it dies without closing it
(SIGKILL, a crash, a ctest timeout).

    python3 -m lan.reaper RUN_DIR/lab.json

Standard input is a pipe whose other end only the lab's process holds. A
clean close writes "closed" before closing it; end-of-file without that
means the lab was abandoned, and its manifest says what to end.
"""

import json
import signal
import sys

from .lab import teardown


def main(argv):
    # The lab's own signals (a Ctrl-C on the terminal) must not end the reaper
    # before it has done its work.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    said = sys.stdin.buffer.read()
    if b"closed" in said:
        return 0
    try:
        with open(argv[1]) as f:
            manifest = json.load(f)
    except (OSError, ValueError):
        return 1
    teardown(manifest)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
