#!/usr/bin/env python3
"""Peers beyond one segment: two segments joined by a router that forwards
unicast and no broadcast, each PC with a hosts file of its own and a
resolver that never leaves the lab; copies go both ways as a user makes
them, and the status window (and `tavlon --status`) says what became of
each peer.

Segments s0 and s1, the router at .254 of each:
    pc1 a      s0  Tavlon, STR_Peers "<b's address>, nosuch.lab, <d's address>,
                   <c's address>"
    pc2 b      s1  Tavlon, no peers: it learns a from a's copies
    pc3 c      s0  Tavlon, hears a by broadcast and by unicast (a lists it);
                   its hand-written list has entries it must drop
    pc4 d      s1  nothing runs there: a peer that is down (its PC answers
                   ICMP "port unreachable")
    pc5 e      s0  Tavlon in sealed mode, STR_Peers "f.lab" (its hosts file)
    pc6 f      s1  Tavlon in sealed mode, no peers; its address moves
    pc7 l      s1  the Linux program, STR_Peers "a.lab, m.lab"
    pc8 m      s0  the Linux program, no peers: it learns l, and long texts
                   cross both ways through the pull of their offers

The tests run in the order of their names and build on each other's copies
(a peer is learned from the copies of an earlier test).
"""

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

import tavlon_linux as tl  # noqa: E402
import tavlon_pc as tp  # noqa: E402
from lan import Lab  # noqa: E402

STATUS_TITLE = "Tavlonの状態"
STATUS_CLASS = "TavlonStatusClass"
STATUS_TEXT_ID = 100
SETTINGS_TITLE = "Tavlonの設定"
WM_SYSCOMMAND, SC_CLOSE = 0x0112, 0xF060
MENU_SETTINGS, MENU_STATUS = 2, 3
RECEIPTS = ("ClipBoardRecvCallBackFunc: called", "ClipBoardRecvFrameFunc: called")


def tag():
    return uuid.uuid4().hex[:6]


def wait_for(predicate, timeout=10.0, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


class PeersTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(BUILD, "Tavlon.exe")):
            raise unittest.SkipTest("no Tavlon.exe in %s" % BUILD)
        if not os.path.isfile(tl.program()):
            raise unittest.SkipTest("no %s" % tl.program())
        cls.lab = Lab(pcs=8, build=BUILD, router=True, names=True,
                      segments=[(0,), (1,), (0,), (1,), (0,), (1,), (1,), (0,)])
        cls.addClassCleanup(cls.lab.close)
        cls.a, cls.b, cls.c, cls.d, cls.e, cls.f, cls.l, cls.m = cls.lab.pcs
        cls.e.set_hosts({"f.lab": cls.f.addr})
        cls.l.set_hosts({"a.lab": cls.a.addr, "m.lab": cls.m.addr})
        tp.prepare_lab(cls.lab)
        # c's hand-written list: sixteen entries it keeps (an address where
        # nothing runs, and names its resolver fails at once), and entries
        # it drops: malformed ones, a 17th, and one that lies across the
        # list's 255th byte (cut there, it would name another host).
        cls.c_kept = [cls.d.addr] + ["n%d" % i for i in range(1, 16)]
        head = " ".join([cls.d.addr, "bad..name", "10.0.0.300", "my\u3000pc"] +
                        cls.c_kept[1:] + ["n16"]) + " "
        cls.straddling = "tail"
        while len((head + cls.straddling).encode("cp932")) <= 270:
            cls.straddling += "." + "x" * 40
        cls.c_list = head + cls.straddling
        assert len(head.encode("cp932")) < 255
        cls.procs = tp.start_many([
            (cls.a, {"STR_Peers": "%s, nosuch.lab, %s, %s" % (cls.b.addr, cls.d.addr,
                                                              cls.c.addr)}),
            (cls.b, {}),
            (cls.c, {"STR_Peers": cls.c_list}),
            (cls.e, {"NUM_Sealed": 1, "STR_Peers": "f.lab"}),
            (cls.f, {"NUM_Sealed": 1}),
        ], BUILD)
        cls.linux = {cls.l.name: tl.start(cls.l, {"STR_Peers": "a.lab, m.lab"}),
                     cls.m.name: tl.start(cls.m, {})}
        cls.last_copy = 0.0

    # -- the user's hands ------------------------------------------------

    def copy(self, pc, text):
        # Past every program's hold-off (2 ticks) from the last copy.
        wait = type(self).last_copy + 0.6 - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        pc.copy_text(text)
        type(self).last_copy = time.monotonic()

    def assertPastes(self, pc, text, sender, timeout=10):
        got = tp.wait_paste(pc, text, timeout)
        self.assertEqual(got, text, "%s's clipboard; its log:\n%s\nthe sender's log:\n%s" % (
            pc.name, self.log(pc)[-3000:], self.log(sender)[-3000:]))

    def log(self, pc):
        return tl.read_log(pc) if pc in (self.l, self.m) else tp.read_log(pc)

    def writes(self, pc, text):
        """How often the PC's clipboard became `text` (each write of a text
        received shows as one change), known by the text's tag, its last
        word: the log holds the code page 932 form, where an emoji is lost."""
        mark = text.split()[-1]
        return sum(1 for line in self.log(pc).splitlines()
                   if tp.CLIPBOARD_CHANGED in line and mark in line)

    def choose(self, pc, row):
        pc.tray_click(button=3)
        menu = wait_for(lambda: pc.find_window(cls="#32768"), timeout=5)
        self.assertTrue(menu and menu.visible, "%s: the tray menu did not open" % pc.name)
        for _ in range(row):
            pc.key("Down")
        pc.key("Return")

    def status(self, pc):
        """The text of the PC's status window, opened from the tray menu and
        closed again."""
        if pc in (self.l, self.m):
            r = tl.run(pc, ["--status"])
            self.assertEqual(r.returncode, 0, r.stderr)
            return r.stdout
        self.choose(pc, MENU_STATUS)
        window = wait_for(lambda: pc.find_window(cls=STATUS_CLASS, title=STATUS_TITLE))
        self.assertIsNotNone(window, "%s: the status window did not open" % pc.name)
        try:
            # The window follows every half second; the resolver's answers
            # come within the first.
            time.sleep(0.7)
            return pc.wintool("text", "0x%x" % window.hwnd, STATUS_TEXT_ID)
        finally:
            pc.wintool("post", "0x%x" % window.hwnd, WM_SYSCOMMAND, SC_CLOSE, 0)
            wait_for(lambda: pc.find_window(cls=STATUS_CLASS, title=STATUS_TITLE) is None)

    def peer_line(self, status, name):
        """The status line of listed peer `name`, or None."""
        for line in status.splitlines():
            if line.startswith("    %s  " % name) or line == "    " + name:
                return line
        return None

    def learned_lines(self, status):
        lines = status.splitlines()
        if "  覚えた接続先 (受け取ってから10分間送ります)" not in lines:
            return []
        at = lines.index("  覚えた接続先 (受け取ってから10分間送ります)") + 1
        out = []
        while at < len(lines) and lines[at].startswith("    "):
            out.append(lines[at])
            at += 1
        return out

    def press_ok_in_settings(self, pc):
        self.choose(pc, MENU_SETTINGS)
        dialog = wait_for(lambda: pc.find_window(cls="#32770", title=SETTINGS_TITLE))
        self.assertIsNotNone(dialog, "%s: the settings dialog did not open" % pc.name)
        left, _top, _right, bottom = dialog.rect
        pc.xdotool("mousemove", str(left + 12), str(bottom - 6))
        pc.key("Return")
        self.assertTrue(wait_for(
            lambda: pc.find_window(cls="#32770", title=SETTINGS_TITLE) is None))

    # -- the tests ---------------------------------------------------------

    def test_1_listed_by_address_copies_go_both_ways_once(self):
        there = "a から b へ 日本語 🎉 %s" % tag()
        self.copy(self.a, there)
        self.assertPastes(self.b, there, self.a)
        # c, on a's segment, hears it by broadcast as before, and from a as
        # its peer too: written once all the same (below).
        self.assertPastes(self.c, there, self.a)
        back = "b から a へ かえり 😀 %s" % tag()
        self.copy(self.b, back)
        self.assertPastes(self.a, back, self.b)
        time.sleep(0.5)
        self.assertEqual(self.writes(self.b, there), 1, self.log(self.b)[-3000:])
        self.assertEqual(self.writes(self.c, there), 1, self.log(self.c)[-3000:])
        self.assertEqual(self.writes(self.a, back), 1, self.log(self.a)[-3000:])
        self.assertIn("別の経路で届いた同じデータグラム", self.log(self.c))

        a_status = self.status(self.a)
        line = self.peer_line(a_status, self.b.addr)
        self.assertIsNotNone(line, a_status)
        self.assertRegex(line, r"  最終 \d\d:\d\d:\d\d$")
        b_status = self.status(self.b)
        learned = self.learned_lines(b_status)
        self.assertEqual(len(learned), 1, b_status)
        self.assertRegex(learned[0], r"^    %s  覚えた時刻 \d\d:\d\d:\d\d  最終 \d+秒前$"
                         % re.escape(self.a.addr))

    def test_2_a_name_that_does_not_resolve_and_a_peer_that_is_down(self):
        status = self.status(self.a)
        line = self.peer_line(status, "nosuch.lab")
        self.assertIsNotNone(line, status)
        self.assertIn("名前を解決できません (", line)
        self.assertIn("nosuch.lab", tp.read_log(self.a))
        down = self.peer_line(status, self.d.addr)
        self.assertEqual(down, "    %s  まだ何も届いていません" % self.d.addr, status)
        # Each copy went to the peer that is down too, and none of its
        # "port unreachable" answers is a failure of the transport.
        log = tp.read_log(self.a)
        self.assertRegex(log, r"l_send_winsock sendto peer %s ret=\d+" % re.escape(self.d.addr))
        failures = status.split("通信の失敗 (新しい順)")[1]
        self.assertEqual(failures.strip(), "(なし)", status)
        text = "まだ届く %s" % tag()
        self.copy(self.a, text)
        self.assertPastes(self.b, text, self.a)

    def test_3_named_peer_in_sealed_mode(self):
        there = "e から f へ 封 🔒 %s" % tag()
        self.copy(self.e, there)
        self.assertPastes(self.f, there, self.e)
        back = "f から e へ 封 %s" % tag()
        self.copy(self.f, back)
        self.assertPastes(self.e, back, self.f)
        time.sleep(0.5)
        self.assertEqual(self.writes(self.f, there), 1)
        self.assertEqual(self.writes(self.e, back), 1)
        # Sealed mode sends nothing in the clear, to the peer neither.
        self.assertNotIn("l_send_winsock sendto", tp.read_log(self.e))
        line = self.peer_line(self.status(self.e), "f.lab")
        self.assertRegex(line, r"^    f\.lab  → %s  最終 \d\d:\d\d:\d\d$" % re.escape(self.f.addr))

    def test_4_a_named_peer_whose_address_moves(self):
        # f learned e from e's copies (the test before); now f's lease moves
        # and e's hosts file follows it.
        old = self.f.addr
        new = self.f.change_address(77)
        self.e.set_hosts({"f.lab": new})
        # f's copy comes from its new address: e takes it and answers there.
        time.sleep(1.5)
        first = "動いた f から %s" % tag()
        self.copy(self.f, first)
        self.assertPastes(self.e, first, self.f)
        answer = "e から新しい f へ %s" % tag()
        self.copy(self.e, answer)
        self.assertPastes(self.f, answer, self.e)
        # OK in the settings resolves the names again: the listed f has the
        # new address (without it, within 5 minutes).
        self.press_ok_in_settings(self.e)
        status = wait_for(lambda: (lambda s: s if new in (self.peer_line(s, "f.lab") or "")
                                   else None)(self.status(self.e)), timeout=15)
        self.assertIsNotNone(status, self.status(self.e))
        self.assertNotIn(old, self.peer_line(status, "f.lab"))
        log = tp.read_log(self.e)
        self.assertIn("peers: 接続先 f.lab は %s" % new, log)

    def test_5_a_hand_written_list_keeps_the_valid_entries_and_names_each_dropped(self):
        log = tp.read_log(self.c)
        for entry, why in (("bad..name", "名前の形が正しくありません"),
                           ("10.0.0.300", "IPv4アドレスとして正しくありません"),
                           ("my\u3000pc", "全角の空白があります"),
                           ("n16", "16個を超えています"),
                           (self.straddling, "一覧の255バイトを超えています")):
            self.assertIn('peers_load: 接続先 "%s" を使いません: %s' % (entry, why), log)
        status = self.status(self.c)
        for entry in self.c_kept:
            self.assertIsNotNone(self.peer_line(status, entry), status)
        self.assertIsNone(self.peer_line(status, "bad..name"))

    def test_6_the_linux_program_lists_a_by_name(self):
        there = "Linux から a へ 日本語 🐧 %s" % tag()
        self.copy(self.l, there)
        self.assertPastes(self.a, there, self.l)
        back = "a から Linux へ %s" % tag()
        self.copy(self.a, back)
        got = tp.wait_paste(self.l, back, 10)
        self.assertEqual(got, back, tl.read_log(self.l)[-3000:])
        status = self.status(self.l)
        line = self.peer_line(status, "a.lab")
        self.assertIsNotNone(line, status)
        self.assertRegex(line, r"^    a\.lab  → %s  最終 \d\d:\d\d:\d\d$" % re.escape(self.a.addr))
        self.assertIn(self.l.addr, "\n".join(self.learned_lines(self.status(self.a))))

    def test_7_long_texts_cross_through_the_pull_of_their_offers(self):
        # m learned l from l's copy in the test before (l lists m by name).
        self.assertIn(self.l.addr, "\n".join(self.learned_lines(self.status(self.m))))
        for sender, receiver in ((self.m, self.l), (self.l, self.m)):
            with self.subTest("%s to %s" % (sender.name, receiver.name)):
                mark = tag()
                text = "".join("長い行 %d %s 😀\n" % (i, mark) for i in range(12000))
                self.assertGreater(len(text.encode("utf-8")), 200000)
                before = tl.read_log(receiver).count("ClipBoardRecvCallBackFunc: pulled")
                self.copy(sender, text)
                got = tp.wait_paste(receiver, text, 20)
                self.assertTrue(got == text, "%s: %s\n%s" % (
                    receiver.name, None if got is None else len(got),
                    tl.read_log(receiver)[-3000:]))
                log = tl.read_log(receiver)
                self.assertEqual(log.count("ClipBoardRecvCallBackFunc: pulled") - before, 1,
                                 log[-3000:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
