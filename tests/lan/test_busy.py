#!/usr/bin/env python3
"""A busy clipboard on the receiving PC, as a user meets it.

pc1 and pc2 run Tavlon; on pc2 another program (tests/hosts/clip_holder.cpp)
holds the clipboard open just as a text copied on pc1 arrives, and lets it go
300 ms later. The text still reaches pc2's clipboard, pc2's tray shows the
receipt, and pc2 sends nothing back: pc3 runs no Tavlon and records the wire.
"""

import os
import queue
import subprocess
import sys
import threading
import time
import unittest
import uuid

SOURCE = os.environ.get("TAVLON_SOURCE") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("TAVLON_BUILD") or os.path.join(SOURCE, "build", "win32")
sys.path.insert(0, os.path.join(SOURCE, "tools"))

import tavlon_pc as tp  # noqa: E402
from lan import Lab  # noqa: E402

HOLD_AFTER_ARRIVAL = 0.3
FIRST_FAILURE = "ClipBoardRecvCallBackFunc: OpenClipboard failed\r\n"
RETRY_SUCCEEDED = "retry_received_text: OpenClipboard succeeded at try "
HELD_OFF = "送信待ち時間中"


def wait_until(check, timeout, interval=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


class Holder:
    """clip_holder.exe on a PC, one answer line per command."""

    def __init__(self, pc, exe):
        self.pc = pc
        self.proc = pc.start([exe], cwd=tp.app_dir(pc), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        if self.next_line(60) != "ready":
            raise AssertionError("%s: clip_holder did not start" % pc.name)

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(raw.decode("ascii", errors="replace").strip())
        self.lines.put(None)

    def next_line(self, timeout=20):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("%s: clip_holder did not answer" % self.pc.name)
        if line is None:
            raise AssertionError("%s: clip_holder ended" % self.pc.name)
        return line

    def cmd(self, line):
        self.proc.stdin.write((line + "\n").encode("ascii"))
        self.proc.stdin.flush()
        return self.next_line()


class BusyReceiverTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        for name in ("Tavlon.exe", os.path.join("tests", "clip_holder.exe")):
            if not os.path.isfile(os.path.join(BUILD, name)):
                raise unittest.SkipTest("no %s in %s" % (name, BUILD))
        cls.lab = Lab(pcs=3, build=BUILD)
        cls.addClassCleanup(cls.lab.close)
        tp.prepare_lab(cls.lab)
        cls.a, cls.b, cls.wire = cls.lab.pcs
        tp.start_many([(cls.a, {}), (cls.b, {})], BUILD)
        cls.peer = cls.lab.peer(cls.wire)
        cls.holder = Holder(cls.b, cls.b.install(cls.lab.host_program("clip_holder")))

    def test_text_arriving_while_another_program_holds_the_clipboard_lands_and_is_not_sent_back(
            self):
        text = "busy clipboard %s" % uuid.uuid4().hex[:6]
        seen = len(tp.read_log(self.b))

        def log_since():
            return tp.read_log(self.b)[seen:]

        with self.peer.listen(tp.PORT) as rec:
            self.assertEqual(self.holder.cmd("hold"), "held")
            try:
                self.a.copy_text(text)
                # The datagram arrives while the clipboard is held: pc2's
                # first try fails (else this test would prove nothing).
                self.assertTrue(wait_until(lambda: FIRST_FAILURE in log_since(), 15),
                                "no failed open on pc2 while held; its log:\n%s" % log_since())
                time.sleep(HOLD_AFTER_ARRIVAL)
            finally:
                self.assertEqual(self.holder.cmd("release"), "released")
            self.assertIsNotNone(tp.wait_tray(self.b, "received", timeout=3),
                                 "pc2's tray did not show the receipt")
            got = tp.wait_paste(self.b, text, timeout=10)
            self.assertEqual(got, text, "pc2's clipboard; its log:\n%s" % log_since())
            # Well past pc2's hold-off: an echo would be on the wire by now.
            time.sleep(1.5)
            senders = [d[1] for d in tp.classic_only(rec.datagrams())]
        self.assertEqual(senders, [self.a.addr], "classic datagrams on the wire by sender")
        log = log_since()
        self.assertEqual(log.count(FIRST_FAILURE), 1, log)
        self.assertIn(RETRY_SUCCEEDED, log)
        # The late write's own change was seen and held off.
        self.assertIn(HELD_OFF, log.split(RETRY_SUCCEEDED, 1)[1])


if __name__ == "__main__":
    unittest.main(verbosity=2)
