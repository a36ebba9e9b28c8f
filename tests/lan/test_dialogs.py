"""The settings and about dialogs of Tavlon.exe, driven as a user drives them.

Each test starts the real program in PC a of a virtual LAN, opens a dialog
from the tray icon's menu with a right click and the keyboard, clicks into
fields, types, presses buttons, Enter and Escape, and reads what happened
from the INI file beside the program, from log.txt, from the program's
window (wintool) and from a foreign peer on PC b.

The PCs run at 96 DPI, or at the DPI in TAVLON_DPI (ctest runs the file a
second time at 192 DPI, 200 % scaling): every step is the same, and the pane
positions typed into the dialog scale with the DPI so that the pane keeps
clear of the dialog, which is as many times larger.
"""

import configparser
import os
import shutil
import subprocess
import sys
import time
import unittest

SOURCE = os.environ.get("TAVLON_SOURCE") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("TAVLON_BUILD") or os.path.join(SOURCE, "build", "win32")
sys.path.insert(0, os.path.join(SOURCE, "tools"))

from lan import Lab  # noqa: E402
from lan import sealed  # noqa: E402
import tavlon_pc as tp  # noqa: E402

SETTINGS_TITLE = "Tavlonの設定"
ABOUT_TITLE = "Tavlonについて"
DIALOG_CLASS = "#32770"

IDOK, IDCANCEL = 1, 2
IDC_WEB_ADDRESS = 1000
IDC_ICON_NOTIF_TIME = 1001
IDC_CLP_TEXT_LEN = 1002
IDC_TCPIP_PORT = 1003
IDC_DONT_SEND_TIME = 1004
IDC_WIN_SHOW = 1005
IDC_WIN_POS_X, IDC_WIN_POS_Y = 1006, 1007
IDC_WIN_SIZE_X, IDC_WIN_SIZE_Y = 1008, 1009
IDC_CORNER_TOP_LEFT, IDC_CORNER_BOTTOM_LEFT = 1010, 1011
IDC_CORNER_TOP_RIGHT, IDC_CORNER_BOTTOM_RIGHT = 1012, 1013
IDC_GRANULARITY = 1014
IDC_APPLY_WINDOW = 1015
IDC_RESTORE_DEFAULTS = 1016
IDC_DEBUG_LOG = 1017
IDC_PASSWORD = 1018
IDC_SEALED = 1019
IDC_START_WITH_WINDOWS = 1020
IDC_PEERS = 1021

ES_NUMBER = 0x2000
WM_SYSCOMMAND, SC_CLOSE = 0x0112, 0xF060
ES_READONLY = 0x0800

DEFAULTS = {
    "NUM_IconNotifTime": "10", "NUM_ClpTextLen": "8000", "NUM_WinPosX": "0",
    "NUM_WinPosY": "0", "NUM_WinSizeX": "200", "NUM_WinSizeY": "50",
    "NUM_WinShow": "0", "NUM_TcpipPort": "12345", "NUM_DontSendTime": "2",
    "NUM_DebugLog": "0", "STR_PassWord": "Tavlon",
    "NUM_SendFrames": "1", "NUM_Sealed": "0", "NUM_SendSecrets": "0", "NUM_FrameRepeats": "3",
    "NUM_ContentLimitKB": "16384",
    "STR_Peers": "",
}

OTHER_PORT = 23456

DPI = int(os.environ.get("TAVLON_DPI", "96"))


def px(n):
    """A length of n pixels at 96 DPI, in pixels at the PCs' DPI."""
    return n * DPI // 96

# Where the screenshots for the README go when asked for; the test always
# takes them into the build tree and checks them.
SCREENSHOT_DIR = os.environ.get("TAVLON_SCREENSHOT_DIR")


def built_web_address():
    """The about box's address as this build was configured with."""
    with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("TAVLON_WEB_ADDRESS:"):
                return line.split("=", 1)[1].rstrip("\n")
    raise AssertionError("TAVLON_WEB_ADDRESS not in the build's cache")


def license_copyright():
    """The copyright line of LICENSE, which the about box shows."""
    with open(os.path.join(SOURCE, "LICENSE"), encoding="utf-8") as f:
        return next(line.rstrip("\n") for line in f if line.startswith("Copyright "))


def read_ini(pc):
    """The keys of Tavlon.ini beside the PC's program, or {} without a file."""
    path = os.path.join(tp.app_dir(pc), "Tavlon.ini")
    if not os.path.exists(path):
        return {}
    parser = configparser.RawConfigParser(strict=False, interpolation=None)
    parser.optionxform = str
    with open(path, "rb") as f:
        parser.read_string(f.read().decode("cp932"))
    if not parser.has_section(tp.INI_SECTION):
        return {}
    return dict(parser.items(tp.INI_SECTION))


def wait_for(predicate, timeout=5.0, interval=0.05):
    """Polls `predicate` until it is true; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


class Window:
    """A top-level window as wintool sees it."""

    def __init__(self, hwnd, rect, visible):
        self.hwnd, self.rect, self.visible = hwnd, rect, visible


class Control:
    """One child of a dialog as wintool lists it."""

    def __init__(self, cid, cls, style, rect, text, checked):
        self.id, self.cls, self.style = cid, cls, style
        self.rect, self.text, self.checked = rect, text, checked

    def centre(self):
        left, top, right, bottom = self.rect
        return (left + right) // 2, (top + bottom) // 2


class DialogTestCase(unittest.TestCase):
    """One lab for the whole class: PC a runs Tavlon, PC b is the foreign
    peer. Every test starts the program afresh with its own INI file."""

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(os.path.join(BUILD, "Tavlon.exe")):
            raise unittest.SkipTest("Tavlon.exe not built in %s" % BUILD)
        # Hosts files of the lab's own: a name typed as a peer is looked up
        # inside the lab.
        cls.lab = Lab(pcs=2, build=BUILD, dpi=DPI, names=True)
        cls.lab.__enter__()
        cls.a, cls.b = cls.lab.pcs
        cls.peer = cls.lab.peer(cls.b)

    @classmethod
    def tearDownClass(cls):
        cls.lab.__exit__(None, None, None)

    def setUp(self):
        self.proc = None
        ini = os.path.join(tp.app_dir(self.a), "Tavlon.ini")
        for path in (ini, os.path.join(tp.app_dir(self.a), "log.txt")):
            if os.path.exists(path):
                os.remove(path)

    def tearDown(self):
        if self.proc is not None and self.proc.poll() is None:
            # Leave as a user would: the menu's exit command.
            try:
                self.close_any_dialog()
                self.choose_from_tray_menu(4)
                self.a.wait_exit(self.proc, 15)
            except Exception:
                pass
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        self.a.wineserver_kill()

    # -- the program --------------------------------------------------------

    def start(self, **settings):
        """Starts Tavlon.exe in PC a with these INI keys (the debug log on
        unless given) and waits until it is up."""
        self.proc = tp.start_tavlon(self.a, BUILD, settings)
        return self.proc

    def log(self):
        return tp.read_log(self.a)

    def main_window(self):
        return self.find(cls="TavlonWndClass")

    # -- wintool ------------------------------------------------------------

    def find(self, cls=None, title=None, timeout=0.0):
        """The top-level window of class `cls` and title `title`, or None."""
        found = self.a.find_window(cls=cls, title=title, timeout=timeout)
        if not found:
            return None
        return Window(found.hwnd, tuple(found.rect), bool(found.visible))

    def controls(self, dialog):
        """The dialog's children by id (the statics, all -1, are left out)."""
        result = {}
        for c in self.a.controls(dialog.hwnd):
            if c.id in (-1, 0xFFFF):
                continue
            result[c.id] = Control(c.id, c.cls, c.style, tuple(c.rect), c.text, c.checked)
        return result

    def statics(self, dialog):
        return [c.text for c in self.a.controls(dialog.hwnd) if c.id in (-1, 0xFFFF)]

    def focus_id(self, dialog):
        """The control id that has the keyboard focus in the dialog's thread."""
        line = self.a.wintool("focus", "0x%x" % dialog.hwnd).split("\t")
        return int(line[1])

    def topmost(self, window):
        return self.a.wintool("topmost", "0x%x" % window.hwnd).strip() == "1"

    def work_area(self):
        return tuple(int(v) for v in self.a.wintool("workarea").split())

    def field(self, dialog, cid):
        return self.controls(dialog)[cid]

    # -- the user's hands ---------------------------------------------------

    def choose_from_tray_menu(self, item):
        """Right-clicks the tray icon and picks the item-th command of its
        menu with the keyboard (1 about, 2 settings, 3 status, 4 exit: the
        separators are skipped by the arrow keys)."""
        self.a.tray_click(button=3)
        menu = wait_for(lambda: self.find(cls="#32768"), timeout=5)
        self.assertTrue(menu and menu.visible, "the tray menu did not open")
        for _ in range(item):
            self.a.key("Down")
        self.a.key("Return")

    def open_dialog(self, item, title):
        self.choose_from_tray_menu(item)
        # The dialog exists a moment before it is shown: wait for both.
        def shown():
            found = self.find(cls=DIALOG_CLASS, title=title)
            return found if found and found.visible else None

        dialog = wait_for(shown, timeout=10)
        self.assertIsNotNone(dialog, "%s did not open" % title)
        self.assertTrue(dialog.visible)
        # Keys go to the window under the pointer on a display without a
        # window manager: rest it on the dialog's granularity note.
        left, top, right, bottom = dialog.rect
        self.a.xdotool("mousemove", str(left + 12), str(bottom - 6))
        return dialog

    def open_settings(self):
        return self.open_dialog(2, SETTINGS_TITLE)

    def open_about(self):
        return self.open_dialog(1, ABOUT_TITLE)

    def click(self, dialog, cid):
        x, y = self.field(dialog, cid).centre()
        self.a.click_at(x, y)

    def set_field(self, dialog, cid, text):
        """Clicks into an edit field, selects all it holds and types `text`
        over it (an empty `text` deletes the selection)."""
        self.click(dialog, cid)
        self.a.key("End")
        self.a.key("shift+Home")
        if text:
            self.a.type_text(text)
        else:
            self.a.key("BackSpace")

    def close_box(self, dialog):
        """What the caption's close box sends. No window manager draws a
        caption on these displays, so the message is posted as it would be."""
        self.a.wintool("post", "0x%x" % dialog.hwnd, WM_SYSCOMMAND, SC_CLOSE, 0)

    def dialog_gone(self, title):
        return wait_for(lambda: self.find(cls=DIALOG_CLASS, title=title) is None, timeout=5)

    def close_any_dialog(self):
        for title in (SETTINGS_TITLE, ABOUT_TITLE):
            dialog = self.find(cls=DIALOG_CLASS, title=title)
            if dialog is not None:
                self.a.xdotool("mousemove", str(dialog.rect[0] + 5), str(dialog.rect[3] - 5))
                self.a.key("Escape")
                self.dialog_gone(title)

    def texts(self, dialog, ids):
        controls = self.controls(dialog)
        return {cid: controls[cid].text for cid in ids}

    # -- the LAN ------------------------------------------------------------

    def copy_and_hear(self, text, ports=(tp.PORT,), timeout=3.0):
        """Copies `text` on PC a while the foreign peer listens on `ports`;
        returns the texts of the classic datagrams heard on each port (CP932
        bytes)."""
        recorders = [self.peer.listen(port=p) for p in ports]
        for r in recorders:
            r.__enter__()
        try:
            time.sleep(0.3)
            self.a.copy_text(text)
            time.sleep(timeout)
            heard = {}
            for p, r in zip(ports, recorders):
                heard[p] = [d[3][40:-4] for d in tp.classic_only(r.datagrams())
                            if d[1] == self.a.addr]
            return heard
        finally:
            for r in recorders:
                r.__exit__(None, None, None)

    def send_from_peer(self, text, port=tp.PORT, passphrase=tp.PASSPHRASE):
        self.peer.send(tp.packet(tp.windows_text(text), passphrase), port=port,
                       to=self.a.addr)

    def received(self, text, timeout=5.0):
        return tp.wait_paste(self.a, text, timeout) == text


class SettingsDialogTest(DialogTestCase):

    def test_template_as_laid_out(self):
        self.start()
        dialog = self.open_settings()
        controls = self.controls(dialog)
        self.assertEqual(sorted(controls), [1, 2] + list(range(1001, 1022)))
        sealed = controls[IDC_SEALED]
        self.assertEqual(sealed.text, "暗号化する（全PCで同じ設定が必要）")
        self.assertEqual(sealed.cls.lower(), "button")
        self.assertFalse(sealed.checked)
        # The new box has a row of its own below every older control, inside
        # the dialog, which grew for it.
        older = [c for cid, c in controls.items() if cid <= IDC_PASSWORD]
        self.assertGreaterEqual(sealed.rect[1], max(c.rect[3] for c in older))
        self.assertLessEqual(sealed.rect[3], dialog.rect[3])
        self.assertGreaterEqual(sealed.rect[0], dialog.rect[0])
        # The start-with-Windows box: a row below that, inside the dialog.
        start = controls[IDC_START_WITH_WINDOWS]
        self.assertEqual(start.text, "Windows の起動時に開始する")
        self.assertEqual(start.cls.lower(), "button")
        self.assertGreaterEqual(start.rect[1], sealed.rect[3])
        self.assertLessEqual(start.rect[3], dialog.rect[3])
        # The peers: a labelled field in a row below that, inside the dialog.
        peers = controls[IDC_PEERS]
        self.assertEqual(peers.cls.lower(), "edit")
        self.assertEqual(peers.text, "")
        self.assertFalse(peers.style & ES_NUMBER)
        self.assertGreaterEqual(peers.rect[1], start.rect[3])
        self.assertLessEqual(peers.rect[3], dialog.rect[3])
        self.assertIn("接続先", [c.text for c in self.a.controls(dialog.hwnd)
                              if c.id in (-1, 0xFFFF) and c.rect[1] >= start.rect[3]])
        number_fields = [1001, 1002, 1003, 1004, 1006, 1007, 1008, 1009]
        for cid in number_fields:
            self.assertTrue(controls[cid].style & ES_NUMBER, cid)
        # The passphrase field takes letters: it has no digits-only style.
        self.assertFalse(controls[IDC_PASSWORD].style & ES_NUMBER)
        self.assertTrue(controls[IDC_GRANULARITY].style & ES_READONLY)
        self.assertEqual(controls[IDCANCEL].text, "ｷｬﾝｾﾙ")
        self.assertEqual(controls[IDC_APPLY_WINDOW].text,
                         "ウィンドウ位置と\rサイズを\rすぐに適用")
        # Opening shows the table: times in milliseconds, the granularity.
        self.assertEqual(self.texts(dialog, [IDC_GRANULARITY, IDC_ICON_NOTIF_TIME,
                                             IDC_CLP_TEXT_LEN, IDC_TCPIP_PORT,
                                             IDC_DONT_SEND_TIME, IDC_PASSWORD]),
                         {IDC_GRANULARITY: "100", IDC_ICON_NOTIF_TIME: "1000",
                          IDC_CLP_TEXT_LEN: "8000", IDC_TCPIP_PORT: "12345",
                          IDC_DONT_SEND_TIME: "200", IDC_PASSWORD: "Tavlon"})
        self.assertTrue(controls[IDC_DEBUG_LOG].checked)
        self.assertFalse(controls[IDC_WIN_SHOW].checked)
        # OK has the focus: the first tab stop.
        self.assertEqual(self.focus_id(dialog), IDOK)
        # The new box comes after the older controls in the keyboard's order.
        self.click(dialog, IDC_PASSWORD)
        self.a.key("Tab")
        self.assertEqual(self.focus_id(dialog), IDC_SEALED)
        self.a.key("Tab")
        self.assertEqual(self.focus_id(dialog), IDC_START_WITH_WINDOWS)
        self.a.key("Tab")
        self.assertEqual(self.focus_id(dialog), IDC_PEERS)
        self.a.key("shift+Tab")
        self.a.key("shift+Tab")
        self.a.key("shift+Tab")
        self.assertEqual(self.focus_id(dialog), IDC_PASSWORD)
        self.a.key("Escape")
        self.assertTrue(self.dialog_gone(SETTINGS_TITLE))

    def heard_from_a(self, text, timeout=2.0):
        """Copies `text` on PC a; returns every datagram heard from it."""
        with self.peer.listen(port=tp.PORT) as rec:
            time.sleep(0.3)
            self.a.copy_text(text)
            time.sleep(timeout)
            return [d[3] for d in rec.datagrams() if d[1] == self.a.addr]

    def test_sealed_box_by_mouse_and_keyboard(self):
        self.start()
        key = sealed.group_key(tp.PASSPHRASE)
        # Before: a plain frame of a LAN host claims a sender's highest
        # sequence; it is taken, as any plain frame with the passphrase.
        sender = 0x5EA1ED5EA1ED
        claimed = "平文のフレーム"
        field = tp.PASSPHRASE + b"\0" * (32 - len(tp.PASSPHRASE))
        body = claimed.encode("utf-8")
        self.peer.send(sealed.header(sealed.KIND_PLAIN, sender, 0xFFFFFFF0, sealed.now_ms(),
                                     len(body)) + field + body)
        self.assertEqual(tp.wait_paste(self.a, claimed), claimed)

        dialog = self.open_settings()
        self.click(dialog, IDC_SEALED)
        self.assertTrue(self.field(dialog, IDC_SEALED).checked)
        self.click(dialog, IDOK)
        self.assertTrue(self.dialog_gone(SETTINGS_TITLE))
        self.assertEqual(read_ini(self.a)["NUM_Sealed"], "1")
        # In force at once, without a restart: the key is derived now, and
        # a copy goes out as one sealed frame that the group's key opens.
        self.assertTrue(wait_for(lambda: "seal_key_finished: key ready" in self.log(),
                                 timeout=60), self.log()[-2000:])
        heard = self.heard_from_a("封印された %s" % time.time())
        self.assertTrue(heard, "nothing sent in sealed mode")
        for d in heard:
            self.assertTrue(sealed.is_sealed(d), d[:44].hex())
            self.assertIsNotNone(sealed.open_frame(key, d))
        # What the plain frame claimed was forgotten with the switch: the
        # sender's sealed frames are taken from its true sequence on.
        text = "本物の送り手"
        self.peer.send(sealed.seal(key, text, sender, 5))
        self.assertEqual(tp.wait_paste(self.a, text), text, self.log()[-2000:])

        # The keyboard: the space bar unchecks it, Enter is OK.
        dialog = self.open_settings()
        self.assertTrue(self.field(dialog, IDC_SEALED).checked)
        self.click(dialog, IDC_PASSWORD)
        self.a.key("Tab")
        self.a.key("space")
        self.assertFalse(self.field(dialog, IDC_SEALED).checked)
        self.a.key("Return")
        self.assertTrue(self.dialog_gone(SETTINGS_TITLE))
        self.assertEqual(read_ini(self.a)["NUM_Sealed"], "0")
        text = "また平文 %s" % time.time()
        heard = self.heard_from_a(text)
        self.assertIn(tp.windows_text(text), [d[40:-4] for d in heard if not tp.is_frame(d)])

        # Apply-now stores it too, and Cancel undoes nothing of that.
        dialog = self.open_settings()
        self.assertFalse(self.field(dialog, IDC_SEALED).checked)
        self.click(dialog, IDC_SEALED)
        self.click(dialog, IDC_APPLY_WINDOW)
        self.assertTrue(wait_for(lambda: read_ini(self.a).get("NUM_Sealed") == "1"))
        self.click(dialog, IDCANCEL)
        self.assertTrue(self.dialog_gone(SETTINGS_TITLE))
        self.assertEqual(read_ini(self.a)["NUM_Sealed"], "1")

    def test_ok_without_edits_saves_reopens_and_sets_both_counters(self):
        # Long hold-offs make the counters visible: after a copy the icon
        # would stay "sent" for a minute and the next copy would be held.
        self.start(NUM_IconNotifTime=600, NUM_DontSendTime=600)
        first = self.copy_and_hear("最初のテキスト")
        self.assertEqual(first[tp.PORT], [tp.windows_text("最初のテキスト")])
        self.assertIsNotNone(tp.wait_tray(self.a, "sent", 2))
        held = self.copy_and_hear("待たされるテキスト", timeout=1.5)
        self.assertEqual(held[tp.PORT], [], "the hold-off did not hold")
        opens_before = self.log().count("open_winsock: called")

        self.open_settings()
        self.a.key("Return")
        self.assertTrue(self.dialog_gone(SETTINGS_TITLE))

        expected = dict(DEFAULTS, NUM_IconNotifTime="600", NUM_DontSendTime="600",
                        NUM_DebugLog="1")
        self.assertEqual(read_ini(self.a), expected)
        log = self.log()
        self.assertGreater(log.count("open_winsock: called"), opens_before)
        self.assertIn("l_close_winsock: called", log)
        # notify_hold 1: the icon is idle again within two ticks, not a minute.
        self.assertIsNotNone(tp.wait_tray(self.a, "idle", 1.0))
        # send_holdoff 1: the next copy goes out at once.
        after = self.copy_and_hear("OKの後のテキスト")
        self.assertEqual(after[tp.PORT], [tp.windows_text("OKの後のテキスト")])

    def test_ok_with_a_new_port_moves_sending_and_receiving(self):
        self.start()
        dialog = self.open_settings()
        self.set_field(dialog, IDC_TCPIP_PORT, str(OTHER_PORT))
        # Enter in an edit field acts as OK.
        self.a.key("Return")
        self.assertTrue(self.dialog_gone(SETTINGS_TITLE))
        self.assertEqual(read_ini(self.a)["NUM_TcpipPort"], str(OTHER_PORT))
        heard = self.copy_and_hear("新しいポート", ports=(tp.PORT, OTHER_PORT))
        self.assertEqual(heard[OTHER_PORT], [tp.windows_text("新しいポート")])
        self.assertEqual(heard[tp.PORT], [])
        self.send_from_peer("古いポートから", port=tp.PORT)
        self.assertFalse(self.received("古いポートから", timeout=2))
        self.send_from_peer("新しいポートから", port=OTHER_PORT)
        self.assertTrue(self.received("新しいポートから"))

    def test_times_truncate_to_ticks(self):
        self.start()
        dialog = self.open_settings()
        self.set_field(dialog, IDC_ICON_NOTIF_TIME, "150")
        self.set_field(dialog, IDC_DONT_SEND_TIME, "99")
        self.click(dialog, IDOK)
        self.assertTrue(self.dialog_gone(SETTINGS_TITLE))
        ini = read_ini(self.a)
        self.assertEqual((ini["NUM_IconNotifTime"], ini["NUM_DontSendTime"]), ("1", "0"))
        dialog = self.open_settings()
        self.assertEqual(self.texts(dialog, [IDC_ICON_NOTIF_TIME, IDC_DONT_SEND_TIME]),
                         {IDC_ICON_NOTIF_TIME: "100", IDC_DONT_SEND_TIME: "0"})
        self.a.key("Escape")
        self.assertTrue(self.dialog_gone(SETTINGS_TITLE))

    def test_empty_port_stores_zero(self):
        self.start()
        dialog = self.open_settings()
        self.set_field(dialog, IDC_TCPIP_PORT, "")
        self.click(dialog, IDOK)
        self.assertTrue(self.dialog_gone(SETTINGS_TITLE))
        self.assertEqual(read_ini(self.a)["NUM_TcpipPort"], "0")
        dialog = self.open_settings()
        self.assertEqual(self.field(dialog, IDC_TCPIP_PORT).text, "0")
        self.a.key("Escape")
        self.assertTrue(self.dialog_gone(SETTINGS_TITLE))

    def test_text_length_is_capped_and_in_force_at_once(self):
        self.start()
        dialog = self.open_settings()
        # 2^32 - 1 reads as -1; the text capacity takes it as 65535.
        self.set_field(dialog, IDC_CLP_TEXT_LEN, "4294967295")
        self.click(dialog, IDOK)
        self.assertTrue(self.dialog_gone(SETTINGS_TITLE))
        self.assertEqual(read_ini(self.a)["NUM_ClpTextLen"], "65535")
        # A text of 40,000 bytes, five times the old 8000, goes out whole.
        long_text = "あ" * 20000
        heard = self.copy_and_hear(long_text)
        self.assertEqual(heard[tp.PORT], [tp.windows_text(long_text)])
        self.assertIsNone(self.proc.poll())

    def test_forty_character_passphrase_keeps_its_first_31_bytes(self):
        self.start()
        typed = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN"
        self.assertEqual(len(typed), 40)
        dialog = self.open_settings()
        self.set_field(dialog, IDC_PASSWORD, typed)
        self.assertEqual(self.field(dialog, IDC_PASSWORD).text, typed)
        self.click(dialog, IDOK)
        self.assertTrue(self.dialog_gone(SETTINGS_TITLE))
        self.assertEqual(read_ini(self.a)["STR_PassWord"], typed[:31])
        self.send_from_peer("古い合言葉", passphrase=tp.PASSPHRASE)
        self.assertFalse(self.received("古い合言葉", timeout=2))
        self.send_from_peer("新しい合言葉", passphrase=typed[:31].encode())
        self.assertTrue(self.received("新しい合言葉"))

    def test_log_switch_follows_ok_at_once(self):
        self.start()
        dialog = self.open_settings()
        self.click(dialog, IDC_DEBUG_LOG)
        self.assertFalse(self.field(dialog, IDC_DEBUG_LOG).checked)
        self.click(dialog, IDOK)
        self.assertTrue(self.dialog_gone(SETTINGS_TITLE))
        self.assertEqual(read_ini(self.a)["NUM_DebugLog"], "0")
        size_off = len(self.log())
        self.copy_and_hear("ログなし", timeout=1)
        self.assertEqual(len(self.log()), size_off, "the log went on after it was switched off")

        dialog = self.open_settings()
        self.click(dialog, IDC_DEBUG_LOG)
        self.click(dialog, IDOK)
        self.assertTrue(self.dialog_gone(SETTINGS_TITLE))
        self.assertEqual(read_ini(self.a)["NUM_DebugLog"], "1")
        self.copy_and_hear("ログあり", timeout=1)
        log = self.log()
        # Not emptied when switched on: the earlier lines stay.
        self.assertGreater(len(log), size_off)
        self.assertIn("update_clip_board: called", log[size_off:])

    def test_apply_now_then_cancel_keeps_placement_and_passphrase(self):
        self.start()
        dialog = self.open_settings()
        # Clear of the dialog, so that the pane shown does not cover it.
        self.click(dialog, IDC_WIN_SHOW)
        pane = (px(600), px(450), px(250), px(60))
        for cid, value in zip((IDC_WIN_POS_X, IDC_WIN_POS_Y, IDC_WIN_SIZE_X, IDC_WIN_SIZE_Y),
                              pane):
            self.set_field(dialog, cid, str(value))
        self.set_field(dialog, IDC_PASSWORD, "Kawaru")
        self.set_field(dialog, IDC_TCPIP_PORT, str(OTHER_PORT))
        self.click(dialog, IDC_APPLY_WINDOW)
        # The dialog stays open and what it took is saved at once.
        ini = wait_for(lambda: read_ini(self.a).get("STR_PassWord") == "Kawaru"
                       and read_ini(self.a))
        self.assertTrue(ini, "apply-now saved nothing")
        self.assertEqual((ini["NUM_WinShow"], ini["NUM_WinPosX"], ini["NUM_WinPosY"],
                          ini["NUM_WinSizeX"], ini["NUM_WinSizeY"]),
                         ("1",) + tuple(str(v) for v in pane))
        self.assertEqual(ini["NUM_TcpipPort"], "12345")
        self.assertIsNotNone(self.find(cls=DIALOG_CLASS, title=SETTINGS_TITLE))
        # Showing the pane activated it (SWP_SHOWWINDOW without
        # SWP_NOACTIVATE), and under Wine without a window manager the keys
        # stay with it: close with the mouse.
        self.click(dialog, IDCANCEL)
        self.assertTrue(self.dialog_gone(SETTINGS_TITLE))

        # Cancel undid nothing of it.
        ini = read_ini(self.a)
        self.assertEqual((ini["STR_PassWord"], ini["NUM_WinPosX"], ini["NUM_TcpipPort"]),
                         ("Kawaru", str(pane[0]), "12345"))
        window = self.main_window()
        left, top, right, bottom = window.rect
        self.assertEqual((left, top, right - left, bottom - top), pane)
        self.assertTrue(window.visible)
        # The new passphrase is in force, on the old port.
        self.send_from_peer("合言葉が変わった", passphrase=b"Kawaru")
        self.assertTrue(self.received("合言葉が変わった"))
        heard = self.copy_and_hear("まだ古いポート", ports=(tp.PORT, OTHER_PORT))
        self.assertEqual(heard[tp.PORT], [tp.windows_text("まだ古いポート")])
        self.assertEqual(heard[OTHER_PORT], [])

    def test_ok_moves_a_hidden_window_apply_now_shows_it_topmost(self):
        self.start()
        self.assertFalse(self.main_window().visible)
        dialog = self.open_settings()
        self.click(dialog, IDC_WIN_SHOW)
        self.set_field(dialog, IDC_WIN_POS_X, str(px(600)))
        self.set_field(dialog, IDC_WIN_POS_Y, str(px(500)))
        self.click(dialog, IDOK)
        self.assertTrue(self.dialog_gone(SETTINGS_TITLE))
        window = self.main_window()
        self.assertEqual(window.rect[:2], (px(600), px(500)))
        self.assertFalse(window.visible, "OK showed a hidden window")
        self.assertEqual(read_ini(self.a)["NUM_WinShow"], "1")

        dialog = self.open_settings()
        self.assertTrue(self.field(dialog, IDC_WIN_SHOW).checked)
        self.set_field(dialog, IDC_WIN_POS_X, str(px(700)))
        self.click(dialog, IDC_APPLY_WINDOW)
        window = wait_for(lambda: (w := self.main_window()) and w.visible and w)
        self.assertTrue(window, "apply-now did not show the window")
        self.assertEqual(window.rect[:2], (px(700), px(500)))
        self.assertTrue(self.topmost(window))

        # Unchecked, apply-now hides it again.
        self.click(dialog, IDC_WIN_SHOW)
        self.click(dialog, IDC_APPLY_WINDOW)
        self.assertTrue(wait_for(lambda: not self.main_window().visible))
        self.a.key("Escape")
        self.assertTrue(self.dialog_gone(SETTINGS_TITLE))
        self.assertEqual(read_ini(self.a)["NUM_WinShow"], "0")

    def test_corner_buttons_use_the_work_area_and_the_typed_size(self):
        self.start()
        work_left, work_top, right, bottom = self.work_area()
        dialog = self.open_settings()
        self.set_field(dialog, IDC_WIN_SIZE_X, "300")
        self.set_field(dialog, IDC_WIN_SIZE_Y, "100")
        cases = [
            (IDC_CORNER_TOP_LEFT, 0, 0),
            (IDC_CORNER_BOTTOM_LEFT, 0, bottom - 100),
            (IDC_CORNER_TOP_RIGHT, right - 300, 0),
            (IDC_CORNER_BOTTOM_RIGHT, right - 300, bottom - 100),
        ]
        for button, x, y in cases:
            with self.subTest(button=button):
                self.click(dialog, button)
                self.assertEqual(self.texts(dialog, [IDC_WIN_POS_X, IDC_WIN_POS_Y]),
                                 {IDC_WIN_POS_X: str(x), IDC_WIN_POS_Y: str(y)})
        # An empty size counts as 0: the corner is the work area's edge.
        self.set_field(dialog, IDC_WIN_SIZE_X, "")
        self.set_field(dialog, IDC_WIN_SIZE_Y, "")
        self.click(dialog, IDC_CORNER_BOTTOM_RIGHT)
        self.assertEqual(self.texts(dialog, [IDC_WIN_POS_X, IDC_WIN_POS_Y]),
                         {IDC_WIN_POS_X: str(right), IDC_WIN_POS_Y: str(bottom)})
        # Wider than the work area: a negative position, shown signed.
        self.set_field(dialog, IDC_WIN_SIZE_X, str(right + 76))
        self.click(dialog, IDC_CORNER_TOP_RIGHT)
        self.assertEqual(self.field(dialog, IDC_WIN_POS_X).text, "-76")
        # The corners change only the fields.
        self.a.key("Escape")
        self.assertTrue(self.dialog_gone(SETTINGS_TITLE))
        self.assertEqual(read_ini(self.a), {"NUM_DebugLog": "1"})
        window = self.main_window()
        self.assertEqual(window.rect[:2], (0, 0))

    def test_negative_position_shown_unsigned_and_stored_back(self):
        self.start(NUM_WinPosX=-10)
        dialog = self.open_settings()
        self.assertEqual(self.field(dialog, IDC_WIN_POS_X).text, "4294967286")
        self.click(dialog, IDOK)
        self.assertTrue(self.dialog_gone(SETTINGS_TITLE))
        self.assertEqual(read_ini(self.a)["NUM_WinPosX"], "-10")

    def test_restore_defaults_then_cancel_then_ok(self):
        custom = {"NUM_IconNotifTime": 30, "NUM_ClpTextLen": 500, "NUM_WinPosX": 40,
                  "NUM_WinPosY": 50, "NUM_WinSizeX": 300, "NUM_WinSizeY": 70,
                  "NUM_WinShow": 0, "NUM_TcpipPort": OTHER_PORT, "NUM_DontSendTime": 5,
                  "NUM_DebugLog": 1, "STR_PassWord": "Himitsu", "NUM_Sealed": 1}
        self.start(**custom)
        before = read_ini(self.a)
        dialog = self.open_settings()
        self.set_field(dialog, IDC_PASSWORD, "Henshuu")
        self.click(dialog, IDC_RESTORE_DEFAULTS)
        ids = [IDC_GRANULARITY, IDC_ICON_NOTIF_TIME, IDC_CLP_TEXT_LEN, IDC_TCPIP_PORT,
               IDC_DONT_SEND_TIME, IDC_WIN_POS_X, IDC_WIN_POS_Y, IDC_WIN_SIZE_X,
               IDC_WIN_SIZE_Y, IDC_PASSWORD]
        shown = {IDC_GRANULARITY: "100", IDC_ICON_NOTIF_TIME: "1000",
                 IDC_CLP_TEXT_LEN: "8000", IDC_TCPIP_PORT: "12345",
                 IDC_DONT_SEND_TIME: "200", IDC_WIN_POS_X: "0", IDC_WIN_POS_Y: "0",
                 IDC_WIN_SIZE_X: "200", IDC_WIN_SIZE_Y: "50",
                 # The passphrase in effect, undoing the edit.
                 IDC_PASSWORD: "Himitsu"}
        self.assertEqual(self.texts(dialog, ids), shown)
        controls = self.controls(dialog)
        self.assertFalse(controls[IDC_DEBUG_LOG].checked)
        self.assertFalse(controls[IDC_WIN_SHOW].checked)
        self.assertFalse(controls[IDC_SEALED].checked)
        self.a.key("Escape")
        self.assertTrue(self.dialog_gone(SETTINGS_TITLE))
        self.assertEqual(read_ini(self.a), before, "restore-defaults then Cancel stored")

        dialog = self.open_settings()
        self.click(dialog, IDC_RESTORE_DEFAULTS)
        self.click(dialog, IDOK)
        self.assertTrue(self.dialog_gone(SETTINGS_TITLE))
        self.assertEqual(read_ini(self.a), dict(DEFAULTS, STR_PassWord="Himitsu"))

    def test_cancel_escape_and_close_box_store_nothing(self):
        self.start()
        closers = [("Cancel clicked", lambda d: self.click(d, IDCANCEL)),
                   ("Escape", lambda d: self.a.key("Escape")),
                   ("close box", self.close_box)]
        for name, close in closers:
            with self.subTest(close=name):
                dialog = self.open_settings()
                self.set_field(dialog, IDC_TCPIP_PORT, str(OTHER_PORT))
                self.click(dialog, IDC_DEBUG_LOG)
                close(dialog)
                self.assertTrue(self.dialog_gone(SETTINGS_TITLE), name)
                self.assertEqual(read_ini(self.a), {"NUM_DebugLog": "1"}, name)
        heard = self.copy_and_hear("キャンセルの後", ports=(tp.PORT, OTHER_PORT))
        self.assertEqual(heard[tp.PORT], [tp.windows_text("キャンセルの後")])
        self.assertEqual(heard[OTHER_PORT], [])

    def message_box(self, dialog):
        """The box the settings dialog shows over itself (its caption is the
        dialog's), or None."""
        for w in self.a.windows():
            if w.cls == DIALOG_CLASS and w.title == SETTINGS_TITLE and w.hwnd != dialog.hwnd \
                    and w.visible:
                return Window(w.hwnd, tuple(w.rect), True)
        return None

    def refused(self, dialog):
        """Presses OK and returns the text of the box that refuses it, having
        closed the box as a user would (Return on its OK button)."""
        self.a.key("Return")
        box = wait_for(lambda: self.message_box(dialog), timeout=10)
        self.assertIsNotNone(box, "OK was not refused: %s" % self.log()[-2000:])
        children = self.a.controls(box.hwnd)
        said = " ".join(c.text for c in children if c.text)
        ok = next(c for c in children if c.cls.lower() == "button")
        left, top, right, bottom = ok.rect
        self.a.click_at((left + right) // 2, (top + bottom) // 2)
        self.assertTrue(wait_for(lambda: self.message_box(dialog) is None, timeout=10), said)
        left, top, right, bottom = dialog.rect
        self.a.xdotool("mousemove", str(left + 12), str(bottom - 6))
        return said

    def test_peers_field_refuses_a_list_it_cannot_hold_and_keeps_the_old_one(self):
        # A full-width space cannot be typed here: it comes from the file,
        # as a hand-edited INI would bring it, and OK refuses it all the same.
        self.start(STR_Peers="office.example my\u3000pc")
        dialog = self.open_settings()
        self.assertEqual(self.field(dialog, IDC_PEERS).text, "office.example my\u3000pc")
        self.assertIn("「my\u3000pc」は使えません: 全角の空白があります", self.refused(dialog))
        typed = [
            ("seventeen entries", ",".join("pc%d" % i for i in range(1, 18)),
             "接続先は16個までです (いま17個あります)。"),
            ("256 bytes", "a" * 60 + " " + "b" * 60 + " " + "c" * 60 + " " + "d" * 60 + " "
             + "e" * 12, "接続先は全部で255バイトまでです (いま256バイトあります)。"),
            ("no IPv4 address", "10.0.0.300", "「10.0.0.300」は使えません"),
            ("a bad name", "home..example", "「home..example」は使えません: 名前の形"),
        ]
        for name, text, message in typed:
            with self.subTest(name):
                self.set_field(dialog, IDC_PEERS, text)
                self.assertEqual(self.field(dialog, IDC_PEERS).text, text)
                self.assertIn(message, self.refused(dialog))
                # Still open, nothing stored: the old list is in force.
                self.assertIsNotNone(self.find(cls=DIALOG_CLASS, title=SETTINGS_TITLE))
                self.assertEqual(read_ini(self.a)["STR_Peers"], "office.example my\u3000pc")
                self.assertEqual(self.focus_id(dialog), IDC_PEERS)
        # An address of the lab where no PC is, and a name.
        nobody = "%s.77" % self.lab.subnet
        self.set_field(dialog, IDC_PEERS, nobody + ", home.example")
        self.a.key("Return")
        self.assertTrue(self.dialog_gone(SETTINGS_TITLE))
        self.assertEqual(read_ini(self.a)["STR_Peers"], nobody + ", home.example")
        log = self.log()
        self.assertIn("peers_load: 接続先 home.example", log)
        self.assertIn("peers_load: 接続先 " + nobody, log)

    def test_clipboard_and_datagrams_handled_while_open(self):
        self.start()
        dialog = self.open_settings()
        heard = self.copy_and_hear("ダイアログ表示中のコピー")
        self.assertEqual(heard[tp.PORT], [tp.windows_text("ダイアログ表示中のコピー")])
        self.send_from_peer("ダイアログ表示中の受信")
        self.assertTrue(self.received("ダイアログ表示中の受信"))
        self.assertIsNotNone(self.find(cls=DIALOG_CLASS, title=SETTINGS_TITLE))
        self.assertEqual(read_ini(self.a), {"NUM_DebugLog": "1"})
        self.a.key("Escape")
        self.assertTrue(self.dialog_gone(SETTINGS_TITLE))


class AboutDialogTest(DialogTestCase):

    def test_shows_version_makers_and_address(self):
        self.start()
        dialog = self.open_about()
        texts = self.statics(dialog)
        self.assertIn("Tavlon version 1.0 2009/01/01", texts)
        self.assertIn("Tavlon developers", texts)
        self.assertIn(license_copyright(), texts)
        # Every line, the address and OK lie inside the box and clear of each
        # other: the copyright line took free room and moved nothing.
        rects = [tuple(c.rect) for c in self.a.controls(dialog.hwnd)]
        self.assertEqual(len(rects), 5)
        left, top, right, bottom = dialog.rect
        for i, (l, t, r, b) in enumerate(rects):
            self.assertTrue(left <= l < r <= right and top <= t < b <= bottom, rects[i])
            for other in rects[i + 1:]:
                self.assertFalse(l < other[2] and other[0] < r and t < other[3] and other[1] < b,
                                 (rects[i], other))
        address = self.field(dialog, IDC_WEB_ADDRESS)
        self.assertEqual(address.text, built_web_address())
        self.assertTrue(address.style & ES_READONLY)
        self.assertEqual(self.focus_id(dialog), IDOK)
        # Typing into the address changes nothing; its text can be selected
        # and copied.
        self.click(dialog, IDC_WEB_ADDRESS)
        self.a.type_text("x")
        self.assertEqual(self.field(dialog, IDC_WEB_ADDRESS).text, address.text)
        self.a.key("Home")
        self.a.key("shift+End")
        self.a.key("ctrl+c")
        self.assertEqual(tp.wait_paste(self.a, address.text, 3), address.text)
        self.a.key("Escape")
        self.assertTrue(self.dialog_gone(ABOUT_TITLE))

    def test_ok_enter_escape_and_close_box_each_close_it(self):
        self.start()
        closers = [("OK clicked", lambda d: self.click(d, IDOK)),
                   ("Enter", lambda d: self.a.key("Return")),
                   ("Escape", lambda d: self.a.key("Escape")),
                   ("close box", self.close_box)]
        for name, close in closers:
            with self.subTest(close=name):
                dialog = self.open_about()
                close(dialog)
                self.assertTrue(self.dialog_gone(ABOUT_TITLE), name)
        self.assertEqual(read_ini(self.a), {"NUM_DebugLog": "1"})
        self.assertIsNone(self.proc.poll())


class ScreenshotTest(DialogTestCase):
    """Both dialogs rendered with the Japanese font, for the README (named
    settings-192dpi.png and so on at a DPI other than 96)."""

    def shoot(self, dialog, name):
        out_dir = os.path.join(self.a.dir, "screenshots")
        os.makedirs(out_dir, exist_ok=True)
        full = os.path.join(out_dir, "screen.png")
        self.a.screenshot(full)
        left, top, right, bottom = dialog.rect
        path = os.path.join(out_dir, name)
        # Without a window manager nothing paints the caption's part of the
        # window rectangle: it stays the root's black, and -trim drops it.
        subprocess.run(["convert", full, "-crop", "%dx%d+%d+%d" % (right - left, bottom - top,
                                                                   left, top),
                        "+repage", "-trim", "+repage", path], check=True)
        with open(path, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        width, height = (int(v) for v in subprocess.run(
            ["identify", "-format", "%w %h", path], check=True, capture_output=True,
            text=True).stdout.split())
        self.assertGreater(width, (right - left) * 9 // 10)
        self.assertGreater(height, (bottom - top) * 8 // 10)
        self.assertLessEqual((width, height), (right - left, bottom - top))
        # A rendered dialog has text in it: more than one colour.
        colours = subprocess.run(["identify", "-format", "%k", path], check=True,
                                 capture_output=True, text=True).stdout
        self.assertGreater(int(colours), 2)
        if SCREENSHOT_DIR:
            os.makedirs(SCREENSHOT_DIR, exist_ok=True)
            shutil.copy(path, os.path.join(SCREENSHOT_DIR, name))

    def test_screenshots_of_both_dialogs(self):
        suffix = "" if DPI == 96 else "-%ddpi" % DPI
        self.start()
        dialog = self.open_settings()
        self.shoot(dialog, "settings%s.png" % suffix)
        self.a.key("Escape")
        self.assertTrue(self.dialog_gone(SETTINGS_TITLE))
        dialog = self.open_about()
        self.shoot(dialog, "about%s.png" % suffix)
        self.a.key("Escape")
        self.assertTrue(self.dialog_gone(ABOUT_TITLE))


if __name__ == "__main__":
    unittest.main()
