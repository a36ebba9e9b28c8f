#!/usr/bin/env python3
"""The status window, the tooltip and the start-with-Windows box, as a user
meets them.

pc1 runs Tavlon; pc2 runs Tavlon with another passphrase; pc4 runs Tavlon
as pc1 does; pc3 is a foreign peer that sends what no Tavlon of this build sends yet (sealed frames) and
classic datagrams at chosen moments. The window is opened from the tray
menu with the mouse and with the keyboard, and its text is read back
through the window itself (wintool asks the edit control for it).
"""

import glob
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
from lan import sealed  # noqa: E402

STATUS_TITLE = "Tavlonの状態"
STATUS_CLASS = "TavlonStatusClass"
STATUS_TEXT_ID = 100
SETTINGS_TITLE = "Tavlonの設定"
IDOK = 1
IDC_START_WITH_WINDOWS = 1020
WM_SYSCOMMAND, SC_CLOSE = 0x0112, 0xF060
OTHER_PASSPHRASE = "Another"
KEYS = [b"NUM_IconNotifTime", b"NUM_ClpTextLen", b"NUM_WinPosX", b"NUM_WinPosY",
        b"NUM_WinSizeX", b"NUM_WinSizeY", b"NUM_WinShow", b"NUM_TcpipPort", b"NUM_DontSendTime",
        b"NUM_DebugLog", b"STR_PassWord", b"NUM_SendFrames", b"NUM_Sealed", b"NUM_SendSecrets",
        b"NUM_FrameRepeats", b"NUM_ContentLimitKB", b"STR_Peers"]
# The tray menu's rows, top to bottom; separators after the first and third.
MENU_ABOUT, MENU_SETTINGS, MENU_STATUS, MENU_EXIT = 1, 2, 3, 4


def tag():
    return uuid.uuid4().hex[:6]


def wait_for(predicate, timeout=5.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


def clock(t):
    return time.strftime("%H:%M:%S", time.localtime(t))


def clocks_between(t0, t1):
    """Every HH:MM:SS a clock could read between t0 and t1 (seconds)."""
    return {clock(s) for s in range(int(t0) - 1, int(t1) + 2)}


class StatusTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(BUILD, "Tavlon.exe")):
            raise unittest.SkipTest("no Tavlon.exe in %s" % BUILD)
        cls.lab = Lab(pcs=4, build=BUILD)
        cls.addClassCleanup(cls.lab.close)
        cls.a, cls.b, cls.c, cls.d = cls.lab.pcs
        tp.prepare_lab(cls.lab)
        cls.procs = tp.start_many([(cls.a, {}), (cls.b, {"STR_PassWord": OTHER_PASSPHRASE}),
                                   (cls.d, {})], BUILD)
        cls.peer = cls.lab.peer(cls.c)

    def tearDown(self):
        window = self.status_window()
        if window is not None:
            self.a.wintool("post", "0x%x" % window.hwnd, WM_SYSCOMMAND, SC_CLOSE, 0)
            wait_for(lambda: self.status_window() is None, timeout=5)
        self.assertIsNone(self.procs[self.a.name].poll(), "Tavlon ended")

    # -- the user's hands ---------------------------------------------------

    def open_menu(self):
        self.a.tray_click(button=3)
        menu = wait_for(lambda: self.a.find_window(cls="#32768"), timeout=5)
        self.assertTrue(menu and menu.visible, "the tray menu did not open")
        return menu

    def choose_by_keyboard(self, row):
        self.open_menu()
        for _ in range(row):
            self.a.key("Down")
        self.a.key("Return")

    def choose_by_mouse(self, row):
        menu = self.open_menu()
        left, _top, right, _bottom = menu.rect
        y = tp.tray_menu_rows(self.a, menu)[row - 1]
        self.a.click_at((left + right) // 2, int(y))

    def status_window(self):
        return self.a.find_window(cls=STATUS_CLASS, title=STATUS_TITLE)

    def status_text(self, window):
        return self.a.wintool("text", "0x%x" % window.hwnd, STATUS_TEXT_ID)

    def host_line(self, window, address):
        for line in self.status_text(window).splitlines():
            if line.startswith("  %s  " % address):
                return line
        return None

    def tooltip(self):
        """The tooltip over pc1's tray icon (tavlon_pc.tray_tooltip)."""
        tip = tp.tray_tooltip(self.a)
        self.assertIsNotNone(tip, "no tooltip over the icon")
        return tip

    # -- the status window --------------------------------------------------

    def test_opened_by_keyboard_names_a_host_with_another_passphrase(self):
        self.choose_by_keyboard(MENU_STATUS)
        window = wait_for(self.status_window, timeout=10)
        self.assertIsNotNone(window, "the status window did not open")
        self.assertTrue(window.visible)
        text = self.status_text(window)
        # What it sends on: its one interface, to that segment's broadcast.
        subnet = self.a.addr.rsplit(".", 1)[0]
        self.assertRegex(text, r"\n  \S+  %s/24  → %s\.255\r?\n" % (re.escape(self.a.addr),
                                                                   re.escape(subnet)))
        self.assertIn("送信先 (UDP ポート %d)" % tp.PORT, text)

        mark = len(tp.read_log(self.b))
        self.b.copy_text("another passphrase %s" % tag())
        # From the moment pc2's datagram is out, within 2 s.
        self.assertTrue(wait_for(lambda: "sendto ret=" in tp.read_log(self.b)[mark:],
                                 timeout=10), tp.read_log(self.b)[mark:])
        sent = time.monotonic()
        line = wait_for(lambda: self.host_line(window, self.b.addr), timeout=2.0)
        self.assertLess(time.monotonic() - sent, 2.0)
        self.assertIsNotNone(line, self.status_text(window))
        self.assertRegex(line, r"^  %s  最終 \d\d:\d\d:\d\d  合言葉が違う \(合言葉が違う \d+\)$"
                         % re.escape(self.b.addr))

        # Escape closes it; Tavlon goes on, and still receives. (Keys go to
        # the window under the pointer on a display without a window
        # manager: it rests on the text.)
        left, top, right, bottom = window.rect
        self.a.click_at(left + 40, top + 60)
        self.a.key("Escape")
        self.assertTrue(wait_for(lambda: self.status_window() is None, timeout=5),
                        "Escape left the window open")
        self.assertIsNone(self.procs[self.a.name].poll())
        text = "still here %s" % tag()
        self.peer.send(tp.packet(text.encode()), port=tp.PORT, to=self.a.addr)
        self.assertEqual(tp.wait_paste(self.a, text), text)

    def test_opened_by_mouse_names_a_host_that_sends_sealed_frames(self):
        self.choose_by_mouse(MENU_STATUS)
        window = wait_for(self.status_window, timeout=10)
        self.assertIsNotNone(window, "the status window did not open by the mouse")
        frame = sealed.seal(sealed.group_key(b"Tavlon"), "sealed %s" % tag(), sender=0x5EA1,
                            sequence=1)
        self.peer.send(frame, port=tp.PORT, to=self.a.addr)
        sent = time.monotonic()
        # pc3 may be known already (for its classic datagrams): its line now
        # ends in the sealed frame.
        line = wait_for(lambda: (lambda l: l if l and "暗号化されたフレーム 1" in l else None)(
            self.host_line(window, self.c.addr)), timeout=2.0)
        self.assertLess(time.monotonic() - sent, 2.0)
        self.assertIsNotNone(line, self.status_text(window))
        self.assertRegex(line, r"^  %s  最終 \d\d:\d\d:\d\d  暗号化されたフレーム \(.*\)$"
                         % re.escape(self.c.addr))
        # Opened again from the menu: the same window comes forward.
        self.choose_by_keyboard(MENU_STATUS)
        again = wait_for(self.status_window, timeout=10)
        self.assertEqual(again.hwnd, window.hwnd)
        self.assertEqual(len([w for w in self.a.windows() if w.cls == STATUS_CLASS]), 1)

    def test_its_text_can_be_selected_and_copied(self):
        self.choose_by_keyboard(MENU_STATUS)
        window = wait_for(self.status_window, timeout=10)
        self.assertIsNotNone(window)
        # A copy here counts once as sent, and a copy on pc4 once as
        # received, whatever datagrams carry them (a classic datagram and
        # its frame).
        def counts():
            m = re.search(r"テキスト  送信 (\d+)  受信 (\d+)", self.status_text(window))
            return int(m.group(1)), int(m.group(2))
        sent, received = counts()
        self.a.copy_text("count me %s" % tag())
        self.assertTrue(wait_for(lambda: counts() == (sent + 1, received), timeout=3),
                        self.status_text(window))
        time.sleep(1.0)
        self.assertEqual(counts(), (sent + 1, received))
        time.sleep(0.3)  # past the copy's hold-off
        copied = "from pc4 %s" % tag()
        self.d.copy_text(copied)
        self.assertEqual(tp.wait_paste(self.a, copied), copied)
        self.assertTrue(wait_for(lambda: counts() == (sent + 1, received + 1), timeout=3),
                        self.status_text(window))
        time.sleep(1.0)
        self.assertEqual(counts(), (sent + 1, received + 1))
        time.sleep(0.3)
        # A datagram to count, then everything selected and copied.
        text = "counted %s" % tag()
        self.peer.send(tp.packet(text.encode()), port=tp.PORT, to=self.a.addr)
        self.assertEqual(tp.wait_paste(self.a, text), text)
        self.assertTrue(wait_for(lambda: self.host_line(window, self.c.addr), timeout=3))
        time.sleep(1.0)  # a second's refresh has shown the receipt
        # Read before the copy: the copy is itself a text sent, and the next
        # refresh counts it in the window (the first line's clock aside,
        # nothing else moves meanwhile).
        shown = self.status_text(window)
        left, top, right, bottom = window.rect
        # What the window shows is read before the copy: the copy is itself
        # sent, and the next refresh counts it.
        shown = self.status_text(window)
        self.a.click_at(left + 40, top + 60)
        self.a.key("ctrl+a")
        self.a.key("ctrl+c")
        pasted = wait_for(lambda: (lambda t: t if t.startswith("Tavlonの状態") else None)(
            self.a.paste_text()), timeout=5)
        self.assertIsNotNone(pasted, "nothing copied from the window")
        # All of it but the first line, whose clock has moved on since.
        body = lambda t: t.replace("\r\n", "\n").rstrip("\n").split("\n")[1:]
        self.assertEqual(body(pasted), body(shown))
        self.assertIn("  %s  最終 " % self.c.addr, pasted)
        self.assertRegex(pasted, r"テキスト  送信 \d+  受信 [1-9]\d*")

    # -- the tooltip --------------------------------------------------------

    def test_tooltip_after_a_send_and_after_a_receipt(self):
        t0 = time.time()
        self.a.copy_text("tooltip send %s" % tag())
        self.assertIsNotNone(tp.wait_tray(self.a, "sent", 5))
        t1 = time.time()
        tip = self.tooltip()
        m = re.fullmatch(r"Tavlon - 送信 (\d\d:\d\d:\d\d)", tip)
        self.assertIsNotNone(m, tip)
        self.assertIn(m.group(1), clocks_between(t0, t1))

        time.sleep(0.5)  # past the hold-off of the copy
        text = "tooltip receipt %s" % tag()
        t0 = time.time()
        self.peer.send(tp.packet(text.encode()), port=tp.PORT, to=self.a.addr)
        self.assertEqual(tp.wait_paste(self.a, text), text)
        t1 = time.time()
        tip = self.tooltip()
        m = re.fullmatch(r"Tavlon - 受信 (\d\d:\d\d:\d\d) %s" % re.escape(self.c.addr), tip)
        self.assertIsNotNone(m, tip)
        self.assertIn(m.group(1), clocks_between(t0, t1))
        self.assertLessEqual(len(tip.encode("cp932")), 63)

    # -- start with Windows -------------------------------------------------

    def startup_links(self):
        """Tavlon.lnk in the user's Startup folder (Wine spells it StartUp)."""
        found = []
        for programs in glob.glob(os.path.join(self.a.prefix, "drive_c", "users", "*", "AppData",
                                               "Roaming", "Microsoft", "Windows", "Start Menu",
                                               "Programs")):
            for name in os.listdir(programs):
                path = os.path.join(programs, name, "Tavlon.lnk")
                if name.lower() == "startup" and os.path.exists(path):
                    found.append(path)
        return found

    def open_settings(self):
        self.choose_by_keyboard(MENU_SETTINGS)
        dialog = wait_for(lambda: self.a.find_window(cls="#32770", title=SETTINGS_TITLE),
                          timeout=10)
        self.assertIsNotNone(dialog, "the settings dialog did not open")
        return dialog

    def start_box(self, dialog):
        return next(c for c in self.a.controls(dialog.hwnd) if c.id == IDC_START_WITH_WINDOWS)

    def click_control(self, dialog, cid):
        c = next(c for c in self.a.controls(dialog.hwnd) if c.id == cid)
        left, top, right, bottom = c.rect
        self.a.click_at(left + 6, (top + bottom) // 2)

    def test_start_with_windows_box_makes_and_removes_the_shortcut(self):
        ini = os.path.join(tp.app_dir(self.a), "Tavlon.ini")
        self.assertEqual(self.startup_links(), [])
        dialog = self.open_settings()
        self.assertFalse(self.start_box(dialog).checked)
        self.click_control(dialog, IDC_START_WITH_WINDOWS)
        self.assertTrue(self.start_box(dialog).checked)
        self.click_control(dialog, IDOK)
        self.assertTrue(wait_for(lambda: self.a.find_window(title=SETTINGS_TITLE) is None))
        links = wait_for(self.startup_links, timeout=5)
        self.assertEqual(len(links), 1, links)
        with open(links[0], "rb") as f:
            link = f.read()
        # A shell link (its header and class id) to this Tavlon.exe.
        self.assertEqual(link[:4], b"\x4c\x00\x00\x00")
        self.assertEqual(link[4:20], bytes.fromhex("0114020000000000c000000000000046"))
        self.assertIn(b"Tavlon.exe", link)
        # No setting of its own: the INI holds the table's rows only.
        with open(ini, "rb") as f:
            keys = [line.split(b"=", 1)[0] for line in f.read().split(b"\r\n") if b"=" in line]
        self.assertEqual(sorted(keys), sorted(KEYS))

        # Opened again it shows the shortcut; unchecked with the keyboard,
        # OK removes it.
        dialog = self.open_settings()
        self.assertTrue(self.start_box(dialog).checked)
        self.click_control(dialog, IDC_START_WITH_WINDOWS)
        self.assertFalse(self.start_box(dialog).checked)
        self.a.key("Return")
        self.assertTrue(wait_for(lambda: self.a.find_window(title=SETTINGS_TITLE) is None))
        self.assertTrue(wait_for(lambda: self.startup_links() == [], timeout=5))
        dialog = self.open_settings()
        self.assertFalse(self.start_box(dialog).checked)
        self.a.key("Escape")
        self.assertTrue(wait_for(lambda: self.a.find_window(title=SETTINGS_TITLE) is None))


class SealedStatusTest(unittest.TestCase):
    """Two PCs in sealed mode: each copy is one sealed frame, counted once
    as sent on one and once as received on the other."""

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(BUILD, "Tavlon.exe")):
            raise unittest.SkipTest("no Tavlon.exe in %s" % BUILD)
        cls.lab = Lab(pcs=2, build=BUILD)
        cls.addClassCleanup(cls.lab.close)
        cls.a, cls.b = cls.lab.pcs
        tp.prepare_lab(cls.lab)
        cls.procs = tp.start_many([(cls.a, {"NUM_Sealed": 1}), (cls.b, {"NUM_Sealed": 1})], BUILD)
        for pc in (cls.a, cls.b):
            if not wait_for(lambda: "seal_key_finished: key ready" in tp.read_log(pc), 60):
                raise RuntimeError("%s: no key: %s" % (pc.name, tp.read_log(pc)[-2000:]))

    def test_sealed_copies_count_once(self):
        self.a.tray_click(button=3)
        self.assertTrue(wait_for(lambda: self.a.find_window(cls="#32768"), timeout=5))
        for _ in range(MENU_STATUS):
            self.a.key("Down")
        self.a.key("Return")
        window = wait_for(lambda: self.a.find_window(cls=STATUS_CLASS, title=STATUS_TITLE), 10)
        self.assertIsNotNone(window)

        def counts():
            text = self.a.wintool("text", "0x%x" % window.hwnd, STATUS_TEXT_ID)
            m = re.search(r"テキスト  送信 (\d+)  受信 (\d+)", text)
            return int(m.group(1)), int(m.group(2))
        self.assertEqual(counts(), (0, 0))
        text = "sealed copy %s" % tag()
        self.b.copy_text(text)
        self.assertEqual(tp.wait_paste(self.a, text), text)
        self.assertTrue(wait_for(lambda: counts() == (0, 1), timeout=3), counts())
        time.sleep(0.6)
        self.a.copy_text("sealed back %s" % tag())
        self.assertTrue(wait_for(lambda: counts() == (1, 1), timeout=3), counts())
        time.sleep(1.0)
        self.assertEqual(counts(), (1, 1))
        line = self.a.wintool("text", "0x%x" % window.hwnd, STATUS_TEXT_ID)
        # The sealed frame was taken once; its two repeats came after it.
        self.assertRegex(line, r"\n  %s  最終 \d\d:\d\d:\d\d  受け取り済みの繰り返し \(受け取った 1, "
                         r"受け取り済みの繰り返し 2\)" % re.escape(self.b.addr))
        self.a.wintool("post", "0x%x" % window.hwnd, WM_SYSCOMMAND, SC_CLOSE, 0)


class FailureStatusTest(unittest.TestCase):
    """The transport's failures as the status window lists them: a text too
    long for one UDP datagram cannot be sent as a classic datagram."""

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(BUILD, "Tavlon.exe")):
            raise unittest.SkipTest("no Tavlon.exe in %s" % BUILD)
        cls.lab = Lab(pcs=1, build=BUILD)
        cls.addClassCleanup(cls.lab.close)
        cls.a, = cls.lab.pcs
        tp.prepare_lab(cls.lab)
        cls.proc = tp.start_tavlon(cls.a, BUILD, {"NUM_ClpTextLen": 65535})

    def test_a_failed_send_is_listed_with_its_time(self):
        t0 = time.time()
        self.a.copy_text("x" * 65500)
        self.assertTrue(wait_for(lambda: "sendto errcode=10040" in tp.read_log(self.a), 10),
                        tp.read_log(self.a)[-2000:])
        t1 = time.time()
        self.a.tray_click(button=3)
        self.assertTrue(wait_for(lambda: self.a.find_window(cls="#32768"), timeout=5))
        for _ in range(MENU_STATUS):
            self.a.key("Down")
        self.a.key("Return")
        window = wait_for(lambda: self.a.find_window(cls=STATUS_CLASS, title=STATUS_TITLE), 10)
        self.assertIsNotNone(window)
        text = self.a.wintool("text", "0x%x" % window.hwnd, STATUS_TEXT_ID)
        failures = text[text.index("通信の失敗 (新しい順)"):]
        m = re.search(r"\n  (\d\d:\d\d:\d\d) l_send_winsock sendto errcode=10040\r?\n", failures)
        self.assertIsNotNone(m, text)
        self.assertIn(m.group(1), clocks_between(t0, t1))
        self.a.wintool("post", "0x%x" % window.hwnd, WM_SYSCOMMAND, SC_CLOSE, 0)
        self.assertIsNone(self.proc.poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)
