#!/usr/bin/env python3
"""Long texts over a lossy link, as a user meets them: copies of 200 KB made
one after the other on a Windows PC's X display, 10 % of the datagrams lost
each way on the Windows receiver's link, the receiver's clipboard watched on
its display (every change counted, every text read back).

    pc1  Tavlon, the sender (its own copies never held off)
    pc2  Tavlon, the receiver: 10 % of the UDP datagrams to and from it lost

A copy's classic datagram and its five offers are datagrams: a copy whose
offers are all lost is asked for by its classic datagram's tag, one whose
classic datagram is lost by any of its offers; the pull itself is TCP, which
the loss leaves alone. So every copy must arrive whole, and be written once.
The run prints how long the copies took.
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
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import xsel  # noqa: E402  (re-runs this script under Debian's python3 if needed)
import tavlon_pc as tp  # noqa: E402
from lan import Lab  # noqa: E402
from test_content import long_text  # noqa: E402

LOSS = 10
COPIES = 50
SIZE = 200000
# A copy not whole on the receiver by then is not coming.
WAIT_PER_COPY = 15


def copies_over_loss(sender, receiver, count, size=SIZE, wait=WAIT_PER_COPY):
    """Makes `count` copies of about `size` bytes on the sender's display,
    each once the one before has arrived whole on the receiver (or `wait`
    seconds have passed). Returns (texts copied, the receiver's ChangeLog,
    seconds from each copy to its arrival, None for a missing one)."""
    run = uuid.uuid4().hex[:6]
    body = long_text(size, run)
    owner = xsel.ClipboardOwner(sender.display)
    log = xsel.ChangeLog(receiver.display)
    texts, took = [], []
    try:
        for i in range(count):
            # Each copy its own first line, so that the log tells them apart.
            text = "copy %s %03d\n%s" % (run, i, body)
            texts.append(text)
            t0 = owner.take(text)
            arrived = xsel.serve(owner, [log], lambda: log.texts and log.texts[-1][1] == text,
                                 wait)
            took.append(time.perf_counter() - t0 if arrived else None)
        xsel.serve(owner, [log], lambda: False, 0.5)
        xsel.serve(owner, [log], lambda: not log.busy(), 2)
    finally:
        owner.close()
        log.close()
    return texts, log, took


class ContentLossTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(BUILD, "Tavlon.exe")):
            raise unittest.SkipTest("no Tavlon.exe in %s" % BUILD)
        cls.lab = Lab(pcs=2, build=BUILD)
        cls.addClassCleanup(cls.lab.close)
        tp.prepare_lab(cls.lab)
        cls.sender, cls.receiver = cls.lab.pcs
        tp.start_many([(cls.sender, {"NUM_DontSendTime": 0}), (cls.receiver, {})], BUILD)

    def test_fifty_long_texts_all_arrive_whole_over_a_link_losing_ten_percent(self):
        self.lab.set_loss(self.receiver, LOSS, "both")
        self.addCleanup(self.lab.set_loss, self.receiver, 0)
        mark = len(tp.read_log(self.receiver))
        texts, log, took = copies_over_loss(self.sender, self.receiver, COPIES)
        dropped = self.lab.loss_dropped(self.receiver)
        missing = [i for i, t in enumerate(took) if t is None]
        arrived = [t for t in took if t is not None]
        print("\n%d of %d copies of %d bytes arrived whole with %d %% loss both ways "
              "(%d datagrams dropped in, %d out); copy to paste median %.0f ms, slowest %.0f ms"
              % (len(arrived), COPIES, len(texts[0].encode("utf-8")), LOSS, dropped["in"],
                 dropped["out"], 1000 * sorted(arrived)[len(arrived) // 2] if arrived else 0,
                 1000 * max(arrived) if arrived else 0), file=sys.stderr)
        log_text = tp.read_log(self.receiver)[mark:]
        self.assertEqual(missing, [], log_text[-3000:])
        self.assertGreater(dropped["in"] + dropped["out"], 0, "the link lost nothing")
        # Each copy written once, in order, by its pull, and nothing else.
        self.assertEqual([t for _at, t in log.texts], texts)
        self.assertEqual(log_text.count("pull: copy of"), COPIES, log_text[-3000:])
        self.assertNotIn("pull: failed", log_text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
