#!/usr/bin/env python3
"""Copies beyond one datagram as a user meets them: a long text copied on one
Windows PC is offered, pulled over TCP and pasted whole on the others, while
a classic receiver keeps getting the cut classic text; a faulty or absent
sender leaves the classic text; a newer copy wins; a flood of idle and
garbage connections does not keep the copy from anyone.

    pc1  Tavlon, the sender
    pc2  Tavlon, a receiver
    pc3  Tavlon, a receiver
    pc4  no Tavlon: records the wire and plays the lab's own sender, puller
         and flood (tools/lan/content.py, written from docs/protocol.md)
    pc5  the Linux program, a receiver and a sender
"""

import hashlib
import json
import os
import re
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
from lan import content  # noqa: E402
from lan import frames  # noqa: E402

PORT = tp.PORT
PASS = tp.PASSPHRASE
FAKE_PORT = 23456


def tag():
    return uuid.uuid4().hex[:6]


def long_text(size, mark):
    """About `size` bytes of UTF-8 lines: Japanese and ASCII, and past the
    classic datagram's 8,000 CP932 bytes (20,000 of UTF-8) emoji too, which
    CP932 lacks."""
    plain = "日本語のテキスト、一行ずつ ASCII too %s\n" % mark
    emoji = "日本語 😀 emoji 🎉 and ASCII %s\n" % mark
    lines, total, i = [], 0, 0
    while total < size:
        line = "%06d %s" % (i, plain if total < 20000 else emoji)
        lines.append(line)
        total += len(line.encode("utf-8"))
        i += 1
    return "".join(lines)


def mixed_text(size, mark):
    """About `size` bytes of UTF-8: Japanese, emoji and ASCII, its lines
    ending in CR LF and LF by turns."""
    words = ["クリップボード共有", "漢字とかな", "😀", "🎉", "ASCII", "%s" % mark, "é"]
    lines, total, i = [], 0, 0
    while total < size:
        line = "%06d %s %s%s" % (i, words[i % len(words)], words[(i * 3) % len(words)],
                                 "\r\n" if i % 2 else "\n")
        lines.append(line)
        total += len(line.encode("utf-8"))
        i += 1
    return "".join(lines)


def windows_form(text):
    """The UTF-8 of a text as Windows' CF_UNICODETEXT holds it: CR LF line ends."""
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8")


def x_form(text):
    """A text as an X display hands it out of Windows' clipboard or the Linux
    program's: LF line ends."""
    return text.replace("\r\n", "\n").encode("utf-8")


# The echo's shown text in a receiver's log: CP932 bytes, written in text
# mode (every LF of the line, its own end's too, written as CR LF).
ECHO_LINE = re.compile(re.escape("クリップボードの内容が変更された: ".encode("cp932")) + b"(.*?)\r\n[ 0-9:.]+ "
                       b"clip_board_changed: the echo of a pulled copy, shown from the copy\r\n",
                       re.S)


def raw_log(pc):
    """The PC's log.txt as its bytes."""
    try:
        with open(os.path.join(tp.app_dir(pc), "log.txt"), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


class ContentTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(BUILD, "Tavlon.exe")):
            raise unittest.SkipTest("no Tavlon.exe in %s" % BUILD)
        if not os.access(tl.program(), os.X_OK):
            raise unittest.SkipTest("no %s (cmake --build --preset linux)" % tl.program())
        cls.lab = Lab(pcs=5, build=BUILD, warm=False)
        cls.addClassCleanup(cls.lab.close)
        cls.a, cls.b, cls.c, cls.wire, cls.lx = cls.lab.pcs
        tp.prepare_lab(types.SimpleNamespace(pcs=[cls.a, cls.b, cls.c, cls.wire]))
        cls.procs = tp.start_many([(cls.a, {}), (cls.b, {}), (cls.c, {})], BUILD)
        cls.procs[cls.lx.name] = tl.start(cls.lx)
        cls.image_clip = {pc.name: pc.install(cls.lab.host_program("image_clip"))
                          for pc in (cls.a, cls.b, cls.c)}
        cls.peer = cls.lab.peer(cls.wire)
        cls.senders = iter(range(0x0FFE0001, 0x0FFEFFFF))
        cls.last_event = 0.0

    # --- helpers -------------------------------------------------------------

    def settle(self):
        wait = type(self).last_event + 0.6 - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        type(self).last_event = time.monotonic()

    def copy(self, pc, text):
        self.settle()
        pc.copy_text(text)

    def assertPastes(self, pc, text, timeout=20):
        got = tp.wait_paste(pc, text, timeout)
        self.assertTrue(got == text, "%s's clipboard (%s): %r...; its log:\n%s"
                        % (pc.name, len(got or ""), (got or "")[:80], tp.read_log(pc)[-3000:]))

    def windows_text(self, pc):
        """(bytes, SHA-256) of the PC's CF_UNICODETEXT as UTF-8, as a Windows
        program reads it (image_clip dump), or None without one."""
        r = pc.run([self.image_clip[pc.name], "dump"], timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for line in r.stdout.splitlines():
            words = line.split()
            if words and words[0] == "text":
                return int(words[1]), words[2]
        return None

    def assertWindowsText(self, pc, want, timeout=20):
        """Waits until the PC's CF_UNICODETEXT is `want` (UTF-8 bytes)."""
        expected = (len(want), hashlib.sha256(want).hexdigest())
        deadline = time.monotonic() + timeout
        got = self.windows_text(pc)
        while got != expected and time.monotonic() < deadline:
            time.sleep(0.2)
            got = self.windows_text(pc)
        self.assertEqual(got, expected, "%s's CF_UNICODETEXT; its log:\n%s"
                         % (pc.name, tp.read_log(pc)[-2000:]))

    def assertLinuxPastes(self, want, timeout=20):
        deadline = time.monotonic() + timeout
        got = None
        while time.monotonic() < deadline:
            try:
                got = self.lx.paste_bytes(timeout=5)
            except Exception:  # nothing owns the clipboard yet
                got = None
            if got == want:
                break
            time.sleep(0.1)
        self.assertTrue(got == want, "the Linux PC pastes %s bytes; its log:\n%s"
                        % (None if got is None else len(got), tl.read_log(self.lx)[-2000:]))

    def helper(self, *args, timeout=60):
        """Runs the lab's content tool on the wire PC; its JSON line."""
        r = self.wire.run([sys.executable, "-m", "lan.content"] + [str(a) for a in args],
                          timeout=timeout)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout.strip().splitlines()[-1])

    def offered(self, rec, pc, timeout=10):
        """The offers from `pc` recorded so far, parsed."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            offers = [content.parse_offer(d[3], PASS) for d in rec.datagrams() if d[1] == pc.addr]
            offers = [o for o in offers if o is not None]
            if len(offers) >= 5:
                time.sleep(0.3)
                break
            time.sleep(0.05)
        return [o for o in (content.parse_offer(d[3], PASS) for d in rec.datagrams()
                            if d[1] == pc.addr) if o is not None]

    def fake_copy(self, classic_text, sequence, port, text_bytes):
        """The wire PC plays a sender: the tagged classic datagram of
        `classic_text`, then the offer of `text_bytes` served on `port`."""
        sender = next(self.senders)
        self.settle()
        self.peer.send_many([
            frames.classic(PASS, classic_text.encode("cp932"), frames.pairing_tag(sequence)),
            content.plain_offer(PASS, [(content.TEXT, text_bytes)], sender, sequence, port),
        ])
        return sender

    # --- the copy ----------------------------------------------------------------

    def test_long_text_pastes_whole_on_two_pcs_and_a_classic_receiver_gets_the_cut(self):
        text = long_text(1 << 20, tag())
        utf8 = text.replace("\n", "\r\n").encode("utf-8")
        mark = len(tp.read_log(self.a))
        with self.peer.listen(PORT) as rec:
            self.copy(self.a, text)
            self.assertPastes(self.b, text)
            self.assertPastes(self.c, text)
            self.assertLinuxPastes(text.encode("utf-8"))
            offers = self.offered(rec, self.a)
            sent = [d[3] for d in rec.datagrams() if d[1] == self.a.addr]
        classics = [d for d in sent if not frames.is_frame(d)]
        plain_frames = [d for d in sent if frames.is_frame(d) and d[5] == frames.KIND_PLAIN]
        # One classic datagram, cut at NUM_ClpTextLen as before offers; a
        # classic receiver takes exactly that.
        self.assertEqual(len(classics), 1)
        plain_part = text[:text.index("😀")].rsplit("\n", 1)[0]
        self.assertEqual(frames.classic_receiver(classics[0], PASS),
                         tp.windows_text(plain_part)[:8000])
        for d in sent[1:]:
            self.assertIsNone(frames.classic_receiver(d, PASS, 65535))
        # No plain frame; the offer repeated (the sender's log: five copies
        # are planned, and a copy whose time came while the window's thread
        # was busy goes as one with the next), naming the whole text.
        self.assertEqual(plain_frames, [])
        log = tp.read_log(self.a)[mark:]
        self.assertGreaterEqual(len([line for line in log.splitlines()
                                     if "l_send_offer sendto" in line
                                     or "l_send_frame repeat sendto" in line]), 3, log[-2000:])
        self.assertGreaterEqual(len(offers), 1)
        self.assertEqual(len({(o.sender, o.sequence) for o in offers}), 1)
        o = offers[0]
        self.assertEqual(frames.parse(classics[0]).tag, frames.pairing_tag(o.sequence))
        self.assertEqual(o.port, PORT)
        self.assertEqual([(k, size) for k, size, _ in o.parts], [(content.TEXT, len(utf8))])
        # The lab's own puller gets the same bytes; asked by tag too.
        import hashlib
        got = self.helper("pull", "--to", self.a.addr, "--sender", hex(o.sender), "--seq",
                          o.sequence, "--kinds", 2)
        self.assertEqual(got["parts"], {"1": [len(utf8), hashlib.sha256(utf8).hexdigest()]}, got)
        by_tag = self.helper("pull", "--to", self.a.addr, "--tag",
                             frames.pairing_tag(o.sequence), "--kinds", 2)
        self.assertEqual(by_tag["parts"], got["parts"], by_tag)
        # Each receiver wrote the copy once.
        for pc in (self.b, self.c):
            self.assertIn("pull: copy of %d bytes written" % len(utf8), tp.read_log(pc))

    def test_a_1_mb_text_with_cr_lf_lines_is_byte_identical_on_windows_and_linux_both_ways(self):
        # Copied on a Windows PC: the same CF_UNICODETEXT on the two other
        # Windows PCs, the same text on the Linux PC's display as on the
        # sender's; then copied on the Linux PC: the same on every Windows PC.
        for source in ("windows", "linux"):
            with self.subTest(copied_on=source):
                text = mixed_text(1 << 20, tag())
                self.assertIn("\r\n", text)
                self.assertIn("😀", text)
                on_windows, on_x = windows_form(text), x_form(text)
                self.assertGreater(len(on_windows), 1 << 20)
                mark = len(tl.read_log(self.lx))
                marks = {pc.name: len(tp.read_log(pc)) for pc in (self.a, self.b, self.c)}
                if source == "windows":
                    self.copy(self.a, text)
                    self.assertWindowsText(self.a, on_windows)
                    receivers = (self.b, self.c)
                else:
                    self.copy(self.lx, text)
                    receivers = (self.a, self.b, self.c)
                for pc in receivers:
                    self.assertWindowsText(pc, on_windows)
                    self.assertEqual(tp.wait_paste(pc, on_x.decode("utf-8"), 10),
                                     on_x.decode("utf-8"))
                    self.assertEqual(tp.read_log(pc)[marks[pc.name]:].count(
                        "pull: copy of %d bytes written" % len(on_windows)), 1)
                if source == "windows":
                    # X's form of the Windows text, as b's and c's displays
                    # hand it out: LF line ends, every other byte the same.
                    self.assertLinuxPastes(on_x)
                    self.assertEqual(
                        tl.read_log(self.lx)[mark:].count("ClipBoardRecvCallBackFunc: pulled"),
                        1)
                else:
                    self.assertIn("l_send_offer: sequence=", tl.read_log(self.lx)[mark:])

    def test_a_pulled_texts_echo_shows_its_cf_text_cut_and_a_later_copy_still_goes(self):
        # The receiver's notification of its own write shows the first
        # NUM_ClpTextLen bytes of the CF_TEXT a program reading it gets
        # (Japanese, emoji as "?", CR LF lines), made from the copy itself.
        text = mixed_text(1 << 20, tag())
        mark = len(raw_log(self.b))
        self.copy(self.a, text)
        self.assertWindowsText(self.b, windows_form(text))
        deadline = time.monotonic() + 10
        echo = None
        while echo is None and time.monotonic() < deadline:
            echo = ECHO_LINE.search(raw_log(self.b)[mark:])
            time.sleep(0.1)
        self.assertIsNotNone(echo, tp.read_log(self.b)[-3000:])
        r = self.b.run([self.image_clip[self.b.name], "ansi", 8000], timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        _, length, hexed = r.stdout.split()
        self.assertEqual(int(length), 8000)
        self.assertEqual(echo.group(1), bytes.fromhex(hexed).replace(b"\n", b"\r\n"))
        self.assertIn(b"\r\r\n", echo.group(1))
        self.assertIn(b"?", echo.group(1))
        # A copy by another program on that PC is read and sent as before.
        later = "later copy %s" % tag()
        self.copy(self.b, later)
        self.assertPastes(self.a, later)

    def test_older_copies_and_other_groups_get_a_short_refusal(self):
        first, second = long_text(3000, tag()), long_text(3000, tag())
        with self.peer.listen(PORT) as rec:
            self.copy(self.a, first)
            self.assertPastes(self.b, first)
            old = self.offered(rec, self.a)[0]
        self.copy(self.a, second)
        self.assertPastes(self.b, second)
        older = self.helper("pull", "--to", self.a.addr, "--sender", hex(old.sender), "--seq",
                            old.sequence)
        self.assertEqual(older["answer"], 1, older)
        stranger = self.helper("pull", "--to", self.a.addr, "--sender", hex(old.sender),
                               "--seq", old.sequence + 1, "--passphrase", "Other")
        self.assertEqual(stranger["answer"], 2, stranger)

    # --- faults ------------------------------------------------------------------

    def test_faulty_or_absent_senders_leave_the_classic_text(self):
        # (fault of the lab's sender, the reason the receiver logs, seconds it may take)
        rows = [
            ("nothing listens", "the sender could not be reached", 10),
            ("longer", "longer than announced", 10),
            ("hash", "hash differs", 10),
            ("stop", "the stream stopped", 15),
            # Takes the request and never answers: given up after 5 s, as a
            # stream that stops, not after a turn's 30 s.
            ("silent", "the stream stopped", 9),
        ]
        body = long_text(200000, tag()).encode("utf-8")
        path = os.path.join(self.wire.dir, "served.txt")
        with open(path, "wb") as f:
            f.write(body)
        sequence = 10
        for fault, reason, seconds in rows:
            with self.subTest(fault=fault):
                server = None
                if fault != "nothing listens":
                    server = self.wire.start([sys.executable, "-m", "lan.content", "serve",
                                              "--port", FAKE_PORT, "--text-file", path,
                                              "--fault", fault], stdout=subprocess.PIPE)
                    self.assertEqual(server.stdout.readline().strip(), b"ready")
                mark = len(tp.read_log(self.b))
                classic = "cut classic text %s %s" % (fault, tag())
                sequence += 1
                started = time.monotonic()
                self.fake_copy(classic, sequence, FAKE_PORT, body)
                self.assertPastes(self.b, classic, timeout=seconds)
                if fault == "silent":
                    self.assertLess(time.monotonic() - started, 8)
                log = tp.read_log(self.b)[mark:]
                self.assertIn("pull: failed (%s)" % reason, log)
                self.assertNotIn("pull: copy of", log)
                if server is not None:
                    self.wire.kill(server)
        # The receiver lives and takes the next copy (made once the sender,
        # which wrote the same classic texts, is past their hold-off).
        time.sleep(1.0)
        text = long_text(5000, tag())
        self.copy(self.a, text)
        self.assertPastes(self.b, text)

    def test_a_newer_copy_during_a_pull_wins(self):
        body = long_text(300000, tag()).encode("utf-8")
        path = os.path.join(self.wire.dir, "stalled.txt")
        with open(path, "wb") as f:
            f.write(body)
        server = self.wire.start([sys.executable, "-m", "lan.content", "serve", "--port",
                                  FAKE_PORT + 1, "--text-file", path, "--fault", "stop"],
                                 stdout=subprocess.PIPE)
        self.assertEqual(server.stdout.readline().strip(), b"ready")
        try:
            mark = len(tp.read_log(self.b))
            self.fake_copy("older " + tag(), 500, FAKE_PORT + 1, body)
            deadline = time.monotonic() + 5
            while "fetch: pulling" not in tp.read_log(self.b)[mark:] and \
                    time.monotonic() < deadline:
                time.sleep(0.05)
            newer = "newer " + tag()
            self.settle()
            self.peer.send(frames.classic(PASS, newer.encode("cp932")))
            self.assertPastes(self.b, newer)
            # Past the stall's 5 s: the dropped pull writes nothing.
            time.sleep(6)
            self.assertEqual(tp.wait_paste(self.b, newer, 2), newer)
            self.assertIn("pull: dropped, a newer copy came", tp.read_log(self.b)[mark:])
        finally:
            self.wire.kill(server)

    def test_a_flood_of_idle_and_garbage_connections_does_not_keep_the_copy_from_anyone(self):
        floods = [self.wire.start([sys.executable, "-m", "lan.content", "flood", "--to",
                                   self.a.addr, "--count", 200, "--send", kind, "--hold", 8],
                                  stdout=subprocess.PIPE)
                  for kind in ("nothing", "garbage")]
        time.sleep(1.5)
        text = long_text(400000, tag())
        started = time.monotonic()
        self.copy(self.a, text)
        self.assertPastes(self.b, text, timeout=15)
        self.assertPastes(self.c, text, timeout=15)
        took = time.monotonic() - started
        for p in floods:
            p.wait(30)
        self.assertLess(took, 12, "the copy took %.1f s behind the flood" % took)
        # The sender closed the idle and garbage ones, in time or to make room.
        log = tp.read_log(self.a)
        self.assertTrue("no request in time" in log or "gives way" in log, log[-2000:])
        self.assertEqual(self.procs[self.a.name].poll(), None, "the sender lives")


if __name__ == "__main__":
    unittest.main(verbosity=2)
