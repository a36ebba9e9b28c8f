#!/usr/bin/env python3
"""Tavlon's tick sleeps while nothing counts; what a user and a peer see
keeps its timing all the same.

The program's tick timer runs only while a hold-off, the tray icon's hold or
the text pane's wait needs it. Whether it sleeps is read from outside: the
program's Linux threads go to sleep once per message they are woken for
(their voluntary context switches), about ten times a second while the tick
runs, and not at all while it sleeps on a quiet PC.

What is measured, and how:
- Copies are made by this process taking the X CLIPBOARD selection on a PC's
  display (python3-xlib), as a copy in any X program does; the moment of the
  copy is when that request has been written to the display.
- The wire is recorded by a foreign peer on another PC; each datagram has the
  moment it arrived there (the same monotonic clock, less than a millisecond
  from the program's sendto on the virtual bridge). A sent copy's handling
  moment is therefore its datagram's; a hold-off starts with the datagram of
  the copy that loaded it.
- The tray icon is read from the pixels of the "Wine System Tray" window,
  straight from the X server (a read takes well under a millisecond); each
  read is known by the moments just before and just after it.

Bounds (k = the setting in ticks of 100 ms):
- hold-off: a copy handled less than (k-1) x 100 ms after the hold-off's
  start is held, and a copy made more than k x 100 ms after it is sent. A
  copy that is sent shows its handling moment on the wire and must not come
  before (k-1) x 100 ms; a copy that is held was handled after it was made,
  so it must have been made within k x 100 ms. The copies are made 30 ms
  outside the window on either side.
- the icon shows the event for more than k x 100 ms and goes back to idle by
  (k+1) x 100 ms. The tray is drawn by another process (explorer.exe) after
  the program has asked for the picture: a picture is allowed TRAY_DELAY to
  reach the screen.
- the pane is shown again within a tick of the pointer leaving it, plus
  PANE_DELAY for the program's show to reach the X server.
"""

import os
import select
import sys
import time
import unittest
import uuid

SOURCE = os.environ.get("TAVLON_SOURCE") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("TAVLON_BUILD") or os.path.join(SOURCE, "build", "win32")
sys.path.insert(0, os.path.join(SOURCE, "tools"))

import xsel  # noqa: E402  (re-runs this script under Debian's python3 if needed)
import tavlon_pc as tp  # noqa: E402
from lan import Lab  # noqa: E402
from Xlib import X, display  # noqa: E402
from Xlib.ext import xtest  # noqa: E402

TICK = 0.1
PORT = tp.PORT
# Copies are made this far outside a hold-off's window.
MARGIN = 0.03
# Time stamps on the wire and of the copies are good to a few milliseconds.
STAMP_SLACK = 0.005
TRAY_DELAY = 0.05
PANE_DELAY = 0.1
# A sleeping timer: at most this many wake-ups of the program in SLEEP_WINDOW
# (a running tick gives five).
SLEEP_WINDOW = 0.5
SLEEP_WAKEUPS = 1

SETTINGS_TITLE = "Tavlonの設定"
ABOUT_TITLE = "Tavlonについて"
IDC_DONT_SEND_TIME = 1004


def tag():
    return uuid.uuid4().hex[:6]


class Desk:
    """One PC's display as this process drives it: the clipboard owner that
    makes copies, the tray's first icon read from the X server, the pointer
    moved through XTest, and the pane's X window watched for map changes."""

    def __init__(self, pc):
        self.pc = pc
        self.owner = xsel.ClipboardOwner(pc.display)
        self.d = display.Display(pc.display)
        self.tray = None
        self.pane = None

    def fileno(self):
        return self.d.fileno()

    def copy(self, text):
        """Makes a copy of `text`; returns its moment."""
        self.owner.take(text)
        return time.monotonic()

    def tray_state(self):
        """(moment before, moment after, 'sent' | 'received' | 'idle' |
        'none') of one read of the tray's first icon."""
        before = time.monotonic()
        if self.tray is None:
            self.tray = self._top_level("Wine System Tray")
            if self.tray is None:
                return before, time.monotonic(), "none"
        try:
            geometry = self.tray.get_geometry()
            side = min(geometry.width, geometry.height)
            data = self.tray.get_image(0, 0, side, side, X.ZPixmap, 0xffffffff).data
        except Exception:
            self.tray = None
            return before, time.monotonic(), "none"
        after = time.monotonic()
        cyan = green = dark = 0
        for i in range(0, len(data) - 3, 4):  # B, G, R, pad
            b, g, r = data[i], data[i + 1], data[i + 2]
            if (r, g, b) == tp.CYAN:
                cyan += 1
            elif (r, g, b) == tp.GREEN:
                green += 1
            elif r + g + b <= 150:
                dark += 1
        if cyan >= tp.MIN_GROUND_PIXELS:
            state = "sent"
        elif green >= tp.MIN_GROUND_PIXELS:
            state = "received"
        elif dark >= tp.MIN_GLYPH_PIXELS:
            state = "idle"
        else:
            state = "none"
        return before, after, state

    def _top_level(self, name):
        for w in self.d.screen().root.query_tree().children:
            try:
                if (w.get_wm_name() == name
                        and w.get_attributes().map_state == X.IsViewable):
                    return w
            except Exception:
                continue
        return None

    def watch_pane(self):
        """Starts hearing Map/UnmapNotify of the pane's X window ("Tavlon")."""
        for w in self.d.screen().root.query_tree().children:
            try:
                if w.get_wm_name() == "Tavlon":
                    self.pane = w
            except Exception:
                continue
        if self.pane is None:
            raise AssertionError("%s: no X window for the pane" % self.pc.name)
        self.pane.change_attributes(event_mask=X.StructureNotifyMask)
        self.d.sync()
        self.pane_events = []

    def move(self, x, y):
        xtest.fake_input(self.d, X.MotionNotify, x=x, y=y)
        self.d.flush()
        return time.monotonic()

    def serve(self):
        """Answers the clipboard's conversion requests and notes the pane's
        map changes with their moments."""
        o = self.owner
        while o.d.pending_events():
            o.handle(o.d.next_event())
        while self.d.pending_events():
            ev = self.d.next_event()
            if self.pane is not None and ev.type in (X.MapNotify, X.UnmapNotify) \
                    and ev.window.id == self.pane.id:
                self.pane_events.append((time.monotonic(), ev.type == X.MapNotify))

    def close(self):
        self.owner.close()
        self.d.close()


class IdleCase(unittest.TestCase):
    """One lab for the file: three PCs with hold-offs (and icon holds) of 1, 2
    and 5 ticks, a PC whose peer records the wire, and a desk PC with a
    shown pane in the lower right, clear of the tray and the dialogs. Each
    has its own passphrase, so no PC takes another's copies."""

    HOLDS = (1, 2, 5)

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(BUILD, "Tavlon.exe")):
            raise unittest.SkipTest("no Tavlon.exe in %s" % BUILD)
        cls.lab = Lab(pcs=5, build=BUILD)
        cls.addClassCleanup(cls.lab.close)
        tp.prepare_lab(cls.lab)
        *held, cls.wire, cls.desk_pc = cls.lab.pcs
        cls.held = dict(zip(cls.HOLDS, held))
        cls.passphrase = {pc.name: "Idle%s" % pc.name for pc in cls.lab.pcs}
        settings = [(pc, {"NUM_DontSendTime": k, "NUM_IconNotifTime": k,
                          "STR_PassWord": cls.passphrase[pc.name]})
                    for k, pc in cls.held.items()]
        settings.append((cls.desk_pc, {"NUM_WinShow": 1, "NUM_WinPosX": 800,
                                       "NUM_WinPosY": 700,
                                       "STR_PassWord": cls.passphrase[cls.desk_pc.name]}))
        tp.start_many(settings, BUILD)
        cls.pids = {pc.name: tp.program_pids(pc, "Tavlon.exe")[0]
                    for pc, _ in settings}
        cls.desks = {pc.name: Desk(pc) for pc, _ in settings}
        cls.addClassCleanup(lambda: [d.close() for d in cls.desks.values()])
        cls.peer = cls.lab.peer(cls.wire)
        cls.rec = cls.peer.listen(PORT)
        cls.addClassCleanup(cls.rec.close)

    # -- waiting while every display is served --------------------------------

    def pump(self, seconds, until=None):
        """Serves every display for `seconds`, or until `until()` is true;
        returns until()'s last value (True without one)."""
        desks = list(self.desks.values())
        deadline = time.monotonic() + seconds
        while True:
            for d in desks:
                d.serve()
            if until is not None and until():
                return True
            left = deadline - time.monotonic()
            if left <= 0:
                return until is None
            select.select([d.owner.d.fileno() for d in desks] + desks, [], [],
                          min(left, 0.002))

    def pump_until_moment(self, moment):
        self.pump(max(0.0, moment - time.monotonic()))

    def asleep(self, pc, timeout=15.0):
        """Waits until the program's timer sleeps: no more than SLEEP_WAKEUPS
        wake-ups in SLEEP_WINDOW. Returns True, or False at the deadline."""
        pid = self.pids[pc.name]
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            before = tp.wakeups(pid)
            self.pump(SLEEP_WINDOW)
            after = tp.wakeups(pid)
            self.assertIsNotNone(after, "%s: Tavlon.exe has ended" % pc.name)
            if after - before <= SLEEP_WAKEUPS:
                return True
        return False

    def assertAsleep(self, pc, what, timeout=15.0):
        self.assertTrue(self.asleep(pc, timeout),
                        "%s: the tick still runs %s\n%s" % (pc.name, what,
                                                           tp.read_log(pc)[-1500:]))

    # -- the wire ---------------------------------------------------------------

    def datagram(self, pc, text):
        """Arrival moment of pc's datagram carrying `text`, or None."""
        body = tp.windows_text(text)
        for t, src, _sport, data in self.rec.datagrams():
            if src == pc.addr and data[40:-4] == body:
                return t
        return None

    def copy_sent_at_once(self, pc, text):
        """Copies `text` on a PC and returns its datagram's moment, asserting
        that it went out at once."""
        made = self.desks[pc.name].copy(text)
        self.pump(5, lambda: self.datagram(pc, text) is not None)
        sent = self.datagram(pc, text)
        self.assertIsNotNone(sent, "%s: the copy was not sent\n%s"
                             % (pc.name, tp.read_log(pc)[-1500:]))
        self.assertLess(sent - made, 0.5, "%s: the copy went out late" % pc.name)
        return sent

    def second_copy(self, pc, start, offset):
        """Makes a copy `offset` seconds after `start` (a hold-off's start);
        returns (moment of the copy, moment of its datagram or None once the
        program has shown that it held it)."""
        text = "second copy %s" % tag()
        self.pump_until_moment(start + offset)
        made = self.desks[pc.name].copy(text)
        seen = tp.CLIPBOARD_CHANGED + text
        handled = self.pump(10, lambda: seen in tp.read_log(pc))
        self.assertTrue(handled, "%s: the copy never reached the program" % pc.name)
        # The send comes right after the logged change, within the same
        # message; a sent copy's datagram is on the wire at once.
        self.pump(1, lambda: self.datagram(pc, text) is not None)
        return made, self.datagram(pc, text)

    def check_holdoff(self, pc, k, offset):
        """One round from a sleeping timer: a copy that goes out at once, and a
        second one `offset` seconds after it, judged against the bounds."""
        self.assertAsleep(pc, "before the round")
        start = self.copy_sent_at_once(pc, "first copy %s" % tag())
        made, sent = self.second_copy(pc, start, offset)
        if sent is not None:
            self.assertGreaterEqual(
                sent - start, (k - 1) * TICK - STAMP_SLACK,
                "%s: a hold-off of %d ticks let a copy out %.1f ms after its start"
                % (pc.name, k, (sent - start) * 1000))
        else:
            self.assertLessEqual(
                made - start, k * TICK + STAMP_SLACK,
                "%s: a hold-off of %d ticks held a copy made %.1f ms after its start"
                % (pc.name, k, (made - start) * 1000))
        return sent is not None


class HoldOffTest(IdleCase):

    def test_holdoff_of_k_ticks_holds_within_k_minus_1_and_never_past_k(self):
        for k, pc in self.held.items():
            for rounds in range(2):
                if k > 1:
                    with self.subTest(k=k, copy="early", round=rounds):
                        offset = (k - 1) * TICK - MARGIN
                        sent = self.check_holdoff(pc, k, offset)
                        self.assertFalse(sent, "%s: a copy %.0f ms into a hold-off of %d ticks"
                                         " was sent" % (pc.name, offset * 1000, k))
                with self.subTest(k=k, copy="late", round=rounds):
                    self.assertTrue(self.check_holdoff(pc, k, k * TICK + MARGIN))

    def test_after_a_long_quiet_a_copy_goes_out_at_once_and_holds_off_the_next(self):
        k, pc = 5, self.held[5]
        self.assertAsleep(pc, "on a quiet PC")
        # A long quiet: several seconds with the timer asleep throughout.
        pid = self.pids[pc.name]
        before = tp.wakeups(pid)
        self.pump(5)
        self.assertLessEqual(tp.wakeups(pid) - before, 3, "%s woke up while quiet" % pc.name)
        start = self.copy_sent_at_once(pc, "after the quiet %s" % tag())
        _made, sent = self.second_copy(pc, start, 0.05)
        self.assertIsNone(sent, "the copy right after was not held off")
        # ... and the hold-off runs out: the timer was woken by the copy.
        # (That second copy loaded the hold-off again, from its own moment.)
        _made, sent = self.second_copy(pc, start, 0.05 + k * TICK + 0.2)
        self.assertIsNotNone(sent, "%s: the hold-off never ran out\n%s"
                             % (pc.name, tp.read_log(pc)[-1500:]))
        self.assertAsleep(pc, "after the hold-off and the icon's hold")


class IconTest(IdleCase):

    def icon_round(self, pc, k):
        """From a sleeping timer, a copy; then the tray's first icon read
        until it is idle again. Returns (moment of the event, reads)."""
        desk = self.desks[pc.name]
        self.assertAsleep(pc, "before the round")
        self.assertEqual(desk.tray_state()[2], "idle")
        text = "icon %s" % tag()
        desk.copy(text)
        reads = []

        def back_to_idle():
            reads.append(desk.tray_state())
            states = [r[2] for r in reads]
            return "sent" in states and states[-1] == "idle"

        self.pump((k + 1) * TICK + 5, back_to_idle)
        event = self.datagram(pc, text)
        self.assertIsNotNone(event, "%s: the copy was not sent" % pc.name)
        return event, reads

    def test_icon_shows_the_event_more_than_k_and_at_most_k_plus_1_ticks(self):
        for k, pc in self.held.items():
            for rounds in range(2):
                with self.subTest(k=k, round=rounds):
                    event, reads = self.icon_round(pc, k)
                    sent = [r for r in reads if r[2] == "sent"]
                    self.assertTrue(sent, "%s: the sent picture never showed" % pc.name)
                    last_sent_start = sent[-1][0]
                    first_idle_end = next(r[1] for r in reads
                                          if r[2] == "idle" and r[0] > sent[0][0])
                    self.assertLessEqual(
                        last_sent_start - event, (k + 1) * TICK + TRAY_DELAY,
                        "%s: sent picture still shown %.1f ms after the event"
                        % (pc.name, (last_sent_start - event) * 1000))
                    self.assertGreater(
                        first_idle_end - event, k * TICK - STAMP_SLACK,
                        "%s: idle again %.1f ms after the event"
                        % (pc.name, (first_idle_end - event) * 1000))
                    self.assertAsleep(pc, "after the icon went idle")


class DeskTest(IdleCase):
    """A sleeping program serves a user as before: a received text, the
    tray menu, both dialogs and the pane."""

    def desk(self):
        return self.desk_pc, self.desks[self.desk_pc.name]

    def test_received_text_lands_and_the_icon_returns_with_the_timer_asleep(self):
        pc, desk = self.desk()
        self.assertAsleep(pc, "on a quiet PC")
        text = "received while asleep %s" % tag()
        self.peer.send(tp.packet(tp.windows_text(text), self.passphrase[pc.name].encode()),
                       to=pc.addr)
        got = []
        self.pump(5, lambda: got.append(desk.tray_state()[2]) or got[-1] == "received")
        self.assertEqual(got[-1], "received", "the received picture never showed")
        shown = time.monotonic()
        self.pump(5, lambda: desk.tray_state()[2] == "idle")
        self.assertEqual(desk.tray_state()[2], "idle", "the icon stayed green")
        # NUM_IconNotifTime 10: idle by 1.1 s after the event; the green was
        # first seen after the event, so this bound only gets looser.
        self.assertLess(time.monotonic() - shown, 11 * TICK + TRAY_DELAY + 0.2)
        self.assertEqual(tp.wait_paste(pc, text), text)
        self.assertIn("送信待ち時間中", tp.read_log(pc), "the echo was not held off")
        self.assertIsNone(self.datagram(pc, text), "the received text was sent back")
        self.assertAsleep(pc, "after the receipt")

    def test_tray_menu_opens_and_closes_with_the_timer_asleep(self):
        pc, _desk = self.desk()
        self.assertAsleep(pc, "on a quiet PC")
        pc.tray_click(button=3)
        menu = pc.find_window(cls="#32768", timeout=5)
        self.assertTrue(menu is not None and menu.visible, "no menu on a right click")
        pc.key("Escape")
        self.assertTrue(self.pump(10, lambda: not self._menu_open(pc)), "the menu stayed")
        self.assertAsleep(pc, "after the menu")
        self.copy_sent_at_once(pc, "after the menu %s" % tag())

    def _menu_open(self, pc):
        w = pc.find_window(cls="#32768")
        return w is not None and w.visible

    def open_from_menu(self, pc, item, title):
        pc.tray_click(button=3)
        self.assertTrue(self.pump(5, lambda: self._menu_open(pc)), "the menu did not open")
        for _ in range(item):
            pc.key("Down")
        pc.key("Return")
        found = []
        self.pump(10, lambda: found.append(pc.find_window(cls="#32770", title=title))
                  or found[-1] is not None)
        dialog = found[-1]
        self.assertIsNotNone(dialog, "%s did not open" % title)
        # Keys go to the window under the pointer without a window manager.
        left, top, right, bottom = dialog.rect
        pc.xdotool("mousemove", left + 12, bottom - 6)
        return dialog

    def closed(self, pc, title):
        return self.pump(10, lambda: pc.find_window(cls="#32770", title=title) is None)

    def test_both_dialogs_work_with_the_timer_asleep_and_ok_loads_the_counters(self):
        pc, _desk = self.desk()
        self.assertAsleep(pc, "on a quiet PC")
        self.open_from_menu(pc, 1, ABOUT_TITLE)
        pc.key("Escape")
        self.assertTrue(self.closed(pc, ABOUT_TITLE), "the about box stayed")
        self.assertAsleep(pc, "after the about box")

        dialog = self.open_from_menu(pc, 2, SETTINGS_TITLE)
        field = next(c for c in pc.controls(dialog.hwnd) if c.id == IDC_DONT_SEND_TIME)
        left, top, right, bottom = field.rect
        pc.click_at((left + right) // 2, (top + bottom) // 2)
        pc.key("End")
        pc.key("shift+Home")
        pc.type_text("300")
        pc.key("Return")
        self.assertTrue(self.closed(pc, SETTINGS_TITLE), "the settings stayed open")
        with open(os.path.join(tp.app_dir(pc), "Tavlon.ini"), encoding="cp932") as f:
            ini = f.read()
        self.assertIn("NUM_DontSendTime=3", ini)
        # OK loaded both counters with 1 and woke the timer: they run out
        # and it sleeps again. A count left asleep would hold the next copy.
        self.assertAsleep(pc, "after OK")
        self.assertFalse(self.check_holdoff(pc, 3, 2 * TICK - MARGIN),
                         "the new hold-off of 3 ticks did not hold")
        self.assertTrue(self.check_holdoff(pc, 3, 3 * TICK + MARGIN),
                        "the new hold-off of 3 ticks held too long")

    def test_pane_makes_way_and_comes_back_within_a_tick_with_the_timer_asleep(self):
        pc, desk = self.desk()
        desk.watch_pane()
        desk.move(300, 300)
        for rounds in range(3):
            with self.subTest(round=rounds):
                self.assertAsleep(pc, "with the pane shown")
                desk.pane_events.clear()
                # Over the pane at 800,700 (200 x 50).
                desk.move(900, 720)
                desk.move(902, 721)
                self.assertTrue(self.pump(10, lambda: any(not m for _t, m in desk.pane_events)),
                                "the pane did not hide under the pointer")
                # Wine holds the program's thread about 2 s in the hide; a
                # moment longer under the pointer, and the pane stays hidden.
                self.pump(0.3)
                self.assertFalse(any(m for _t, m in desk.pane_events), "back under the pointer")
                left = desk.move(300, 300)
                self.assertTrue(self.pump(5, lambda: any(m for _t, m in desk.pane_events)),
                                "the pane did not come back")
                back = next(t for t, m in desk.pane_events if m) - left
                self.assertLessEqual(back, TICK + PANE_DELAY,
                                     "the pane came back %.1f ms after the pointer left"
                                     % (back * 1000))
                self.assertAsleep(pc, "once the pane is back")


if __name__ == "__main__":
    unittest.main(verbosity=2)
