#!/usr/bin/env python3
"""The clipboard exchange on the virtual LAN.

pc1 runs exchange_host.exe: the exchange, the real transport and the tray on
a window wired like Tavlon.exe's, driven through stdin, with fault plans that
make each clipboard and memory call fail on demand. pc2 is the foreign peer
that catches what pc1 broadcasts and sends it datagrams. The host uses a port
of its own, so pc2 and pc3 can at the same time run two real Tavlon.exe for
the smoke test: a text copied on one display can be pasted on the other.
"""

import os
import queue
import subprocess
import sys
import threading
import time
import unittest

SOURCE = os.environ.get("TAVLON_SOURCE") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("TAVLON_BUILD") or os.path.join(SOURCE, "build", "win32")
sys.path.insert(0, os.path.join(SOURCE, "tools"))

import tavlon_pc as tp  # noqa: E402
from lan import Lab  # noqa: E402

HOST_PORT = 23456
IDLE, SENT, RECEIVED = 104, 106, 107
ERROR_NOT_ENOUGH_MEMORY = 8
WSAENETDOWN = 10050


class Host:
    """exchange_host.exe running on a PC, answering one line per command."""

    def __init__(self, pc, exe):
        self.pc = pc
        self.proc = pc.start([exe], cwd=tp.app_dir(pc), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        while True:
            line = self.next_line(60)
            if line == "ready":
                break

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(raw.decode("ascii", errors="replace").strip())
        self.lines.put(None)

    def next_line(self, timeout=20):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("%s: exchange host did not answer\n%s"
                                 % (self.pc.name, tp.read_log(self.pc)))
        if line is None:
            raise AssertionError("%s: exchange host ended\n%s"
                                 % (self.pc.name, tp.read_log(self.pc)))
        return line

    def cmd(self, line):
        self.proc.stdin.write((line + "\n").encode("ascii"))
        self.proc.stdin.flush()
        return self.next_line()

    def state(self):
        """(send_holdoff, notify_hold, current_icon, clip_text bytes)."""
        words = self.cmd("state").split()
        assert words[0] == "state", words
        text = bytes.fromhex(words[5]) if len(words) > 5 else b""
        return int(words[1]), int(words[2]), int(words[3]), text

    def clipboard(self):
        """CF_TEXT as bytes, None without text; 'unopenable' if held open."""
        words = self.cmd("clipboard").split()
        if words[1] == "none":
            return None
        if words[1] == "unopenable":
            return "unopenable"
        return bytes.fromhex(words[2]) if len(words) > 2 else b""

    def quit(self):
        try:
            self.cmd("quit")
        except AssertionError:
            pass
        return self.proc.wait(30)


def wait_until(check, timeout=10.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


class ExchangeOnTheLan(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        for name in ("Tavlon.exe", os.path.join("tests", "exchange_host.exe")):
            if not os.path.isfile(os.path.join(BUILD, name)):
                raise unittest.SkipTest("no %s in %s" % (name, BUILD))
        cls.lab = Lab(pcs=3, build=BUILD)
        cls.addClassCleanup(cls.lab.close)
        cls.a, cls.b, cls.c = cls.lab.pcs
        tp.write_ini(cls.a, {"NUM_TcpipPort": HOST_PORT})
        exe = cls.a.install(cls.lab.host_program("exchange_host"))
        cls.host = Host(cls.a, exe)
        cls.peer = cls.lab.peer(cls.b)

    def setUp(self):
        self.host.cmd("reset-faults")
        self.host.cmd("timer 1")

    def settle(self, text):
        """Copies `text` on pc1's display and waits until the host has taken
        it (and every notification Wine sends for it has passed)."""
        self.a.copy_text(text)
        expected = text.encode("cp932")
        self.assertTrue(wait_until(lambda: self.host.state()[3] == expected),
                        tp.read_log(self.a))
        time.sleep(0.4)

    def freeze(self, holdoff=0, notify=0):
        """Stops the tick, sets both counters and shows the idle icon, so the
        test reads what the exchange changed and nothing else."""
        self.host.cmd("timer 0")
        self.host.cmd("counters %d %d" % (holdoff, notify))
        self.host.cmd("icon %d" % IDLE)

    def thaw(self):
        self.host.cmd("reset-faults")
        self.host.cmd("timer 1")

    # ---- the change notification ------------------------------------------

    def test_a_copy_is_broadcast_cut_to_the_capacity(self):
        self.settle("before the cut")
        self.host.cmd("set NUM_ClpTextLen 5")
        self.host.cmd("resize")
        try:
            self.freeze()
            with self.peer.listen(HOST_PORT) as rec:
                self.a.copy_text("abcdefghij")
                self.assertTrue(rec.wait(1, 10), tp.read_log(self.a))
                time.sleep(0.3)
                got = rec.datagrams()
            classic = tp.classic_only(got)
            self.assertEqual(1, len(classic), "one change, one classic datagram")
            self.assertEqual(tp.packet(b"abcde"), tp.untagged(classic[0][3]))
            # Its frame carries the same five characters, in each of its 3 copies.
            self.assertEqual([b"abcde"] * 3, [d[3][72:] for d in got if tp.is_frame(d[3])])
            self.assertEqual((2, 10, SENT, b"abcde"), self.host.state())
            self.assertIn("クリップボードの内容が変更された: abcdefghij", tp.read_log(self.a))
        finally:
            self.host.cmd("set NUM_ClpTextLen 8000")
            self.host.cmd("resize")

    def test_a_change_that_cannot_be_read_changes_nothing(self):
        for fault in ("OpenClipboard", "GetClipboardData", "GlobalLock"):
            with self.subTest(fault=fault):
                self.settle("readable " + fault)
                self.freeze()
                try:
                    self.host.cmd("arm %s 1 5 -1" % fault)
                    with self.peer.listen(HOST_PORT) as rec:
                        self.a.copy_text("unreadable " + fault)
                        self.assertTrue(wait_until(lambda: int(self.host.cmd(
                            "calls %s" % fault).split()[1]) > 0), "no notification came")
                        time.sleep(0.5)
                        self.assertEqual([], rec.datagrams())
                    self.assertEqual((0, 0, IDLE, ("readable " + fault).encode()),
                                     self.host.state())
                finally:
                    self.thaw()

    def test_a_closed_transport_that_cannot_open_still_shows_the_sent_icon(self):
        self.settle("transport up")
        self.freeze()
        self.host.cmd("close")
        self.host.cmd("arm socket 1 %d -1" % WSAENETDOWN)
        with self.peer.listen(HOST_PORT) as rec:
            self.a.copy_text("never sent")
            self.assertTrue(wait_until(lambda: self.host.state()[3] == b"never sent"))
            time.sleep(0.3)
            self.assertEqual([], rec.datagrams())
            self.assertEqual((2, 10, SENT, b"never sent"), self.host.state())
            self.assertIn("open_winsock: socket failed", tp.read_log(self.a))
            # The transport heals at the next send once sockets can be had.
            self.host.cmd("reset-faults")
            self.host.cmd("counters 0 0")
            self.a.copy_text("sent again")
            self.assertTrue(rec.wait(1, 10), tp.read_log(self.a))
            self.assertEqual(tp.packet(b"sent again"), tp.untagged(rec.datagrams()[0][3]))

    def test_a_frame_that_fails_to_go_out_leaves_its_classic_datagram_and_a_sound_transport(self):
        self.settle("before the frame's failure")
        self.freeze()
        try:
            # The classic datagram is the copy's first sendto, its frame the second.
            self.host.cmd("arm sendto 2 %d 1" % WSAENETDOWN)
            with self.peer.listen(HOST_PORT) as rec:
                self.a.copy_text("its frame is lost")
                self.assertTrue(rec.wait(1, 10), tp.read_log(self.a))
                time.sleep(0.5)
                got = [d[3] for d in rec.datagrams()]
            self.assertEqual(1, len(got), got)
            self.assertFalse(tp.is_frame(got[0]))
            lost_tag = got[0][34] | got[0][35] << 8
            self.assertNotEqual(0, lost_tag, "a frame was announced")
            self.assertEqual(tp.packet(b"its frame is lost"), tp.untagged(got[0]))
            log = tp.read_log(self.a)
            self.assertIn("l_send_frame sendto errcode=%d" % WSAENETDOWN, log)
            self.assertIn("l_close_winsock: called", log[log.index("l_send_frame sendto errcode"):])
            # The transport reopened: the next copy goes out whole, with the
            # next pairing tag.
            self.host.cmd("counters 0 0")
            with self.peer.listen(HOST_PORT) as rec:
                self.a.copy_text("whole again")
                self.assertTrue(rec.wait(2, 10), tp.read_log(self.a))
                got = [d[3] for d in rec.datagrams()]
            self.assertEqual([False, True], [tp.is_frame(d) for d in got])
            self.assertEqual(lost_tag + 1, got[0][34] | got[0][35] << 8)
            self.assertEqual(got[0][34:36], got[1][16:18], "the tag is the frame's sequence")
            self.assertEqual(b"whole again", got[1][72:])
        finally:
            self.thaw()

    # ---- the receive callback ---------------------------------------------

    def test_a_received_text_lands_and_its_echo_is_not_sent(self):
        self.settle("old clipboard")
        text = "クリップボード共有テスト"
        with self.peer.listen(HOST_PORT) as rec:
            self.peer.send(tp.packet(text.encode("cp932")), port=HOST_PORT, to=self.a.addr)
            self.assertEqual(text, tp.wait_paste(self.a, text), tp.read_log(self.a))
            self.assertEqual(text.encode("cp932"), self.host.clipboard())
            time.sleep(0.5)
            sent_back = [d for d in rec.datagrams() if d[1] == self.a.addr]
            self.assertEqual([], sent_back, "the received text was broadcast back")
        log = tp.read_log(self.a)
        self.assertIn("ClipBoardRecvCallBackFunc: called pText=" + text, log)
        self.assertIn("ClipBoardRecvCallBackFunc: pGMemBlkTop=" + text, log)
        self.assertIn("送信待ち時間中 残り=", log)

    # (fault, holdoff loaded, icon switched, clipboard text afterwards,
    # blocks freed). A busy clipboard keeps the block: the text lands on a
    # later tick, once the timer runs again.
    RECEIVE_FAILURES = [
        ("GlobalAlloc", False, False, "old", 0),
        ("GlobalLock", False, False, "old", 1),
        ("OpenClipboard", True, False, "old", 0),
        ("EmptyClipboard", True, False, "old", 1),
        ("SetClipboardData", True, True, None, 1),
    ]

    def test_receive_failures_follow_the_failure_table(self):
        for fault, holdoff, switched, after, frees in self.RECEIVE_FAILURES:
            with self.subTest(fault=fault):
                old = "old " + fault
                self.settle(old)
                self.freeze()
                try:
                    self.receive_failure(fault, holdoff, switched, after, old, frees)
                finally:
                    self.thaw()
                if fault == "OpenClipboard":
                    new = b"new " + fault.encode()
                    self.assertTrue(wait_until(lambda: self.host.clipboard() == new, 3.0),
                                    tp.read_log(self.a))

    def receive_failure(self, fault, holdoff, switched, after, old, frees):
        log_before = len(tp.read_log(self.a))
        self.host.cmd("arm GlobalFree 1 0 0")  # counted, never failed
        self.host.cmd("arm %s 1 %d 1" % (fault, ERROR_NOT_ENOUGH_MEMORY))
        self.peer.send(tp.packet(b"new " + fault.encode()), port=HOST_PORT, to=self.a.addr)
        line = "ClipBoardRecvCallBackFunc: %s failed" % fault
        self.assertTrue(wait_until(lambda: line in tp.read_log(self.a)[log_before:]),
                        tp.read_log(self.a)[log_before:])
        time.sleep(0.3)
        h, n, icon, _ = self.host.state()
        self.assertEqual(2 if holdoff else 0, h)
        self.assertEqual((10, RECEIVED) if switched else (0, IDLE), (n, icon))
        self.assertEqual(frees, int(self.host.cmd("calls GlobalFree").split()[1]),
                         "the block is freed once, or kept while it waits")
        # The clipboard was closed on every path: it opens, and holds the old
        # text, or nothing after the emptied-then-refused write.
        expected = None if after is None else old.encode()
        self.assertEqual(expected, self.host.clipboard())
        if after is not None:
            self.assertEqual(old, self.a.paste_text())

    # ---- the tick -----------------------------------------------------------

    def test_the_counters_run_down_on_the_tick(self):
        self.settle("tick")
        self.host.cmd("counters 2 3")
        self.assertTrue(wait_until(lambda: self.host.state()[:2] == (0, 0), 3.0))

    # ---- two real programs ------------------------------------------------

    def test_two_programs_share_a_copy(self):
        procs = {}
        for pc in (self.b, self.c):
            procs[pc.name] = tp.start_tavlon(pc, BUILD)
        text = "クリップボード共有テスト smoke"
        self.b.copy_text(text)
        self.assertEqual(text, tp.wait_paste(self.c, text), tp.read_log(self.b))
        # And back the other way, once the hold-offs have run out.
        time.sleep(0.5)
        self.c.copy_text("back from pc3")
        self.assertEqual("back from pc3", tp.wait_paste(self.b, "back from pc3"),
                         tp.read_log(self.c))
        for name, proc in procs.items():
            self.assertIsNone(proc.poll(), "%s: Tavlon.exe ended" % name)

if __name__ == "__main__":
    unittest.main(verbosity=2)
