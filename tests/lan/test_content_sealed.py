#!/usr/bin/env python3
"""Offered copies in sealed mode as a user meets them: a long text copied on
one sealed PC is offered sealed, pulled sealed and pasted whole on the
other, and so is a screenshot copied as a CF_DIB (its pixels the same);
nothing of either is readable on the wire, UDP or TCP, and a host without
the key gets no more than a refusal.

    pc1  Tavlon sealed, the sender
    pc2  Tavlon sealed, the receiver
    pc3  no Tavlon: records the wire and pulls with the lab's own sealed
         codec (tools/lan/content.py, python3-cryptography)
"""

import json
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
from lan import Lab  # noqa: E402
from lan import content  # noqa: E402
from lan import frames  # noqa: E402
from lan import sealed  # noqa: E402

PORT = tp.PORT
PASSPHRASE = "Kumo-7 sora no umi 42"
SEALED = {"NUM_Sealed": 1, "STR_PassWord": PASSPHRASE}
KEY_READY = "seal_key_finished: key ready"


class SealedContentTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(BUILD, "Tavlon.exe")):
            raise unittest.SkipTest("no Tavlon.exe in %s" % BUILD)
        cls.lab = Lab(pcs=3, build=BUILD)
        cls.addClassCleanup(cls.lab.close)
        tp.prepare_lab(cls.lab)
        cls.a, cls.b, cls.wire = cls.lab.pcs
        tp.start_many([(cls.a, SEALED), (cls.b, SEALED)], BUILD)
        cls.peer = cls.lab.peer(cls.wire)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not all(
                KEY_READY in tp.read_log(pc) for pc in (cls.a, cls.b)):
            time.sleep(0.1)

    def helper(self, *args):
        r = self.wire.run([sys.executable, "-m", "lan.content"] + [str(a) for a in args],
                          timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout.strip().splitlines()[-1])

    def test_a_long_text_arrives_sealed_and_nothing_of_it_is_on_the_wire(self):
        probe = "秘密のテキスト %s" % uuid.uuid4().hex[:8]
        text = "".join("%06d %s 😀 line of a sealed copy\n" % (i, probe) for i in range(8000))
        key = sealed.group_key(PASSPHRASE.encode())
        mark = len(tp.read_log(self.a))
        with self.peer.listen(PORT) as rec:
            time.sleep(0.6)
            self.a.copy_text(text)
            got = tp.wait_paste(self.b, text, 20)
            self.assertTrue(got == text, "pc2 pasted %r...; its log:\n%s"
                            % ((got or "")[:60], tp.read_log(self.b)[-3000:]))
            time.sleep(0.5)
            sent = [d[3] for d in rec.datagrams() if d[1] == self.a.addr]
        # Sealed offers alone: no classic datagram, no plain frame or offer,
        # no byte of the text, and the group's key opens them.
        # The offer is repeated: five copies are planned, and a copy whose
        # time came while the window's thread was busy goes as one with the next.
        log = tp.read_log(self.a)[mark:]
        copies = [line for line in log.splitlines()
                  if "l_send_offer sendto" in line or "l_send_frame repeat sendto" in line]
        self.assertGreaterEqual(len(copies), 3, log[-3000:])
        self.assertGreaterEqual(len(sent), 1)
        self.assertTrue(all(frames.is_frame(d) and d[5] == content.KIND_SEALED_OFFER
                            for d in sent), [d[:8] for d in sent])
        self.assertTrue(all(probe.encode("utf-8") not in d for d in sent))
        offer = content.parse_offer(sent[0], key=key)
        self.assertIsNotNone(offer)
        self.assertIsNone(content.parse_offer(sent[0], passphrase=PASSPHRASE.encode()))
        utf8 = text.replace("\n", "\r\n").encode("utf-8")
        self.assertEqual([(k, size) for k, size, _ in offer.parts], [(content.TEXT, len(utf8))])
        # The lab's sealed puller gets the whole text; the stream carries none of it.
        pulled = self.helper("pull", "--to", self.a.addr, "--sender", hex(offer.sender),
                             "--seq", offer.sequence, "--kinds", 2, "--sealed", PASSPHRASE,
                             "--probe", probe)
        self.assertEqual(pulled["parts"]["1"][0], len(utf8), pulled)
        self.assertGreater(pulled["raw_bytes"], len(utf8))
        self.assertFalse(pulled["raw_has_probe"], pulled)
        # Without the key: a plain request, or one sealed under another key,
        # gets the short refusal and nothing else.
        for extra in ([], ["--sealed", "another passphrase"]):
            refused = self.helper("pull", "--to", self.a.addr, "--sender", hex(offer.sender),
                                  "--seq", offer.sequence, "--passphrase", PASSPHRASE,
                                  *extra)
            self.assertEqual(refused["answer"], 2, (extra, refused))
            self.assertEqual(refused["raw_bytes"], 24, (extra, refused))


    def test_a_screenshot_arrives_sealed_with_its_pixels(self):
        helper = self.lab.host_program("image_clip")
        key = sealed.group_key(PASSPHRASE.encode())
        with self.peer.listen(PORT) as rec:
            time.sleep(0.6)
            r = self.a.run([helper, "put-dib", 1920, 1080, 5, "screen", "argb"], timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            pixels = r.stdout.split()[3]
            deadline = time.monotonic() + 30
            dib = None
            while time.monotonic() < deadline and dib != pixels:
                out = self.b.run([helper, "dump"], timeout=120).stdout
                dib = next((line.split()[-1] for line in out.splitlines()
                            if line.startswith("dib ")), None)
                time.sleep(0.3)
            self.assertEqual(dib, pixels, tp.read_log(self.b)[-3000:])
            sent = [d[3] for d in rec.datagrams() if d[1] == self.a.addr]
        self.assertGreaterEqual(len(sent), 1)
        self.assertTrue(all(frames.is_frame(d) and d[5] == content.KIND_SEALED_OFFER
                            for d in sent), [d[:8] for d in sent])
        offer = content.parse_offer(sent[-1], key=key)
        self.assertEqual([k for k, _size, _hash in offer.parts], [content.IMAGE])
        self.assertEqual((offer.width, offer.height), (1920, 1080))
        # The stream carries no PNG chunk name in the clear.
        pulled = self.helper("pull", "--to", self.a.addr, "--sender", hex(offer.sender),
                             "--seq", offer.sequence, "--kinds", 8, "--sealed", PASSPHRASE,
                             "--probe", "IDAT")
        self.assertEqual(pulled["parts"]["3"][0], offer.parts[0][1], pulled)
        self.assertFalse(pulled["raw_has_probe"], pulled)


if __name__ == "__main__":
    unittest.main(verbosity=2)
