#!/usr/bin/env python3
"""The Linux program on a Wayland desktop whose compositor offers only the
standard data-control protocol (ext_data_control_manager_v1), as a user
meets it: the tests' own stand-in compositor (tests/wayland) on a Linux PC of
the virtual LAN, run as the unprivileged lab user like sway, its commands
playing the user's programs that copy and paste, beside an X11 Linux PC and
a Windows PC (Tavlon.exe under Wine). With both protocols offered, or
wlroots' alone at version 1, the choice and the primary selection follow
what the compositor offers.
"""

import os
import sys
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
from lan import wayland  # noqa: E402
import test_wayland  # noqa: E402
from test_wayland import PORT, SECRET, WRITTEN, WaylandCase, packet, wait_for  # noqa: E402

EXT = "ext_data_control_manager_v1"
WLR = "zwlr_data_control_manager_v1"
TEXT_TYPES = ["text/plain;charset=utf-8", "UTF8_STRING", "TEXT", "STRING"]
LOST = "tavlon: lost the connection to the Wayland compositor"
# The stand-in needs no sway and no wl-clipboard.
TOOLS = ("setpriv",)


def tag():
    return uuid.uuid4().hex[:6]


def need_programs():
    test_wayland.need_programs(TOOLS)
    if not os.access(wayland.compositor_program(), os.X_OK):
        raise unittest.SkipTest("no %s (cmake --build --preset linux)"
                                % wayland.compositor_program())


class ExtWindowsX11Test(test_wayland.WindowsX11Case):
    """The stand-in with ext data-control alone on the Wayland PC."""

    make_session = staticmethod(lambda pc: wayland.StandIn(pc, ["ext"]))
    tools = TOOLS

    @classmethod
    def setUpClass(cls):
        need_programs()
        super().setUpClass()

    def test_status_names_the_wayland_backend_and_the_ext_protocol(self):
        r = tl.run(self.wl, ["--status"], session=self.session)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("クリップボード: wayland (%s 1, WAYLAND_DISPLAY=%s)"
                      % (EXT, self.session.socket), r.stdout)
        self.assertIn("tavlon: clipboard wayland", tl.read_log(self.wl))

    def test_texts_cross_between_ext_windows_and_x11_one_write_each(self):
        text = "クリップボード共有 日本語 😀🎉 ext %s" % tag()
        self.settle()
        before = self.writes(self.x)
        self.session.copy(text)
        self.mark()
        self.assertEqual(wait_for(lambda: self.x.paste_text() == text and text, 10), text,
                         tl.read_log(self.wl)[-2000:])
        self.assertEqual(tp.wait_paste(self.win, text), text, tp.read_log(self.win)[-2000:])
        time.sleep(0.4)
        self.assertEqual(self.writes(self.x) - before, 1)
        for source in (self.win, self.x):
            back = "戻り 😀 %s from %s" % (tag(), source.name)
            with self.subTest(source.name):
                self.settle()
                before = self.writes(self.wl)
                sets = self.session.sets()
                source.copy_text(back)
                self.mark()
                self.assertWaylandPastes(self.session, back)
                time.sleep(0.4)
                self.assertEqual(self.writes(self.wl) - before, 1)
                # One source made the clipboard, one the primary selection
                # (the standard protocol has it from its first version).
                self.assertEqual(self.session.sets(), (sets[0] + 1, sets[1] + 1))
                self.assertEqual(self.session.types(), TEXT_TYPES)
                self.assertEqual(self.session.types(primary=True), TEXT_TYPES)
                for mime in TEXT_TYPES[:3]:
                    self.assertEqual(self.session.paste_bytes(mime), back.encode("utf-8"), mime)
                self.assertEqual(self.session.paste_bytes(primary=True), back.encode("utf-8"))
        # The next user's copy cancels the program's source and is sent.
        again = "次のコピー %s" % tag()
        self.settle()
        self.session.copy(again)
        self.mark()
        self.assertEqual(wait_for(lambda: self.x.paste_text() == again and again, 10), again,
                         tl.read_log(self.wl)[-2000:])

    def test_a_1_mb_text_and_a_picture_cross_both_ways_one_pull_each(self):
        import xsel
        from test_linux_content import big_text, picture, wait_kind
        pulled = "ClipBoardRecvCallBackFunc: pulled"
        cases = [
            # name, type on Wayland, X target, bytes (more than a pipe holds)
            ("1 MB text", "text/plain;charset=utf-8", "UTF8_STRING",
             big_text(1 << 20).replace(b"\r\n", b"\n")),
            ("picture", "image/png", "image/png", picture(600, 600, noise=True)),
        ]
        for name, mime, target, data in cases:
            with self.subTest(name, direction="wayland to x11"):
                self.settle()
                before = tl.read_log(self.x).count(pulled)
                self.session.copy(data, mime=mime)
                got = wait_kind(self.x, target, data, timeout=30)
                self.mark()
                self.assertTrue(got == data, "%s: %s\n%s" % (
                    target, None if got is None else len(got), tl.read_log(self.wl)[-1500:]))
                time.sleep(0.4)
                self.assertEqual(tl.read_log(self.x).count(pulled) - before, 1)
            with self.subTest(name, direction="x11 to wayland"):
                self.settle()
                before = tl.read_log(self.wl).count(pulled)
                owner = xsel.ContentOwner(self.x.display, {target: data})
                try:
                    # The same bytes are already on this clipboard (its own
                    # copy of the step before), so the paste may be seen at
                    # once: the owner stays until the pull has ended, as a
                    # user's program would (closed early, the sender's read
                    # of it failed and nothing went).
                    wait_for(lambda: tl.read_log(self.wl).count(pulled) > before, 30)
                    got = wait_for(lambda: self.session.paste_bytes(mime) == data, 30)
                    self.mark()
                    self.assertTrue(got, tl.read_log(self.wl)[-1500:])
                finally:
                    owner.close()
                time.sleep(0.4)
                self.assertEqual(tl.read_log(self.wl).count(pulled) - before, 1)

    def test_a_secret_copy_stays_home_and_a_selection_is_no_copy(self):
        cases = [
            # name, types beside the text (None: the text alone), primary, sent
            ("secret hint", {"x-kde-passwordManagerHint": b"secret"}, False, False),
            ("other hint data", {"x-kde-passwordManagerHint": b"accepted"}, False, True),
            ("text alone", None, False, True),
            ("selected with the mouse", None, True, False),
        ]
        for name, extra, primary, sent in cases:
            with self.subTest(name):
                self.settle()
                text = "パスワード %s %s" % (name, tag())
                types = {"text/plain;charset=utf-8": text.encode("utf-8")}
                types.update(extra or {})
                secrets = tl.read_log(self.wl).count(SECRET)
                self.session.copy(None, types=types, primary=primary)
                self.mark()
                arrived = wait_for(lambda: WRITTEN + text in tl.read_log(self.x),
                                   10 if sent else 2)
                self.assertEqual(bool(arrived), sent, tl.read_log(self.wl)[-2000:])
                heard = ("クリップボードの内容が変更された: " + text) in tl.read_log(self.wl)
                self.assertEqual(heard, not primary)
                self.assertEqual(tl.read_log(self.wl).count(SECRET) - secrets,
                                 1 if extra and not sent else 0)


class ExtAloneTest(WaylandCase):
    """pc1: a stand-in compositor (started per test, with the protocols the
    case names) and the Linux program; pc2: a foreign peer that sends and
    hears datagrams."""

    @classmethod
    def setUpClass(cls):
        need_programs()
        cls.lab = Lab(pcs=2, build=BUILD, warm=False)
        cls.addClassCleanup(cls.lab.close)
        cls.wl, cls.wire = cls.lab.pcs
        cls.peer = cls.lab.peer(cls.wire)
        cls.session = cls.proc = None

    def start(self, protocols):
        self.end()
        type(self).session = wayland.StandIn(self.wl, protocols).start()
        # The classic datagram alone: its bytes are compared.
        type(self).proc = tl.start(self.wl, {"NUM_SendFrames": 0}, session=self.session)

    def end(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.wl.kill(self.proc)
            self.proc.wait(10)
        if self.session is not None:
            if self.session.proc.poll() is None:
                self.session.kill()
            self.session.close()
        type(self).session = type(self).proc = None

    def tearDown(self):
        self.end()

    def test_the_protocol_chosen_and_its_primary_selection(self):
        cases = [
            # protocols offered, in registry order; protocol named; the
            # primary selection set with a received copy
            (["ext"], EXT + " 1", True),
            (["ext", "wlr 2"], WLR + " 2", True),
            (["wlr 2", "ext"], WLR + " 2", True),
            (["wlr 1"], WLR + " 1", False),
        ]
        for protocols, named, primary in cases:
            with self.subTest(protocols=protocols):
                self.start(protocols)
                r = tl.run(self.wl, ["--status"], session=self.session)
                self.assertIn("クリップボード: wayland (%s, WAYLAND_DISPLAY=%s)"
                              % (named, self.session.socket), r.stdout)
                text = "選択 %s %s" % (protocols, tag())
                self.peer.send(packet(text.encode("cp932")), port=PORT, to=self.wl.addr)
                self.assertWaylandPastes(self.session, text)
                self.assertEqual(self.session.sets(), (1, 1 if primary else 0))
                if primary:
                    self.assertEqual(self.session.paste_text(primary=True), text)
                # And a user's copy goes out through the protocol chosen.
                with self.peer.listen(PORT) as rec:
                    self.settle()
                    mine = "from %s %s" % (protocols, tag())
                    self.session.copy(mine)
                    self.assertTrue(rec.wait(1, 5), tl.read_log(self.wl)[-1500:])
                    self.assertIn(packet(mine.encode()), [d[3] for d in rec.datagrams()])
                self.assertIsNone(self.proc.poll(), tl.output(self.wl))

    def test_the_compositor_or_its_seat_gone_ends_the_program_with_code_1(self):
        cases = [
            ("the compositor killed", lambda s: s.kill()),
            ("the seat gone (finished)", lambda s: s.finish()),
        ]
        for name, end in cases:
            with self.subTest(name):
                self.start(["ext"])
                end(self.session)
                self.assertEqual(self.proc.wait(10), 1)
                self.assertEqual(tl.output(self.wl).strip().splitlines(), [LOST])


if __name__ == "__main__":
    unittest.main(verbosity=2)
