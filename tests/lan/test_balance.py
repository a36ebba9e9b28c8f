#!/usr/bin/env python3
"""The resource balance over a thousand copies each way.

Under Wine a program's memory grows with every copy by the clipboard's own
doing, so a leak of ours would hide in it. What the program takes and gives
back is therefore counted where it is taken (diag/balance.h): global blocks,
heap blocks, sockets, timers, GDI objects, device contexts, threads, the open
clipboard, the status window. pc1 runs exchange_host.exe (the exchange, the real transport and
the tray wired as in Tavlon.exe); it makes 1,000 copies of its own and takes
1,000 copies that pc2, a host of the LAN, sends as a Tavlon sender does (a
classic datagram and its frame). After each round every count must be where
it was before it: once plainly, once with a busy clipboard (another program
holds it now and then while texts arrive, and copies find it busy through
the fault seam; a send fails now and then, so the transport reopens), once
with frames lost (every fifth copy arrives without its frame, every seventh
without its classic datagram). Pictures go both ways too: made a PNG and
decoded again on worker threads, every thread and block comes back.
"""

import os
import random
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
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tavlon_linux as tl  # noqa: E402
import tavlon_pc as tp  # noqa: E402
from lan import Lab  # noqa: E402
from lan import content  # noqa: E402
from lan import frames  # noqa: E402
from lan import images  # noqa: E402
from test_busy import Holder  # noqa: E402
from test_exchange import Host  # noqa: E402

PORT = 23457
COPIES = 1000


def balance(host, timeout=10.0):
    """{kind: count} as the host holds it once it is at rest: its tick
    paused (an icon's hold keeps it running for a second after a receipt),
    no frame repeating, the clipboard closed."""
    deadline = time.monotonic() + timeout
    while True:
        words = host.cmd("balance").split()
        assert words[0] == "balance", words
        held = {k: int(v) for k, v in (w.split("=") for w in words[1:])}
        if (held["timer"] == 0 and held["clipboard"] == 0) or time.monotonic() > deadline:
            return held
        time.sleep(0.1)


def texts(host):
    words = host.cmd("texts").split()
    return int(words[1]), int(words[2])


class BalanceTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        for name in ("exchange_host.exe", "clip_holder.exe"):
            if not os.path.isfile(os.path.join(BUILD, "tests", name)):
                raise unittest.SkipTest("no tests/%s in %s" % (name, BUILD))
        cls.lab = Lab(pcs=2, build=BUILD)
        cls.addClassCleanup(cls.lab.close)
        cls.a, cls.b = cls.lab.pcs
        # Own copies are never held off: one goes out right after the other.
        tp.write_ini(cls.a, {"NUM_TcpipPort": PORT, "NUM_DontSendTime": 0})
        cls.host = Host(cls.a, cls.a.install(cls.lab.host_program("exchange_host")))
        cls.addClassCleanup(cls.host.quit)
        cls.host.cmd("log 0")
        cls.holder = Holder(cls.a, cls.a.install(cls.lab.host_program("clip_holder")))
        cls.peer = cls.lab.peer(cls.b)
        cls.sender = random.getrandbits(62) | 1
        cls.sequence = 0
        # Warm up: what grows once and is kept (conversion buffers, the
        # repeats' copy, the pairing's text) is had before the first count.
        cls.run_round(3, "warm")
        cls.baseline = balance(cls.host)

    @classmethod
    def run_round(cls, count, name, busy_every=0, sendto_every=0, lose_every=(0, 0),
                  hold_clipboard=False, lands=True):
        """`count` copies made on pc1, then `count` sent to it; returns the
        texts sent and received in the round."""
        host = cls.host
        sent_before, received_before = texts(host)
        prefix = "%s-%s" % (name, uuid.uuid4().hex[:4])
        host.proc.stdin.write(("copies %d %s %d %d\n" % (count, prefix, busy_every, sendto_every))
                              .encode("ascii"))
        host.proc.stdin.flush()
        answer = host.next_line(180)
        assert answer.split()[0] == "copies", answer
        no_frame, no_classic = lose_every
        stop = threading.Event()

        def hold_now_and_then():
            while not stop.is_set():
                cls.holder.cmd("hold")
                time.sleep(0.03)
                cls.holder.cmd("release")
                time.sleep(0.07)

        holder = threading.Thread(target=hold_now_and_then) if hold_clipboard else None
        if holder:
            holder.start()
        last = None
        try:
            for i in range(1, count + 1):
                cls.sequence += 1
                seq = cls.sequence
                text = ("%s from the LAN %05d" % (prefix, i)).encode()
                datagrams = []
                if not (no_classic and i % no_classic == 0):
                    datagrams.append(frames.classic(tp.PASSPHRASE, text,
                                                    frames.pairing_tag(seq)))
                if not (no_frame and i % no_frame == 0):
                    datagrams.append(frames.plain_frame(tp.PASSPHRASE, text, cls.sender, seq))
                cls.peer.send_many(datagrams, port=PORT, to=cls.a.addr)
                last = text
                time.sleep(0.008)
        finally:
            stop.set()
            if holder:
                holder.join()
                cls.holder.cmd("release")
        # The last text lands (a busy clipboard's retries take up to a
        # second), then every wait, repeat and hold-off runs out.
        deadline = time.monotonic() + (15 if lands else 0)
        while time.monotonic() < deadline and host.clipboard() != last:
            time.sleep(0.1)
        time.sleep(1.5)
        sent_after, received_after = texts(host)
        return int(answer.split()[1]), sent_after - sent_before, received_after - received_before

    def check_round(self, name, **kw):
        before = balance(self.host)
        copied, sent, received = self.run_round(COPIES, name, **kw)
        self.assertEqual(before, balance(self.host), "%s: what the program holds moved" % name)
        return copied, sent, received

    def test_plain_round_leaves_the_balance_where_it_was(self):
        copied, sent, received = self.check_round("plain")
        self.assertEqual(COPIES, copied)
        # Each copy once; an echo whose notice came after its hold-off ran
        # out may add one.
        self.assertGreaterEqual(sent, COPIES)
        # A text that meets the clipboard busy (Wine's bridge to X opens it
        # too) waits and gives way to a newer one: most are written.
        self.assertGreater(received, COPIES // 2)

    def test_busy_clipboard_round_leaves_the_balance_where_it_was(self):
        mark = len(tp.read_log(self.a))
        self.host.cmd("log 1")
        try:
            copied, sent, received = self.check_round("busy", busy_every=10, sendto_every=50,
                                                      hold_clipboard=True)
        finally:
            self.host.cmd("log 0")
        self.assertEqual(COPIES, copied)
        self.assertGreater(received, 0)
        log = tp.read_log(self.a)[mark:]
        # The busy paths were taken: receipts waited, changes were read on
        # a tick, sends failed and the transport reopened.
        for line in ("ClipBoardRecvCallBackFunc: OpenClipboard failed", "sendto errcode=10050",
                     "open_winsock: called"):
            self.assertIn(line, log, "%s: not in the busy round's log" % line)
        # A waiting receipt ends one of two ways, both of which give its
        # block back: a later tick writes it, or a newer text takes its
        # place (with a text every 9 ms that can be every one of them).
        self.assertTrue("retry_received_text: OpenClipboard succeeded" in log
                        or "a newer text came, the waiting one is given up" in log,
                        "no waiting receipt ended in the busy round's log")
        self.assertGreaterEqual(log.count("クリップボードの内容が変更された: busy-"), COPIES)

    def test_frames_lost_round_leaves_the_balance_where_it_was(self):
        copied, sent, received = self.check_round("lost", lose_every=(5, 7))
        self.assertEqual(COPIES, copied)
        self.assertGreater(received, COPIES // 2)

    def test_the_status_window_opened_and_closed_leaves_the_balance_where_it_was(self):
        def open_and_close(times):
            # Each close takes Wine about 2 s here (it hides a shown window).
            self.host.proc.stdin.write(b"status-window %d\n" % times)
            self.host.proc.stdin.flush()
            self.assertEqual("status-window %d" % times, self.host.next_line(60))

        # Its font is made at the first opening and kept for the next ones.
        first = balance(self.host)
        open_and_close(1)
        before = balance(self.host)
        self.assertEqual(first["gdi"] + 1, before["gdi"])
        open_and_close(5)
        self.assertEqual(before, balance(self.host))

    def test_picture_round_leaves_the_balance_where_it_was(self):
        # Pictures both ways: 20 copied on pc1 (each made a PNG on a worker
        # thread and offered), then 20 offered by pc2 one after the other
        # (each pulled, decoded to a CF_DIB on a worker thread and written in
        # one write, or dropped for the next one on its way).
        width, height = 320, 200
        rgb = bytes((x * 5 + y * 3) & 0xFF for y in range(height) for x in range(width * 3))
        png = images.png_bytes(width, height, rgb)
        path = os.path.join(self.b.dir, "picture.png")
        with open(path, "wb") as f:
            f.write(png)
        server = self.b.start([sys.executable, "-m", "lan.content", "serve", "--port",
                               str(PORT + 1), "--text-file", path, "--image-file", path],
                              stdout=subprocess.PIPE)
        try:
            self.assertEqual(server.stdout.readline().strip(), b"ready")
            before = balance(self.host)
            self.host.proc.stdin.write(b"pictures 20 %d %d\n" % (width, height))
            self.host.proc.stdin.flush()
            self.assertEqual("pictures 20", self.host.next_line(120))
            received_before = texts(self.host)[1]
            for i in range(20):
                type(self).sequence += 1
                self.peer.send(content.plain_offer(tp.PASSPHRASE, [(content.IMAGE, png)],
                                                   self.sender, self.sequence, PORT + 1, width,
                                                   height), port=PORT, to=self.a.addr)
                time.sleep(0.02 if i % 2 else 0.3)
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline and texts(self.host)[1] == received_before:
                time.sleep(0.1)
            time.sleep(1.5)
            self.assertGreater(texts(self.host)[1], received_before)
            self.assertEqual(before, balance(self.host), "pictures: what the program holds moved")
        finally:
            self.b.kill(server)

    def test_a_block_left_unfreed_shows_in_the_balance(self):
        # The check itself: a received text whose write fails is freed; with
        # that free made to fail, one global block stays held.
        before = balance(self.host)
        self.host.cmd("arm SetClipboardData 1 5 1")
        self.host.cmd("arm GlobalFree 1 5 1")
        type(self).sequence += 1
        text = b"never written"
        self.peer.send_many([frames.plain_frame(tp.PASSPHRASE, text, self.sender, self.sequence)],
                            port=PORT, to=self.a.addr)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.host.cmd("calls GlobalFree") != "calls 1":
            time.sleep(0.05)
        self.host.cmd("reset-faults")
        after = balance(self.host)
        self.assertEqual(before["global"] + 1, after["global"], after)
        self.assertEqual({k: v for k, v in before.items() if k != "global"},
                         {k: v for k, v in after.items() if k != "global"})


class ExitTest(unittest.TestCase):
    """exchange_host.exe on a PC of its own, serving: when its window is
    destroyed (the program ends), every content socket and timer goes with
    it; only the transport's socket is left to Winsock's clean-up."""

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(BUILD, "tests", "exchange_host.exe")):
            raise unittest.SkipTest("no tests/exchange_host.exe in %s" % BUILD)
        cls.lab = Lab(pcs=1, build=BUILD)
        cls.addClassCleanup(cls.lab.close)
        cls.pc = cls.lab.pcs[0]

    def test_the_window_destroyed_leaves_no_content_socket_or_timer(self):
        tp.write_ini(self.pc, {"NUM_TcpipPort": PORT})
        host = Host(self.pc, self.pc.install(self.lab.host_program("exchange_host")))
        self.addCleanup(host.proc.wait, 30)
        # The transport's own sockets and the listener.
        idle = balance(host, timeout=0)
        # Three connections that ask nothing: each holds a socket of the
        # host, and their request time-out keeps the content timer armed.
        flood = self.pc.start([sys.executable, "-m", "lan.content", "flood", "--to", self.pc.addr,
                               "--port", PORT, "--count", 3, "--hold", 6])
        self.addCleanup(flood.wait, 30)
        deadline = time.monotonic() + 4
        held = balance(host, timeout=0)
        while held["socket"] < idle["socket"] + 3 and time.monotonic() < deadline:
            time.sleep(0.05)
            held = balance(host, timeout=0)
        self.assertEqual(held["socket"], idle["socket"] + 3, (idle, held))
        self.assertGreaterEqual(held["timer"], 1, held)
        self.assertEqual(host.cmd("quit"), "bye")
        words = host.next_line(30).split()
        self.assertEqual(words[:2], ["exit", "balance"], words)
        left = {k: int(v) for k, v in (w.split("=") for w in words[2:])}
        self.assertEqual(host.proc.wait(30), 0)
        # The listener and the three connections closed; the transport's
        # sockets (the datagram socket, the address watch) are Winsock's
        # clean-up's at the process's end.
        self.assertEqual(left["socket"], idle["socket"] - 1, (idle, left))
        self.assertEqual(left["timer"], 0, left)


class LinuxLeakTest(unittest.TestCase):
    """The Linux program of the native build (AddressSanitizer and its leak
    checker compiled in) takes 1,000 copies from the LAN and makes 300 of
    its own, then ends on SIGTERM: at its exit nothing it allocated may be
    left unreachable (the checker fails the exit code and says so)."""

    NATIVE = os.path.join(SOURCE, "build", "native")

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(cls.NATIVE, "tavlon")):
            raise unittest.SkipTest("no tavlon in %s" % cls.NATIVE)
        cls.lab = Lab(pcs=2, build=BUILD, warm=False)
        cls.addClassCleanup(cls.lab.close)
        cls.lx, cls.b = cls.lab.pcs
        cls.peer = cls.lab.peer(cls.b)

    def test_copies_each_way_leave_nothing_unreachable_at_exit(self):
        env = {"ASAN_OPTIONS": "detect_leaks=1", "LSAN_OPTIONS": "exitcode=23"}
        proc = tl.start(self.lx, {"NUM_DontSendTime": 0}, env=env, build=self.NATIVE)
        try:
            run = uuid.uuid4().hex[:4]
            sender = random.getrandbits(62) | 1
            for i in range(1, 301):
                # Each is read before the next takes the clipboard from it.
                text = "linux copy %s %05d" % (run, i)
                self.lx.copy_text(text)
                tl.wait_clipboard_logged(self.lx, text, time.monotonic() + 5)
            last = None
            for i in range(1, COPIES + 1):
                last = ("from the LAN %s %05d" % (run, i)).encode()
                self.peer.send_many([frames.classic(tp.PASSPHRASE, last, frames.pairing_tag(i)),
                                     frames.plain_frame(tp.PASSPHRASE, last, sender, i)],
                                    port=tp.PORT, to=self.lx.addr)
                time.sleep(0.002)
            self.assertEqual(last.decode(), tp.wait_paste(self.lx, last.decode(), 20),
                             tl.read_log(self.lx)[-2000:])
        finally:
            code = tl.stop(self.lx, proc, timeout=60)
        output = tl.output(self.lx)
        self.assertNotIn("LeakSanitizer", output, output)
        self.assertEqual(0, code, output)
        log = tl.read_log(self.lx)
        self.assertGreaterEqual(log.count(tl.CLIPBOARD_CHANGED + "linux copy %s" % run), 300)


if __name__ == "__main__":
    unittest.main()
