#!/usr/bin/env python3
"""Tavlon on a 96 DPI screen and on a 192 DPI one (200 % scaling), side by
side on one virtual LAN, looked at as a user would see it.

pc1 runs at 96 DPI, pc2 at 192 DPI (the LogPixels setting of each PC's Wine
prefix, set before its session starts; pc2's screen is 2048x1536). Both run
Tavlon; pc2 shows its text pane.

- The settings dialog on pc2 is twice as large as on pc1 and its text is
  drawn at twice the height, as text, not as a 96 DPI picture stretched:
  a stretched bitmap is made of 2x2 blocks of equal pixels, and real text at
  twice the size is not (strokes one pixel wide, smoothed edges).
- Each tray shows its picture as the icon group's image of the PC's
  small-icon size, pixel for pixel: 16 pixels on pc1, 32 on pc2.
- The text pane's text follows a change of its monitor's DPI, while the pane
  keeps its place and size in pixels.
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
sys.path.insert(0, os.path.join(SOURCE, "tests", "res"))

from check_icons import read_icon  # noqa: E402
from lan import Lab, images  # noqa: E402
import tavlon_pc as tp  # noqa: E402

SETTINGS_TITLE = "Tavlonの設定"
DIALOG_CLASS = "#32770"
FIRST_LABEL = "システムトレイアイコンの通知時間(ミリ秒単位)"
WM_DPICHANGED = 0x02E0
ICONS = os.path.join(SOURCE, "res", "icons")
ICON_FILES = {"idle": "idle.ico", "sent": "sent.ico", "received": "received.ico"}

# Long enough to look at the sent and received pictures at leisure.
NOTIFY_TICKS = 80


def wait_for(predicate, timeout=10.0, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


def cut(pc, rect):
    """The pixels of a rectangle (left, top, right, bottom) of the PC's
    screen, as rows of (r, g, b)."""
    left, top, right, bottom = rect
    width, height, rgb = pc.grab()
    w, h, part = images.crop(width, height, rgb, left, top, right - left, bottom - top)
    return images.rows_of(w, h, part)


def dark(p):
    return sum(p) < 384


def ink_box(rows):
    """(left, top, right, bottom) of the dark pixels, bounds exclusive, or
    None when there are none."""
    xs = [x for row in rows for x, p in enumerate(row) if dark(p)]
    ys = [y for y, row in enumerate(rows) if any(dark(p) for p in row)]
    if not xs:
        return None
    return min(xs), min(ys), max(xs) + 1, max(ys) + 1


def stretched_share(rows):
    """How much a picture looks like one stretched to twice its size: of the
    2x2 blocks that hold dark pixels, the share made of four equal pixels, in
    the block grid (of the four offsets) where most are. 1.0 for a picture
    stretched 2x by repeating pixels."""
    best = 0.0
    for oy in (0, 1):
        for ox in (0, 1):
            inked = uniform = 0
            for y in range(oy, len(rows) - 1, 2):
                top, bottom = rows[y], rows[y + 1]
                for x in range(ox, len(top) - 1, 2):
                    block = (top[x], top[x + 1], bottom[x], bottom[x + 1])
                    if any(dark(p) for p in block):
                        inked += 1
                        uniform += block.count(block[0]) == 4
            if inked:
                best = max(best, uniform / inked)
    return best


def stretch2(rows):
    """The picture stretched to twice its size by repeating pixels, as
    Windows shows a program that is not DPI aware."""
    out = []
    for row in rows:
        wide = [p for p in row for _ in (0, 1)]
        out += [wide, list(wide)]
    return out


def icon_image(state, size):
    """The rows of (r, g, b) of the `size` pixel image of a tray picture, as
    the committed icon file holds it."""
    for w, _palette, rows, _mask, _image in read_icon(os.path.join(ICONS, ICON_FILES[state])):
        if w == size:
            return rows
    raise AssertionError("%s has no %d pixel image" % (ICON_FILES[state], size))


def find_image(rows, image):
    """(x, y) where `image` lies in `rows` pixel for pixel, or None."""
    size = len(image)
    for y in range(len(rows) - size + 1):
        for x in range(len(rows[0]) - size + 1):
            if all(rows[y + i][x:x + size] == image[i] for i in range(size)):
                return x, y
    return None


class HighDpiTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(BUILD, "Tavlon.exe")):
            raise unittest.SkipTest("no Tavlon.exe in %s" % BUILD)
        cls.lab = Lab(pcs=2, build=BUILD, dpi=[96, 192])
        cls.addClassCleanup(cls.lab.close)
        tp.prepare_lab(cls.lab)
        cls.low, cls.high = cls.lab.pcs
        # pc2's pane lies clear of the tray and of the dialog.
        cls.pane = (1200, 1000, 600, 120)
        x, y, w, h = cls.pane
        cls.procs = tp.start_many([
            (cls.low, {"NUM_IconNotifTime": NOTIFY_TICKS}),
            (cls.high, {"NUM_IconNotifTime": NOTIFY_TICKS, "NUM_WinShow": 1,
                        "NUM_WinPosX": x, "NUM_WinPosY": y, "NUM_WinSizeX": w,
                        "NUM_WinSizeY": h}),
        ], BUILD)
        for pc in (cls.low, cls.high):
            pc.xdotool("mousemove", 5, pc.screen_size()[1] - 5)

    def small_icon_size(self, pc):
        dpi, width, height = (int(v) for v in pc.wintool("dpi").split())
        self.assertEqual(dpi, pc.dpi, "%s's Wine session has another DPI" % pc.name)
        self.assertEqual(width, height)
        return width

    # the settings dialog

    def open_settings(self, pc):
        pc.tray_click(button=3)
        self.assertIsNotNone(pc.find_window(cls="#32768", timeout=10), "no tray menu")
        pc.key("Down")
        pc.key("Down")
        pc.key("Return")
        dialog = pc.find_window(cls=DIALOG_CLASS, title=SETTINGS_TITLE, timeout=15)
        self.assertIsNotNone(dialog, "%s: the settings dialog did not open" % pc.name)
        left, top, right, bottom = dialog.rect
        pc.xdotool("mousemove", left + 12, bottom - 6)
        return dialog

    def close_settings(self, pc):
        pc.key("Escape")
        self.assertTrue(wait_for(lambda: pc.find_window(cls=DIALOG_CLASS,
                                                        title=SETTINGS_TITLE) is None))
        pc.xdotool("mousemove", 5, pc.screen_size()[1] - 5)

    def dialog_shot(self, pc):
        """(dialog rect, OK button rect, the first label's pixels)."""
        dialog = self.open_settings(pc)
        try:
            controls = pc.controls(dialog.hwnd)
            ok = next(c for c in controls if c.id == 1)
            label = next(c for c in controls if c.text == FIRST_LABEL)
            # Until the text is painted the label is only its ground.
            rows = wait_for(lambda: (r := cut(pc, label.rect)) and ink_box(r) and r)
            self.assertTrue(rows, "%s: the label shows no text" % pc.name)
            return dialog.rect, ok.rect, rows
        finally:
            self.close_settings(pc)

    def test_settings_dialog_at_192_dpi_is_twice_as_large_with_text_drawn_twice_as_high(self):
        (low_box, low_ok, low_label) = self.dialog_shot(self.low)
        (high_box, high_ok, high_label) = self.dialog_shot(self.high)

        def size(rect):
            return rect[2] - rect[0], rect[3] - rect[1]

        for name, low, high in (("dialog", low_box, high_box), ("OK button", low_ok, high_ok)):
            (lw, lh), (hw, hh) = size(low), size(high)
            with self.subTest(name):
                self.assertAlmostEqual(hw / lw, 2.0, delta=0.06, msg="%s width" % name)
                self.assertAlmostEqual(hh / lh, 2.0, delta=0.06, msg="%s height" % name)
        low_ink, high_ink = ink_box(low_label), ink_box(high_label)
        low_height, high_height = low_ink[3] - low_ink[1], high_ink[3] - high_ink[1]
        self.assertGreaterEqual(low_height, 8, "the 96 DPI text is too small to compare")
        self.assertAlmostEqual(high_height / low_height, 2.0, delta=0.25,
                               msg="text %d px high at 192 DPI, %d at 96" % (high_height,
                                                                          low_height))
        # The measure tells a stretched picture: the 96 DPI label stretched
        # as Windows stretches a program that is not DPI aware is all blocks.
        self.assertEqual(stretched_share(stretch2(low_label)), 1.0)
        share = stretched_share(high_label)
        self.assertLess(share, 0.75, "the 192 DPI text looks like a stretched 96 DPI picture")

    # the tray

    def assert_tray_shows(self, pc, state):
        """The PC's tray shows `state` as the icon group's image of its
        small-icon size, pixel for pixel."""
        size = self.small_icon_size(pc)
        self.assertEqual(size, 16 * pc.dpi // 96)
        image = icon_image(state, size)
        self.assertIsNotNone(tp.wait_tray(pc, state, NOTIFY_TICKS / 10 + 10),
                             "%s: the tray does not show %s" % (pc.name, state))
        xid, _x, _y, _w, h = pc.tray_window()
        width, height, rgb = pc.grab(window=xid)
        w, hh, part = images.crop(width, height, rgb, 0, 0, h, h)
        rows = images.rows_of(w, hh, part)
        self.assertIsNotNone(find_image(rows, image),
                             "%s: the tray's %s picture is not the %d pixel image"
                             % (pc.name, state, size))

    def test_tray_shows_the_image_of_the_small_icon_size_for_each_picture(self):
        for pc in (self.low, self.high):
            with self.subTest(pc=pc.name, state="idle"):
                self.assert_tray_shows(pc, "idle")
        text = "tray at two DPIs %s" % uuid.uuid4().hex[:6]
        self.low.copy_text(text)
        self.assertEqual(tp.wait_paste(self.high, text), text)
        with self.subTest(pc=self.low.name, state="sent"):
            self.assert_tray_shows(self.low, "sent")
        with self.subTest(pc=self.high.name, state="received"):
            self.assert_tray_shows(self.high, "received")
        # Back to idle: the idle picture's handle is used again.
        for pc in (self.low, self.high):
            with self.subTest(pc=pc.name, state="idle again"):
                self.assert_tray_shows(pc, "idle")

    # the text pane

    def test_pane_text_follows_its_monitors_dpi_and_the_pane_keeps_its_pixels(self):
        pc = self.high
        text = "pane at 200 %% %s" % uuid.uuid4().hex[:6]
        pc.copy_text(text)
        window = wait_for(lambda: (w := tp.find_main_window(pc)) and w.visible and w)
        self.assertTrue(window, "the pane is not shown")
        x, y, w, h = self.pane
        self.assertEqual(window.rect, (x, y, x + w, y + h))
        inside = (x + 1, y + 1, x + w - 1, y + h - 1)

        def text_height():
            box = ink_box(cut(pc, inside))
            return box and box[3] - box[1]

        self.assertTrue(wait_for(lambda: text in tp.read_log(pc)), "the copy was not seen")
        # The text as painted: two looks in a row that agree.
        shots = []

        def settled():
            shots.append(cut(pc, inside))
            return len(shots) > 1 and shots[-1] == shots[-2] and ink_box(shots[-1])

        self.assertTrue(wait_for(settled), "no text in the pane")
        before = shots[-1]
        full = text_height()

        def dpi_changed(dpi):
            pc.wintool("post", "0x%x" % window.hwnd, WM_DPICHANGED, dpi << 16 | dpi, 0)

        # To a monitor at 96 DPI: the text is drawn half as high.
        dpi_changed(96)
        half = wait_for(lambda: (t := text_height()) and t < full * 0.7 and t)
        self.assertTrue(half, "the pane's text stayed %s px high" % text_height())
        self.assertAlmostEqual(half / full, 0.5, delta=0.15)
        self.assertEqual(tp.find_main_window(pc).rect, window.rect, "the pane moved or resized")
        # Back on a 192 DPI monitor: drawn exactly as before.
        dpi_changed(192)
        self.assertTrue(wait_for(lambda: cut(pc, inside) == before),
                        "the pane's text did not come back as it was")
        self.assertEqual(tp.find_main_window(pc).rect, window.rect)


if __name__ == "__main__":
    unittest.main(verbosity=2)
