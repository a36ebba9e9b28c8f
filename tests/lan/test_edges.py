#!/usr/bin/env python3
"""Nothing lost at the edges: the first moments after a start, and the time
sealed mode's key is derived, as a user meets them.

pc1 is the PC that starts while the test watches (with a text already on its
clipboard), pc2 runs Tavlon all along, pc3 is a foreign host of the LAN (the
lab's peer: it sends and records raw datagrams), pc4 runs the Linux program.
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

import tavlon_linux as tl  # noqa: E402
import tavlon_pc as tp  # noqa: E402
from lan import Lab  # noqa: E402
from lan import sealed  # noqa: E402

PASSPHRASE = "Kagi-3 yuki no mori"
SEALED = {"NUM_Sealed": 1, "STR_PassWord": PASSPHRASE}
KEY_READY = "seal_key_finished: key ready"
COPY_WAITS = "the key is not ready, the copy waits for it"
FRAME_WAITS = "the key is not ready, the frame waits for it"
PREPARING = "鍵を準備中"
# Lines of a log that say something failed; the lab's route without a
# gateway makes the interface listing fall back (reach_win32.cpp), which is
# no failure of a copy.
FAILURE_WORDS = ("failed", "invalid parameter", "errcode", "nothing sent", "given up")
NOT_FAILURES = ("GetAdaptersAddresses failed",)

SETTINGS_TITLE = "Tavlonの設定"
DIALOG_CLASS = "#32770"
IDOK = 1
IDC_PASSWORD = 1018


def tag():
    return uuid.uuid4().hex[:6]


def wait_for(predicate, timeout=10.0, interval=0.01):
    """Polls `predicate` until it is true; returns the time it became so
    (time.monotonic()), or None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return time.monotonic()
        time.sleep(interval)
    return None


def pane_visible(pc):
    r = pc._x(["xdotool", "search", "--onlyvisible", "--name", "^Tavlon$"])
    return r.returncode == 0 and r.stdout.strip() != ""


def window_exists(pc):
    """The program's main window exists on the display, shown or not."""
    r = pc._x(["xdotool", "search", "--name", "^Tavlon$"])
    return r.returncode == 0 and r.stdout.strip() != ""



class EdgesCase(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(BUILD, "Tavlon.exe")):
            raise unittest.SkipTest("no Tavlon.exe in %s" % BUILD)
        cls.lab = Lab(pcs=4, build=BUILD)
        cls.addClassCleanup(cls.lab.close)
        tp.prepare_lab(cls.lab)
        cls.a, cls.b, cls.wire, cls.lx = cls.lab.pcs
        cls.peer = cls.lab.peer(cls.wire)
        cls.procs = {}

    def tearDown(self):
        for pc in (self.a, self.b):
            proc = self.procs.pop(pc.name, None)
            if proc is not None and proc.poll() is None:
                pc.kill(proc)
                proc.wait(10)
        proc = self.procs.pop(self.lx.name, None)
        if proc is not None and proc.poll() is None:
            tl.stop(self.lx, proc)

    def end(self, pc):
        """Ends pc's Tavlon; returns once its window is gone (a window still
        there would make the next start end as a second instance)."""
        proc = self.procs.pop(pc.name)
        pc.kill(proc)
        proc.wait(10)
        gone = wait_for(lambda: tp.find_main_window(pc) is None, timeout=20)
        self.assertIsNotNone(gone, "%s: the ended program's window stays" % pc.name)

    def start(self, pc, settings, wait=True):
        self.procs[pc.name] = tp.start_tavlon(pc, BUILD, settings, wait=wait)
        return self.procs[pc.name]

    def assertPastes(self, pc, text, timeout=10, log=None):
        got = tp.wait_paste(pc, text, timeout)
        self.assertEqual(got, text, "%s's clipboard; the logs:\n%s" % (
            pc.name, log() if log else tp.read_log(pc)[-3000:]))

    def assertNoFailureLine(self, log):
        bad = [line for line in log.splitlines() if any(w in line for w in FAILURE_WORDS)
               and not any(w in line for w in NOT_FAILURES)]
        self.assertEqual(bad, [], log[-3000:])


class StartUpTest(EdgesCase):
    """A PC that starts with a text on its clipboard sends a copy and takes a
    received text from the moment its main window exists: shown (NUM_WinShow
    1) or hidden (the default, which once flashed the window and then held
    the program about 2 s in hiding it)."""

    CASES = [
        ("pane shown", {"NUM_WinShow": 1}, pane_visible),
        ("pane hidden", {}, window_exists),
    ]

    def start_watched(self, settings, appeared):
        """Starts Tavlon on pc1 with a text on its clipboard; returns the
        moment it `appeared` and the text."""
        if self.a.name in self.procs:
            self.end(self.a)
        before = "on the clipboard before the start %s" % tag()
        self.a.copy_text(before)
        self.start(self.a, settings, wait=False)
        seen = wait_for(lambda: appeared(self.a), timeout=60)
        self.assertIsNotNone(seen, tp.read_log(self.a))
        return seen, before

    def test_a_copy_right_after_the_start_goes_out(self):
        self.start(self.b, {})
        for name, settings, appeared in self.CASES:
            with self.subTest(name):
                with self.peer.listen(tp.PORT) as rec:
                    seen, before = self.start_watched(settings, appeared)
                    time.sleep(max(0.0, seen + 0.3 - time.monotonic()))
                    text = "copied 0.3 s after the start %s" % tag()
                    self.a.copy_text(text)
                    self.assertPastes(self.b, text)
                    time.sleep(0.3)
                    heard = [d[3] for d in rec.datagrams() if d[1] == self.a.addr]
                log = tp.read_log(self.a)
                self.assertNoFailureLine(log)
                self.assertIn("the text on the clipboard at start-up is shown, not sent", log)
                # The start-up's text stayed on pc1: only the copy went out.
                classic = [tp.untagged(d) for d in heard if not tp.is_frame(d)]
                self.assertEqual([tp.packet(tp.windows_text(text))], classic)
                self.assertNotIn(before.encode(), b"".join(heard))

    def test_a_text_received_right_after_the_start_lands(self):
        for name, settings, appeared in self.CASES:
            with self.subTest(name):
                seen, _before = self.start_watched(settings, appeared)
                time.sleep(max(0.0, seen + 0.3 - time.monotonic()))
                text = "sent 0.3 s after the start %s" % tag()
                self.peer.send(tp.packet(text.encode()), to=self.a.addr)
                self.assertPastes(self.a, text)
                self.assertNoFailureLine(tp.read_log(self.a))


class SealedKeyTest(EdgesCase):
    """While sealed mode's key is derived (at each start, after each change
    of the passphrase), a copy waits and goes out once the key is ready, and
    a sealed frame that comes meanwhile waits and is judged then."""

    def logs(self, *pcs):
        return lambda: "\n".join("== %s\n%s" % (pc.name, tp.read_log(pc)[-2500:]) for pc in pcs)

    def test_a_copy_made_at_once_after_a_sealed_start_arrives(self):
        for pc in (self.b, self.a):
            self.start(pc, SEALED, wait=False)
        seen = wait_for(lambda: window_exists(self.a), timeout=60)
        self.assertIsNotNone(seen, tp.read_log(self.a))
        # The key takes 0.6 s or more here, and its derivation begins
        # before the window exists.
        time.sleep(max(0.0, seen + 0.3 - time.monotonic()))
        text = "封印 copied while the key is derived %s" % tag()
        self.a.copy_text(text)
        self.assertPastes(self.b, text, timeout=20, log=self.logs(self.a, self.b))
        log_a = tp.read_log(self.a)
        # It did wait: the copy came before pc1's key.
        self.assertIn(COPY_WAITS, log_a)
        self.assertLess(log_a.index(COPY_WAITS), log_a.index(KEY_READY), log_a[-3000:])
        self.assertNoFailureLine(log_a)

    def change_passphrase(self, pc, passphrase):
        """Types a new passphrase into the settings dialog of `pc` and OKs it."""
        pc.tray_click(button=3)
        self.assertIsNotNone(wait_for(lambda: pc.find_window(cls="#32768"), timeout=5))
        for _ in range(2):
            pc.key("Down")
        pc.key("Return")
        dialog = None
        deadline = time.monotonic() + 10
        while dialog is None and time.monotonic() < deadline:
            dialog = pc.find_window(cls=DIALOG_CLASS, title=SETTINGS_TITLE)
        self.assertIsNotNone(dialog, "the settings dialog did not open on %s" % pc.name)
        left, top, right, bottom = dialog.rect
        pc.xdotool("mousemove", str(left + 12), str(bottom - 6))
        controls = {c.id: c for c in pc.controls(dialog.hwnd)}

        def click(cid):
            l, t, r, b = controls[cid].rect
            pc.click_at((l + r) // 2, (t + b) // 2)

        click(IDC_PASSWORD)
        pc.key("End")
        pc.key("shift+Home")
        pc.type_text(passphrase)
        click(IDOK)
        self.assertIsNotNone(wait_for(
            lambda: pc.find_window(cls=DIALOG_CLASS, title=SETTINGS_TITLE) is None, timeout=10))

    def test_a_copy_made_at_once_after_the_passphrase_changed_on_both_arrives(self):
        self.start(self.a, SEALED)
        self.start(self.b, SEALED)
        for pc in (self.a, self.b):
            self.assertIsNotNone(wait_for(lambda: KEY_READY in tp.read_log(pc), timeout=60))
        new = "Atarashii kagi %s" % tag()
        marks = {}
        for pc in (self.b, self.a):
            marks[pc.name] = len(tp.read_log(pc))
            self.change_passphrase(pc, new)
        text = "新しい合言葉で %s" % tag()
        self.a.copy_text(text)
        self.assertPastes(self.b, text, timeout=20, log=self.logs(self.a, self.b))
        for pc in (self.a, self.b):
            since = tp.read_log(pc)[marks[pc.name]:]
            self.assertIn(KEY_READY, since, "%s derived no new key" % pc.name)
        # The new key is in force on the wire: a frame under it is taken.
        key = sealed.group_key(new.encode())
        text = "from the lab under the new key %s" % tag()
        self.peer.send(sealed.seal(key, text, 0x5EA15EA1, 1))
        self.assertPastes(self.a, text)


class LinuxSealedKeyTest(EdgesCase):
    """The Linux program: a copy made while its key is derived goes out
    once it is ready, a frame that comes meanwhile waits, and `--status`
    says the key is being prepared while it lasts."""

    def start_linux(self):
        """Starts the Linux program sealed; returns what `--status` said at
        once and whether its key was logged as ready by then."""
        self.procs[self.lx.name] = tl.start(self.lx, SEALED)
        status = tl.run(self.lx, ["--status"]).stdout
        return status, KEY_READY in tl.read_log(self.lx)

    def assertWaited(self, waits):
        log = tl.read_log(self.lx)
        self.assertIn(waits, log)
        self.assertIn(KEY_READY, log)
        self.assertLess(log.index(waits), log.index(KEY_READY), log[-3000:])

    def test_a_copy_and_a_frame_wait_for_the_linux_programs_key(self):
        self.start(self.b, SEALED)
        self.assertIsNotNone(wait_for(lambda: KEY_READY in tp.read_log(self.b), timeout=60))
        key = sealed.group_key(PASSPHRASE.encode())
        # Ready means the socket is open and the derivation under way (about
        # a quarter of a second here).
        status, key_logged = self.start_linux()
        text = "Linux copy at once %s" % tag()
        self.lx.copy_text(text)
        self.assertPastes(self.b, text, timeout=20)
        self.assertWaited(COPY_WAITS)
        if not key_logged:
            self.assertIn(PREPARING, status)
        self.assertNotIn(PREPARING, tl.run(self.lx, ["--status"]).stdout)
        tl.stop(self.lx, self.procs.pop(self.lx.name))

        # The frame must come while the key is derived: sent as soon as the
        # socket is open, with nothing in between. Should the derivation
        # still have won (a fast machine, a slow test: the key was once ready
        # 6 ms before the frame came), start again: the frame was then judged
        # at once and says nothing about the wait.
        waited = False
        for _ in range(5):
            self.procs[self.lx.name] = tl.start(self.lx, SEALED)
            frame_text = "a frame while the key is derived %s" % tag()
            if KEY_READY not in tl.read_log(self.lx):
                self.peer.send(sealed.seal(key, frame_text, 0x11AA22BB, 1), to=self.lx.addr)
                self.assertPastes(self.lx, frame_text, timeout=20, log=lambda: tl.read_log(self.lx))
                waited = FRAME_WAITS in tl.read_log(self.lx)
                if waited:
                    break
            tl.stop(self.lx, self.procs.pop(self.lx.name))
        self.assertTrue(waited, "no frame came while the key was derived, five times:\n"
                        + tl.read_log(self.lx)[-3000:])
        self.assertWaited(FRAME_WAITS)


if __name__ == "__main__":
    unittest.main()
