"""The virtual LAN's link faults (tools/lan/faults.py): the share of plain
broadcasts a loss rule drops, per direction and per receiver; delay and
jitter through vde_switch and wirefilter, with the datagrams intact; every
fault removed again; nothing of it left after the lab closes.
"""

import math
import os
import sys
import time
import unittest

SOURCE = os.environ.get("TAVLON_SOURCE") or os.path.dirname(os.path.dirname(
    os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("TAVLON_BUILD") or os.path.join(SOURCE, "build", "win32")
sys.path.insert(0, os.path.join(SOURCE, "tools"))

from lan import Lab, namespaces  # noqa: E402

PORT = 12345
COUNT = 2000


def binomial_bounds(n, p, sigmas=6):
    """The range that n draws at drop rate p fall in but for a vanishing
    chance (6 standard deviations: about 2 in a billion)."""
    sd = math.sqrt(n * p * (1 - p))
    return n * (1 - p) - sigmas * sd, n * (1 - p) + sigmas * sd


def pid_alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


class LossTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = Lab(pcs=3, build=BUILD, warm=False)

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def tearDown(self):
        for pc in self.lab.pcs:
            self.lab.set_loss(pc, 0)

    def broadcast(self, burst, receivers):
        """Sends `burst` from pc1 as broadcasts; returns, per receiver, the
        payloads it got (every datagram that will come has come)."""
        recs = [self.lab.peer(pc).listen(PORT) for pc in receivers]
        try:
            self.assertEqual(self.lab.peer(self.lab.pcs[0]).send_many(burst, port=PORT),
                             len(burst))
            # The bridge forwards in well under a second; what has not come
            # by then was dropped.
            for rec in recs:
                rec.wait(len(burst), 3)
            time.sleep(0.5)
            return [[d[3] for d in rec.datagrams()] for rec in recs]
        finally:
            for rec in recs:
                rec.close()

    def test_drop_rate_of_plain_broadcasts(self):
        a, b, c = self.lab.pcs
        burst = [b"%05d" % i for i in range(COUNT)]
        # (loss on which link and direction, expected rate at b, at c)
        cases = [
            ("b in", b, "in", 10, 0.10, 0.0),
            ("a out", a, "out", 10, 0.10, 0.10),
            ("b both, 30 %", b, "both", 30, 0.30, 0.0),
        ]
        for name, pc, direction, percent, rate_b, rate_c in cases:
            with self.subTest(name):
                self.lab.set_loss(pc, percent, direction)
                before = self.lab.loss_dropped(pc)
                got_b, got_c = self.broadcast(burst, [b, c])
                for got, rate in ((got_b, rate_b), (got_c, rate_c)):
                    # What arrives arrives whole and in order.
                    self.assertEqual(got, [d for d in burst if d in set(got)])
                    low, high = binomial_bounds(COUNT, rate)
                    self.assertTrue(low <= len(got) <= high,
                                    "%s: %d of %d arrived, expected %d..%d"
                                    % (name, len(got), COUNT, low, high))
                print("%s: %d %% rule: b got %d, c got %d of %d"
                      % (name, percent, len(got_b), len(got_c), COUNT))
                # Every datagram missing was dropped by the rule: its counter
                # says so exactly.
                after = self.lab.loss_dropped(pc)
                counted = sum(after.values()) - sum(before.values())
                self.assertEqual(counted, 2 * COUNT - len(got_b) - len(got_c))
                if rate_c and rate_b:
                    # One rule on the sender's port drops each receiver's copy
                    # on its own, as a radio link does.
                    self.assertNotEqual(set(got_b), set(got_c))
                self.lab.set_loss(pc, 0)

    def test_rule_removed_and_unicast_and_arp_untouched(self):
        a, b, c = self.lab.pcs
        self.lab.set_loss(b, 10)
        self.lab.set_loss(b, 0)
        burst = [b"%05d" % i for i in range(COUNT)]
        got_b, = self.broadcast(burst, [b])
        self.assertEqual(got_b, burst)
        # All UDP to b gone, ARP still answered: b's address resolves on a.
        self.lab.set_loss(b, 100, "in")
        a.run(["ip", "neigh", "flush", "dev", "eth0"])
        with self.lab.peer(b).listen(PORT) as rec:
            self.lab.peer(a).send(b"lost", port=PORT, to=b.addr)
            time.sleep(0.5)
            self.assertEqual(rec.datagrams(), [])
        neigh = a.run(["ip", "neigh", "show", b.addr]).stdout
        self.assertRegex(neigh, r"lladdr [0-9a-f:]{17}")

    def test_a_rule_for_short_datagrams_leaves_the_long_ones(self):
        a, b, c = self.lab.pcs
        self.lab.set_loss(b, 100, "in", shorter_than=300)
        # UDP length = payload + 8: 291 bytes is the longest dropped; a long
        # one, cut by IP into fragments, comes whole.
        burst = [b"s" * 200, b"t" * 291, b"u" * 292, b"v" * 8000, b"w" * 10]
        got_b, got_c = self.broadcast(burst, [b, c])
        self.assertEqual(got_b, [b"u" * 292, b"v" * 8000])
        self.assertEqual(got_c, burst)
        self.assertEqual(sum(self.lab.loss_dropped(b).values()), 3)

    def test_bad_arguments(self):
        b = self.lab.pcs[1]
        for args in ((b, 10, "sideways"), (b, -1), (b, 101)):
            with self.assertRaises(ValueError):
                self.lab.set_loss(*args)
        with self.assertRaises(ValueError):
            self.lab.set_delay(b, 10, 20)


class DelayTest(unittest.TestCase):
    def one_way(self, sender, rec, count, payload):
        """Sends `count` datagrams one at a time; returns their one-way
        times in ms (one monotonic clock serves every namespace)."""
        # The peer's helper process starts on its first send: not timed.
        sender.send(b"", port=PORT + 1)
        base = len(rec.datagrams())
        times = []
        for i in range(count):
            t = time.monotonic()
            sender.send(b"%04d" % i + payload, port=PORT)
            self.assertTrue(rec.wait(base + i + 1, 3), "datagram %d did not come" % i)
            times.append((rec.datagrams()[base + i][0] - t) * 1000)
        return times

    def test_delay_and_jitter_both_ways_then_removed(self):
        payload = bytes(range(256)) * 5
        with Lab(pcs=2, build=BUILD, warm=False) as lab:
            a, b = lab.pcs
            lab.set_delay(b, 40, 20)
            pids = [d["switch"] for d in lab.faults._delays.values()]
            pids += [d["filter"].pid for d in lab.faults._delays.values()]
            for src, dst in ((a, b), (b, a)):
                with lab.peer(dst).listen(PORT) as rec:
                    times = self.one_way(lab.peer(src), rec, 40, payload)
                    got = [d[3] for d in rec.datagrams()]
                self.assertEqual(got, [b"%04d" % i + payload for i in range(40)])
                # 20 to 60 ms, plus what sending and the recorder cost.
                self.assertGreaterEqual(min(times), 19, times)
                self.assertLess(max(times), 60 + 40, times)
                # Jitter: the times spread over much of the 40 ms window.
                self.assertGreater(max(times) - min(times), 15, times)
                print("%s -> %s: one-way %.1f..%.1f ms, median %.1f"
                      % (src.name, dst.name, min(times), max(times), sorted(times)[20]))
            lab.set_delay(b, 25)
            with lab.peer(b).listen(PORT) as rec:
                times = self.one_way(lab.peer(a), rec, 10, payload)
            self.assertGreaterEqual(min(times), 24, times)
            self.assertLess(max(times) - min(times), 15, times)
            pids += [d["switch"] for d in lab.faults._delays.values()]
            lab.clear_delay(b)
            with lab.peer(b).listen(PORT) as rec:
                times = self.one_way(lab.peer(a), rec, 10, payload)
            self.assertLess(max(times), 10, times)
            snapshot = [lab.bridge_ns] + [pc.ns for pc in lab.pcs]
        self.assertFalse([p for p in pids if pid_alive(p)])
        self.assertFalse(set(snapshot) & set(namespaces()))


if __name__ == "__main__":
    unittest.main(verbosity=2)
