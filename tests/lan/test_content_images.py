#!/usr/bin/env python3
"""Pictures and HTML between PCs, as users meet them: a 1920x1080 picture
copied on one Windows PC as a CF_DIB pastes on another Windows PC as a
CF_DIB with the same pixels and on a Linux PC as image/png; a PNG copied on
the Linux PC pastes on Windows as "PNG" (the same bytes) and as a CF_DIB of
its pixels, and so does one copied on Windows beside its DIB, as browsers
copy pictures; HTML copied on either side pastes as HTML on the other, its
text beside it. A text copied while the picture before it is still being
made a PNG is the copy that arrives; a picture whose PNG header claims
100,000 x 100,000 pixels is refused before it is decoded. The tooltip names
a picture's size.

PCs a and b run Tavlon.exe (a never holds its own copies off, so that a
second copy right after a picture is sent), PC c the Linux program and the
lab's own foreign sender (tools/lan/content.py). The image_clip host
plays the Windows programs that copy and paste (it dumps what the clipboard
holds with hashes); xclip plays the X programs. Pixels are compared by one
hash (top-down B, G, R, A rows; alpha 255 for an opaque picture) that both
sides compute: image_clip on Windows, ImageMagick's convert here.
"""

import hashlib
import os
import subprocess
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
from lan import content  # noqa: E402
from lan import images  # noqa: E402

TIMEOUT = 30.0


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def png_pixel_hash(png):
    """The pixel hash of a PNG's pixels, decoded by ImageMagick."""
    r = subprocess.run(["convert", "png:-", "-depth", "8", "rgba:-"], input=png,
                       capture_output=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError("convert: %s" % r.stderr.decode(errors="replace"))
    rgba = bytearray(r.stdout)
    rgba[0::4], rgba[2::4] = rgba[2::4], rgba[0::4]
    return sha256(bytes(rgba))


def png_size(png):
    return images.read_png_size(png)


class ContentImagesTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(BUILD, "Tavlon.exe")):
            raise unittest.SkipTest("no Tavlon.exe in %s" % BUILD)
        if not os.access(tl.program(), os.X_OK):
            raise unittest.SkipTest("no %s (cmake --build --preset linux)" % tl.program())
        cls.lab = Lab(pcs=3, build=BUILD)
        cls.addClassCleanup(cls.lab.close)
        cls.a, cls.b, cls.c = cls.lab.pcs
        cls.helper = cls.lab.host_program("image_clip")
        tp.prepare_lab(cls.lab)
        cls.procs = tp.start_many([(cls.a, {"NUM_DontSendTime": 0}), (cls.b, None)], BUILD)
        cls.linux = tl.start(cls.c)
        cls.peer = cls.lab.peer(cls.c)

    # -- the Windows side, through image_clip ------------------------------

    def clip(self, pc, *args):
        r = pc.run([self.helper] + [str(a) for a in args], timeout=120)
        self.assertEqual(r.returncode, 0, "image_clip %s: %s" % (args[0], r.stderr))
        return r.stdout

    def dump(self, pc):
        """What PC's clipboard holds: {word: [values]}, "formats" a list."""
        facts = {}
        for line in self.clip(pc, "dump").splitlines():
            word, _, rest = line.partition(" ")
            facts[word] = rest.split(",") if word == "formats" else rest.split()
        return facts

    def wait_dump(self, pc, done, what):
        """Polls PC's clipboard until `done(facts)`; the facts."""
        deadline = time.monotonic() + TIMEOUT
        facts = {}
        while time.monotonic() < deadline:
            facts = self.dump(pc)
            if done(facts):
                return facts
            time.sleep(0.3)
        self.fail("%s: %s never came; the clipboard holds %s; its log:\n%s"
                  % (pc.name, what, facts, tp.read_log(pc)[-3000:]))

    # -- the Linux side, through xclip ---------------------------------------

    def paste_target(self, target):
        r = self.c._x(["xclip", "-selection", "clipboard", "-o", "-t", target], timeout=30,
                      text=False)
        return r.stdout if r.returncode == 0 else None

    def wait_target(self, target, done, what):
        deadline = time.monotonic() + TIMEOUT
        data = None
        while time.monotonic() < deadline:
            data = self.paste_target(target)
            if data is not None and done(data):
                return data
            time.sleep(0.3)
        self.fail("%s: %s never came as %s (last: %r)"
                  % (self.c.name, what, target, None if data is None else data[:80]))

    def copy_target(self, data, target):
        """Copies `data` as `target` on the Linux PC's display with xclip."""
        path = os.path.join(self.c.dir, "copy-%s" % uuid.uuid4().hex[:8])
        with open(path, "wb") as f:
            f.write(data)
        with open(path, "rb") as f:
            self.c.start(["xclip", "-selection", "clipboard", "-t", target, "-i"], stdin=f,
                         _warm=False)

    # -- the tests -------------------------------------------------------------

    def test_a_screenshot_copied_as_dib_pastes_with_its_pixels_everywhere(self):
        cases = [
            # name, generated picture, DIB form
            ("a screenshot, 32 bits with alpha 0 (opaque)", "screen", "xrgb"),
            ("translucent pixels, alpha kept", "screen", "argb"),
        ]
        for seed, (name, kind, form) in enumerate(cases, 1):
            with self.subTest(name):
                _, w, h, pixels = self.clip(self.a, "put-dib", 1920, 1080, seed, kind,
                                            form).split()
                got = self.wait_dump(self.b, lambda f: f.get("dib", [None])[-1] == pixels,
                                     "the picture as CF_DIB")
                self.assertEqual(got["dib"][:2], ["1920", "1080"])
                png = self.wait_target("image/png", lambda d: png_pixel_hash(d) == pixels,
                                       "the picture")
                self.assertEqual(png_size(png), (1920, 1080))
        # Both tooltips name the picture and its size.
        for pc, words in ((self.a, "送信 画像 1920x1080"), (self.b, "受信 画像 1920x1080")):
            tip = tp.tray_tooltip(pc)
            self.assertIn(words, tip or "", "%s's tooltip: %r" % (pc.name, tip))

    def test_a_png_copied_on_linux_pastes_on_windows_as_png_and_dib(self):
        width, height = 1920, 1080
        row = bytes((x * 7) & 0xFF for x in range(width * 3))
        rgb = b"".join(row if y % 9 else b"\x20" * (width * 3) for y in range(height))
        png = images.png_bytes(width, height, rgb)
        bgra = bytearray(width * height * 4)
        bgra[0::4], bgra[1::4], bgra[2::4] = rgb[2::3], rgb[1::3], rgb[0::3]
        bgra[3::4] = b"\xff" * (width * height)
        pixels = sha256(bytes(bgra))
        self.copy_target(png, "image/png")
        got = self.wait_dump(self.a, lambda f: f.get("png", [None, None])[1] == sha256(png),
                             "the PNG")
        self.assertEqual(got["png"][2:], [str(width), str(height), pixels])
        self.assertEqual(got.get("dib"), [str(width), str(height), "32", pixels])

    def test_a_png_copied_on_windows_beside_its_dib_goes_as_it_is(self):
        # As a browser copies a picture: the registered "PNG" and a CF_DIB of
        # the same pixels. The PNG goes byte for byte, not made anew.
        width, height = 640, 360
        rgb = bytes((x * 3 + y) & 0xFF for y in range(height) for x in range(width * 3))
        png = images.png_bytes(width, height, rgb)
        path = os.path.join(self.a.dir, "browser-%s.png" % uuid.uuid4().hex[:6])
        with open(path, "wb") as f:
            f.write(png)
        _, w, h, pixels = self.clip(self.a, "put-png", "Z:" + path.replace("/", "\\"),
                                    "dib").split()
        got = self.wait_dump(self.b, lambda f: f.get("png", [None, None])[1] == sha256(png),
                             "the PNG as it was copied")
        self.assertEqual(got["png"][2:], [w, h, pixels])
        self.assertEqual(got.get("dib"), [w, h, "32", pixels])
        self.wait_target("image/png", lambda d: d == png, "the PNG as it was copied")

    def test_html_pastes_as_html_with_its_text_both_ways(self):
        t = uuid.uuid4().hex[:6]
        fragment = ("<p>表 %s <b>太字</b> 😀 &amp; <a href=\"https://example.org/\">リンク</a></p>"
                    % t).encode("utf-8")
        text = ("表 %s 太字 😀 & リンク" % t).encode("utf-8")
        self.clip(self.a, "put-html", fragment.hex(), text.hex())
        got = self.wait_dump(self.b, lambda f: f.get("html", [None, None])[1] == sha256(fragment),
                             "the HTML")
        self.assertEqual(got.get("text"), [str(len(text)), sha256(text)])
        self.wait_target("text/html", lambda d: d == fragment, "the HTML")
        self.assertEqual(self.paste_target("UTF8_STRING"), text)

        back = ("<ul><li>戻り %s</li><li>🎉</li></ul>" % t).encode("utf-8")
        self.copy_target(back, "text/html")
        self.wait_dump(self.a, lambda f: f.get("html", [None, None])[1] == sha256(back),
                       "the HTML copied on Linux")


    def test_a_text_copied_while_the_picture_is_made_a_png_is_the_copy_that_arrives(self):
        # WIC takes about 600 ms to make this noise picture a PNG; the text
        # copied 200 ms after it is newer: it alone reaches the other PCs.
        # The round needs pc1 to read the picture before the text replaces
        # it; Wine may hold pc1's thread a while (when a tooltip hides, say),
        # and a round in which it read only the text is made again.
        for attempt in range(3):
            text = "newer than the picture %s" % uuid.uuid4().hex[:6]
            # pc1 answers at once first.
            ready = "ready %s" % uuid.uuid4().hex[:6]
            self.a.copy_text(ready)
            self.assertEqual(tp.wait_paste(self.b, ready, TIMEOUT), ready)
            mark_a, mark_b = len(tp.read_log(self.a)), len(tp.read_log(self.b))
            self.clip(self.a, "put-dib", 1920, 1080, 11 + attempt, "noise", "xrgb", "then-text",
                      text.encode().hex(), 200)
            self.wait_dump(self.b,
                           lambda f: f.get("text", [None, None])[1] == sha256(text.encode()),
                           "the newer text")
            if "変更された: (テキストなし)" in tp.read_log(self.a)[mark_a:]:
                break
        else:
            self.fail("pc1 never read the picture before the text: %s"
                      % tp.read_log(self.a)[-3000:])
        self.assertTrue(self.wait_log(self.a, mark_a, "while the picture was made into a PNG: "
                                      "not sent"), tp.read_log(self.a)[mark_a:][-3000:])
        time.sleep(0.5)
        facts = self.dump(self.b)
        self.assertNotIn("dib", facts)
        self.assertNotIn("png", facts)
        self.assertNotIn("fetch: pulling", tp.read_log(self.b)[mark_b:])
        self.assertEqual(self.paste_target("UTF8_STRING"), text.encode())

    def test_a_picture_whose_header_claims_100000_by_100000_pixels_is_refused(self):
        port = 23470
        path = os.path.join(self.c.dir, "unused.txt")
        with open(path, "wb") as f:
            f.write(b"-")
        server = self.c.start([sys.executable, "-m", "lan.content", "serve", "--port", str(port),
                               "--text-file", path, "--fault", "png_huge"],
                              stdout=subprocess.PIPE)
        try:
            self.assertEqual(server.stdout.readline().strip(), b"ready")
            before = self.dump(self.a)
            mark = len(tp.read_log(self.a))
            png = content.png_claiming(100000, 100000)
            sender = int.from_bytes(os.urandom(8), "little") | 1
            self.peer.send(content.plain_offer(tp.PASSPHRASE, [(content.IMAGE, png)], sender, 7,
                                               port, 100000, 100000), port=tp.PORT,
                           to=self.a.addr)
            self.assertTrue(self.wait_log(self.a, mark, "画像のヘッダーが不正か大きすぎる "
                                          "(100000x100000), 書き込まない"),
                            tp.read_log(self.a)[mark:][-3000:])
            log = tp.read_log(self.a)[mark:]
            self.assertIn("pull: done", log)
            self.assertNotIn("pull: copy of", log)
            self.assertEqual(self.dump(self.a), before)
            self.assertIsNone(self.procs[self.a.name].poll(), "Tavlon ended")
        finally:
            self.c.kill(server)
            # The offer came from the Linux PC's address with tag 7: a copy
            # the Linux program makes there within the receivers' order span
            # (pairing's PAIRING_ORDER_MS, 300 ms) counts as older and is
            # dropped, so the next test would lose its first copy.
            time.sleep(0.5)

    def wait_log(self, pc, mark, words, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if words in tp.read_log(pc)[mark:]:
                return True
            time.sleep(0.1)
        return False


if __name__ == "__main__":
    unittest.main()
