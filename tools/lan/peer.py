"""A foreign peer on the virtual LAN: raw UDP datagrams of any content and
length (0 to 65507 bytes), sent from and recorded on any PC.

Test side (Peer, Recorder): the sockets live in a helper process inside the
PC's namespace, started with the PC's guard like every other program there.

Inside a PC, by hand:
    python3 -m lan.peer send --port 12345 --to broadcast [--sport N] [--hex HEX]
        (without --hex the datagram is standard input, every byte of it)
    python3 -m lan.peer listen --port 12345 [--count N] [--seconds S]
        (one line a datagram: time, source, port, length, hex)
"""

import argparse
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time

BROADCAST = "255.255.255.255"
MAX_DATAGRAM = 65507
BUFFER_BYTES = 8 * 1024 * 1024
# Listener record: monotonic time, IPv4 source, source port, length.
RECORD = struct.Struct("!d4sHI")
READY = b"ready\n"


def _address(to):
    return BROADCAST if to in (None, "broadcast") else to


def _big_buffer(sock, option, force_option):
    # Root may go past the rmem_max/wmem_max limits, which a load test needs.
    try:
        sock.setsockopt(socket.SOL_SOCKET, force_option, BUFFER_BYTES)
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, option, BUFFER_BYTES)


def _socket(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind(("", port or 0))
    return s


# --- inside the PC -------------------------------------------------------------

def send_all(datagrams, port, to, sport=None):
    """Sends each datagram in order as fast as the socket takes them; returns
    (count sent, error text or None). A full queue (ENOBUFS) is waited out."""
    s = _socket(sport)
    _big_buffer(s, socket.SO_SNDBUF, getattr(socket, "SO_SNDBUFFORCE", 32))
    dest = (_address(to), port)
    sent = 0
    try:
        for d in datagrams:
            while True:
                try:
                    s.sendto(d, dest)
                    break
                except OSError as e:
                    if e.errno not in (105, 11):  # ENOBUFS, EAGAIN
                        return sent, "%s (datagram %d, %d bytes)" % (e, sent, len(d))
                    time.sleep(0.0005)
            sent += 1
    finally:
        s.close()
    return sent, None


def _read_exact(stream, n):
    data = bytearray()
    while len(data) < n:
        chunk = stream.read(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return bytes(data)


def serve():
    """Requests on standard input: one JSON line {"port", "to", "sport",
    "sizes"} then the datagrams' bytes back to back; answers one JSON line
    {"sent", "error"} each."""
    inp, out = sys.stdin.buffer, sys.stdout.buffer
    while True:
        line = inp.readline()
        if not line:
            return 0
        req = json.loads(line)
        body = _read_exact(inp, sum(req["sizes"]))
        datagrams, at = [], 0
        for n in req["sizes"]:
            datagrams.append(body[at:at + n])
            at += n
        sent, error = send_all(datagrams, req["port"], req["to"], req.get("sport"))
        out.write(json.dumps({"sent": sent, "error": error}).encode() + b"\n")
        out.flush()


def listen(port, binary, count=None, seconds=None):
    s = _socket(port)
    _big_buffer(s, socket.SO_RCVBUF, getattr(socket, "SO_RCVBUFFORCE", 33))
    out = sys.stdout.buffer
    if binary:
        out.write(READY)
        out.flush()
    else:
        print("listening on port %d" % port, file=sys.stderr, flush=True)
    end = time.monotonic() + seconds if seconds else None
    got = 0
    while count is None or got < count:
        if end is not None:
            left = end - time.monotonic()
            if left <= 0:
                break
            s.settimeout(left)
        try:
            data, (src, sport) = s.recvfrom(65536)
        except socket.timeout:
            break
        t = time.monotonic()
        got += 1
        if binary:
            out.write(RECORD.pack(t, socket.inet_aton(src), sport, len(data)) + data)
        else:
            out.write(b"%.6f %s %d %d %s\n" % (t, src.encode(), sport, len(data),
                                                 data.hex().encode()))
        out.flush()
    return 0


def main(argv=None):
    ap = argparse.ArgumentParser(prog="python3 -m lan.peer")
    sub = ap.add_subparsers(dest="cmd", required=True)
    p_send = sub.add_parser("send")
    p_send.add_argument("--port", type=int, required=True)
    p_send.add_argument("--to", default="broadcast")
    p_send.add_argument("--sport", type=int)
    p_send.add_argument("--hex")
    p_listen = sub.add_parser("listen")
    p_listen.add_argument("--port", type=int, required=True)
    p_listen.add_argument("--count", type=int)
    p_listen.add_argument("--seconds", type=float)
    p_listen.add_argument("--binary", action="store_true")
    sub.add_parser("serve")
    args = ap.parse_args(argv)
    if args.cmd == "serve":
        return serve()
    if args.cmd == "listen":
        return listen(args.port, args.binary, args.count, args.seconds)
    data = bytes.fromhex(args.hex) if args.hex is not None else sys.stdin.buffer.read()
    sent, error = send_all([data], args.port, args.to, args.sport)
    if error:
        print(error, file=sys.stderr)
        return 1
    return 0


# --- the test's side -----------------------------------------------------------

class Recorder:
    """Every datagram arriving on a port of one PC, as (t, src, sport, bytes);
    t is time.monotonic() of the arrival (one clock for every process)."""

    def __init__(self, pc, port):
        self.pc = pc
        self.port = port
        self._list = []
        self._cond = threading.Condition()
        self._proc = pc.start([sys.executable, "-m", "lan.peer", "listen", "--port", port,
                               "--binary"], stdout=subprocess.PIPE)
        ready = self._proc.stdout.readline()
        if ready != READY:
            self._proc.kill()
            self._proc.wait()
            raise RuntimeError("%s: listener on port %d did not start (see %s/logs)"
                               % (pc.name, port, pc.dir))
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        stream = self._proc.stdout
        try:
            while True:
                head = _read_exact(stream, RECORD.size)
                t, src, sport, n = RECORD.unpack(head)
                data = _read_exact(stream, n) if n else b""
                with self._cond:
                    self._list.append((t, socket.inet_ntoa(src), sport, data))
                    self._cond.notify_all()
        except (EOFError, ValueError, OSError):
            pass

    def datagrams(self):
        with self._cond:
            return list(self._list)

    def wait(self, n, timeout=10.0):
        """True once at least n datagrams have arrived, False after timeout."""
        end = time.monotonic() + timeout
        with self._cond:
            while len(self._list) < n:
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
            return True

    def close(self):
        if self._proc.poll() is None:
            self._proc.terminate()
        try:
            self._proc.wait(5)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()
        self._thread.join(5)
        self._proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class Peer:
    """The foreign peer on one PC (from Lab.peer)."""

    def __init__(self, pc):
        self.pc = pc
        self._proc = None
        self._lock = threading.Lock()

    def _server(self):
        if self._proc is None or self._proc.poll() is not None:
            self._proc = self.pc.start([sys.executable, "-m", "lan.peer", "serve"],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        return self._proc

    def send_many(self, datagrams, port=12345, to="broadcast", sport=None):
        """Sends the datagrams in order, as fast as it can; returns how many
        went out (raises RuntimeError, with that count, on a send error)."""
        datagrams = [bytes(d) for d in datagrams]
        for d in datagrams:
            if len(d) > MAX_DATAGRAM:
                raise ValueError("datagram of %d bytes; UDP carries at most %d"
                                 % (len(d), MAX_DATAGRAM))
        req = {"port": int(port), "to": to, "sport": sport, "sizes": [len(d) for d in datagrams]}
        with self._lock:
            p = self._server()
            p.stdin.write(json.dumps(req).encode() + b"\n" + b"".join(datagrams))
            p.stdin.flush()
            line = p.stdout.readline()
        if not line:
            raise RuntimeError("%s: peer process ended" % self.pc.name)
        answer = json.loads(line)
        if answer["error"]:
            raise RuntimeError("%s: sent %d, then %s" % (self.pc.name, answer["sent"],
                                                         answer["error"]))
        return answer["sent"]

    def send(self, data, port=12345, to="broadcast", sport=None):
        """Sends one datagram of exactly `data`; to is "broadcast" or an address."""
        return self.send_many([data], port, to, sport)

    def listen(self, port=12345):
        """A Recorder for the port, bound before this returns."""
        return Recorder(self.pc, port)

    def _forget(self):
        # The lab kills the process with the rest of the PC.
        self._proc = None


if __name__ == "__main__":
    sys.exit(main())
