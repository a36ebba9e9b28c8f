#!/usr/bin/env python3
"""Reads the committed tray icons as Windows will and checks what the tray
relies on, independently of the generator: each file is an icon group of
48, 32, 24, 20 and 16 pixel images, 4 bits per pixel with the standard Windows
16-colour palette, every pixel opaque, a black glyph on the named ground
colour; the 32 and 16 pixel images are the ones the tray has always shown."""
import hashlib
import os
import struct
import sys
import unittest

ICONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "res", "icons")

# The standard Windows 16-colour palette, in its index order.
WINDOWS_16 = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
    (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
    (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, WHITE, CYAN, GREEN = (0, 0, 0), (255, 255, 255), (0, 255, 255), (0, 255, 0)

SIZES = [16, 20, 24, 32, 48]

# SHA-256 of the 32 and 16 pixel images (header, palette, bitmap and mask) as
# they were before the other sizes joined them: the new sizes must not alter
# what every earlier build showed.
KEPT_IMAGES = {
    ("idle.ico", 32): "529c37642c2c60592f62ec85dbc679b8ac085ff9c9c4b928b8f7a1fe9c42a652",
    ("idle.ico", 16): "11840aa5a647b80e7466d6ac49b02e278c4ebceaf94e7473a285d5cf30d1a211",
    ("sent.ico", 32): "f7baa7ca762559972b733452647ae335a8298a89644806002da3583cf4f04e82",
    ("sent.ico", 16): "e509e6ee3f78a86c6f0aea3dd9deda5d2b38715b027a4cb4bc56bcc0e83c6ceb",
    ("received.ico", 32): "581b9060d3c0bd303fa3309cb1da37794c2cc6b85b4467e6324680ee4396aa70",
    ("received.ico", 16): "9c57fd9ce25268bfd6daf89aef8ed26cadb6b3f980d6c5e65a2874d7883717e3",
}


def read_icon(path):
    """[(size, palette, pixel rows of (r,g,b), and-mask bits, image bytes)] of
    an .ico."""
    with open(path, "rb") as f:
        data = f.read()
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    assert (reserved, kind) == (0, 1), "not an icon file"
    images = []
    for i in range(count):
        w, h, colours, _, planes, bpp, size, offset = struct.unpack_from(
            "<BBBBHHII", data, 6 + 16 * i)
        header = struct.unpack_from("<IiiHHIIiiII", data, offset)
        hsize, bw, bh, _, bbpp = header[:5]
        assert hsize == 40 and bw == (w or 256) and bh == 2 * (h or 256), "bad bitmap header"
        assert (bpp, bbpp, colours) == (4, 4, 16), "not 4 bits per pixel, 16 colours"
        quads = data[offset + 40: offset + 40 + 64]
        palette = [(quads[4 * k + 2], quads[4 * k + 1], quads[4 * k]) for k in range(16)]
        xor_stride = ((w * 4 + 31) // 32) * 4
        and_stride = ((w + 31) // 32) * 4
        xor_at = offset + 40 + 64
        and_at = xor_at + xor_stride * h
        assert and_at + and_stride * h == offset + size, "image size does not add up"
        rows = []
        for y in range(h):
            row = data[xor_at + y * xor_stride: xor_at + (y + 1) * xor_stride]
            rows.append([palette[(row[x // 2] >> (4 if x % 2 == 0 else 0)) & 15]
                         for x in range(w)])
        rows.reverse()  # bottom-up
        mask = data[and_at: and_at + and_stride * h]
        images.append((w, palette, rows, mask, data[offset: offset + size]))
    return images


class IconFiles(unittest.TestCase):

    def check(self, name, ground):
        images = read_icon(os.path.join(ICONS, name))
        self.assertEqual(sorted(w for w, _, _, _, _ in images), SIZES)
        for w, palette, rows, mask, image in images:
            with self.subTest(icon=name, size=w):
                self.assertEqual(palette, WINDOWS_16)
                self.assertFalse(any(mask), "a transparent pixel")
                counts = {}
                for row in rows:
                    for p in row:
                        counts[p] = counts.get(p, 0) + 1
                self.assertEqual(max(counts, key=counts.get), ground, "ground colour")
                # A glyph, not a speck and not a flood.
                self.assertGreater(counts.get(BLACK, 0), w * w // 20)
                self.assertLess(counts.get(BLACK, 0), w * w // 2)
                # The glyph stands on the ground: the corners are ground.
                corners = {rows[0][0], rows[0][-1], rows[-1][0], rows[-1][-1]}
                self.assertEqual(corners, {ground})
                kept = KEPT_IMAGES.get((name, w))
                if kept:
                    self.assertEqual(hashlib.sha256(image).hexdigest(), kept,
                                     "the %d pixel image changed" % w)

    def test_idle_is_black_on_white(self):
        self.check("idle.ico", WHITE)

    def test_sent_is_black_on_cyan(self):
        self.check("sent.ico", CYAN)

    def test_received_is_black_on_green(self):
        self.check("received.ico", GREEN)


if __name__ == "__main__":
    unittest.main(verbosity=2)
