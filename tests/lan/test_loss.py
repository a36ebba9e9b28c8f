"""Texts over a lossy network, as a user meets them: copies made on one PC's
X display, 10 % of the datagrams lost each way on the receiver's link, the
receiver's clipboard watched on its display (every change counted, every
text read back).

    pc1  Tavlon, the sender: NUM_DontSendTime=0, NUM_FrameRepeats 3 (the
         default) or 1, started anew for each test (one sender at a time: a
         second Tavlon with NUM_DontSendTime=0 could echo the first's copies)
    pc2  Tavlon, the receiver: 10 % loss in and out on its link
    pc3  a receiver that knows only the classic datagram (the lab's peer)

The copies carry an emoji, which the classic datagram cannot: a copy counts
as arrived whole only when its frame (a repeat or the first) got through;
one that arrived only as its classic datagram shows "?" in its place.

How many copies. With 3 repeats a copy misses whole only when all 3 of its
frames are lost: 0.1 % at 10 % loss, 1 copy in 1,000 on average. A bound of
99.8 % (2 missing) on a single run of 1,000 would fail a correct program
about one run in twelve (Poisson, mean 1: P(3 or more) = 8 %). The run
therefore asserts what it can without flaking: at least 99.8 % arrive in
some form (classic datagram or frame: 4 datagrams must all be lost, 0.01 %),
at least 99.5 % arrive whole (P(6 or more missing) = 0.06 %), and it prints
the figure; `make bench` measures the delivered share over more copies. One
repeat shows the loss plainly: of 400 copies about 40 miss whole; 16 to 80
is asserted (mean 40, 6 standard deviations below and 6 above).
"""

import os
import sys
import time
import unittest
import uuid

SOURCE = os.environ.get("TAVLON_SOURCE") or os.path.dirname(os.path.dirname(
    os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("TAVLON_BUILD") or os.path.join(SOURCE, "build", "win32")
sys.path.insert(0, os.path.join(SOURCE, "tools"))

import xsel  # noqa: E402  (re-runs this script under Debian's python3 if needed)
import tavlon_pc as tp  # noqa: E402
from copyrun import CopyRun, copy_id, sender_with, stop_tavlon, text_of  # noqa: E402
from lan import Lab  # noqa: E402
from lan import frames  # noqa: E402

PORT = 12345
PASS = b"Tavlon"
LOSS = 10
COPIES_3 = 1000
COPIES_1 = 400
# A copy not whole on the receiver by then is not coming: the last repeat
# goes 80 ms after the first, and a classic datagram waits at most 220 ms.
WAIT_PER_COPY = 0.5
# Copies at least this far apart (seconds): a user's copies are, and Wine's
# X bridge passes on fewer of those that follow within milliseconds.
GAP = 0.05
class LossTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(BUILD, "Tavlon.exe")):
            raise unittest.SkipTest("no Tavlon.exe in %s" % BUILD)
        cls.lab = Lab(pcs=3, build=BUILD)
        cls.addClassCleanup(cls.lab.close)
        tp.prepare_lab(cls.lab)
        cls.sender, cls.receiver, cls.classic = cls.lab.pcs
        # The log off, as a user runs it: a thousand copies log a lot.
        tp.start_tavlon(cls.receiver, BUILD, {"NUM_DebugLog": 0})
        cls.lab.set_loss(cls.receiver, LOSS, "both")

    def start_sender(self, repeats):
        proc = sender_with(self.sender, BUILD, repeats)
        self.addCleanup(stop_tavlon, self.sender, proc)
        time.sleep(0.5)  # the transport opens right after the tray icon shows

    def copies(self, count):
        """Makes `count` copies on the sender's display, each once the last
        has arrived whole on the receiver (or WAIT_PER_COPY has passed).
        Returns the CopyRun, the datagrams the sender put on the wire (heard
        by the classic receiver's PC, whose link loses nothing) and the copy
        numbers among them."""
        with self.lab.peer(self.classic).listen(PORT) as rec:
            run = CopyRun(self.sender, self.receiver).copy_all(count, WAIT_PER_COPY, GAP)
            wire = [d[3] for d in rec.datagrams() if d[1] == self.sender.addr]
        sent = {copy_id(t.decode("cp932"), run.run) for t in
                (frames.classic_receiver(d, PASS) for d in wire) if t is not None}
        # Now and then Wine's X clipboard bridge on the sending PC does not
        # pass a copy on that follows the one before closely (more often on a
        # busy machine: 1 in 2,500 alone, 1 in 50 beside five other labs), and
        # the program never sees it. That is no loss of the network, so the
        # figures count the copies sent.
        self.assertGreaterEqual(len(sent), count * 0.9, "copies the sender put on the wire")
        return run, wire, sent

    def check_each_written_once(self, run):
        """Each copy that came was written once, in order, and nothing else."""
        ids = run.ids()
        self.assertNotIn(None, ids, "the receiver got texts that were not copied: %r"
                         % [t for (_a, t), i in zip(run.log.texts, ids) if i is None][:5])
        self.assertEqual(ids, sorted(ids), "an older text followed a newer one")
        twice = sorted({i for i in ids if ids.count(i) > 1})
        self.assertEqual(twice, [], "copies written twice: %r" % [
            (round((at - run.taken_at[copy_id(t, run.run)]) * 1000), t)
            for at, t in run.log.texts if copy_id(t, run.run) in twice])
        # Each clipboard change is one text read: no write went unseen.
        self.assertEqual(run.log.changes, len(ids), "clipboard changes against texts read")

    def test_three_repeats_arrive_and_each_is_written_once(self):
        self.start_sender(3)
        run, wire, sent = self.copies(COPIES_3)
        self.check_each_written_once(run)
        n = len(sent)
        whole, anyhow = run.whole & sent, run.anyhow & sent
        print("3 repeats, %d %% loss both ways: %d of %d copies sent arrived whole (%.1f %%), "
              "%d in some form; %d clipboard changes; %d of %d copies were sent"
              % (LOSS, len(whole), n, 100.0 * len(whole) / n, len(anyhow), run.log.changes,
                 n, COPIES_3))
        self.assertGreaterEqual(len(anyhow), n * 0.998)
        self.assertGreaterEqual(len(whole), n * 0.995)

        # The classic-only receiver (no loss on its link) takes each copy's
        # classic datagram once and drops every repeat of its frame.
        taken = [frames.classic_receiver(d, PASS) for d in wire]
        ids = [copy_id(t.decode("cp932"), run.run) for t in taken if t is not None]
        self.assertEqual(ids, sorted(sent), "classic texts the classic receiver took")
        per_copy = {}
        for d in wire:
            if tp.is_frame(d):
                f = frames.parse(d)
                per_copy.setdefault(f.sequence, []).append(f.text)
        self.assertEqual(len(per_copy), n)
        # Up to 3 copies of each frame, fewer when the next copy came first.
        counts = [len(v) for v in per_copy.values()]
        self.assertTrue(all(1 <= n <= 3 for n in counts), counts)
        self.assertTrue(all(len(set(v)) == 1 for v in per_copy.values()))
        self.assertGreater(sum(1 for n in counts if n == 3), 0, "no frame was repeated 3 times")

    def test_one_repeat_shows_the_loss(self):
        self.start_sender(1)
        run, _wire, sent = self.copies(COPIES_1)
        self.check_each_written_once(run)
        n = len(sent)
        whole, anyhow = run.whole & sent, run.anyhow & sent
        missing = n - len(whole)
        print("1 repeat, %d %% loss both ways: %d of %d copies sent arrived whole (%.1f %%), "
              "%d in some form; %d clipboard changes"
              % (LOSS, len(whole), n, 100.0 * len(whole) / n, len(anyhow), run.log.changes))
        self.assertGreaterEqual(missing, n * 0.04)
        self.assertLessEqual(missing, n * 0.20)

    def test_two_copies_50_ms_apart_under_loss_and_jitter_end_with_the_second(self):
        self.start_sender(3)
        self.lab.set_delay(self.receiver, 20, 15)
        self.addCleanup(self.lab.clear_delay, self.receiver)
        run = uuid.uuid4().hex[:6]
        owner = xsel.ClipboardOwner(self.sender.display)
        log = xsel.ChangeLog(self.receiver.display)
        try:
            for trial in range(25):
                first, second = text_of(run, 2 * trial), text_of(run, 2 * trial + 1)
                owner.take(first)
                xsel.serve(owner, [log], lambda: False, 0.05)
                owner.take(second)
                xsel.serve(owner, [log],
                           lambda: log.texts and copy_id(log.texts[-1][1], run) == 2 * trial + 1,
                           1.5)
                # Late repeats, late classic datagrams: none may follow.
                xsel.serve(owner, [log], lambda: False, 0.3)
                xsel.serve(owner, [log], lambda: not log.busy(), 2)
                self.assertTrue(log.texts, "trial %d: nothing arrived" % trial)
                self.assertEqual(copy_id(log.texts[-1][1], run), 2 * trial + 1,
                                 "trial %d ends with %r" % (trial, log.texts[-1][1]))
        finally:
            owner.close()
            log.close()
        ids = [copy_id(t, run) for _at, t in log.texts]
        self.assertEqual(ids, sorted(ids), "an older text followed a newer one: %r" % ids)
        self.assertEqual(len(ids), len(set(ids)), "a copy was written twice: %r" % ids)
        # Two writes close together are read as one text, so the changes are
        # only bounded: one write per copy at most.
        self.assertLessEqual(log.changes, 2 * 25)


if __name__ == "__main__":
    unittest.main(verbosity=2)
