"""X window dumps (the output of `xwd`) read into RGB pixels, and PNG files
written from them, with the standard library only.

Xvfb's 24-bit screen dumps as ZPixmap with 32 bits a pixel; the reader
follows the header's masks and byte order, so other true-colour layouts read
the same way.
"""

import struct
import zlib

XWD_HEADER = struct.Struct(">25I")
XWD_COLOR_SIZE = 12
ZPIXMAP = 2
LSB_FIRST = 0


def _shift_of(mask):
    shift = 0
    while mask and not mask & 1:
        mask >>= 1
        shift += 1
    return shift


def read_xwd(data):
    """Returns (width, height, rgb) for an xwd dump, rgb being width*height*3
    bytes, row after row. Raises ValueError for a layout this reader does not
    know (only true-colour ZPixmap of 24 or 32 bits a pixel)."""
    if len(data) < XWD_HEADER.size:
        raise ValueError("xwd: short header")
    (header_size, version, fmt, _depth, width, height, _xoff, byte_order, _unit,
     _bit_order, _pad, bpp, bytes_per_line, _vclass, red_mask, green_mask, blue_mask,
     _bits_rgb, _cmap_entries, ncolors, *_rest) = XWD_HEADER.unpack_from(data)
    if version != 7 or fmt != ZPIXMAP or bpp not in (24, 32):
        raise ValueError("xwd: unsupported layout (version %d, format %d, %d bpp)"
                         % (version, fmt, bpp))
    start = header_size + ncolors * XWD_COLOR_SIZE
    if len(data) < start + bytes_per_line * height:
        raise ValueError("xwd: short pixel data")
    step = bpp // 8
    shifts = [_shift_of(m) for m in (red_mask, green_mask, blue_mask)]
    rgb = bytearray(width * height * 3)
    if (step == 4 and byte_order == LSB_FIRST and shifts == [16, 8, 0]
            and bytes_per_line == width * 4):
        # The common case (Xvfb, little-endian): B, G, R, pad in memory.
        pixels = data[start:start + width * height * 4]
        rgb[0::3] = pixels[2::4]
        rgb[1::3] = pixels[1::4]
        rgb[2::3] = pixels[0::4]
        return width, height, bytes(rgb)
    order = "little" if byte_order == LSB_FIRST else "big"
    out = 0
    for y in range(height):
        row = start + y * bytes_per_line
        for x in range(width):
            value = int.from_bytes(data[row + x * step:row + x * step + step], order)
            for mask, shift in zip((red_mask, green_mask, blue_mask), shifts):
                rgb[out] = (value & mask) >> shift
                out += 1
    return width, height, bytes(rgb)


def rows_of(width, height, rgb):
    """The pixels as a list of rows, each a list of (r, g, b) tuples."""
    rows = []
    for y in range(height):
        line = rgb[y * width * 3:(y + 1) * width * 3]
        rows.append([tuple(line[i:i + 3]) for i in range(0, len(line), 3)])
    return rows


def crop(width, height, rgb, x, y, w, h):
    """The rectangle x, y, w, h of an image (clipped to it) as (w, h, rgb)."""
    x0, y0 = max(0, x), max(0, y)
    x1, y1 = min(width, x + w), min(height, y + h)
    if x1 <= x0 or y1 <= y0:
        return 0, 0, b""
    out = bytearray()
    for row in range(y0, y1):
        base = (row * width + x0) * 3
        out += rgb[base:base + (x1 - x0) * 3]
    return x1 - x0, y1 - y0, bytes(out)


def _chunk(kind, payload):
    body = kind + payload
    return struct.pack(">I", len(payload)) + body + struct.pack(">I", zlib.crc32(body))


def png_bytes(width, height, rgb):
    """An 8-bit RGB PNG of the image (filter 0 on every row)."""
    stride = width * 3
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        raw += rgb[y * stride:(y + 1) * stride]
    return (b"\x89PNG\r\n\x1a\n"
            + _chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + _chunk(b"IDAT", zlib.compress(bytes(raw), 6))
            + _chunk(b"IEND", b""))


def read_png_size(data):
    """(width, height) from a PNG's IHDR; raises ValueError when `data` does
    not start like a PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise ValueError("not a PNG")
    return struct.unpack(">II", data[16:24])
