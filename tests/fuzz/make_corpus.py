#!/usr/bin/env python3
"""Writes the seed corpus of clip_packet_fuzz: a few valid datagrams, each
behind the two selector bytes of the target (capacity, receiver passphrase)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def datagram(passphrase: bytes, text: bytes, length=None) -> bytes:
    field = passphrase.ljust(32, b"\0")
    n = len(text) if length is None else length
    return field + struct.pack("<HH", n, 0) + b"\0" * 4 + text + b"\0" * 4


# (file name, capacity selector, passphrase selector, datagram)
# Capacity selectors: 0=44 1=45 2=47 3=100 4=8044 5=65579.
# Passphrase selectors: 0=the datagram's own field, 1="Tavlon", 2=empty.
SEEDS = [
    ("empty_text", 4, 1, datagram(b"Tavlon", b"")),
    ("hello", 4, 1, datagram(b"Tavlon", b"hello")),
    ("own_field", 3, 0, datagram(b"0123456789012345678901234567890", b"abc")),
    ("empty_passphrase", 4, 2, datagram(b"", b"hi")),
    ("length_beyond_capacity", 4, 1, datagram(b"Tavlon", b"cut", 65535)),
    ("double_byte_cut", 2, 1, datagram(b"Tavlon", "あい".encode("cp932"))[:44]),
    ("full_small_buffer", 3, 1, datagram(b"Tavlon", b"x" * 56)),
    ("multiline", 4, 1, datagram(b"Tavlon", b"line one\r\nline two\r\n")),
]


def main() -> None:
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    for name, capacity, receiver, body in SEEDS:
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([capacity, receiver]) + body)


if __name__ == "__main__":
    main()
