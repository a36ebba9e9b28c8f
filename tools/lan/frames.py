"""Tavlon's two datagrams as the lab's foreign peer speaks them, written from
docs/protocol.md alone (not from the program's codec), so that a fault of
either side shows as a failed interoperation test.

    classic(passphrase, text, tag=0)        -> bytes of a classic datagram
    plain_frame(passphrase, utf8, sender, sequence, time_ms=None) -> bytes
    parse(datagram)                         -> Classic or Frame (namedtuples)
    classic_receiver(datagram, passphrase, capacity) -> text bytes or None
        what a program that knows only the classic datagram takes from it
"""

import collections
import struct
import time

MAX_DATAGRAM = 65507
MAGIC = b"TvF"
MARK = b"FRAM"
KIND_PLAIN, KIND_SEALED = 1, 2
HEADER = struct.Struct("<B3sBBHQIQII4s")  # 40 bytes
assert HEADER.size == 40

Classic = collections.namedtuple("Classic", "passphrase length tag error_detection text")
Frame = collections.namedtuple("Frame", "version kind sender sequence time_ms length "
                                        "passphrase text size")


def field(passphrase):
    """The 32-byte passphrase field: at most 31 bytes, then zero bytes."""
    if len(passphrase) > 31:
        raise ValueError("a passphrase has at most 31 bytes")
    return passphrase + b"\0" * (32 - len(passphrase))


def classic(passphrase, text, tag=0):
    """A classic datagram; `tag` goes in bytes 34-35 (0 for none)."""
    return (field(passphrase) + struct.pack("<HH", len(text), tag) + b"\0\0\0\0" + text
            + b"\0\0\0\0")


def pairing_tag(sequence):
    return sequence & 0xFFFF


def plain_frame(passphrase, utf8, sender, sequence, time_ms=None, version=1, kind=KIND_PLAIN,
                length=None):
    """A plain frame (kind 1) of UTF-8 bytes; `version`, `kind` and `length`
    can be set wrong on purpose."""
    if time_ms is None:
        time_ms = int(time.time() * 1000)
    n = len(utf8) if length is None else length
    header = HEADER.pack(0, MAGIC, version, kind, 0, sender, sequence, time_ms, n, 0, MARK)
    return header + field(passphrase) + utf8


def is_frame(datagram):
    return (len(datagram) >= 40 and datagram[0] == 0 and datagram[1:4] == MAGIC
            and datagram[36:40] == MARK)


def parse(datagram):
    """A Classic or a Frame (a sealed frame has passphrase and text None)."""
    if is_frame(datagram):
        (_z, _m, version, kind, _r, sender, sequence, time_ms, n, _r2,
         _mark) = HEADER.unpack_from(datagram)
        if kind == KIND_PLAIN:
            return Frame(version, kind, sender, sequence, time_ms, n, datagram[40:72],
                         datagram[72:72 + n], len(datagram))
        return Frame(version, kind, sender, sequence, time_ms, n, None, None, len(datagram))
    padded = datagram + b"\0" * max(0, 40 - len(datagram))
    length, tag = struct.unpack_from("<HH", padded, 32)
    text = datagram[40:40 + length].split(b"\0", 1)[0]
    return Classic(padded[:32], length, tag, padded[36:40], text)


def classic_receiver(datagram, passphrase, capacity=8000):
    """What a receiver that knows only the classic datagram takes from
    `datagram` with its passphrase and NUM_ClpTextLen `capacity`: the text's
    bytes, or None when it drops the datagram (its buffer of capacity + 44
    bytes is too small, the passphrase field differs, or bytes 36-39 are not
    zero)."""
    if len(datagram) > capacity + 44:
        return None
    buf = datagram + b"\0" * (capacity + 44 - len(datagram))
    if buf[:32] != field(passphrase):
        return None
    if buf[36:40] != b"\0\0\0\0":
        return None
    length = min(struct.unpack_from("<H", buf, 32)[0], capacity)
    return buf[40:40 + length].split(b"\0", 1)[0]
