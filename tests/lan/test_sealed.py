#!/usr/bin/env python3
"""Sealed mode as a user meets it: PCs with NUM_Sealed=1 keep their
clipboards in step and nobody else on the LAN can read or change them.

pc1 and pc2 run Tavlon sealed, pc3 runs it classic (the defaults), pc4 runs
no Tavlon: it records the wire and plays the host that is not Tavlon, with
the lab's own sealed-frame codec (tools/lan/sealed.py, python3-cryptography)
for frames that the group's key opens.
"""

import os
import random
import struct
import sys
import time
import unittest
import uuid

SOURCE = os.environ.get("TAVLON_SOURCE") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("TAVLON_BUILD") or os.path.join(SOURCE, "build", "win32")
sys.path.insert(0, os.path.join(SOURCE, "tools"))

import tavlon_linux as tl  # noqa: E402
import tavlon_pc as tp  # noqa: E402
from lan import Lab  # noqa: E402
from lan import sealed  # noqa: E402

PORT = tp.PORT
PASSPHRASE = b"Kumo-7 sora no umi 42"
SEALED = {"NUM_Sealed": 1, "STR_PassWord": PASSPHRASE.decode("ascii")}
KEY_READY = "seal_key_finished: key ready"
DROPPED = "sealed mode, dropped: "


def tag():
    return uuid.uuid4().hex[:6]


def plain_frame(text, passphrase, sender, sequence):
    body = text.encode("utf-8")
    field = passphrase + b"\0" * (32 - len(passphrase))
    return sealed.header(sealed.KIND_PLAIN, sender, sequence, sealed.now_ms(), len(body)) \
        + field + body


def flip(datagram, at, bit=0x01):
    b = bytearray(datagram)
    b[at] ^= bit
    return bytes(b)


class SealedTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(BUILD, "Tavlon.exe")):
            raise unittest.SkipTest("no Tavlon.exe in %s" % BUILD)
        cls.lab = Lab(pcs=4, build=BUILD)
        cls.addClassCleanup(cls.lab.close)
        tp.prepare_lab(cls.lab)
        cls.a, cls.b, cls.classic, cls.wire = cls.lab.pcs
        cls.procs = tp.start_many([(cls.a, SEALED), (cls.b, SEALED), (cls.classic, {})], BUILD)
        cls.peer = cls.lab.peer(cls.wire)
        cls.key = sealed.group_key(PASSPHRASE)
        # The lab's own sender: an id of its own, counting up.
        cls.sender = random.getrandbits(63) | 1
        cls.sequence = 0
        cls.last_event = 0.0
        for pc in (cls.a, cls.b):
            deadline = time.monotonic() + 60
            while KEY_READY not in tp.read_log(pc):
                if time.monotonic() > deadline:
                    raise RuntimeError("%s: no key\n%s" % (pc.name, tp.read_log(pc)))
                time.sleep(0.2)

    def settle(self):
        """Waits out every program's hold-off from the last event."""
        wait = type(self).last_event + 0.5 - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        type(self).last_event = time.monotonic()

    def copy(self, pc, text):
        self.settle()
        pc.copy_text(text)

    def lab_frame(self, text, **kw):
        type(self).sequence += 1
        return sealed.seal(self.key, text, self.sender, self.sequence, **kw)

    def assertPastes(self, pc, text, timeout=10):
        got = tp.wait_paste(pc, text, timeout)
        self.assertEqual(got, text, "%s's clipboard; its log:\n%s" % (pc.name, tp.read_log(pc)))

    def assertClipboardStays(self, pcs, texts, seconds=1.5):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for pc, text in zip(pcs, texts):
                self.assertEqual(pc.paste_text(), text, "%s's clipboard changed\n%s"
                                 % (pc.name, tp.read_log(pc)[-3000:]))
            time.sleep(0.2)

    def common_text(self):
        """Puts one new text on both sealed PCs (from the lab's sender) and
        returns it."""
        text = "共通 %s" % tag()
        self.settle()
        self.peer.send(self.lab_frame(text))
        self.assertPastes(self.a, text)
        self.assertPastes(self.b, text)
        return text

    def test_two_sealed_pcs_keep_in_step_and_the_wire_shows_neither_text_nor_passphrase(self):
        cases = [
            ("a to b", self.a, self.b, "口座番号 %s 1234-5678\n絵文字 😀 한글" % tag()),
            ("b to a", self.b, self.a, "合言葉は見えない %s\n🍣🍺" % tag()),
        ]
        for name, src, dst, text in cases:
            with self.subTest(name):
                before = self.classic.paste_text()
                with self.peer.listen(PORT) as rec:
                    self.copy(src, text)
                    self.assertPastes(dst, text)
                    time.sleep(0.5)
                    heard = [d[3] for d in rec.datagrams()]
                wire = b"".join(heard)
                for needle in (text.split("\n")[0].encode("utf-8"),
                               text.split("\n")[0].encode("cp932"), "😀".encode("utf-8"),
                               PASSPHRASE, PASSPHRASE[:8]):
                    self.assertNotIn(needle, wire)
                mine = [d for d in rec.datagrams() if d[1] == src.addr]
                # Only sealed frames, all of one copy (repeats carry its sequence).
                self.assertTrue(mine, "nothing on the wire")
                for d in mine:
                    self.assertTrue(sealed.is_sealed(d[3]), d[3][:44].hex())
                self.assertEqual(len({d[3][16:20] for d in mine}), 1)
                frame = mine[0][3]
                # The lab's codec opens what Tavlon sealed.
                opened = sealed.open_frame(self.key, frame)
                self.assertIsNotNone(opened, "the group key does not open the frame")
                self.assertEqual(opened.text.replace("\r\n", "\n"), text)
                self.assertLess(abs(opened.time_ms - sealed.now_ms()), 60000)
                self.assertIsNone(sealed.open_frame(sealed.group_key(b"Tavlon"), frame))
                # The classic PC took nothing.
                self.assertClipboardStays([self.classic], [before], 0.5)
                self.assertIn("sealed frame", tp.read_log(self.classic))

    def test_a_frame_sealed_by_the_lab_is_taken(self):
        text = "ラボで封印 %s ✓" % tag()
        self.settle()
        self.peer.send(self.lab_frame(text))
        self.assertPastes(self.a, text)
        self.assertPastes(self.b, text)

    def test_a_classic_pc_and_a_sealed_pc_exchange_nothing(self):
        kept = self.common_text()
        text = "クラシック %s" % tag()
        before = len(tp.read_log(self.a))
        with self.peer.listen(PORT) as rec:
            self.copy(self.classic, text)
            self.assertTrue(rec.wait(1, 5), "the classic PC sent nothing")
            self.assertClipboardStays([self.a, self.b], [kept, kept])
        log = tp.read_log(self.a)[before:]
        self.assertIn(DROPPED + "classic datagram in sealed mode", log)
        self.assertIn(DROPPED + "plain frame in sealed mode", log)
        # ...and the other way: a sealed copy leaves the classic PC alone.
        classic_before = self.classic.paste_text()
        text = "封印側 %s" % tag()
        self.copy(self.a, text)
        self.assertPastes(self.b, text)
        self.assertClipboardStays([self.classic], [classic_before])

    def test_forged_and_replayed_frames_change_no_clipboard(self):
        # A frame of the group, captured on the wire...
        captured_text = "捕獲 %s" % tag()
        with self.peer.listen(PORT) as rec:
            self.copy(self.a, captured_text)
            self.assertPastes(self.b, captured_text)
            time.sleep(0.3)
            captured = [d[3] for d in rec.datagrams() if d[1] == self.a.addr][0]
        # ...then the clipboard changes.
        kept = self.common_text()
        n = len(captured) - sealed.HEADER.size - sealed.NONCE_SIZE - sealed.TAG_SIZE
        forged_text = "偽物 %s" % tag()
        # Not a frame: its first byte is not zero.
        random_bytes = bytes([0xA5]) + bytes(random.getrandbits(8) for _ in range(299))
        # Why each is dropped, on pc2; pc1 drops the ones made from its own
        # frame already for their sender id, its own.
        own = "malformed frame, own sender id"
        cases = [
            ("classic datagram with the right passphrase",
             tp.packet(forged_text.encode("cp932"), PASSPHRASE),
             "classic datagram in sealed mode", None),
            ("plain frame with the right passphrase",
             plain_frame(forged_text, PASSPHRASE, self.sender, 1 << 30),
             "plain frame in sealed mode", None),
            ("captured frame sent again", captured, "repeat or older copy", own),
            ("bit flipped in the header's sequence", flip(captured, 19, 0x40),
             "tag does not verify", own),
            ("bit flipped in the header's time stamp", flip(captured, 21),
             "tag does not verify", own),
            ("bit flipped in the ciphertext", flip(captured, 52 + n // 2),
             "tag does not verify", own),
            ("bit flipped in the tag", flip(captured, len(captured) - 1, 0x80),
             "tag does not verify", own),
            ("bit flipped in the sender id", flip(captured, 8),
             "tag does not verify", "tag does not verify"),
            ("frame sealed with another passphrase",
             sealed.seal(sealed.group_key(b"Tavlon"), forged_text, self.sender, 1 << 30),
             "tag does not verify", None),
            ("frame of the group six minutes old",
             self.lab_frame(forged_text, time_ms=sealed.now_ms() - 360000),
             "time stamp outside 5 minutes", None),
            ("random bytes", random_bytes, "classic datagram in sealed mode", None),
        ]
        for name, datagram, reason, reason_on_a in cases:
            with self.subTest(name):
                before = [len(tp.read_log(pc)) for pc in (self.a, self.b)]
                self.peer.send(datagram)
                self.assertClipboardStays([self.a, self.b], [kept, kept], 0.6)
                for pc, start, why in zip((self.a, self.b), before, (reason_on_a or reason, reason)):
                    log = tp.read_log(pc)[start:]
                    self.assertIn(DROPPED + why, log, "%s did not log it" % pc.name)
        # The sockets stayed: the group's next frame is taken.
        self.common_text()
        for pc in (self.a, self.b):
            self.assertIsNone(self.procs[pc.name].poll(), "%s ended" % pc.name)


class WindowsLinuxSealedTest(unittest.TestCase):
    """Tavlon.exe (CNG) on pc1 and the Linux program (libcrypto) on pc2, both
    sealed with one passphrase, keep in step; pc3 records the wire."""

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(BUILD, "Tavlon.exe")):
            raise unittest.SkipTest("no Tavlon.exe in %s" % BUILD)
        if not os.access(tl.program(), os.X_OK):
            raise unittest.SkipTest("no %s (cmake --build --preset linux)" % tl.program())
        cls.lab = Lab(pcs=3, build=BUILD)
        cls.addClassCleanup(cls.lab.close)
        cls.win, cls.lx, cls.wire = cls.lab.pcs
        tp.prepare_lab(cls.lab)
        tp.start_tavlon(cls.win, BUILD, SEALED)
        cls.lx_proc = tl.start(cls.lx, SEALED)
        cls.addClassCleanup(tl.stop, cls.lx, cls.lx_proc)
        cls.peer = cls.lab.peer(cls.wire)
        cls.key = sealed.group_key(PASSPHRASE)
        for read_log in (lambda: tp.read_log(cls.win), lambda: tl.read_log(cls.lx)):
            deadline = time.monotonic() + 60
            while KEY_READY not in read_log():
                if time.monotonic() > deadline:
                    raise RuntimeError("no key:\n%s" % read_log())
                time.sleep(0.2)

    def test_texts_cross_both_ways_sealed(self):
        cases = [
            ("windows to linux", self.win, self.lx, "窓からペンギンへ %s\n🐧 한글" % tag()),
            ("linux to windows", self.lx, self.win, "ペンギンから窓へ %s\n🪟 é" % tag()),
        ]
        for name, src, dst, text in cases:
            with self.subTest(name):
                time.sleep(0.5)
                with self.peer.listen(PORT) as rec:
                    src.copy_text(text)
                    got = tp.wait_paste(dst, text, 10)
                    self.assertEqual(got, text, "%s\n%s" % (tp.read_log(self.win)[-2000:],
                                                             tl.read_log(self.lx)[-2000:]))
                    time.sleep(0.3)
                    mine = [d[3] for d in rec.datagrams() if d[1] == src.addr]
                self.assertTrue(mine)
                for d in mine:
                    opened = sealed.open_frame(self.key, d)
                    self.assertIsNotNone(opened, d[:44].hex())
                    self.assertEqual(opened.text.replace("\r\n", "\n"), text)


if __name__ == "__main__":
    unittest.main()
