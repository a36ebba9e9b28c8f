#!/usr/bin/env python3
"""A long pull as a user meets it while its bytes still stream in: a newer
copy wins at once (the older one's connection is closed and nothing of it is
written), the program closed mid-pull ends promptly and cleanly, and a
stream that stops half way is given up 5 s after its last byte, the classic
text written instead.

    pc1  Tavlon, the receiver
    pc2  no Tavlon: the lab's own sender (tools/lan/content.py serve), whose
         answer of a 16 MB text comes half at once and then slowly
"""

import os
import re
import select
import subprocess
import sys
import time
import types
import unittest
import uuid

SOURCE = os.environ.get("TAVLON_SOURCE") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("TAVLON_BUILD") or os.path.join(SOURCE, "build", "win32")
sys.path.insert(0, os.path.join(SOURCE, "tools"))

import copyrun  # noqa: E402
import tavlon_pc as tp  # noqa: E402
from lan import Lab  # noqa: E402
from lan import content  # noqa: E402
from lan import frames  # noqa: E402

PASS = tp.PASSPHRASE
PORT = 23470
BIG = 16000000


def tag():
    return uuid.uuid4().hex[:6]


def big_text(mark):
    """About BIG bytes of UTF-8: Japanese, emoji and ASCII lines ending in
    CR LF and LF by turns (the receiver decodes all of it to UTF-16)."""
    lines = ["%07d クリップボード 😀 %s ASCII%s" % (i, mark, "\r\n" if i % 2 else "\n")
             for i in range(20000)]
    block = "".join(lines).encode("utf-8")
    return (block * (BIG // len(block) + 1))[:BIG - 64] + b"\n"


def log_moment(line):
    """Seconds of a log line's stamp ("H:MM:SS.mmm ...")."""
    m = re.match(r"\s*(\d+):(\d\d):(\d\d)\.(\d\d\d) ", line)
    h, mi, s, ms = (int(x) for x in m.groups())
    return h * 3600 + mi * 60 + s + ms / 1000.0


class ContentWorkerTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(BUILD, "Tavlon.exe")):
            raise unittest.SkipTest("no Tavlon.exe in %s" % BUILD)
        cls.lab = Lab(pcs=2, build=BUILD, warm=False)
        cls.addClassCleanup(cls.lab.close)
        cls.a, cls.wire = cls.lab.pcs
        tp.prepare_lab(types.SimpleNamespace(pcs=[cls.a, cls.wire]))
        cls.proc = tp.start_tavlon(cls.a, BUILD)
        cls.peer = cls.lab.peer(cls.wire)
        cls.body = big_text(tag())
        cls.path = os.path.join(cls.wire.dir, "big.txt")
        with open(cls.path, "wb") as f:
            f.write(cls.body)
        cls.sequence = 100
        cls.ports = iter(range(PORT, PORT + 50))

    # --- helpers -------------------------------------------------------------

    def serve(self, fault):
        """The lab's sender on a port of its own; (process, port)."""
        port = next(self.ports)
        server = self.wire.start([sys.executable, "-m", "lan.content", "serve", "--port", port,
                                  "--text-file", self.path, "--fault", fault],
                                 stdout=subprocess.PIPE)
        self.addCleanup(lambda: (self.wire.kill(server), server.wait(10)))
        self.assertEqual(server.stdout.readline().strip(), b"ready")
        return server, port

    def offer(self, classic, port):
        """The wire PC plays a sender: a tagged classic datagram, then the
        offer of the big text served on `port`."""
        type(self).sequence += 1
        sequence = type(self).sequence
        self.peer.send_many([
            frames.classic(PASS, classic.encode("cp932"), frames.pairing_tag(sequence)),
            content.plain_offer(PASS, [(content.TEXT, self.body)], 0x0FFE1000 + sequence,
                                sequence, port),
        ])

    def wait_log(self, text, mark, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            log = tp.read_log(self.a)[mark:]
            if text in log:
                return log
            time.sleep(0.02)
        self.fail("no %r in the log:\n%s" % (text, tp.read_log(self.a)[mark:][-2000:]))

    def gone(self, server, timeout):
        """Bytes the lab's sender had sent when the receiver closed the
        connection, or None when it did not within `timeout` seconds."""
        ready, _, _ = select.select([server.stdout], [], [], timeout)
        if not ready:
            return None
        words = server.stdout.readline().split()
        return int(words[1]) if words[:1] == [b"gone"] else None

    def pull_midway(self, classic, fault="trickle"):
        """Starts a pull of the big text from a sender with `fault`, and
        returns once its answer's first bytes came: (server, log mark)."""
        server, port = self.serve(fault)
        mark = len(tp.read_log(self.a))
        time.sleep(0.6)  # past the hold-off of the copy before
        self.offer(classic, port)
        self.wait_log("pull: the answer begins", mark)
        return server, mark

    # --- the cases -----------------------------------------------------------

    def test_a_newer_copy_while_a_16_mb_pull_streams_wins_at_once(self):
        older = "older " + tag()
        server, mark = self.pull_midway(older)
        time.sleep(0.3)  # half the answer is in: the receiver decodes it meanwhile
        newer = "newer " + tag()
        self.peer.send(frames.classic(PASS, newer.encode("cp932")))
        self.assertEqual(tp.wait_paste(self.a, newer, 10), newer)
        sent = self.gone(server, 3)
        self.assertIsNotNone(sent, "the older pull's connection stayed open")
        self.assertLess(sent, len(self.body))
        # Nothing of the older copy comes later: neither its text nor its
        # classic one.
        time.sleep(1.5)
        self.assertEqual(tp.wait_paste(self.a, newer, 2), newer)
        log = tp.read_log(self.a)[mark:]
        self.assertIn("pull: dropped, a newer copy came", log)
        self.assertNotIn("pull: copy of", log)
        self.assertNotIn("pull: failed", log)
        self.assertIsNone(self.proc.poll(), "the receiver lives")

    def test_a_stream_that_stops_half_way_fails_5_s_after_its_last_byte(self):
        classic = "classic of a stopped stream " + tag()
        started = time.monotonic()
        _, mark = self.pull_midway(classic, fault="stop")
        self.assertEqual(tp.wait_paste(self.a, classic, 15), classic)
        took = time.monotonic() - started
        log = tp.read_log(self.a)[mark:]
        lines = log.splitlines()
        begun = [log_moment(x) for x in lines if "pull: the answer begins" in x][0]
        failed = [log_moment(x) for x in lines if "pull: failed (the stream stopped)" in x]
        self.assertTrue(failed, log[-2000:])
        # Half the answer (8 MB) arrives within a few hundred ms of its
        # first byte; the stall counts from the last one.
        self.assertGreaterEqual(failed[0] - begun, 5.0 - 0.02, log[-2000:])
        self.assertLess(failed[0] - begun, 6.5, log[-2000:])
        self.assertLess(took, 9)
        self.assertNotIn("pull: copy of", log)

    def test_closing_the_program_during_a_16_mb_pull_ends_it_promptly(self):
        server, mark = self.pull_midway("closed mid-pull " + tag())
        time.sleep(0.3)
        window = tp.find_main_window(self.a)
        self.assertIsNotNone(window)
        closed = time.monotonic()
        self.a.wintool("post", "0x%x" % window.hwnd, copyrun.WM_CLOSE, 0, 0)
        code = self.a.wait_exit(self.proc, 20)
        took = time.monotonic() - closed
        self.assertEqual(code, 0, tp.start_log(self.a))
        # The pull's worker is ended and waited for, not left to a time-out.
        self.assertLess(took, 4.0, tp.read_log(self.a)[mark:][-2000:])
        self.assertIsNotNone(self.gone(server, 3), "the pull's connection stayed open")
        log = tp.read_log(self.a)[mark:]
        self.assertNotIn("did not end", log)
        self.assertNotIn("pull: copy of", log)
        self.assertNotIn("Unhandled", tp.start_log(self.a))
        # The next case finds a receiver again.
        type(self).proc = tp.start_tavlon(self.a, BUILD)


if __name__ == "__main__":
    unittest.main(verbosity=2)
