#!/usr/bin/env python3
"""How fast a pulled text's UTF-8 becomes UTF-16 in both programs, on each
of the decoder's paths the processor has (the portable loop, SSE2, SSSE3):
Tavlon.exe's code under Wine, where a 16 MB pull's decoder runs beside the
reads, and the same code natively. The texts are the 16 MB pull's of
bench/windows_content.py (mixed Japanese, emoji and ASCII; ASCII). Runs the
decode_speed programs of the win32 and linux builds (they open no socket;
the Windows one in the unit-test prefix). Prints figures only."""

import sys

from hash_speed import run_both  # the same two runs, of another program

if __name__ == "__main__":
    sys.exit(run_both("decode_speed", __doc__))
