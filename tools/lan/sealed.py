"""Sealed frames (kind 2) as docs/protocol.md lays them out, sealed and
opened with Debian's python3-cryptography: the lab's own implementation,
independent of the program's, so that a fault on either side shows as a
failed exchange.

    key = group_key(b"Tavlon")
    datagram = seal(key, "text", sender=5, sequence=1)
    opened = open_frame(key, datagram)   # Opened(...) or None
"""

import collections
import functools
import os
import struct
import time

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

SALT = b"Tavlon sealed frames v1"
ITERATIONS = 600000
HEADER = struct.Struct("<B3sBBHQIQI4x4s")
NONCE_SIZE, TAG_SIZE = 12, 16
KIND_PLAIN, KIND_SEALED = 1, 2

Opened = collections.namedtuple("Opened", "sender sequence time_ms text")


@functools.lru_cache(maxsize=8)
def group_key(passphrase):
    """The key of a passphrase (bytes, at most 31, cut at its first zero)."""
    secret = passphrase.split(b"\0", 1)[0][:31]
    return PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=SALT,
                      iterations=ITERATIONS).derive(secret)


def now_ms():
    return int(time.time() * 1000)


def header(kind, sender, sequence, time_ms, length):
    return HEADER.pack(0, b"TvF", 1, kind, 0, sender, sequence, time_ms, length, b"FRAM")


def seal(key, text, sender, sequence, time_ms=None, nonce=None):
    """A sealed frame of `text` (str, sent as UTF-8, or bytes as they are)."""
    body = text.encode("utf-8") if isinstance(text, str) else text
    head = header(KIND_SEALED, sender, sequence, now_ms() if time_ms is None else time_ms,
                  len(body))
    nonce = os.urandom(NONCE_SIZE) if nonce is None else nonce
    return head + nonce + AESGCM(key).encrypt(nonce, body, head)


def open_frame(key, datagram):
    """Opened(sender, sequence, time_ms, text as str) when `datagram` is a
    sealed frame whose tag verifies under `key`; else None."""
    if len(datagram) < HEADER.size + NONCE_SIZE + TAG_SIZE:
        return None
    zero, magic, version, kind, _, sender, sequence, time_ms, length, mark = \
        HEADER.unpack_from(datagram)
    if (zero, magic, version, kind, mark) != (0, b"TvF", 1, KIND_SEALED, b"FRAM"):
        return None
    if len(datagram) != HEADER.size + NONCE_SIZE + length + TAG_SIZE:
        return None
    nonce = datagram[HEADER.size:HEADER.size + NONCE_SIZE]
    try:
        plain = AESGCM(key).decrypt(nonce, datagram[HEADER.size + NONCE_SIZE:],
                                    datagram[:HEADER.size])
    except InvalidTag:
        return None
    return Opened(sender, sequence, time_ms, plain.decode("utf-8"))


def is_sealed(datagram):
    return (len(datagram) >= HEADER.size and datagram[:4] == b"\0TvF"
            and datagram[5] == KIND_SEALED and datagram[36:40] == b"FRAM")
