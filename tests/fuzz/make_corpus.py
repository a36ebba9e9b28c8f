#!/usr/bin/env python3
"""Writes the seed corpus of datagram_fuzz: a few valid datagrams (classic
ones and frames), each behind the two selector bytes of the target
(capacity, receiver passphrase)."""
import hashlib
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def datagram(passphrase: bytes, text: bytes, length=None) -> bytes:
    field = passphrase.ljust(32, b"\0")
    n = len(text) if length is None else length
    return field + struct.pack("<HH", n, 0) + b"\0" * 4 + text + b"\0" * 4


def frame(passphrase: bytes, text: bytes, kind=1, sender=0x1122334455667788, sequence=1,
          length=None) -> bytes:
    n = len(text) if length is None else length
    header = (b"\0TvF" + bytes([1, kind, 0, 0]) + struct.pack("<QIQI", sender, sequence,
                                                             1767225600000, n)
              + b"\0" * 4 + b"FRAM")
    return header + passphrase.ljust(32, b"\0") + text


# (file name, capacity selector, passphrase selector, datagram)
# Capacity selectors: 0=44 1=45 2=47 3=100 4=8044 5=65579.
# Passphrase selectors: 0=the datagram's own field, 1="Tavlon", 2=empty,
# 3=a frame's own field.
SEEDS = [
    ("empty_text", 4, 1, datagram(b"Tavlon", b"")),
    ("hello", 4, 1, datagram(b"Tavlon", b"hello")),
    ("own_field", 3, 0, datagram(b"0123456789012345678901234567890", b"abc")),
    ("empty_passphrase", 4, 2, datagram(b"", b"hi")),
    ("length_beyond_capacity", 4, 1, datagram(b"Tavlon", b"cut", 65535)),
    ("double_byte_cut", 2, 1, datagram(b"Tavlon", "あい".encode("cp932"))[:44]),
    ("full_small_buffer", 3, 1, datagram(b"Tavlon", b"x" * 56)),
    ("multiline", 4, 1, datagram(b"Tavlon", b"line one\r\nline two\r\n")),
    ("tagged", 4, 1, datagram(b"Tavlon", b"tagged")[:34] + b"\x01\x00"
     + datagram(b"Tavlon", b"tagged")[36:]),
    ("frame_unicode", 4, 1, frame(b"Tavlon", "日本語 😀 한 é ～ 〜".encode("utf-8"))),
    ("frame_empty_passphrase", 0, 2, frame(b"", b"x")),
    ("frame_own_field", 3, 3, frame(b"some passphrase", b"abc")),
    ("frame_bigger_than_s", 3, 1, frame(b"Tavlon", "あ".encode("utf-8") * 100)),
    ("frame_sealed", 4, 1, frame(b"", b"", kind=2, length=5)[:40] + b"n" * 12 + b"c" * 5
     + b"t" * 16),
]


def offer(passphrase: bytes, parts, sequence=2) -> bytes:
    """A plain offer (kind 3): parts are (kind, bytes)."""
    body = manifest(parts)
    return frame(passphrase, b"", kind=3, sequence=sequence, length=len(body))[:40] \
        + passphrase.ljust(32, b"\0") + body


def manifest(parts, port=12345) -> bytes:
    out = struct.pack("<HBBII", port, len(parts), 0, 0, 0)
    for kind, data in parts:
        out += struct.pack("<B3xI", kind, len(data)) + hashlib.sha256(data).digest()
    return out


SEEDS += [
    ("offer_text_image", 4, 1, offer(b"Tavlon", [(1, b"x" * 5000), (3, b"\x89PNG")])),
    ("offer_three_parts", 4, 1, offer(b"Tavlon", [(1, b"t"), (2, b"<b>t</b>"), (3, b"")])),
]


def request(sender=0x1122334455667788, sequence=2, tag=0, kinds=0x0E) -> bytes:
    return (b"TvRq" + bytes([1, 1]) + struct.pack("<HQIIQ", tag, sender, sequence, kinds,
                                                  1767225600000) + b"Tavlon".ljust(32, b"\0"))


def answer(parts, sender=0x99, sequence=3) -> bytes:
    body = manifest(parts)
    out = b"TvSt" + bytes([1, 1, 0, 0]) + struct.pack("<QII", sender, sequence, len(body)) + body
    for kind, data in parts:
        chunks = [data[i:i + 65536] for i in range(0, len(data), 65536)] or [b""]
        for index, chunk in enumerate(chunks):
            last = 1 if index == len(chunks) - 1 else 0
            out += struct.pack("<BBHII", kind, last, 0, index, len(chunk)) + chunk
    return out


# (file name, end selector, cut selector, bytes); ends: 0 request, 1 the
# sender's table, 2 an answer.
CONTENT_SEEDS = [
    ("request_by_copy", 0, 0, request()),
    ("request_by_tag", 0, 0, request(sender=0, sequence=0, tag=5, kinds=2)),
    ("serve_by_tag", 1, 1, request(sender=0, sequence=0, tag=5, kinds=2)),
    ("serve_dribbled", 1, 0, request(sender=0, sequence=0, tag=5, kinds=2)),
    ("answer_text", 2, 3, answer([(1, "日本語\r\n😀".encode("utf-8") * 50)])),
    ("answer_three_parts", 2, 200, answer([(1, b"t" * 70000), (2, b"<p>x</p>"), (3, b"")])),
    ("answer_refusal", 2, 0, b"TvSt" + bytes([1, 1, 1, 0]) + b"\0" * 16),
]


def main() -> None:
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    for name, capacity, receiver, body in SEEDS:
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([capacity, receiver]) + body)
    out = os.path.join(HERE, "corpus_content")
    os.makedirs(out, exist_ok=True)
    for name, end, cut, body in CONTENT_SEEDS:
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([end, cut]) + body)


if __name__ == "__main__":
    main()
