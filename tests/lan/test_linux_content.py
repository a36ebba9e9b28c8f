#!/usr/bin/env python3
"""The Linux program's clipboard content beyond text, as X programs meet it:
large texts, HTML and PNG pictures read from the program that copied them and
served to the programs that paste, INCR transfers both ways, one ownership
holding every kind of a copy.

The X11 clipboard backend runs alone in `selection_probe` (no network
socket) on a lab PC's display; xclip and python3-xlib play the other
programs.
"""

import os
import random
import struct
import subprocess
import sys
import time
import unittest
import uuid
import zlib

SOURCE = os.environ.get("TAVLON_SOURCE") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("TAVLON_BUILD") or os.path.join(SOURCE, "build", "win32")
sys.path.insert(0, os.path.join(SOURCE, "tools"))

import tavlon_linux as tl  # noqa: E402
import tavlon_pc as tp  # noqa: E402
import xsel  # noqa: E402  (python3-xlib, X only: no network socket)
from lan import Lab  # noqa: E402
from lan import frames  # noqa: E402
from lan import images  # noqa: E402

PORT = tp.PORT  # the lab's NUM_TcpipPort: UDP for datagrams, TCP for content

HINT = "x-kde-passwordManagerHint"


def probe():
    return os.path.join(tl.linux_build(), "selection_probe")


def big_text(size):
    """About `size` bytes of UTF-8: Japanese, emoji, CR LF and LF lines."""
    rng = random.Random(size)
    words = ["クリップボード", "共有", "😀", "🎉", "long text", "漢字とかな", "é", "\t"]
    parts, n = [], 0
    while n < size:
        w = rng.choice(words) + rng.choice([" ", "\r\n", "\n", ""])
        parts.append(w)
        n += len(w.encode("utf-8"))
    return "".join(parts).encode("utf-8")


def picture(width, height, noise):
    """A PNG: flat bands with text-like rows, or (noise) random pixels, which
    hardly compress: a PNG of about 3 bytes a pixel."""
    rng = random.Random(width * height)
    if noise:
        rgb = bytes(rng.getrandbits(8) for _ in range(width * height * 3))
    else:
        row = bytes((x * 7) & 0xFF for x in range(width * 3))
        rgb = b"".join(row if y % 9 else b"\x20" * (width * 3) for y in range(height))
    return images.png_bytes(width, height, rgb)


class X11ContentTest(unittest.TestCase):
    """One lab PC: its display, the probe, and the other X programs."""

    @classmethod
    def setUpClass(cls):
        if not os.access(probe(), os.X_OK):
            raise unittest.SkipTest("no %s (cmake --build --preset linux)" % probe())
        cls.lab = Lab(pcs=1, build=BUILD, warm=False)
        cls.addClassCleanup(cls.lab.close)
        cls.pc = cls.lab.pcs[0]
        cls.text = big_text(1 << 20)
        cls.html = ("<p><b>太字</b> and <i>italic</i> 😀</p>" * 2000).encode("utf-8")
        cls.png = picture(1000, 1000, noise=True)  # about 3 MB

    def start_probe(self, args):
        p = self.pc.start([probe()] + args, stdout=subprocess.PIPE, _warm=False)
        self.addCleanup(self.end, p)
        line = p.stdout.readline()
        self.assertEqual(line.strip(), b"ready", "the probe did not start")
        return p

    def end(self, p):
        if p.poll() is None:
            self.pc.kill(p)
        p.wait(10)
        p.stdout.close()

    def read_type(self, owner_start, target, limit=None, timeout=30):
        """Starts the probe reading `target` of the next copy, then the owner
        (a callable); returns the bytes read (None when refused) and the
        targets listed."""
        out = os.path.join(self.pc.dir, "read-" + uuid.uuid4().hex[:6])
        p = self.start_probe(["read", target, out] + ([str(limit)] if limit else []))
        owner = owner_start()
        try:
            code = p.wait(timeout)
        finally:
            if isinstance(owner, subprocess.Popen):
                self.pc.kill(owner)
                owner.wait(10)
            else:
                owner.close()
        self.assertIn(code, (0, 3), "the probe read no copy")
        with open(out + ".targets") as f:
            listed = f.read().split()
        if code == 3:
            return None, listed
        with open(out, "rb") as f:
            return f.read(), listed

    def test_each_kind_is_read_incr_included_up_to_the_limit(self):
        text, html, png = self.text, self.html, self.png
        copy = {"UTF8_STRING": text, "text/html": html, "image/png": png, HINT: b"secret",
                "application/x-other": b"not ours"}
        cases = [
            # name, target read, limit, bytes expected
            ("1 MB text", "UTF8_STRING", None, text),
            ("HTML", "text/html", None, html),
            ("3 MB picture", "image/png", None, png),
            ("the hint", HINT, None, b"secret"),
            # One byte beyond the limit tells the exchange the owner had more.
            ("a picture beyond the limit", "image/png", 1 << 20, png[:(1 << 20) + 1]),
            ("a type the copy lacks", "STRING", None, None),
        ]
        for name, target, limit, want in cases:
            with self.subTest(name):
                holder = {}

                def own():
                    holder["o"] = xsel.ContentOwner(self.pc.display, copy)
                    return holder["o"]

                got, listed = self.read_type(own, target, limit)
                # The owner's targets that the program knows, in its order.
                self.assertEqual(listed, ["UTF8_STRING", "text/html", "image/png", HINT])
                if want is None:
                    self.assertIsNone(got)
                    continue
                self.assertEqual(len(got), len(want))
                self.assertTrue(got == want, "%s differs" % target)
                if len(copy[target]) > 65536:
                    self.assertEqual(holder["o"].incr_served, [target])

    def test_a_picture_copied_with_xclip_is_read_whole(self):
        def own():
            with open(self._png_file(), "rb") as f:
                return self.pc.start(["xclip", "-selection", "clipboard", "-t", "image/png",
                                      "-i"], stdin=f, _warm=False)

        got, listed = self.read_type(own, "image/png")
        self.assertIn("image/png", listed)
        self.assertTrue(got == self.png, "the PNG differs")

    def _png_file(self):
        path = os.path.join(self.pc.dir, "picture.png")
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(self.png)
        return path

    def paste(self, target):
        r = self.pc._x(["xclip", "-selection", "clipboard", "-o", "-t", target], timeout=30,
                       text=False)
        self.assertEqual(r.returncode, 0, "%s: %s" % (target, r.stderr))
        return r.stdout

    def test_one_ownership_serves_every_kind_incr_included(self):
        files = {}
        for kind, data in (("text", self.text), ("html", self.html), ("png", self.png)):
            files[kind] = os.path.join(self.pc.dir, "own." + kind)
            with open(files[kind], "wb") as f:
                f.write(data)
        cases = [
            # name, what the probe owns, targets listed beside TARGETS and TIMESTAMP
            ("text, HTML and picture", ("text", "html", "png"),
             ["text/plain;charset=utf-8", "UTF8_STRING", "TEXT", "STRING", "text/html",
              "image/png"]),
            ("a picture alone", ("png",), ["image/png"]),
        ]
        for name, kinds, listed in cases:
            with self.subTest(name):
                args = ["own"]
                for kind in kinds:
                    args += ["--" + kind, files[kind]]
                p = self.start_probe(args)
                _, _, targets = xsel.read_target(self.pc.display, "TARGETS")
                self.assertEqual(targets, ["TARGETS", "TIMESTAMP"] + listed)
                wanted = {"text": ("UTF8_STRING", self.text), "html": ("text/html", self.html),
                          "png": ("image/png", self.png)}
                for kind in kinds:
                    target, data = wanted[kind]
                    got, incr, _ = xsel.read_target(self.pc.display, target)
                    self.assertTrue(incr, "%s was not sent in INCR chunks" % target)
                    self.assertTrue(got == data, "%s differs" % target)
                    self.assertTrue(self.paste(target) == data, "xclip's %s differs" % target)
                if "text" not in kinds:
                    got, _, _ = xsel.read_target(self.pc.display, "UTF8_STRING")
                    self.assertIsNone(got, "a text was served for a picture alone")
                # Another program's copy ends the ownership: the probe lets go.
                self.pc.copy_text("someone else")
                self.assertEqual(p.wait(10), 0)
                self.assertEqual(self.pc.paste_text(), "someone else")


def manifest(port, parts, width=0, height=0):
    """An offer's manifest (docs/protocol.md): (kind, bytes) for each part."""
    import hashlib
    import struct
    out = struct.pack("<HBBII", port, len(parts), 0, width, height)
    for kind, data in parts:
        out += struct.pack("<BxxxI", kind, len(data)) + hashlib.sha256(data).digest()
    return out


def read_kind(pc, target, timeout=30):
    r = pc._x(["xclip", "-selection", "clipboard", "-o", "-t", target], timeout=timeout,
              text=False)
    return r.stdout if r.returncode == 0 else None


def wait_kind(pc, target, want, timeout=20):
    """Polls `target` of the PC's clipboard until it holds `want`; the last
    bytes read (None when refused)."""
    deadline = time.monotonic() + timeout
    while True:
        got = read_kind(pc, target)
        if got == want or time.monotonic() > deadline:
            return got
        time.sleep(0.1)


# Run in a lab PC: holds TCP connections to HOST:PORT, every other one sending
# garbage, until killed; prints "connected" once all are open.
CROWD = """
import socket, sys, time
host, port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
socks = []
for i in range(n):
    s = socket.socket()
    s.connect((host, port))
    if i % 2:
        s.send(b"garbage " * 8)
    socks.append(s)
print("connected", flush=True)
time.sleep(120)
"""

# Run in a lab PC: a sender's TCP server on PORT answering each request for
# copy SENDER/SEQUENCE with the one part of KIND in FILE (its manifest
# MANIFEST, hex) as MODE says: "stop" sends half of it and then nothing,
# "silent" nothing at all, "longer" sends it whole and more bytes after,
# "hash" sends it with a byte changed, "whole" as it is. Prints "listening".
STREAMER = """
import socket, struct, sys, time
port, mode, sender, sequence = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
body, manifest, kind = open(sys.argv[5], "rb").read(), bytes.fromhex(sys.argv[6]), int(sys.argv[7])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", port))
s.listen(8)
print("listening", flush=True)
held = []
while True:
    c, _ = s.accept()
    need = 64
    while need > 0:
        need -= len(c.recv(need))
    data = body if mode != "hash" else body[:-1] + bytes([body[-1] ^ 1])
    head = b"TvSt" + bytes([1, 1, 0, 0]) + struct.pack("<QII", sender, sequence, len(manifest))
    chunk = struct.pack("<BBHII", kind, 1, 0, 0, len(data)) + data
    if mode == "stop":
        c.sendall(head + manifest + chunk[:len(chunk) // 2])
    elif mode == "silent":
        pass
    else:
        c.sendall(head + manifest + chunk + (b"extra bytes" if mode == "longer" else b""))
    held.append(c)
"""

# Run in the lab's bridge namespace: every frame through one veth port,
# appended to a file; prints "ready".
SNIFF = """
import socket, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
# A large buffer: a busy machine must not make the capture drop frames.
s.setsockopt(socket.SOL_SOCKET, 33, 64 << 20)  # SO_RCVBUFFORCE
s.bind((sys.argv[1], 0))
out = open(sys.argv[2], "wb")
print("ready", flush=True)
while True:
    out.write(s.recv(70000))
    out.flush()
"""


class LinuxContentTest(unittest.TestCase):
    """pc1 and pc2 run the Linux program with the defaults (offers on, 16 MB);
    pc3 no Tavlon: it records the wire and plays a foreign sender."""

    @classmethod
    def setUpClass(cls):
        if not os.access(tl.program(), os.X_OK):
            raise unittest.SkipTest("no %s (cmake --build --preset linux)" % tl.program())
        cls.lab = Lab(pcs=3, build=BUILD, warm=False)
        cls.addClassCleanup(cls.lab.close)
        cls.lx1, cls.lx2, cls.wire = cls.lab.pcs
        cls.peer = cls.lab.peer(cls.wire)
        cls.procs = {pc.name: tl.start(pc) for pc in (cls.lx1, cls.lx2)}
        cls.text = big_text(1 << 20)
        cls.png = picture(1000, 1000, noise=True)
        cls.html = ("<p><b>太字</b> 😀 %d</p>" % 7 * 500).encode("utf-8")

    def setUp(self):
        time.sleep(0.5)  # every hold-off of the copy before has run out

    def status(self, pc):
        r = tl.run(pc, ["--status"])
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_long_texts_pictures_and_html_cross_whole_in_one_write(self):
        text = self.text.replace(b"\r\n", b"\n")  # an X text's line ends
        cases = [
            # name, the owner's targets, what the other PC serves, status words
            ("1 MB text", {"UTF8_STRING": text}, {"UTF8_STRING": text},
             "最後のコピー: 受信 テキスト (%d バイト)" % len(text)),
            ("3 MB picture alone", {"image/png": self.png},
             {"image/png": self.png, "UTF8_STRING": None},
             "最後のコピー: 受信 画像 1000x1000 (%d バイト)" % len(self.png)),
            ("HTML with its text",
             {"UTF8_STRING": b"caption", "text/html": self.html},
             {"UTF8_STRING": b"caption", "text/html": self.html}, "最後のコピー: 受信 HTML"),
        ]
        for name, targets, served, words in cases:
            with self.subTest(name):
                before = tl.read_log(self.lx2).count("ClipBoardRecvCallBackFunc: pulled")
                with self.peer.listen(PORT) as rec:
                    owner = xsel.ContentOwner(self.lx1.display, targets)
                    try:
                        first = next(t for t, d in served.items() if d is not None)
                        got = wait_kind(self.lx2, first, served[first])
                        self.assertTrue(got == served[first], "%s: %s\n%s" % (
                            first, None if got is None else len(got),
                            tl.read_log(self.lx2)[-2000:]))
                        for target, want in served.items():
                            self.assertTrue(read_kind(self.lx2, target) == want, target)
                    finally:
                        owner.close()
                    with_text = "UTF8_STRING" in targets
                    rec.wait(5 + with_text, 5)
                    time.sleep(0.2)
                    sent = [frames.parse(d[3]) for d in rec.datagrams() if d[1] == self.lx1.addr]
                kinds = [type(d).__name__ + str(getattr(d, "kind", "")) for d in sent]
                # A copy with a text sends its classic datagram first; then an
                # offer in place of the frame, more often than a frame.
                self.assertEqual(kinds, ["Classic"] * with_text + ["Frame3"] * (len(sent) - with_text))
                self.assertGreaterEqual(len(sent) - with_text, 5, kinds)
                log = tl.read_log(self.lx2)
                self.assertEqual(log.count("ClipBoardRecvCallBackFunc: pulled") - before, 1)
                self.assertIn(words, self.status(self.lx2))

    def helper(self, pc, code, args, ready):
        p = pc.start([sys.executable, "-c", code] + [str(a) for a in args],
                     stdout=subprocess.PIPE, _warm=False)
        self.addCleanup(self._end, pc, p)
        self.assertEqual(p.stdout.readline().strip(), ready.encode())
        return p

    @staticmethod
    def _end(pc, p):
        if p.poll() is None:
            pc.kill(p)
        p.wait(10)
        p.stdout.close()

    def offer_from_peer(self, text, port, to, seq):
        """The foreign sender's copy: a tagged classic datagram of `text` and
        the offer of a long text served on `port` of the wire PC."""
        sender = int.from_bytes(os.urandom(8), "little") | 1
        body = ("long " * 400 + text).encode()
        offer = frames.plain_frame(b"Tavlon", manifest(port, [(1, body)]), sender, seq, kind=3)
        self.peer.send_many([frames.classic(b"Tavlon", text.encode(), frames.pairing_tag(seq)),
                             offer], port=PORT, to=to.addr)

    def test_a_faulty_stream_leaves_the_classic_text_and_a_newer_copy_wins(self):
        # A PNG header that claims 100,000 x 100,000 pixels (its CRC right).
        ihdr = b"IHDR" + struct.pack(">IIBBBBB", 100000, 100000, 8, 6, 0, 0, 0)
        huge = (b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + ihdr
                + struct.pack(">I", zlib.crc32(ihdr)) + b"\0" * 100)
        cases = [
            # name, the server's mode, a picture (else a text), a newer copy
            # during the pull, words of the log
            ("a stream that stops", "stop", None, False, "取得に失敗"),
            # Takes the request and never answers: given up after 5 s too.
            ("a sender that never answers", "silent", None, False, "取得に失敗"),
            ("longer than announced", "longer", None, False, "取得に失敗"),
            ("a wrong hash", "hash", None, False, "取得に失敗"),
            ("a newer copy during a stopped pull", "stop", None, True,
             "pull: dropped, a newer copy came"),
            ("a picture claiming 100,000 x 100,000 pixels", "whole", huge, False,
             "画像のヘッダーが不正か大きすぎる (100000x100000)"),
        ]
        for n, (name, mode, image, newer, words) in enumerate(cases):
            with self.subTest(name):
                time.sleep(0.5)
                port = 23460 + n
                sender = int.from_bytes(os.urandom(8), "little") | 1
                seq = 300 + n
                classic_text = "classic %s %s" % (mode, uuid.uuid4().hex[:6])
                body = image or ("long " * 400 + classic_text).encode()
                kind = 3 if image else 1
                path = os.path.join(self.wire.dir, "body-%d" % n)
                with open(path, "wb") as f:
                    f.write(body)
                m = manifest(port, [(kind, body)], *((100000, 100000) if image else ()))
                self.helper(self.wire, STREAMER, [port, mode, sender, seq, path, m.hex(), kind],
                            "listening")
                before = len(tl.read_log(self.lx1))
                offer = frames.plain_frame(b"Tavlon", m, sender, seq, kind=3)
                # A picture alone has no classic datagram: nothing is written
                # and the clipboard keeps what it held.
                want = classic_text.encode() if image is None else read_kind(self.lx1,
                                                                            "UTF8_STRING")
                classic = [] if image else [frames.classic(b"Tavlon", classic_text.encode(),
                                                           frames.pairing_tag(seq))]
                self.peer.send_many(classic + [offer], port=PORT, to=self.lx1.addr)
                if newer:
                    time.sleep(1)
                    want = ("newer copy %s" % uuid.uuid4().hex[:6]).encode()
                    self.peer.send(frames.classic(b"Tavlon", want), port=PORT, to=self.lx1.addr)
                # A stopped stream ends after 5 s; nothing is written after.
                time.sleep(6.5 if mode in ("stop", "silent") else 1.5)
                got = read_kind(self.lx1, "UTF8_STRING")
                log = tl.read_log(self.lx1)[before:]
                self.assertEqual(got, want, log[-2000:])
                self.assertIn(words, log)
                self.assertEqual(log.count("ClipBoardRecvCallBackFunc: called pText="),
                                 0 if image else 1, log)
                self.assertIsNone(self.procs[self.lx1.name].poll())

    def test_two_hundred_idle_or_garbage_connections_do_not_stop_the_serving(self):
        self.helper(self.wire, CROWD, [self.lx1.addr, PORT, 200], "connected")
        text = big_text(300000).replace(b"\r\n", b"\n")
        owner = xsel.ContentOwner(self.lx1.display, {"UTF8_STRING": text})
        try:
            got = wait_kind(self.lx2, "UTF8_STRING", text, 20)
        finally:
            owner.close()
        self.assertTrue(got == text, tl.read_log(self.lx1)[-2000:])
        self.assertIsNone(self.procs[self.lx1.name].poll())

    def test_an_offer_whose_port_nothing_listens_leaves_the_classic_text(self):
        sender = int.from_bytes(os.urandom(8), "little") | 1
        seq = 77
        classic_text = "classic text %s" % uuid.uuid4().hex[:6]
        body = ("long " * 400 + classic_text).encode()
        offer = frames.plain_frame(b"Tavlon", manifest(9, [(1, body)]), sender, seq, kind=3)
        before = tl.read_log(self.lx1)
        self.peer.send_many([frames.classic(b"Tavlon", classic_text.encode(),
                                            frames.pairing_tag(seq)), offer],
                            port=PORT, to=self.lx1.addr)
        got = wait_kind(self.lx1, "UTF8_STRING", classic_text.encode(), 15)
        self.assertEqual(got, classic_text.encode(), tl.read_log(self.lx1)[-3000:])
        log = tl.read_log(self.lx1)[len(before):]
        self.assertIn("取得に失敗", log)
        self.assertIn("取得 成功", self.status(self.lx1))
        self.assertRegex(self.status(self.lx1), r"失敗 [1-9]")


class LinuxContentSettingsTest(unittest.TestCase):
    """Content under other settings: pc1 and pc2 sealed with one passphrase;
    pc2 then with a limit below the copy. The wire between them is captured
    on pc1's port of the bridge."""

    PASSPHRASE = "content passphrase"

    @classmethod
    def setUpClass(cls):
        if not os.access(tl.program(), os.X_OK):
            raise unittest.SkipTest("no %s (cmake --build --preset linux)" % tl.program())
        cls.lab = Lab(pcs=2, build=BUILD, warm=False)
        cls.addClassCleanup(cls.lab.close)
        cls.lx1, cls.lx2 = cls.lab.pcs

    def start(self, pc, settings):
        p = tl.start(pc, settings)
        self.addCleanup(lambda: (p.poll() is None and tl.stop(pc, p)))
        return p

    def test_sealed_content_crosses_and_the_wire_shows_nothing_of_it(self):
        settings = {"NUM_Sealed": 1, "STR_PassWord": self.PASSPHRASE}
        for pc in (self.lx1, self.lx2):
            self.start(pc, settings)
        for pc in (self.lx1, self.lx2):
            deadline = time.monotonic() + 30
            while "seal_key_finished: key ready" not in tl.read_log(pc):
                self.assertLess(time.monotonic(), deadline, "no key")
                time.sleep(0.05)
        capture = os.path.join(self.lab.dir, "wire.bin")
        sniffer = subprocess.Popen(["ip", "netns", "exec", self.lab.bridge_ns, sys.executable,
                                    "-c", SNIFF, "vpc1", capture], stdout=subprocess.PIPE)
        try:
            self.assertEqual(sniffer.stdout.readline().strip(), b"ready")
            text = big_text(200000).replace(b"\r\n", b"\n")
            png = picture(300, 300, noise=True)
            owner = xsel.ContentOwner(self.lx1.display, {"UTF8_STRING": text, "image/png": png})
            try:
                self.assertTrue(wait_kind(self.lx2, "image/png", png, 20) == png,
                                tl.read_log(self.lx2)[-2000:])
                self.assertTrue(read_kind(self.lx2, "UTF8_STRING") == text)
            finally:
                owner.close()
            # The capture is whole once its file stops growing.
            size = -1
            while os.path.getsize(capture) != size:
                size = os.path.getsize(capture)
                time.sleep(0.3)
        finally:
            sniffer.kill()
            sniffer.wait(10)
            sniffer.stdout.close()
        with open(capture, "rb") as f:
            wire = f.read()
        # The whole copy went over this port, sealed: nothing of it shows.
        self.assertGreater(len(wire), len(text) + len(png))
        wire_text = text.replace(b"\n", b"\r\n")
        for at in range(0, len(png) - 16, len(png) // 50):
            self.assertNotIn(png[at:at + 16], wire)
        for at in range(0, len(wire_text) - 16, len(wire_text) // 50):
            self.assertNotIn(wire_text[at:at + 16], wire)
        self.assertNotIn(self.PASSPHRASE.encode(), wire)

    def test_long_texts_all_arrive_over_a_link_losing_ten_percent(self):
        # 10 % of the UDP datagrams to and from pc2 are lost: a copy whose
        # offer is lost is asked for by its classic datagram's tag, one whose
        # classic datagram is lost by any of its offers (TCP is not dropped).
        self.start(self.lx1, {})
        self.start(self.lx2, {})
        self.lab.set_loss(self.lx2, 10)
        self.addCleanup(self.lab.set_loss, self.lx2, 0)
        missed = []
        for i in range(20):
            text = ("%02d " % i).encode() + big_text(200000 + i).replace(b"\r\n", b"\n")
            owner = xsel.ContentOwner(self.lx1.display, {"UTF8_STRING": text})
            try:
                if wait_kind(self.lx2, "UTF8_STRING", text, 10) != text:
                    missed.append(i)
            finally:
                owner.close()
            time.sleep(0.3)
        dropped = self.lab.loss_dropped(self.lx2)
        self.assertEqual(missed, [], tl.read_log(self.lx2)[-3000:])
        self.assertGreater(dropped["in"] + dropped["out"], 0, "the link lost nothing")

    def test_a_copy_beyond_the_receivers_limit_is_not_fetched_and_said_so(self):
        self.start(self.lx1, {})
        self.start(self.lx2, {"NUM_ContentLimitKB": 1024})
        png = picture(1000, 1000, noise=True)  # 3 MB
        owner = xsel.ContentOwner(self.lx1.display, {"image/png": png})
        try:
            deadline = time.monotonic() + 10
            while "not fetched" not in tl.read_log(self.lx2):
                self.assertLess(time.monotonic(), deadline, tl.read_log(self.lx2)[-2000:])
                time.sleep(0.1)
        finally:
            owner.close()
        self.assertIsNone(read_kind(self.lx2, "image/png"))
        r = tl.run(self.lx2, ["--status"])
        self.assertIn("取得しなかったコピー: 上限 1024 KB を超えた", r.stdout)


class LinuxCrowdTest(unittest.TestCase):
    """One Linux PC copies a screenshot; 24 Linux PCs of its segment pull it
    at once from its one server."""

    RECEIVERS = 24

    @classmethod
    def setUpClass(cls):
        if not os.access(tl.program(), os.X_OK):
            raise unittest.SkipTest("no %s (cmake --build --preset linux)" % tl.program())
        cls.lab = Lab(pcs=1 + cls.RECEIVERS, build=BUILD, warm=False)
        cls.addClassCleanup(cls.lab.close)
        cls.sender, cls.receivers = cls.lab.pcs[0], cls.lab.pcs[1:]
        # Started all at once; ready once each holds its UDP socket.
        procs = [(pc, tl.start(pc, {"NUM_DebugLog": 0}, wait=False)) for pc in cls.lab.pcs]
        for pc, proc in procs:
            deadline = time.monotonic() + 20
            while not tl.port_bound(pc, proc):
                if time.monotonic() > deadline:
                    raise RuntimeError("%s: tavlon did not start" % pc.name)
                time.sleep(0.05)

    def test_a_screenshot_reaches_every_receiver_whole(self):
        # A 1920x1080 screenshot-like picture: flat areas and text-like rows.
        width, height = 1920, 1080
        row = bytes((x * 7) & 0xFF for x in range(width * 3))
        flat = b"\xf0" * (width * 3)
        rgb = b"".join(row if y % 16 < 3 else flat for y in range(height))
        png = images.png_bytes(width, height, rgb)
        owner = xsel.ContentOwner(self.sender.display, {"image/png": png})
        start = time.monotonic()
        waiting = {pc.name: pc for pc in self.receivers}
        arrived = {}
        try:
            while waiting and time.monotonic() - start < 30:
                for name, pc in list(waiting.items()):
                    if read_kind(pc, "image/png") == png:
                        arrived[name] = time.monotonic() - start
                        del waiting[name]
                time.sleep(0.05)
        finally:
            owner.close()
        self.assertEqual(sorted(waiting), [], "no screenshot on these PCs")
        print("\n%d receivers: the last had the %d-byte screenshot after %.2f s" % (
            len(arrived), len(png), max(arrived.values())), file=sys.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
