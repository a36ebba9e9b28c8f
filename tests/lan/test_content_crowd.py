#!/usr/bin/env python3
"""A crowded segment, as its users meet it: one Windows PC copies a long text,
then a screenshot, and 24 receivers pull each copy from its one server at
once; then the text again while a host of the LAN keeps every answering
connection of the sender busy.

    pc1       Tavlon.exe, the sender
    pc2-pc4   Tavlon.exe, receivers
    pc5-pc25  the Linux program, receivers (cheap: no Wine)
    pc26      no Tavlon: the lab's holder (tools/lan/content.py hold), which
              asks for the copy on 48 connections at once and reads nothing
              for a few seconds

The sender answers at most 48 connections at once. With the holder's 48
answering, every receiver's request gets the busy answer and the receiver
asks again until its turn comes: none may fail. To make the holder's
requests come first, the receivers lose every short datagram (the offers)
and ask for the copy by its classic datagram's tag after their wait, as on
a lossy link.
"""

import json
import os
import subprocess
import sys
import threading
import time
import types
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
from test_content import long_text  # noqa: E402
from test_content_images import png_pixel_hash  # noqa: E402

WINDOWS_RECEIVERS = 3
LINUX_RECEIVERS = 21
HOLDERS = 48
HOLD_SECONDS = 3
# Each receiver must have the copy by then.
WITHIN = 15
BUSY = "serve: refused (every answering connection is taken)"


class CrowdTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(BUILD, "Tavlon.exe")):
            raise unittest.SkipTest("no Tavlon.exe in %s" % BUILD)
        if not os.access(tl.program(), os.X_OK):
            raise unittest.SkipTest("no %s (cmake --build --preset linux)" % tl.program())
        cls.lab = Lab(pcs=2 + WINDOWS_RECEIVERS + LINUX_RECEIVERS, build=BUILD, warm=False)
        cls.addClassCleanup(cls.lab.close)
        pcs = cls.lab.pcs
        cls.sender = pcs[0]
        cls.windows = pcs[1:1 + WINDOWS_RECEIVERS]
        cls.linux = pcs[1 + WINDOWS_RECEIVERS:-1]
        cls.holder = pcs[-1]
        tp.prepare_lab(types.SimpleNamespace(pcs=[cls.sender] + cls.windows))
        procs = [(pc, tl.start(pc, wait=False)) for pc in cls.linux]
        tp.start_many([(pc, {}) for pc in [cls.sender] + cls.windows], BUILD)
        for pc, proc in procs:
            tl.wait_ready(pc, proc)
        cls.image_clip = {pc.name: pc.install(cls.lab.host_program("image_clip"))
                          for pc in [cls.sender] + cls.windows}

    def image_clip_run(self, pc, *args):
        r = pc.run([self.image_clip[pc.name]] + [str(a) for a in args], timeout=120)
        self.assertEqual(r.returncode, 0, "image_clip %s: %s" % (args[0], r.stderr))
        return r.stdout

    def arrivals(self, want, started, timeout):
        """Waits, one thread per receiver, until each receiver's display
        pastes `want` (bytes); {pc name: seconds after `started`}, the
        missing ones left out."""
        got = {}

        def watch(pc):
            deadline = started + timeout
            if pc in self.windows:
                # Polled only once its log has the text: each paste opens
                # Wine's clipboard, which a write meeting it must wait for.
                if tp.wait_paste(pc, want.decode("utf-8"), timeout) == want.decode("utf-8"):
                    got[pc.name] = time.monotonic() - started
                return
            while time.monotonic() < deadline:
                try:
                    if pc.paste_bytes(timeout=5) == want:
                        got[pc.name] = time.monotonic() - started
                        return
                except Exception:  # nothing owns the clipboard yet
                    pass
                time.sleep(0.05)

        threads = [threading.Thread(target=watch, args=(pc,)) for pc in self.windows + self.linux]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout + 10)
        return got

    def waited_turn(self, marks):
        """The receivers whose pull was told the sender is busy since `marks`."""
        return ([pc.name for pc in self.windows if "the sender is busy" in
                 tp.read_log(pc)[marks[pc.name]:]]
                + [pc.name for pc in self.linux if "the sender is busy" in
                   tl.read_log(pc)[marks[pc.name]:]])

    def marks(self):
        out = {pc.name: len(tp.read_log(pc)) for pc in self.windows}
        out.update({pc.name: len(tl.read_log(pc)) for pc in self.linux})
        return out

    def check_written_once(self, text, marks):
        wire = len(text.replace("\n", "\r\n").encode("utf-8"))
        for pc in self.windows:
            self.assertEqual(tp.read_log(pc)[marks[pc.name]:].count(
                "pull: copy of %d bytes written" % wire), 1, pc.name)
        for pc in self.linux:
            self.assertEqual(tl.read_log(pc)[marks[pc.name]:].count(
                "ClipBoardRecvCallBackFunc: pulled"), 1, pc.name)

    def assertEveryone(self, got, log):
        missing = [pc for pc in self.windows + self.linux if pc.name not in got]
        first = ""
        if missing:
            pc = missing[0]
            lines = (tp.read_log(pc) if pc in self.windows else tl.read_log(pc)).splitlines()
            first = "%s:\n%s" % (pc.name, "\n".join(
                [line for line in lines if "pull" in line or "fetch" in line or "exchange" in line
                 or "link" in line or "content" in line][-40:]))
        self.assertEqual([pc.name for pc in missing], [],
                         "no whole text on these PCs after %d s; the sender's log:\n%s\n"
                         "the first one's log:\n%s" % (WITHIN, log[-3000:], first))

    def test_a_long_text_reaches_24_receivers_at_once_each_within_seconds(self):
        text = long_text(1 << 20, uuid.uuid4().hex[:6])
        mark = len(tp.read_log(self.sender))
        marks = self.marks()
        started = time.monotonic()
        self.sender.copy_text(text)
        got = self.arrivals(text.encode("utf-8"), started, WITHIN)
        log = tp.read_log(self.sender)[mark:]
        print("\n%d receivers: the last had the %d-byte text after %.2f s (median %.2f s)"
              % (len(got), len(text.encode("utf-8")), max(got.values()) if got else -1,
                 sorted(got.values())[len(got) // 2] if got else -1), file=sys.stderr)
        self.assertEveryone(got, log)
        self.check_written_once(text, marks)
        self.assertIsNone(self.procs_alive())

    def test_a_screenshot_put_as_dib_reaches_24_receivers_at_once_each_within_seconds(self):
        mark = len(tp.read_log(self.sender))
        marks = self.marks()
        started = time.monotonic()
        _, width, height, pixels = self.image_clip_run(self.sender, "put-dib", 1920, 1080, 7,
                                                       "screen", "xrgb").split()
        self.assertEqual((width, height), ("1920", "1080"))
        got, pngs = {}, {}

        def watch(pc):
            deadline = started + WITHIN
            while time.monotonic() < deadline:
                if pc in self.windows:
                    for line in self.image_clip_run(pc, "dump").splitlines():
                        words = line.split()
                        if words[:1] == ["dib"] and words[-1] == pixels:
                            got[pc.name] = time.monotonic() - started
                            return
                else:
                    r = pc._x(["xclip", "-selection", "clipboard", "-o", "-t", "image/png"],
                              timeout=10, text=False)
                    if r.returncode == 0 and r.stdout.startswith(b"\x89PNG"):
                        got[pc.name] = time.monotonic() - started
                        pngs[pc.name] = r.stdout
                        return
                time.sleep(0.1)

        threads = [threading.Thread(target=watch, args=(pc,)) for pc in self.windows + self.linux]
        for t in threads:
            t.start()
        for t in threads:
            t.join(WITHIN + 30)
        log = tp.read_log(self.sender)[mark:]
        print("\n%d receivers: the last had the 1920x1080 screenshot after %.2f s (median %.2f s, "
              "%d-byte PNG)" % (len(got), max(got.values()) if got else -1,
                                sorted(got.values())[len(got) // 2] if got else -1,
                                len(next(iter(pngs.values()), b""))), file=sys.stderr)
        self.assertEveryone(got, log)
        # Every Linux PC serves the same PNG, whose pixels are those put.
        self.assertEqual(len(set(pngs.values())), 1)
        self.assertEqual(png_pixel_hash(next(iter(pngs.values()))), pixels)
        for pc in self.linux:
            self.assertEqual(tl.read_log(pc)[marks[pc.name]:].count(
                "ClipBoardRecvCallBackFunc: pulled"), 1, pc.name)
        self.assertIsNone(self.procs_alive())

    def test_pulls_beyond_the_senders_answering_connections_wait_their_turn(self):
        for pc in self.windows + self.linux:
            self.lab.set_loss(pc, 100, "in", shorter_than=300)
            self.addCleanup(self.lab.set_loss, pc, 0, "in")
        # Longer than the sender's send buffer of a connection (1 MB, which
        # the kernel doubles): a holder that reads nothing keeps its
        # connection answering.
        text = long_text(4 << 20, uuid.uuid4().hex[:6])
        holder = self.holder.start([sys.executable, "-m", "lan.content", "hold", "--to",
                                    self.sender.addr, "--port", tp.PORT, "--count", HOLDERS,
                                    "--hold", HOLD_SECONDS], stdout=subprocess.PIPE)
        self.addCleanup(holder.wait, 60)
        self.assertEqual(holder.stdout.readline().strip(), b"ready")
        mark = len(tp.read_log(self.sender))
        marks = self.marks()
        started = time.monotonic()
        self.sender.copy_text(text)
        got = self.arrivals(text.encode("utf-8"), started, WITHIN)
        held = json.loads(holder.stdout.readline())
        holder.stdout.close()
        log = tp.read_log(self.sender)[mark:]
        waited = self.waited_turn(marks)
        print("\n%d receivers: the last had the %d-byte text after %.2f s; the sender answered "
              "busy %d times; %d receivers waited their turn; the holder's answers %s"
              % (len(got), len(text.encode("utf-8")), max(got.values()) if got else -1,
                 log.count(BUSY), len(waited), held), file=sys.stderr)
        self.assertEveryone(got, log)
        # The holder took every answering connection first: each receiver
        # was told to wait, asked again and was served once it was its turn.
        self.assertEqual(held, {"answers": {"0": HOLDERS}, "whole": HOLDERS, "errors": []})
        self.assertEqual(sorted(waited), sorted(pc.name for pc in self.windows + self.linux))
        self.assertGreaterEqual(log.count(BUSY), len(waited))
        self.assertNotIn("pull: failed", "".join(
            [tp.read_log(pc)[marks[pc.name]:] for pc in self.windows]
            + [tl.read_log(pc)[marks[pc.name]:] for pc in self.linux]))
        self.check_written_once(text, marks)
        self.assertIsNone(self.procs_alive())

    def procs_alive(self):
        """The name of a PC whose program has ended, or None."""
        for pc in [self.sender] + self.windows:
            if tp.find_main_window(pc) is None:
                return pc.name
        return None


if __name__ == "__main__":
    unittest.main(verbosity=2)
