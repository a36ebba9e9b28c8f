#!/usr/bin/env python3
"""Secrets stay home: a text that a password manager copies with one of the
three secret marks is shown by Tavlon but never leaves the PC, unless
NUM_SendSecrets is 1.

PC a runs Tavlon.exe and secret_clip.exe, a Win32 helper that copies a text
with a chosen mark as such a program does; PC b listens to the LAN with the
foreign peer.
"""

import os
import sys
import time
import unittest

SOURCE = os.environ.get("TAVLON_SOURCE") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("TAVLON_BUILD") or os.path.join(SOURCE, "build", "win32")
sys.path.insert(0, os.path.join(SOURCE, "tools"))

import tavlon_pc as tp  # noqa: E402
from lan import Lab  # noqa: E402
from lan import sealed  # noqa: E402

NOT_SENT = "秘密の印があるので送信しない: "
MARK_NAMES = {
    "exclude": "ExcludeClipboardContentFromMonitorProcessing",
    "ignore": "Clipboard Viewer Ignore",
    "history0": "CanIncludeInClipboardHistory",
}


class SecretMarksTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(os.path.join(BUILD, "Tavlon.exe")):
            raise unittest.SkipTest("Tavlon.exe not built in %s" % BUILD)
        cls.lab = Lab(pcs=2, build=BUILD)
        cls.lab.__enter__()
        cls.a, cls.b = cls.lab.pcs
        cls.peer = cls.lab.peer(cls.b)
        cls.helper = cls.lab.host_program("secret_clip")

    @classmethod
    def tearDownClass(cls):
        cls.lab.__exit__(None, None, None)

    def setUp(self):
        self.proc = None
        path = os.path.join(tp.app_dir(self.a), "log.txt")
        if os.path.exists(path):
            os.remove(path)

    def tearDown(self):
        if self.proc is not None and self.proc.poll() is None:
            self.a.kill(self.proc)
            self.proc.wait()
        self.a.wineserver_kill()

    def copy_marked(self, text, mark):
        """Copies `text` on PC a with `mark` while PC b listens; returns the
        datagrams heard from PC a."""
        with self.peer.listen(port=tp.PORT) as recorder:
            r = self.a.run([self.helper, text.encode("utf-8").hex(), mark, 1500], timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            # The program has read the change once its log shows it; what it
            # sends goes out within the same message.
            deadline = time.monotonic() + 20
            while tp.CLIPBOARD_CHANGED + text not in tp.read_log(self.a):
                self.assertLess(time.monotonic(), deadline, tp.read_log(self.a)[-3000:])
                time.sleep(0.05)
            time.sleep(1.0)
            return [d[3] for d in recorder.datagrams() if d[1] == self.a.addr]

    def assert_sent(self, heard, text):
        classic = [d[40:-4] for d in heard if d[:6] == tp.PASSPHRASE]
        self.assertIn(tp.windows_text(text), classic)

    def test_marked_texts_stay_home_unmarked_ones_go(self):
        self.proc = tp.start_tavlon(self.a, BUILD)
        cases = [
            ("exclude", "口座番号 1234-5678", False),
            ("ignore", "パスワード hunter2", False),
            ("history0", "秘密の呪文 abracadabra", False),
            ("none", "普通のテキスト", True),
            # CanIncludeInClipboardHistory 1 allows history: no secret.
            ("history1", "履歴に残してよいテキスト", True),
        ]
        for mark, text, sent in cases:
            with self.subTest(mark=mark):
                before = len(tp.read_log(self.a))
                heard = self.copy_marked(text, mark)
                log = tp.read_log(self.a)[before:]
                if sent:
                    self.assert_sent(heard, text)
                    self.assertNotIn(NOT_SENT, log)
                else:
                    self.assertEqual(heard, [], "a marked text left the PC")
                    self.assertIn(NOT_SENT + MARK_NAMES[mark], log)
        self.assertIsNone(self.proc.poll())

    def test_send_secrets_one_sends_them_all_the_same(self):
        self.proc = tp.start_tavlon(self.a, BUILD, {"NUM_SendSecrets": 1})
        for mark in ("exclude", "ignore", "history0"):
            with self.subTest(mark=mark):
                text = "送ってよい秘密 " + mark
                self.assert_sent(self.copy_marked(text, mark), text)
        self.assertNotIn(NOT_SENT, tp.read_log(self.a))

    def test_sealed_mode_keeps_secrets_home_too(self):
        self.proc = tp.start_tavlon(self.a, BUILD, {"NUM_Sealed": 1})
        deadline = time.monotonic() + 60
        while "seal_key_finished: key ready" not in tp.read_log(self.a):
            self.assertLess(time.monotonic(), deadline, tp.read_log(self.a)[-2000:])
            time.sleep(0.1)
        before = len(tp.read_log(self.a))
        self.assertEqual(self.copy_marked("封印しても秘密 1234", "exclude"), [])
        self.assertIn(NOT_SENT + MARK_NAMES["exclude"], tp.read_log(self.a)[before:])
        text = "封印された普通のテキスト"
        heard = self.copy_marked(text, "none")
        self.assertTrue(heard)
        key = sealed.group_key(tp.PASSPHRASE)
        self.assertEqual([sealed.open_frame(key, d).text for d in heard], [text] * len(heard))


if __name__ == "__main__":
    unittest.main()
