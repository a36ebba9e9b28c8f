"""The start-up's failure boxes, met as a user meets them.

startup_host.exe runs the program's own WinMain on pc1 of a two-PC lab, with
one failure made to happen first (the clip_text allocation through the fault
seam, the class registration by taking the class first, the window creation
by a CBT hook that refuses it). A foreign peer on pc2 listens on the
program's port. While a box is up the user copies a text on pc1: a program
that had got as far as its transport would broadcast it from inside the
box's modal loop. After Return the process must end at once with 0, having
made no main window, no tray icon and no datagram. The same host with no
failure starts as the product does, which shows that each of these checks
sees the thing it looks for when it is there.
"""

import os
import shutil
import subprocess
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
from lan import images  # noqa: E402

PORT = 12345
MAIN_CLASS = "TavlonWndClass"
BOX_CLASS = "#32770"
WM_CLOSE = 0x0010
MB_ICONQUESTION = 0x20
MB_ICONINFORMATION = 0x40
# Control ids of the system's message box: its icon and its text.
BOX_ICON_ID = 1088
BOX_TEXT_ID = 0xFFFF
# A copy reaches Wine's clipboard viewers well within this on a loaded machine.
QUIET_SECONDS = 2.0

FAILURES = [
    ("clip_text", "クリップボード取得用メモリが確保できません"),
    ("register", "RegisterClassEx failed"),
    ("create", "InitInstance failed"),
]


def tag():
    return uuid.uuid4().hex[:8]


class StartupOnLan(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = Lab(pcs=2, build=BUILD)
        cls.addClassCleanup(cls.lab.close)
        cls.pc, cls.wire = cls.lab.pcs
        cls.peer = cls.lab.peer(cls.wire)
        cls.serial = 0
        cls.information_icon = cls.reference_icon(MB_ICONINFORMATION)
        question_icon = cls.reference_icon(MB_ICONQUESTION)
        if cls.information_icon == question_icon:
            raise AssertionError("the icons of two box types look alike: the icon check "
                                 "could not tell them apart")

    # --- helpers -------------------------------------------------------------

    @classmethod
    def start(cls, args):
        """Starts startup_host.exe with `args` in a directory of its own (its
        INI beside it, log.txt there); returns (process, directory)."""
        cls.serial += 1
        case_dir = os.path.join(cls.pc.dir, "startup-%d" % cls.serial)
        os.makedirs(case_dir)
        exe = os.path.join(case_dir, "startup_host.exe")
        shutil.copy2(cls.lab.host_program("startup_host"), exe)
        with open(os.path.join(case_dir, "Tavlon.ini"), "w", newline="\r\n") as f:
            f.write("[Tavlon Settings]\nNUM_DebugLog=1\nNUM_TcpipPort=%d\n" % PORT)
        with open(os.path.join(case_dir, "out.txt"), "wb") as out:
            proc = cls.pc.start([exe] + list(args), cwd=case_dir, stdout=out, stderr=out)
        return proc, case_dir

    @classmethod
    def icon_pixels(cls, box):
        icon = [c for c in cls.pc.controls(box.hwnd) if c.id == BOX_ICON_ID]
        if len(icon) != 1:
            return None
        left, top, right, bottom = icon[0].rect
        width, height, rgb = cls.pc.grab()
        return images.crop(width, height, rgb, left, top, right - left, bottom - top)

    @classmethod
    def reference_icon(cls, box_type):
        """The icon pixels of a plain box of `box_type` on pc1's display."""
        proc, _dir = cls.start(["--box", "0x%x" % box_type])
        try:
            box = cls.pc.find_window(cls=BOX_CLASS, title="Reference", timeout=30)
            if box is None:
                raise AssertionError("no reference box of type 0x%x" % box_type)
            pixels = cls.icon_pixels(box)
            cls.pc.key("Return")
            proc.wait(20)
            return pixels
        finally:
            if proc.poll() is None:
                cls.pc.kill(proc)
                proc.wait(10)

    def wait_gone(self, cls, title, timeout=10):
        deadline = time.monotonic() + timeout
        while self.pc.find_window(cls=cls, title=title) is not None:
            self.assertLess(time.monotonic(), deadline, "%s %r stays" % (cls, title))
            time.sleep(0.1)

    @staticmethod
    def host_lines(case_dir):
        """The host's lines about the main window and boxes ("created CLASS
        owner=HWND", "refused CLASS"); Wine's own helper windows left out."""
        with open(os.path.join(case_dir, "out.txt"), "rb") as f:
            lines = f.read().decode("utf-8", "replace").splitlines()
        return [l for l in lines if l.split(" ")[1:2] in ([MAIN_CLASS], [BOX_CLASS])]

    @staticmethod
    def log(case_dir):
        """log.txt as the program left it, or None when it made none."""
        try:
            with open(os.path.join(case_dir, "log.txt"), "rb") as f:
                return f.read().decode("cp932", "replace")
        except FileNotFoundError:
            return None

    def end(self, proc):
        if proc.poll() is None:
            self.pc.kill(proc)
            proc.wait(10)

    # --- the tests -----------------------------------------------------------

    def test_each_failure_shows_its_box_and_ends_with_0_before_anything_exists(self):
        for failure, text in FAILURES:
            with self.subTest(failure), self.peer.listen(PORT) as rec:
                proc, case_dir = self.start(["--fail", failure])
                try:
                    self.check_failure(proc, case_dir, failure, text, rec)
                finally:
                    # A host that carried on would be found as a running
                    # instance by the next case.
                    self.end(proc)

    def check_failure(self, proc, case_dir, failure, text, rec):
        box = self.pc.find_window(cls=BOX_CLASS, title="Error", timeout=30)
        self.assertIsNotNone(box, "no box; host said %r" % self.host_lines(case_dir))
        controls = self.pc.controls(box.hwnd)
        self.assertEqual([text], [c.text for c in controls if c.id == BOX_TEXT_ID])
        self.assertEqual([(1, "OK")], [(c.id, c.text) for c in controls if c.cls == "Button"])
        self.assertEqual(self.information_icon, self.icon_pixels(box),
                         "the box's icon is not the information icon")

        # While the box is up the start-up has stopped: no window, no icon,
        # and a copy made now goes nowhere.
        self.assertIsNone(tp.find_main_window(self.pc))
        self.assertEqual("none", tp.tray_state(self.pc))
        self.pc.copy_text("copied under the %s box %s" % (failure, tag()))
        time.sleep(QUIET_SECONDS)
        self.assertIsNone(tp.find_main_window(self.pc))

        self.pc.key("Return")
        self.wait_gone(BOX_CLASS, "Error")
        try:
            code = proc.wait(20)
        except subprocess.TimeoutExpired:
            self.fail("the host still runs after the box; windows: %r" % self.pc.windows())
        self.assertEqual(0, code)

        self.assertIsNone(tp.find_main_window(self.pc))
        self.assertEqual("none", tp.tray_state(self.pc))
        self.assertEqual([], rec.datagrams(), "something went over the wire")
        # The log was emptied at start and nothing ran that writes to it: no
        # transport, no clipboard notification.
        self.assertEqual("", self.log(case_dir))
        # One box without owner; the main window never came to be (refused by
        # the hook, in the creation case).
        expected = ["created %s owner=0x0" % BOX_CLASS]
        if failure == "create":
            expected.insert(0, "refused %s" % MAIN_CLASS)
        self.assertEqual(expected, self.host_lines(case_dir))

    def test_without_a_failure_it_starts_normally_and_ends_with_0_on_close(self):
        with self.peer.listen(PORT) as rec:
            proc, case_dir = self.start([])
            self.addCleanup(self.end, proc)
            window = tp.find_main_window(self.pc, timeout=30)
            self.assertIsNotNone(window, "no main window; log: %r" % self.log(case_dir))
            self.assertIsNotNone(tp.wait_tray(self.pc, "idle", timeout=15),
                                 "tray shows %s" % tp.tray_state(self.pc))
            deadline = time.monotonic() + 15
            while "open_winsock: called" not in (self.log(case_dir) or ""):
                self.assertLess(time.monotonic(), deadline, self.log(case_dir))
                time.sleep(0.1)
            self.assertIsNone(self.pc.find_window(cls=BOX_CLASS, title="Error"))
            # Past the hold-off that a text already on the clipboard started.
            time.sleep(1.0)
            text = "copied after a normal start %s" % tag()
            self.pc.copy_text(text)
            self.assertTrue(rec.wait(1, timeout=10), "the copy was not heard on the wire")
            time.sleep(0.3)
            heard = [(src, tp.untagged(data))
                     for _t, src, _port, data in tp.classic_only(rec.datagrams())]
            self.assertEqual([(self.pc.addr, tp.packet(text.encode()))], heard)

            self.pc.wintool("post", "0x%x" % window.hwnd, WM_CLOSE, 0, 0)
            try:
                code = proc.wait(20)
            except subprocess.TimeoutExpired:
                self.fail("the host still runs after WM_CLOSE")
            self.assertEqual(0, code)
            self.assertIsNone(tp.find_main_window(self.pc))
            self.assertEqual(["created %s owner=0x0" % MAIN_CLASS], self.host_lines(case_dir))


if __name__ == "__main__":
    unittest.main()
