#!/usr/bin/env python3
"""Texts arrive whole: Unicode copies between Tavlon PCs of the virtual LAN,
carried by the frame beside the classic datagram, as a user meets them.

One lab for the class:
    pc1  Tavlon with the defaults (frames on): the usual sender
    pc2  Tavlon with the defaults: the usual receiver
    pc3  Tavlon with NUM_ClpTextLen=10: cuts on both sides
    pc4  Tavlon with NUM_SendFrames=0: a classic wire, frames still understood
    pc5  no Tavlon: the foreign peer, which records the wire, judges it as a
         program that knows only the classic datagram does, and sends
         datagrams of its own (tools/lan/frames.py, written from
         docs/protocol.md)
"""

import os
import re
import sys
import time
import unittest
import uuid

SOURCE = os.environ.get("TAVLON_SOURCE") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("TAVLON_BUILD") or os.path.join(SOURCE, "build", "win32")
sys.path.insert(0, os.path.join(SOURCE, "tools"))

import tavlon_pc as tp  # noqa: E402
from lan import Lab  # noqa: E402
from lan import frames  # noqa: E402

PORT = tp.PORT
PASS = tp.PASSPHRASE
# A tagged classic datagram's wait for its frame's repeats (clip/pairing.h).
PAIRING_WAIT_MS = 120
# Copies of each frame (NUM_FrameRepeats, default 3).
REPEATS = 3
TICK = 0.1
# Japanese, an emoji, Hangul, a Latin accent, the fullwidth tilde and the wave
# dash that Linux programs write: most of it has no CP932 form.
UNICODE = "日本語 😀 한 é ～ 〜"
LOG_TIME = re.compile(r"^\s*(\d+):(\d+):(\d+)\.(\d+) ")


def tag():
    return uuid.uuid4().hex[:6]


def log_ms(line):
    """The time of a log line in ms (its h:mm:ss.mmm prefix)."""
    m = LOG_TIME.match(line)
    h, mi, s, ms = (int(g) for g in m.groups())
    return ((h * 60 + mi) * 60 + s) * 1000 + ms


class FramesTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(BUILD, "Tavlon.exe")):
            raise unittest.SkipTest("no Tavlon.exe in %s" % BUILD)
        cls.lab = Lab(pcs=5, build=BUILD)
        cls.addClassCleanup(cls.lab.close)
        tp.prepare_lab(cls.lab)
        cls.a, cls.b, cls.small, cls.classic, cls.wire = cls.lab.pcs
        cls.procs = tp.start_many([
            (cls.a, {}), (cls.b, {}),
            (cls.small, {"NUM_ClpTextLen": 10}),
            (cls.classic, {"NUM_SendFrames": 0}),
        ], BUILD)
        cls.peer = cls.lab.peer(cls.wire)
        cls.last_event = 0.0
        cls.sender_ids = iter(range(0x5EED0001, 0x5EEDFFFF))

    # --- helpers -------------------------------------------------------------

    def copy(self, pc, text):
        """Copies on a PC once every hold-off of the last copy has run out."""
        wait = type(self).last_event + 0.5 - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        pc.copy_text(text)
        type(self).last_event = time.monotonic()

    def settle(self):
        """Waits out the receivers' hold-off before the peer sends again."""
        wait = type(self).last_event + 0.5 - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        type(self).last_event = time.monotonic()

    def assertPastes(self, pc, text, timeout=10):
        got = tp.wait_paste(pc, text, timeout)
        self.assertEqual(got, text, "%s's clipboard; its log:\n%s"
                         % (pc.name, tp.read_log(pc)[-3000:]))

    def assertPastesBytes(self, pc, data, timeout=10):
        self.assertPastes(pc, data.decode("utf-8"), timeout)
        self.assertEqual(pc.paste_bytes(), data)

    def heard(self, rec, pc, count, timeout=5):
        """The datagrams from `pc` parsed, once `count` of them have come
        (and a little longer, so that one too many would show)."""
        deadline = time.monotonic() + timeout
        while (len([d for d in rec.datagrams() if d[1] == pc.addr]) < count
               and time.monotonic() < deadline):
            time.sleep(0.02)
        time.sleep(0.3)
        return [d[3] for d in rec.datagrams() if d[1] == pc.addr]

    def log_since(self, pc, mark):
        return tp.read_log(pc)[mark:]

    def writes(self, log):
        """The clipboard writes of a receiver in a stretch of its log: one
        line each, the classic callback's or the frame's."""
        return [line for line in log.splitlines()
                if "ClipBoardRecvCallBackFunc: called" in line
                or "ClipBoardRecvFrameFunc: called" in line]

    def frame_from_peer(self, utf8, sequence=1, sender=None, passphrase=PASS, **kw):
        if sender is None:
            sender = next(self.sender_ids)
        return frames.plain_frame(passphrase, utf8, sender, sequence, **kw)

    # --- a copy on the wire and on the other PCs -------------------------------

    def test_unicode_text_copied_on_one_display_pastes_whole_on_two_others(self):
        text = UNICODE + " " + tag()
        marks = {pc.name: len(tp.read_log(pc)) for pc in (self.b, self.classic)}
        with self.peer.listen(PORT) as rec:
            self.copy(self.a, text)
            self.assertPastesBytes(self.b, text.encode("utf-8"))
            self.assertPastesBytes(self.classic, text.encode("utf-8"))
            sent = self.heard(rec, self.a, 1 + REPEATS)
        self.assertEqual(len(sent), 1 + REPEATS, [frames.parse(d) for d in sent])
        # The frame goes out NUM_FrameRepeats times, byte for byte the same.
        self.assertEqual(sent[1:], [sent[1]] * REPEATS)
        classic, frame = frames.parse(sent[0]), frames.parse(sent[1])
        # The classic datagram first, exactly as before but for its pairing
        # tag; the CP932 form has "?" for what CP932 lacks.
        self.assertIsInstance(classic, frames.Classic)
        cp932 = classic.text
        self.assertTrue(cp932.startswith("日本語 ".encode("cp932")), cp932)
        self.assertIn(b"?", cp932)
        self.assertEqual(sent[0], frames.classic(PASS, cp932, classic.tag))
        # Then the frame of the same copy, its text UTF-8 and whole.
        self.assertIsInstance(frame, frames.Frame)
        self.assertEqual((frame.version, frame.kind), (1, frames.KIND_PLAIN))
        self.assertEqual(frame.text, text.encode("utf-8"))
        self.assertEqual(frame.passphrase, frames.field(PASS))
        self.assertEqual(frame.size, 72 + frame.length)
        self.assertNotEqual(frame.sender, 0)
        self.assertNotEqual(classic.tag, 0)
        self.assertEqual(classic.tag, frames.pairing_tag(frame.sequence))
        self.assertLess(abs(frame.time_ms - time.time() * 1000), 60000)
        # A program that knows only the classic datagram takes the classic
        # text and drops the frame, whatever its passphrase.
        self.assertEqual(frames.classic_receiver(sent[0], PASS), cp932)
        for passphrase in (PASS, b"", b"Other"):
            for capacity in (8000, 65535):
                self.assertIsNone(frames.classic_receiver(sent[1], passphrase, capacity))
        # One whose buffer just holds the classic datagram loses the frame only.
        self.assertEqual(frames.classic_receiver(sent[0], PASS, len(cp932)), cp932)
        self.assertIsNone(frames.classic_receiver(sent[1], PASS, len(cp932)))
        # Each receiver wrote the copy once, from its frame.
        for pc in (self.b, self.classic):
            log = self.log_since(pc, marks[pc.name])
            self.assertEqual([w.split()[1] for w in self.writes(log)],
                             ["ClipBoardRecvFrameFunc:"], log)

    def test_a_restarted_sender_counts_anew_and_its_copies_still_arrive_whole(self):
        ids = []
        for round_ in ("before", "after"):
            if round_ == "after":
                # Ended and started again: a new sender id, sequence from 1.
                self.a.kill(self.procs[self.a.name])
                self.procs[self.a.name].wait(10)
                self.procs[self.a.name] = tp.start_tavlon(self.a, BUILD)
                # Past the hold-off that the text on the clipboard at start-up loads.
                time.sleep(1.0)
            text = "%s %s restart %s" % (UNICODE, round_, tag())
            mark = len(tp.read_log(self.b))
            with self.peer.listen(PORT) as rec:
                self.copy(self.a, text)
                self.assertPastesBytes(self.b, text.encode("utf-8"))
                sent = self.heard(rec, self.a, 2)
            frame = frames.parse(sent[1])
            ids.append((frame.sender, frame.sequence))
            log = self.log_since(self.b, mark)
            self.assertEqual([w.split()[1] for w in self.writes(log)],
                             ["ClipBoardRecvFrameFunc:"], log)
        (before_id, before_seq), (after_id, after_seq) = ids
        self.assertNotEqual(before_id, after_id, "a start draws a new sender id")
        self.assertEqual(after_seq, 1)
        self.assertGreaterEqual(before_seq, 1)

    def test_each_copy_is_one_write_whatever_the_network_does_to_its_datagrams(self):
        cases = [
            # name, the datagrams as (kind, ...) in the order they arrive
            ("in order", ["classic", "frame"]),
            ("frame first", ["frame", "classic"]),
            ("frame twice", ["classic", "frame", "frame"]),
            ("frame first and twice", ["frame", "frame", "classic"]),
            ("classic datagram lost", ["frame"]),
        ]
        for number, (name, order) in enumerate(cases):
            with self.subTest(name):
                self.settle()
                text = "%s 〜 %s" % (name, tag())
                sender = next(self.sender_ids)
                # A tag of its own: the receiver remembers a copy's tag for 2 s.
                sequence = 0x700 + number
                made = {
                    "classic": frames.classic(PASS, b"classic " + tag().encode(),
                                              frames.pairing_tag(sequence)),
                    "frame": self.frame_from_peer(text.encode("utf-8"), sequence, sender),
                }
                mark = len(tp.read_log(self.b))
                self.peer.send_many([made[k] for k in order], port=PORT, to=self.b.addr)
                self.assertPastes(self.b, text)
                time.sleep(3 * TICK)
                log = self.log_since(self.b, mark)
                self.assertEqual(len(self.writes(log)), 1, log)
                self.assertEqual(tp.wait_paste(self.b, text, 0.5), text)

    def test_classic_datagram_whose_frame_is_lost_is_written_once_the_repeats_are_over(self):
        self.settle()
        text = "frame lost " + tag()
        mark = len(tp.read_log(self.b))
        self.peer.send(frames.classic(PASS, text.encode(), 0x1234), port=PORT, to=self.b.addr)
        self.assertPastes(self.b, text)
        lines = self.log_since(self.b, mark).splitlines()
        waits = [ln for ln in lines if "tag=4660 waits for its frame" in ln]
        written = [ln for ln in lines if "no frame came, the classic text is written" in ln]
        self.assertEqual((len(waits), len(written)), (1, 1), lines)
        # It waits out the frame's repeats (up to 80 ms, and jitter: 120 ms),
        # then goes on the first tick after that.
        waited = log_ms(written[0]) - log_ms(waits[0])
        self.assertGreaterEqual(waited, PAIRING_WAIT_MS - 20, lines)  # the log's clock: 16 ms steps
        self.assertLessEqual(waited, PAIRING_WAIT_MS + 1.5 * TICK * 1000, lines)

    def test_classic_sender_reaches_frame_aware_pcs_at_once(self):
        self.settle()
        text = "classic sender " + tag()
        mark = len(tp.read_log(self.b))
        self.peer.send(frames.classic(PASS, text.encode()), port=PORT, to=self.b.addr)
        self.assertPastes(self.b, text)
        log = self.log_since(self.b, mark)
        self.assertNotIn("waits for its frame", log)
        self.assertEqual(len(self.writes(log)), 1, log)

    def test_with_send_frames_off_only_classic_datagrams_go_out(self):
        text = UNICODE + " classic wire " + tag()
        with self.peer.listen(PORT) as rec:
            self.copy(self.classic, text)
            sent = self.heard(rec, self.classic, 1)
        self.assertEqual(len(sent), 1, [frames.parse(d) for d in sent])
        classic = frames.parse(sent[0])
        self.assertIsInstance(classic, frames.Classic)
        self.assertEqual(classic.tag, 0)
        self.assertEqual(sent[0], frames.classic(PASS, classic.text))
        # The other PCs get the CP932 form, as from any classic sender.
        self.assertPastes(self.b, classic.text.decode("cp932"))

    def notepad(self, pc, text=None):
        """Wine's notepad on a PC (with a UTF-8 file holding `text`), the
        pointer resting on its window so that keys reach it; its window."""
        argv = ["notepad.exe"]
        if text is not None:
            name = "note-%s.txt" % tag()
            with open(os.path.join(tp.app_dir(pc), name), "wb") as f:
                f.write(b"\xef\xbb\xbf" + text.encode("utf-8"))
            argv.append(name)
        proc = pc.start(argv, cwd=tp.app_dir(pc))
        self.addCleanup(self.end, pc, proc)
        window = pc.find_window(cls="Notepad", timeout=30)
        self.assertIsNotNone(window, "%s: no notepad window" % pc.name)
        left, top, right, bottom = window.rect
        pc.xdotool("mousemove", (left + right) // 2, (top + bottom) // 2)
        return window

    @staticmethod
    def end(pc, proc):
        pc.kill(proc)
        proc.wait(10)

    def edit_text(self, pc, window):
        edits = [c for c in pc.controls(window.hwnd) if c.cls.lower() == "edit"]
        self.assertEqual(len(edits), 1, pc.controls(window.hwnd))
        return pc.wintool("text", "0x%x" % edits[0].hwnd).rstrip("\n")

    def test_text_copied_in_notepad_pastes_whole_in_notepad_on_another_pc(self):
        text = UNICODE + " notepad " + tag()
        window = self.notepad(self.a, text)
        self.settle()
        self.a.key("ctrl+a")
        self.a.key("ctrl+c")
        type(self).last_event = time.monotonic()
        self.assertPastesBytes(self.b, text.encode("utf-8"))
        other = self.notepad(self.b)
        self.b.key("ctrl+v")
        deadline = time.monotonic() + 10
        while self.edit_text(self.b, other) != text and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.edit_text(self.b, other), text)
        self.assertEqual(self.edit_text(self.a, window), text)

    # --- lengths ---------------------------------------------------------------

    def test_a_cut_copy_carries_the_characters_its_classic_datagram_carries(self):
        # pc3 holds 10 bytes: its classic datagram is cut there, by bytes.
        cases = [
            # name, copied text, what the frame carries (and pc2 pastes)
            ("the cut splits a double-byte character", "aあいうえおかきく", "aあいうえお"),
            ("the cut falls between characters", "abあいうえおか", "abあいうえ"),
            ("the cut splits an emoji's two '?'", "abcdefghi😀xyz", "abcdefghi😀"),
            ("ASCII", "0123456789abcdef", "0123456789"),
        ]
        for name, text, carried in cases:
            with self.subTest(name):
                with self.peer.listen(PORT) as rec:
                    self.copy(self.small, text)
                    self.assertPastes(self.b, carried)
                    sent = self.heard(rec, self.small, 1 + REPEATS)
                classic, frame = frames.parse(sent[0]), frames.parse(sent[1])
                # Windows' CP932 form of an emoji is "??", one "?" a half.
                cp932 = text.replace("😀", "??").encode("cp932")
                self.assertEqual(classic.text, cp932[:10])
                self.assertEqual(frame.text, carried.encode("utf-8"))

    def test_a_receiver_cuts_a_frame_at_a_character_boundary_for_its_capacity(self):
        cases = [
            ("a double-byte character split", "aあいうえおかきく", "aあいうえお"),
            ("between characters", "abあいうえおか", "abあいうえ"),
            ("an emoji split", "abcdefghi😀xyz", "abcdefghi😀"),
            ("within capacity", "あいう", "あいう"),
        ]
        for name, text, kept in cases:
            with self.subTest(name):
                self.settle()
                mark = len(tp.read_log(self.small))
                # The frame alone: pc3's buffer of 54 bytes could not even
                # hold this copy's classic datagram.
                self.peer.send(self.frame_from_peer(text.encode("utf-8")), port=PORT,
                               to=self.small.addr)
                self.assertPastes(self.small, kept)
                self.assertEqual(len(self.writes(self.log_since(self.small, mark))), 1)

    def test_a_long_text_reaches_a_receiver_whose_classic_buffer_is_small(self):
        text = "長いテキスト" * 200 + tag()  # 3,600 UTF-8 bytes, 2,400 CP932 bytes
        with self.peer.listen(PORT) as rec:
            self.copy(self.a, text)
            self.assertPastes(self.b, text)
            # pc3's classic datagram of 2,444 bytes fails its buffer of 54;
            # the copy, too long for one unfragmented frame, is offered and
            # pulled whole (NUM_ClpTextLen bounds datagrams, not pulls).
            self.assertPastes(self.small, text)
            sent = self.heard(rec, self.a, 2)
        self.assertEqual(sent[1][5], 3)  # an offer (kind 3), not a frame
        self.assertIn("l_recv_winsock: recvfrom errcode=10040", tp.read_log(self.small))

    # --- bad frames ------------------------------------------------------------

    def test_bad_frames_are_dropped_with_one_line_and_the_socket_stays(self):
        good = self.frame_from_peer("ok".encode("utf-8"))
        cases = [
            ("shorter than its fixed part", good[:60], "shorter than its fixed part"),
            ("unknown version", self.frame_from_peer(b"v", version=2), "unknown version"),
            ("unknown kind", self.frame_from_peer(b"k", kind=9), "unknown kind"),
            ("length beyond the datagram", self.frame_from_peer(b"abc", length=4),
             "length beyond the datagram"),
            ("invalid UTF-8", self.frame_from_peer(b"\xed\xa0\x80"), "invalid UTF-8"),
            ("a zero byte in the text", self.frame_from_peer(b"a\0b"), "invalid UTF-8"),
            ("another passphrase", self.frame_from_peer(b"x", passphrase=b"Other"),
             "passphrase differs"),
        ]
        for name, data, reason in cases:
            with self.subTest(name):
                self.settle()
                marker = "after %s %s" % (name, tag())
                mark = len(tp.read_log(self.b))
                self.peer.send_many([data, frames.classic(PASS, marker.encode())], port=PORT,
                                    to=self.b.addr)
                self.assertPastes(self.b, marker)
                log = self.log_since(self.b, mark)
                dropped = [ln for ln in log.splitlines() if "frame dropped" in ln]
                self.assertEqual(len(dropped), 1, log)
                self.assertIn(reason, dropped[0])
                self.assertEqual(len(self.writes(log)), 1, log)
                self.assertNotIn("l_close_winsock", log)


class TwoInterfacesTest(unittest.TestCase):
    """Two PCs that share two segments: each datagram of a copy goes out of
    both interfaces and reaches the other PC twice, from two addresses."""

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(BUILD, "Tavlon.exe")):
            raise unittest.SkipTest("no Tavlon.exe in %s" % BUILD)
        cls.lab = Lab(pcs=2, build=BUILD, segments=[(0, 1), (0, 1)])
        cls.addClassCleanup(cls.lab.close)
        tp.prepare_lab(cls.lab)
        cls.a, cls.b = cls.lab.pcs
        tp.start_many([(cls.a, {}), (cls.b, {})], BUILD)

    def test_a_copy_heard_over_two_interfaces_is_written_once(self):
        for n in range(3):
            with self.subTest(copy=n):
                text = "%s two ways %d %s" % (UNICODE, n, tag())
                mark = len(tp.read_log(self.b))
                time.sleep(0.5)
                self.a.copy_text(text)
                got = tp.wait_paste(self.b, text, 10)
                self.assertEqual(got, text, tp.read_log(self.b)[mark:])
                time.sleep(3 * TICK)
                log = tp.read_log(self.b)[mark:]
                # Heard twice, each of the frame's copies: all but the first
                # are repeats of it.
                self.assertEqual(log.count("frame taken"), 1, log)
                self.assertEqual(log.count("frame dropped (repeat or older copy)"),
                                 2 * REPEATS - 1, log)
                writes = [ln for ln in log.splitlines()
                          if "ClipBoardRecvCallBackFunc: called" in ln
                          or "ClipBoardRecvFrameFunc: called" in ln]
                self.assertEqual(len(writes), 1, log)
                self.assertIn("ClipBoardRecvFrameFunc", writes[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
