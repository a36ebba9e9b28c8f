#!/usr/bin/env python3
"""When a copy may be offered, as a user meets it: a Windows PC whose TCP port
another program holds sends its long texts as before offers and offers no
picture (an offer would name a port where nothing of ours listens), and says
why; the Linux program with frames off opens no TCP port at all, so that a
classic-only wire shows nothing more.

    pc1  Tavlon; another program listens on its TCP port before it starts
    pc2  Tavlon, a receiver
    pc3  no Tavlon: records the wire, tries the TCP ports
    pc4  the Linux program
"""

import os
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

import tavlon_linux as tl  # noqa: E402
import tavlon_pc as tp  # noqa: E402
from lan import Lab  # noqa: E402
from lan import frames  # noqa: E402

PORT = tp.PORT

# Another program on the PC: holds TCP port PORT, accepts and says nothing.
HOLDER = """
import socket, sys, time
s = socket.socket()
s.bind(("", int(sys.argv[1])))
s.listen(8)
print("listening", flush=True)
time.sleep(600)
"""

# Tries TCP port PORT of each address: "open" or the error's name for each.
KNOCK = """
import socket, sys
for host in sys.argv[2:]:
    s = socket.socket()
    s.settimeout(3)
    try:
        s.connect((host, int(sys.argv[1])))
        print(host, "open")
    except OSError as e:
        print(host, type(e).__name__)
    s.close()
"""


def long_text(mark):
    """About 30 KB of Japanese and ASCII lines: beyond one datagram, beyond
    the classic cut of 8,000 bytes."""
    line = "日本語のテキスト %s ASCII too\r\n" % mark
    return "".join("%05d %s" % (i, line) for i in range(1000))


def kinds_of(rec, pc):
    """The kinds of the datagrams `pc` sent, in order: Classic, Frame1 (a
    plain frame), Frame3 (an offer)."""
    return [type(d).__name__ + str(getattr(d, "kind", ""))
            for d in (frames.parse(d[3]) for d in rec.datagrams() if d[1] == pc.addr)]


class ListenerTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(BUILD, "Tavlon.exe")):
            raise unittest.SkipTest("no Tavlon.exe in %s" % BUILD)
        if not os.access(tl.program(), os.X_OK):
            raise unittest.SkipTest("no %s (cmake --build --preset linux)" % tl.program())
        cls.lab = Lab(pcs=4, build=BUILD, warm=False)
        cls.addClassCleanup(cls.lab.close)
        cls.a, cls.b, cls.wire, cls.lx = cls.lab.pcs
        tp.prepare_lab(types.SimpleNamespace(pcs=[cls.a, cls.b]))
        cls.holder = cls.a.start([sys.executable, "-c", HOLDER, str(PORT)],
                                 stdout=subprocess.PIPE, _warm=False)
        cls.addClassCleanup(cls.holder.stdout.close)
        if cls.holder.stdout.readline().strip() != b"listening":
            raise RuntimeError("the holder of TCP port %d did not start" % PORT)
        cls.procs = tp.start_many([(cls.a, {}), (cls.b, {})], BUILD)
        cls.image_clip = cls.a.install(cls.lab.host_program("image_clip"))
        cls.peer = cls.lab.peer(cls.wire)

    def knock(self, *pcs):
        """{pc.name: "open" or the connect's error} for TCP port PORT."""
        r = self.wire.run([sys.executable, "-c", KNOCK, str(PORT)] + [pc.addr for pc in pcs])
        self.assertEqual(r.returncode, 0, r.stderr)
        by_addr = dict(line.split() for line in r.stdout.splitlines())
        return {pc.name: by_addr.get(pc.addr) for pc in pcs}

    def test_a_pc_whose_tcp_port_is_taken_sends_as_before_offers_and_says_why(self):
        log = tp.read_log(self.a)
        self.assertIn("link_listen: TCP port %d errcode=" % PORT, log)
        mark = uuid.uuid4().hex[:6]
        text = long_text(mark)
        time.sleep(0.5)
        with self.peer.listen(PORT) as rec:
            self.a.copy_text(text)
            # The receiver gets the copy as before offers: its frame, cut as
            # the classic datagram is cut, never the whole text.
            deadline = time.monotonic() + 20
            got = None
            while time.monotonic() < deadline:
                try:
                    got = self.b.paste_text(timeout=5)
                except Exception:  # nothing owns the clipboard yet
                    got = ""
                if mark in got:
                    break
                time.sleep(0.1)
            want = text.replace("\r\n", "\n")
            self.assertTrue(mark in got and want.startswith(got) and 7000 < len(got.encode(
                "cp932")) <= 8000, "pc2 pastes %d characters; its log:\n%s"
                % (len(got), tp.read_log(self.b)[-2000:]))
            time.sleep(1.5)
            sent = kinds_of(rec, self.a)
            self.assertEqual(sent[0], "Classic", sent)
            self.assertIn("Frame1", sent)
            self.assertNotIn("Frame3", sent)
            # A picture alone is not offered at all, and the log says why.
            time.sleep(0.5)
            before = len(rec.datagrams())
            r = self.a.run([self.image_clip, "put-dib", 320, 200, 3, "screen", "xrgb"],
                           timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            deadline = time.monotonic() + 10
            why = "offer: TCP port %d is not open" % PORT
            while why not in tp.read_log(self.a) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertIn(why, tp.read_log(self.a))
            time.sleep(1.0)
            self.assertEqual([d for d in rec.datagrams()[before:] if d[1] == self.a.addr], [])
        self.assertIn(mark, self.b.paste_text(timeout=5))
        # The receiver still listens where the sender could not.
        self.assertEqual(self.knock(self.b), {self.b.name: "open"})

    def test_the_linux_program_listens_only_while_offers_are_on(self):
        rows = [
            # settings, TCP port open, the kinds a long text goes as
            ({"NUM_SendFrames": 0}, "ConnectionRefusedError", ["Classic"]),
            ({"NUM_SendFrames": 0, "NUM_Sealed": 1, "STR_PassWord": "other group"}, "open",
             None),
            ({}, "open", ["Classic", "Frame3"]),
            ({"NUM_ContentLimitKB": 0}, "ConnectionRefusedError", ["Classic", "Frame1"]),
        ]
        for settings, port, kinds in rows:
            with self.subTest(settings=settings):
                proc = tl.start(self.lx, settings)
                try:
                    self.assertEqual(self.knock(self.lx), {self.lx.name: port},
                                     tl.read_log(self.lx)[-2000:])
                    if kinds is None:
                        continue
                    time.sleep(0.5)
                    with self.peer.listen(PORT) as rec:
                        self.lx.copy_text(long_text(uuid.uuid4().hex[:6]))
                        rec.wait(len(kinds), 5)
                        time.sleep(1.0)
                        sent = kinds_of(rec, self.lx)
                    self.assertEqual(sorted(set(sent)), kinds, sent)
                finally:
                    tl.stop(self.lx, proc)


if __name__ == "__main__":
    unittest.main()
