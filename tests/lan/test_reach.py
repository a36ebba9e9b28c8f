#!/usr/bin/env python3
"""Every segment reached: Tavlon on PCs with two interfaces on two segments
(bridges) of the virtual LAN, with either kind of default route, copying and
pasting as a user does; an address that comes and goes on a running PC.

Segments: s0 and s1, one bridge each.
    pc1 dual     eth0 on s0, eth1 on s1, default route without a gateway
                 (GetAdaptersAddresses fails there under Wine: the older call
                 lists the interfaces)
    pc2 left     s0, default route through .1
    pc3 right    s1
    pc4 twice    eth0 and eth1 both on s0
    pc5 wire     s0 and s1, no Tavlon: records what goes over either wire
    pc6 dual2    eth0 on s0, eth1 on s1, default route through .1
    pc7 later    eth0 on s0; eth1 on s1 without an address until a test gives
                 it one (as DHCP or a VPN would)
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
from lan import Lab, NoClipboardText  # noqa: E402

PORT = tp.PORT
OWN = "l_recv_winsock: 自分のIPアドレスから送信したもの"
# What a receiving program logs for each text it takes (a classic datagram
# or a frame); and the clipboard change each write brings.
RECEIPTS = ("ClipBoardRecvCallBackFunc: called", "ClipBoardRecvFrameFunc: called")
CHANGED = tp.CLIPBOARD_CHANGED


def is_frame(data):
    return len(data) >= 40 and data[0] == 0 and data[1:4] == b"TvF" and data[36:40] == b"FRAM"


def classic_without_tag(data):
    """A classic datagram with its pairing tag (bytes 34-35) zeroed."""
    return data[:34] + b"\0\0" + data[36:]


def tag():
    return uuid.uuid4().hex[:6]


class ReachTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(BUILD, "Tavlon.exe")):
            raise unittest.SkipTest("no Tavlon.exe in %s" % BUILD)
        cls.lab = Lab(pcs=7, build=BUILD,
                      segments=[(0, 1), (0,), (1,), (0, 0), (0, 1), (0, 1), (0, 1)],
                      routes=["dev", "via", "dev", "dev", "dev", "via", "dev"])
        cls.addClassCleanup(cls.lab.close)
        (cls.dual, cls.left, cls.right, cls.twice, cls.wire, cls.dual2,
         cls.later) = cls.lab.pcs
        cls.s0, cls.s1 = cls.lab.subnets
        # pc7's second interface has no address yet.
        cls.later_cidr = cls.later.interfaces[1][1] + "/24"
        cls.later.remove_address(cls.later_cidr, dev="eth1")
        tp.prepare_lab(cls.lab)
        cls.procs = tp.start_many([(pc, {}) for pc in cls.lab.pcs if pc is not cls.wire], BUILD)
        cls.peer = cls.lab.peer(cls.wire)
        cls.last_copy = 0.0

    def copy(self, pc, text):
        # Past every program's hold-off (2 ticks) from the last copy.
        wait = type(self).last_copy + 0.6 - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        pc.copy_text(text)
        type(self).last_copy = time.monotonic()

    def assertPastes(self, pc, text, timeout=10, sender=None):
        got = tp.wait_paste(pc, text, timeout)
        self.assertEqual(got, text, "%s's clipboard; its log:\n%s%s" % (
            pc.name, tp.read_log(pc),
            "" if sender is None else "\nthe sender's log:\n" + tp.read_log(sender)[-4000:]))

    def assertNeverPastes(self, pc, text, seconds=1.5):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.assertNotIn(text, tp.read_log(pc), "%s received it" % pc.name)
            time.sleep(0.1)
        try:
            self.assertNotEqual(pc.paste_text(), text)
        except NoClipboardText:
            pass  # nothing copied there yet

    def writes(self, pc, text):
        """How often the PC's clipboard changed to `text` (each write of a
        received text shows as one change)."""
        return tp.read_log(pc).count(CHANGED + text)

    def receipts(self, log):
        return [line for line in log.splitlines() if any(r in line for r in RECEIPTS)]

    def from_(self, rec, pc):
        return [d for d in rec.datagrams() if d[1] in pc.addrs]

    def test_copy_on_a_two_interface_pc_reaches_both_segments(self):
        for sender in (self.dual, self.dual2):
            with self.subTest(sender.route):
                text = "both segments %s %s" % (sender.name, tag())
                mark = len(tp.read_log(sender))
                with self.peer.listen(PORT) as rec:
                    self.copy(sender, text)
                    self.assertPastes(self.left, text, sender=sender)
                    self.assertPastes(self.right, text, sender=sender)
                    self.assertTrue(rec.wait(2, 5), rec.datagrams())
                    time.sleep(0.5)
                    got = self.from_(rec, sender)
                # The classic datagram once on each segment, from that
                # segment's address; the frame of the copy on each too.
                classic = [d for d in got if not is_frame(d[3])]
                frames = [d for d in got if is_frame(d[3])]
                self.assertEqual(sorted(d[1] for d in classic), sorted(sender.addrs), got)
                for d in classic:
                    self.assertEqual(classic_without_tag(d[3]), tp.packet(text.encode()))
                self.assertEqual(set(d[1] for d in frames), set(sender.addrs), got)
                self.assertEqual(len(set(d[3][16:20] for d in frames)), 1, "one sequence")
                # Every other PC writes it once: also pc4, which hears it on
                # both of its interfaces, and the other two-interface PC,
                # which hears it on both segments.
                for pc in self.lab.pcs:
                    if pc in (sender, self.wire):
                        continue
                    if pc not in (self.left, self.right):
                        self.assertPastes(pc, text)
                    self.assertEqual(self.writes(pc, text), 1,
                                     "%s: %s" % (pc.name, tp.read_log(pc)[-3000:]))
                # Its own copy came back on both segments and was never taken.
                # (Wine may report one local copy as two clipboard changes,
                # so the sender's log is read for receipts instead.)
                self.assertEqual(self.receipts(tp.read_log(sender)[mark:]), [],
                                 tp.read_log(sender)[mark:])

    def test_each_kind_of_route_lists_the_interfaces(self):
        # Without a gateway Wine's GetAdaptersAddresses fails (13) and the
        # older call lists; through .1 the newer call lists. Both give both
        # segments as targets.
        for pc, fails in ((self.dual, True), (self.dual2, False)):
            with self.subTest(pc.route):
                log = tp.read_log(pc)
                self.assertEqual("reach_refresh: GetAdaptersAddresses failed (13)" in log, fails)
                for subnet in self.lab.subnets:
                    self.assertIn("reach_refresh: send to %s.255 " % subnet, log)

    def test_copy_on_the_second_segment_reaches_the_two_interface_pcs(self):
        text = "from the right %s" % tag()
        self.copy(self.right, text)
        for pc in (self.dual, self.dual2):
            self.assertPastes(pc, text)
            self.assertEqual(self.writes(pc, text), 1, pc.name)
        # pc2 and pc4 are on the other segment only.
        self.assertNeverPastes(self.left, text, seconds=0.5)
        self.assertNeverPastes(self.twice, text, seconds=0.1)

    def test_two_interfaces_on_one_segment_send_once(self):
        text = "once %s" % tag()
        mark = len(tp.read_log(self.twice))
        with self.peer.listen(PORT) as rec:
            self.copy(self.twice, text)
            self.assertPastes(self.left, text)
            self.assertPastes(self.dual, text)
            time.sleep(0.5)
            got = self.from_(rec, self.twice)
        self.assertEqual(len([d for d in got if not is_frame(d[3])]), 1, got)
        self.assertEqual(len(set(d[1] for d in got)), 1, got)
        for pc in (self.left, self.dual):
            self.assertEqual(self.writes(pc, text), 1, pc.name)
        # The copy came back to pc4 on both of its interfaces (two addresses
        # of one subnet hear one directed broadcast); each time its own.
        log = tp.read_log(self.twice)[mark:]
        self.assertIn(OWN, log)
        self.assertEqual(self.receipts(log), [], log)

    def test_address_that_comes_and_goes(self):
        pc = self.later
        new_address = self.later_cidr.split("/")[0]
        before = "before %s" % tag()
        self.copy(pc, before)
        self.assertPastes(self.left, before)
        self.assertNeverPastes(self.right, before, seconds=1.0)

        pc.add_address(self.later_cidr, dev="eth1")
        # The program follows within a second.
        time.sleep(1.0)
        mark = len(tp.read_log(pc))
        during = "during %s" % tag()
        self.copy(pc, during)
        self.assertPastes(self.right, during)
        self.assertPastes(self.left, during)
        deadline = time.monotonic() + 5
        peer_line = "l_recv_winsock: recvfrom peer %s %d" % (new_address, PORT)
        while peer_line not in tp.read_log(pc)[mark:] and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.3)
        log = tp.read_log(pc)[mark:]
        # Its copy came back from the new address too, and was its own
        # (each datagram that came back, on either segment).
        self.assertIn(peer_line, log)
        lines = log.splitlines()
        for i, line in enumerate(lines):
            if "recvfrom peer" in line:
                self.assertIn(OWN, lines[i + 1], lines[i:i + 2])
        self.assertEqual(self.receipts(log), [])

        pc.remove_address(self.later_cidr, dev="eth1")
        time.sleep(1.0)
        after = "after %s" % tag()
        mark = len(tp.read_log(pc))
        self.copy(pc, after)
        self.assertPastes(self.left, after)
        self.assertNeverPastes(self.right, after, seconds=1.0)
        self.assertEqual(self.receipts(tp.read_log(pc)[mark:]), [])
        # The program still runs and still receives.
        back = "back %s" % tag()
        self.copy(self.left, back)
        self.assertPastes(pc, back)
        self.assertIsNone(self.procs[pc.name].poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)
