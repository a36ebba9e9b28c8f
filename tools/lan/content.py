"""Offers, requests and answers (frame kinds 3 and 4 and the TCP stream) as
the lab's own peer speaks them, written from docs/protocol.md alone, so that
a fault of either side shows as a failed exchange. Sealed ones with Debian's
python3-cryptography.

Test side:
    plain_offer(passphrase, parts, sender, sequence, port)   -> datagram bytes
    sealed_offer(key, parts, sender, sequence, port)          -> datagram bytes
    parse_offer(datagram, passphrase=None, key=None)          -> Offer or None
    request(...), answer(...), read_answer(...)               -> the stream's bytes

Inside a PC (python3 -m lan.content ...):
    pull  --to A --port P (--sender S --seq N | --tag T) [--kinds K] [--sealed PASS]
          one pull; prints a JSON line {"answer", "parts": {kind: [size, sha256]}, "error"}
    flood --to A --port P --count N --send nothing|garbage --hold SECONDS
          opens N connections at once, sends nothing or garbage on each, holds
          them; prints a JSON line {"opened", "closed_by_peer"}
    serve --port P --text-file F --fault none|stop|silent|longer|hash|png_huge|trickle
          [--sealed PASS] [--image-file PNG]
          answers every request with the copy of F's bytes as text (png_huge: a
          valid PNG header of 100,000 x 100,000 pixels as image; --image-file:
          that PNG as image), faulty as asked (silent: takes the request and
          never answers; trickle: sends half the answer at once and the rest
          in 64 KiB pieces four times a second, printing "gone BYTES" once the
          receiver closed the connection); prints "ready" once listening
    hold  --to A --port P --count N --hold SECONDS
          opens N connections to A with a small receive buffer, prints
          "ready", waits for A's next plain offer on UDP port P, asks for its
          copy on every connection at once and reads nothing for SECONDS (the
          sender keeps those connections answering), then reads every answer
          to its end; prints a JSON line {"answers": {code: n}, "whole": n,
          "errors": [...]}
"""

import argparse
import collections
import hashlib
import json
import socket
import struct
import sys
import threading
import time
import zlib

HEADER = struct.Struct("<B3sBBHQIQI4x4s")  # 40 bytes
KIND_OFFER, KIND_SEALED_OFFER = 3, 4
TEXT, HTML, IMAGE = 1, 2, 3
CHUNK = 65536
NONCE_SIZE, TAG_SIZE = 12, 16

Offer = collections.namedtuple("Offer", "kind sender sequence time_ms port width height parts")


def field(passphrase):
    return passphrase + b"\0" * (32 - len(passphrase))


def now_ms():
    return int(time.time() * 1000)


def png_claiming(width, height):
    """A PNG whose header (its CRC right) claims width x height RGBA pixels,
    followed by 64 zero bytes and no image data: what a receiver must judge
    by its header alone."""
    ihdr = b"IHDR" + struct.pack(">II", width, height) + bytes([8, 6, 0, 0, 0])
    return (b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + ihdr
            + struct.pack(">I", zlib.crc32(ihdr)) + b"\0" * 64)


def manifest(parts, port, width=0, height=0):
    """parts: [(kind, bytes)] in ascending kinds."""
    out = struct.pack("<HBBII", port, len(parts), 0, width, height)
    for kind, data in parts:
        out += struct.pack("<B3xI", kind, len(data)) + hashlib.sha256(data).digest()
    return out


def read_manifest(body):
    if len(body) < 12:
        return None
    port, count, _r, width, height = struct.unpack_from("<HBBII", body)
    if not 1 <= count <= 3 or len(body) != 12 + 40 * count or port == 0:
        return None
    parts, last = [], 0
    for i in range(count):
        kind, size = struct.unpack_from("<B3xI", body, 12 + 40 * i)
        digest = body[12 + 40 * i + 8:12 + 40 * i + 40]
        if kind <= last or kind > 3:
            return None
        last = kind
        parts.append((kind, size, digest))
    return port, width, height, parts


def _header(kind, sender, sequence, time_ms, n):
    return HEADER.pack(0, b"TvF", 1, kind, 0, sender, sequence, time_ms, n, b"FRAM")


def plain_offer(passphrase, parts, sender, sequence, port, width=0, height=0, time_ms=None,
                body=None):
    body = manifest(parts, port, width, height) if body is None else body
    return (_header(KIND_OFFER, sender, sequence, time_ms or now_ms(), len(body))
            + field(passphrase) + body)


def sealed_offer(key, parts, sender, sequence, port, width=0, height=0, time_ms=None):
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    import os
    body = manifest(parts, port, width, height)
    header = _header(KIND_SEALED_OFFER, sender, sequence, time_ms or now_ms(), len(body))
    nonce = os.urandom(NONCE_SIZE)
    return header + nonce + AESGCM(key).encrypt(nonce, body, header)


def parse_offer(datagram, passphrase=None, key=None):
    """The Offer a datagram holds, or None (not an offer, another group)."""
    if len(datagram) < 40 or datagram[0] != 0 or datagram[1:4] != b"TvF" or \
            datagram[36:40] != b"FRAM":
        return None
    _z, _m, version, kind, _r, sender, sequence, time_ms, n, _mark = HEADER.unpack_from(datagram)
    if kind == KIND_OFFER and passphrase is not None:
        if len(datagram) != 72 + n or datagram[40:72] != field(passphrase):
            return None
        body = datagram[72:]
    elif kind == KIND_SEALED_OFFER and key is not None:
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        from cryptography.exceptions import InvalidTag
        if len(datagram) != 68 + n:
            return None
        try:
            body = AESGCM(key).decrypt(datagram[40:52], datagram[52:], datagram[:40])
        except InvalidTag:
            return None
    else:
        return None
    m = read_manifest(body)
    if m is None:
        return None
    port, width, height, parts = m
    return Offer(kind, sender, sequence, time_ms, port, width, height, parts)


def request(sender=0, sequence=0, tag=0, kinds=0x0E, passphrase=b"Tavlon", key=None):
    head = b"TvRq" + bytes([1, 2 if key else 1]) + struct.pack("<HQIIQ", tag, sender, sequence,
                                                               kinds, now_ms())
    if key is None:
        return head + field(passphrase)
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    import os
    nonce = os.urandom(NONCE_SIZE)
    return head + nonce + AESGCM(key).encrypt(nonce, b"", head)


def chunk_nonce(base, kind, index, flags):
    n = bytearray(base)
    for i in range(4):
        n[i] ^= (index >> (8 * i)) & 0xFF
    n[4] ^= kind
    n[5] ^= flags
    return bytes(n)


def answer(parts, sender, sequence, mode=1, key=None, port=12345, width=0, height=0,
           fault="none"):
    """An answer's bytes; `fault` spoils it: "longer" (a byte more in the last
    chunk than announced), "hash" (one data byte altered), "stop" (ends half
    way: the caller then holds the connection)."""
    body = manifest(parts, port, width, height)
    head = b"TvSt" + bytes([1, mode, 0, 0]) + struct.pack("<QII", sender, sequence, len(body))
    if key is None:
        out = head + body
    else:
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        import os
        base = os.urandom(NONCE_SIZE)
        out = head + base + AESGCM(key).encrypt(base, body, head)
    for kind, data in parts:
        if fault == "hash" and data:
            data = bytes([data[0] ^ 1]) + data[1:]
        pieces = [data[i:i + CHUNK] for i in range(0, len(data), CHUNK)] or [b""]
        for index, piece in enumerate(pieces):
            last = index == len(pieces) - 1
            if fault == "longer" and last:
                piece = piece + b"!"  # the part's size in the chunk header grows with it
            flags = 1 if last else 0
            ch = struct.pack("<BBHII", kind, flags, 0, index, len(piece))
            if key is None:
                out += ch + piece
            else:
                from cryptography.hazmat.primitives.ciphers.aead import AESGCM
                aad = struct.pack("<QI", sender, sequence) + ch
                out += ch + AESGCM(key).encrypt(chunk_nonce(base, kind, index, flags), piece, aad)
    if fault == "stop":
        out = out[:len(out) // 2]
    return out


def read_exact(sock, n):
    data = bytearray()
    while len(data) < n:
        got = sock.recv(n - len(data))
        if not got:
            raise EOFError("closed after %d of %d bytes" % (len(data), n))
        data += got
    return bytes(data)


def read_answer(sock, kinds=0x0E, key=None):
    """Reads and checks an answer as docs/protocol.md says; returns
    (answer byte, {kind: bytes}) or raises ValueError/EOFError."""
    head = read_exact(sock, 24)
    if head[:4] != b"TvSt" or head[4] != 1:
        raise ValueError("no answer head: %r" % head[:8])
    code = head[6]
    sender, sequence, n = struct.unpack_from("<QII", head, 8)
    if code != 0:
        return code, {}
    if key is None:
        body = read_exact(sock, n)
    else:
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        base = read_exact(sock, NONCE_SIZE)
        body = AESGCM(key).decrypt(base, read_exact(sock, n + TAG_SIZE), head)
    m = read_manifest(body)
    if m is None:
        raise ValueError("malformed manifest")
    parts = {}
    for kind, size, digest in m[3]:
        if not kinds & (1 << kind):
            continue
        data, index = bytearray(), 0
        while True:
            ch = read_exact(sock, 12)
            k, flags, _r, i, length = struct.unpack("<BBHII", ch)
            if k != kind or i != index or length > CHUNK:
                raise ValueError("chunk %d of kind %d out of place" % (i, k))
            if key is None:
                piece = read_exact(sock, length)
            else:
                from cryptography.hazmat.primitives.ciphers.aead import AESGCM
                aad = struct.pack("<QI", sender, sequence) + ch
                piece = AESGCM(key).decrypt(chunk_nonce(base, kind, index, flags),
                                            read_exact(sock, length + TAG_SIZE), aad)
            data += piece
            index += 1
            if flags & 1:
                break
        if len(data) != size or hashlib.sha256(data).digest() != digest:
            raise ValueError("part %d: size or hash differs" % kind)
        parts[kind] = bytes(data)
    return 0, parts


# --- inside a PC ---------------------------------------------------------------

def _key(passphrase):
    if not passphrase:
        return None
    from lan.sealed import group_key
    return group_key(passphrase.encode())


class _Recording:
    """A socket whose received bytes are kept, to look at the wire itself."""

    def __init__(self, sock):
        self.sock = sock
        self.raw = bytearray()

    def recv(self, n):
        data = self.sock.recv(n)
        self.raw += data
        return data


def cmd_pull(args):
    key = _key(args.sealed)
    conn = socket.create_connection((args.to, args.port), timeout=args.timeout)
    s = _Recording(conn)
    try:
        conn.sendall(request(args.sender, args.seq, args.tag, args.kinds,
                             args.passphrase.encode(), key))
        code, parts = read_answer(s, args.kinds, key)
        out = {"answer": code, "error": None,
               "parts": {str(k): [len(v), hashlib.sha256(v).hexdigest()] for k, v in parts.items()}}
    except (OSError, ValueError, EOFError) as e:
        out = {"answer": None, "error": str(e), "parts": {}}
    finally:
        conn.close()
    out["raw_bytes"] = len(s.raw)
    if args.probe:
        out["raw_has_probe"] = args.probe.encode("utf-8") in bytes(s.raw)
    print(json.dumps(out), flush=True)
    return 0


def cmd_flood(args):
    socks = []
    for _ in range(args.count):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect((args.to, args.port))
        except BlockingIOError:
            pass
        socks.append(s)
    time.sleep(0.5)
    if args.send == "garbage":
        for s in socks:
            try:
                s.send(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            except OSError:
                pass
    end = time.monotonic() + args.hold
    closed = 0
    while time.monotonic() < end:
        time.sleep(0.2)
    for s in socks:
        try:
            if s.recv(1) == b"":
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
        s.close()
    print(json.dumps({"opened": len(socks), "closed_by_peer": closed}), flush=True)
    return 0


def trickle(c, out):
    """Half of `out` at once, the rest slowly, on connection `c`; says when
    the receiver has closed it (a send fails)."""
    sent = 0
    try:
        c.sendall(out[:len(out) // 2])
        sent = len(out) // 2
        while sent < len(out):
            time.sleep(0.25)
            c.sendall(out[sent:sent + 65536])
            sent += len(out[sent:sent + 65536])
        time.sleep(30)
    except OSError:
        print("gone %d" % sent, flush=True)


def cmd_serve(args):
    key = _key(args.sealed)
    text = open(args.text_file, "rb").read()
    parts = [(TEXT, text)]
    width = height = 0
    if args.image_file:
        png = open(args.image_file, "rb").read()
        width, height = struct.unpack(">II", png[16:24])
        parts = [(IMAGE, png)]
    if args.fault == "png_huge":
        width = height = 100000
        parts = [(IMAGE, png_claiming(width, height))]
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("", args.port))
    ls.listen(16)
    print("ready", flush=True)

    def one(c):
        try:
            req = read_exact(c, 5)
            req += read_exact(c, (64 if key is None else 60) - 5)
            sender, sequence = struct.unpack_from("<QI", req, 8)
            if args.fault == "silent":
                time.sleep(30)
                return
            out = answer(parts, sender, sequence, 2 if key else 1, key, args.port, width,
                         height, args.fault)
            if args.fault == "trickle":
                trickle(c, out)
                return
            c.sendall(out)
            if args.fault == "stop":
                time.sleep(30)
        except (OSError, EOFError):
            pass
        finally:
            c.close()

    while True:
        c, _ = ls.accept()
        threading.Thread(target=one, args=(c,), daemon=True).start()


def cmd_hold(args):
    socks = []
    for _ in range(args.count):
        s = socket.socket()
        # A small window: the sender cannot hand a long copy to the kernel
        # whole, so its connection stays answering while nothing is read.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(10)
        s.connect((args.to, args.port))
        socks.append(s)
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    u.bind(("", args.port))
    print("ready", flush=True)
    u.settimeout(30)
    offer = None
    while offer is None:
        data, (src, _p) = u.recvfrom(70000)
        if src == args.to:
            offer = parse_offer(data, args.passphrase.encode())
    u.close()
    want = 1 << TEXT
    for s in socks:
        s.sendall(request(offer.sender, offer.sequence, 0, want, args.passphrase.encode()))
    time.sleep(args.hold)
    answers, whole, errors = collections.Counter(), 0, []
    for s in socks:
        try:
            s.settimeout(20)
            code, parts = read_answer(s, want)
            answers[code] += 1
            whole += TEXT in parts
        except (OSError, ValueError, EOFError) as e:
            errors.append(str(e))
        finally:
            s.close()
    print(json.dumps({"answers": {str(k): v for k, v in answers.items()}, "whole": whole,
                      "errors": errors}), flush=True)
    return 0


def main(argv=None):
    ap = argparse.ArgumentParser(prog="python3 -m lan.content")
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("pull")
    p.add_argument("--to", required=True)
    p.add_argument("--port", type=int, default=12345)
    p.add_argument("--sender", type=lambda v: int(v, 0), default=0)
    p.add_argument("--seq", type=int, default=0)
    p.add_argument("--tag", type=int, default=0)
    p.add_argument("--kinds", type=int, default=0x0E)
    p.add_argument("--passphrase", default="Tavlon")
    p.add_argument("--sealed", default="")
    p.add_argument("--timeout", type=float, default=20)
    p.add_argument("--probe", default="", help="report whether these bytes are on the wire")
    f = sub.add_parser("flood")
    f.add_argument("--to", required=True)
    f.add_argument("--port", type=int, default=12345)
    f.add_argument("--count", type=int, default=200)
    f.add_argument("--send", choices=["nothing", "garbage"], default="nothing")
    f.add_argument("--hold", type=float, default=8)
    s = sub.add_parser("serve")
    s.add_argument("--port", type=int, required=True)
    s.add_argument("--text-file", required=True)
    s.add_argument("--fault", default="none")
    s.add_argument("--image-file", default="", help="serve this PNG as the image instead")
    s.add_argument("--sealed", default="")
    h = sub.add_parser("hold")
    h.add_argument("--to", required=True)
    h.add_argument("--port", type=int, default=12345)
    h.add_argument("--count", type=int, default=40)
    h.add_argument("--hold", type=float, default=3)
    h.add_argument("--passphrase", default="Tavlon")
    args = ap.parse_args(argv)
    return {"pull": cmd_pull, "flood": cmd_flood, "serve": cmd_serve,
            "hold": cmd_hold}[args.cmd](args)


if __name__ == "__main__":
    sys.exit(main())
