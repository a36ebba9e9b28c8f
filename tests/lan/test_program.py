#!/usr/bin/env python3
"""Tavlon as a user meets it: several PCs of a virtual LAN, each with its own
display, Wine prefix and copy of Tavlon.exe (the INI beside it), a text
copied on one display and pasted on the others, datagrams caught on the wire
by a foreign peer, the tray icon read from the pixels of the "Wine System
Tray" window and clicked, the text pane looked at on the screen.

Each class shares one lab between its tests; a test never relies on what an
earlier one left except the programs running. Timings are asserted loosely:
ctest runs this next to other tests on a loaded machine.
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

import tavlon_pc as tp  # noqa: E402
from lan import Lab  # noqa: E402

PORT = tp.PORT
TICK = 0.1


def tag():
    return uuid.uuid4().hex[:6]


class LabCase(unittest.TestCase):
    """A lab for the whole class, torn down on every path."""

    PCS = 2

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(BUILD, "Tavlon.exe")):
            raise unittest.SkipTest("no Tavlon.exe in %s" % BUILD)
        cls.lab = Lab(pcs=cls.PCS, build=BUILD)
        cls.addClassCleanup(cls.lab.close)
        tp.prepare_lab(cls.lab)
        cls.last_event = 0.0
        cls.set_up_lab()

    @classmethod
    def set_up_lab(cls):
        pass

    def copy(self, pc, text, holdoff=0.2):
        """Copies on a PC once every program's hold-off from the last copy
        (sent or received) has surely run out."""
        wait = type(self).last_event + holdoff + 0.3 - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        pc.copy_text(text)
        type(self).last_event = time.monotonic()

    def assertPastes(self, pc, text, timeout=10):
        got = tp.wait_paste(pc, text, timeout)
        self.assertEqual(got, text, "%s's clipboard; its log:\n%s" % (pc.name, tp.read_log(pc)))

    def assertClipboardStays(self, pc, text, seconds=1.0):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.assertEqual(pc.paste_text(), text, "%s's clipboard changed" % pc.name)
            time.sleep(0.1)


class ExchangeTest(LabCase):
    """Texts between PCs, and what goes over the wire.

    pc1 sends with the defaults; pc2 and pc3 receive; pc4 runs no Tavlon and
    records the wire; pc5 has another passphrase; pc6 holds at most 100 bytes
    and holds off for 3 s after each change, so bursts and cuts are easy to
    make there."""

    PCS = 6
    SLOW_HOLDOFF_TICKS = 30

    @classmethod
    def set_up_lab(cls):
        cls.a, cls.b, cls.c, cls.wire, cls.other, cls.slow = cls.lab.pcs
        cls.procs = tp.start_many([
            (cls.a, {}), (cls.b, {}), (cls.c, {}),
            (cls.other, {"STR_PassWord": "Another"}),
            (cls.slow, {"NUM_ClpTextLen": 100, "NUM_DontSendTime": cls.SLOW_HOLDOFF_TICKS}),
        ], BUILD)
        cls.peer = cls.lab.peer(cls.wire)
        # pc6 holds off every received text for its 3 s too; copies on it
        # wait for that.
        cls.slow_holdoff = cls.SLOW_HOLDOFF_TICKS * TICK

    def from_(self, rec, pc):
        """The classic datagrams from `pc` (its frames left out)."""
        return [d for d in tp.classic_only(rec.datagrams()) if d[1] == pc.addr]

    def frames_from(self, rec, pc):
        return [d for d in rec.datagrams() if d[1] == pc.addr and tp.is_frame(d[3])]

    def test_copied_text_arrives_on_every_pc_as_one_classic_datagram_and_its_frame(self):
        cases = [
            ("ascii", "Tavlon ascii text %s" % tag()),
            ("japanese", "クリップボード共有テスト %s" % tag()),
            ("several lines", "line one %s\nline two\nline three" % tag()),
        ]
        for name, text in cases:
            with self.subTest(name):
                with self.peer.listen(PORT) as rec:
                    self.copy(self.a, text)
                    self.assertPastes(self.b, text)
                    self.assertPastes(self.c, text)
                    self.assertPastes(self.slow, text)
                    # The classic datagram and the frame's 3 copies (0, 20, 80 ms).
                    self.assertTrue(rec.wait(4, 5), "nothing on the wire")
                    sent = self.from_(rec, self.a)
                    self.assertEqual(len(sent), 1, "datagrams from the sender: %r" % sent)
                    _t, _src, sport, data = sent[0]
                    self.assertEqual(sport, PORT, "a sender sends from its bound port")
                    self.assertEqual(tp.untagged(data), tp.packet(tp.windows_text(text)))
                    # Its frame follows, its text the UTF-8 of the same lines,
                    # three times the same datagram.
                    frame = self.frames_from(rec, self.a)
                    self.assertEqual([d[3] for d in frame], [frame[0][3]] * 3, frame)
                    self.assertEqual(frame[0][3][72:],
                                     tp.windows_text(text).decode("cp932").encode("utf-8"))

    def test_receivers_do_not_send_a_received_text_back(self):
        text = "echo check %s" % tag()
        with self.peer.listen(PORT) as rec:
            self.copy(self.a, text)
            self.assertPastes(self.b, text)
            self.assertPastes(self.c, text)
            # Well past every receiver's hold-off: an echo would be out by now.
            time.sleep(1.5)
            got = rec.datagrams()
        # The sender's classic datagram and its frame's 3 copies; nothing from
        # the others.
        self.assertEqual([d[1] for d in got], [self.a.addr] * 4)
        for pc in (self.b, self.c):
            self.assertIn("送信待ち時間中", tp.read_log(pc),
                          "%s saw its own clipboard change during the hold-off" % pc.name)

    def test_burst_of_copies_within_the_holdoff_sends_only_the_first(self):
        first, second, third = ("burst %d %s" % (i, tag()) for i in range(3))
        with self.peer.listen(PORT) as rec:
            self.copy(self.slow, first, holdoff=self.slow_holdoff)
            held_before = tp.read_log(self.slow).count("送信待ち時間中")
            self.assertTrue(rec.wait(1, 5), "the first copy was not sent")
            # Wine's X bridge now and then misses an owner change that comes
            # right after the previous copy's owner ended (the log then never
            # shows that copy at all). Each later copy is made again, as a
            # user would, if the program has not seen it within 0.6 s; both
            # stay well inside the 3 s hold-off.
            for n, text in enumerate((second, third), 1):
                for _try in range(2):
                    self.slow.copy_text(text)
                    deadline = time.monotonic() + 0.6
                    while (time.monotonic() < deadline and
                           tp.read_log(self.slow).count("送信待ち時間中") < held_before + n):
                        time.sleep(0.05)
                    if tp.read_log(self.slow).count("送信待ち時間中") >= held_before + n:
                        break
            type(self).last_event = time.monotonic()
            # The 3 s hold-off is still running for both later copies.
            time.sleep(1.5)
            sent = self.from_(rec, self.slow)
        self.assertEqual(len(sent), 1, "datagrams: %r" % [d[3][40:80] for d in sent])
        self.assertEqual(tp.untagged(sent[0][3]), tp.packet(first.encode()))
        self.assertPastes(self.b, first)
        # Both later copies were seen, and held off.
        held = tp.read_log(self.slow).count("送信待ち時間中") - held_before
        self.assertGreaterEqual(held, 2, tp.read_log(self.slow)[-2000:])

    def test_text_longer_than_the_capacity_arrives_cut_to_it(self):
        text = ("0123456789" * 30)[:-6] + tag()  # 300 bytes
        with self.peer.listen(PORT) as rec:
            self.copy(self.slow, text, holdoff=self.slow_holdoff)
            self.assertPastes(self.b, text[:100])
            self.assertPastes(self.c, text[:100])
            self.assertTrue(rec.wait(1, 5))
            sent = self.from_(rec, self.slow)
        self.assertEqual(len(sent), 1)
        self.assertEqual(len(sent[0][3]), 144)
        self.assertEqual(tp.untagged(sent[0][3]), tp.packet(text[:100].encode()))

    def test_pc_with_another_passphrase_receives_nothing(self):
        own = "kept on pc5 %s" % tag()
        self.copy(self.other, own)
        # pc5's own copy goes out with its passphrase; nobody else takes it.
        time.sleep(1.0)
        for pc in (self.a, self.b):
            self.assertNotEqual(tp.wait_paste(pc, own, timeout=0.5), own)
        text = "not for pc5 %s" % tag()
        self.copy(self.a, text)
        self.assertPastes(self.b, text)
        self.assertClipboardStays(self.other, own, seconds=1.5)
        self.assertIn("受信対象外のパケット", tp.read_log(self.other),
                      "pc5 did get the datagram and turned it down")


class DesktopTest(LabCase):
    """The tray icon, the text pane and the program's life.

    pc1 sends, pc2 receives; pc3 shows its pane (NUM_WinShow=1) and had a text
    on its clipboard before it started; pc4 records the wire during pc3's
    start and later runs the instance that is ended from its menu."""

    PCS = 4
    BEFORE = "on the clipboard before start-up %s" % tag()

    @classmethod
    def set_up_lab(cls):
        cls.s, cls.r, cls.p, cls.q = cls.lab.pcs
        cls.procs = tp.start_many([(cls.s, {}), (cls.r, {})], BUILD)
        cls.startup_tray = {pc.name: tp.tray_state(pc) for pc in (cls.s, cls.r)}
        cls.p.copy_text(cls.BEFORE)
        with cls.lab.peer(cls.q).listen(PORT) as rec:
            cls.procs[cls.p.name] = tp.start_tavlon(cls.p, BUILD, {"NUM_WinShow": 1})
            time.sleep(1.5)
            cls.startup_wire = rec.datagrams()
        cls.startup_pane = tp.region_counts(cls.p, 1, 1, 150, 18)
        try:
            cls.startup_r_clip = cls.r.paste_text()
        except Exception:  # nothing on pc2's clipboard yet
            cls.startup_r_clip = None

    def probe(self, pc, *args):
        exe = pc.install(self.lab.host_program("desk_probe"))
        return pc.run([exe] + list(args), timeout=60)

    # start-up

    def test_text_on_the_clipboard_at_start_up_is_shown_but_not_sent(self):
        self.assertEqual(self.startup_wire, [], "sent at start-up")
        white, dark = self.startup_pane
        self.assertGreater(white, 500, "the pane is not on the screen at 0,0")
        self.assertGreater(dark, 20, "no text in the pane's top-left area")
        self.assertNotEqual(self.startup_r_clip, self.BEFORE)
        log = tp.read_log(self.p)
        self.assertIn(self.BEFORE, log)
        # The transport was open before the clipboard spoke: no failed send.
        self.assertIn("clip_board_changed: the text on the clipboard at start-up is shown, "
                      "not sent", log)
        self.assertNotIn("open_winsock: invalid parameter", log)
        self.assertNotIn("update_clip_board: called", log)

    def test_tray_icon_is_idle_after_start_up(self):
        # (pc3's shown pane lies over its tray; its icon is not looked at.)
        self.assertEqual(self.startup_tray, {self.s.name: "idle", self.r.name: "idle"})

    def test_second_start_ends_at_once_and_leaves_the_first_running(self):
        exe = os.path.join(tp.app_dir(self.s), "Tavlon.exe")
        second = self.s.start([exe], cwd=tp.app_dir(self.s))
        self.assertEqual(self.s.wait_exit(second, 30), 0)
        self.assertIsNone(self.procs[self.s.name].poll(), "the first instance ended")
        text = "after a second start %s" % tag()
        self.copy(self.s, text)
        self.assertPastes(self.r, text)

    # the tray

    def test_icon_turns_cyan_on_the_sender_green_on_the_receiver_then_idle(self):
        text = "tray colours %s" % tag()
        self.copy(self.s, text)
        copied = time.monotonic()
        self.assertIsNotNone(tp.wait_tray(self.s, "sent", 3), "sender never showed S on cyan")
        self.assertIsNotNone(tp.wait_tray(self.r, "received", 3),
                             "receiver never showed R on green")
        for pc in (self.s, self.r):
            self.assertIsNotNone(tp.wait_tray(pc, "idle", 5), "%s stayed coloured" % pc.name)
            idle_after = time.monotonic() - copied
            # Shown for more than 1.0 s and at most 1.1 s after the event;
            # the upper bound only catches a countdown that is far off.
            self.assertGreater(idle_after, 0.95, pc.name)
            self.assertLess(idle_after, 4.0, pc.name)

    def test_right_click_opens_the_menu(self):
        self.s.tray_click(button=3)
        menu = self.s.find_window(cls="#32768", timeout=5)
        try:
            self.assertIsNotNone(menu, "no popup menu after a right click on the icon")
            self.assertTrue(menu.visible)
            left, top, right, bottom = menu.rect
            self.assertGreater(bottom - top, 40, "menu too small for its five rows")
        finally:
            self.s.key("Escape")
        self.assertTrue(self._menu_gone(self.s), "the menu stayed open after Escape")

    def _menu_gone(self, pc, timeout=3):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            w = pc.find_window(cls="#32768")
            if w is None or not w.visible:
                return True
            time.sleep(0.1)
        return False

    def test_exit_from_the_menu_ends_with_code_0_and_removes_the_icon(self):
        proc = tp.start_tavlon(self.q, BUILD)
        self.q.tray_click(button=3)
        menu = self.q.find_window(cls="#32768", timeout=5)
        self.assertIsNotNone(menu, "no menu")
        left, top, right, bottom = menu.rect
        # "終了" is the last of the menu's rows.
        self.q.click_at((left + right) // 2, bottom - 8)
        self.assertEqual(self.q.wait_exit(proc, 20), 0)
        self.assertEqual(tp.tray_state(self.q), "none", "the icon is still in the tray")
        self.assertIsNone(tp.find_main_window(self.q))

    def test_taskbar_created_brings_the_icon_back_idle(self):
        text = "before the taskbar came back %s" % tag()
        self.copy(self.s, text)
        self.assertIsNotNone(tp.wait_tray(self.s, "sent", 3))
        # The taskbar losing its icons, then coming back, within the 1 s of
        # the sent picture.
        self.assertEqual(self.probe(self.s, "drop-icon").returncode, 0)
        self.assertEqual(tp.tray_state(self.s), "none")
        r = self.probe(self.s, "taskbar-created")
        self.assertEqual(r.returncode, 0, r.stderr)
        took = tp.wait_tray(self.s, "idle", 3, interval=0.02)
        self.assertIsNotNone(took, "the icon did not come back idle: %s" % tp.tray_state(self.s))
        # And it goes on working as before.
        self.copy(self.s, "after the taskbar came back %s" % tag())
        self.assertIsNotNone(tp.wait_tray(self.s, "sent", 3))

    # the text pane

    def test_pane_hides_under_the_mouse_and_comes_back_when_it_leaves(self):
        text = "pane %s" % tag()
        self.copy(self.s, text)
        self.assertPastes(self.p, text)
        shown = tp.find_main_window(self.p)
        self.assertTrue(shown.visible)
        left, top, right, bottom = shown.rect
        self.assertEqual((left, top), (0, 0))
        self.assertGreater(tp.region_counts(self.p, 1, 1, 150, 18)[1], 20, "no text drawn")
        # Over the pane's top-right part: Wine puts its tray window over the
        # pane's lower left (at 3,22 here).
        self.p.xdotool("mousemove", right - 12, top + 8)
        self.p.xdotool("mousemove", right - 10, top + 9)
        self.assertTrue(self._visible_becomes(self.p, False, 3), "did not hide under the mouse")
        # Still hidden while the cursor stays inside.
        time.sleep(0.4)
        self.assertFalse(tp.find_main_window(self.p).visible)
        self.p.xdotool("mousemove", 600, 500)
        left_at = time.monotonic()
        self.assertTrue(self._visible_becomes(self.p, True, 3),
                        "not shown again after the cursor left")
        self.assertLess(time.monotonic() - left_at, 1.5)

    def _visible_becomes(self, pc, visible, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            w = tp.find_main_window(pc)
            if w is not None and w.visible == visible:
                return True
            time.sleep(0.05)
        return False


if __name__ == "__main__":
    unittest.main(verbosity=2)
