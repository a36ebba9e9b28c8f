"""A small Wayland client of the data-control protocol, written in Python
from the wire format alone (no libwayland), for tests and benchmarks: a
clipboard owner that offers chosen types with chosen bytes (as a password
manager offers its hint beside the text), and a watcher that hears each new
selection the moment the compositor announces it.

It speaks zwlr_data_control_manager_v1 version 1, which every wlroots
compositor offers, or (manager=EXT_MANAGER) ext_data_control_manager_v1,
whose requests and events are the same. It opens only the compositor's Unix
socket.
"""

import array
import os
import select
import socket
import struct
import threading
import time

DISPLAY_ID = 1
# Opcodes, requests and events of the interfaces used.
DISPLAY_SYNC, DISPLAY_GET_REGISTRY = 0, 1
DISPLAY_ERROR = 0
REGISTRY_BIND = 0
REGISTRY_GLOBAL = 0
MANAGER_CREATE_SOURCE, MANAGER_GET_DEVICE = 0, 1
DEVICE_SET_SELECTION = 0
DEVICE_DATA_OFFER, DEVICE_SELECTION, DEVICE_FINISHED = 0, 1, 2
SOURCE_OFFER, SOURCE_DESTROY = 0, 1
SOURCE_SEND, SOURCE_CANCELLED = 0, 1
OFFER_RECEIVE, OFFER_DESTROY = 0, 1
OFFER_OFFER = 0

MANAGER = "zwlr_data_control_manager_v1"
EXT_MANAGER = "ext_data_control_manager_v1"


class WaylandError(RuntimeError):
    pass


def _string(s):
    b = s.encode() + b"\0"
    return struct.pack("<I", len(b)) + b + b"\0" * (-len(b) % 4)


def _read_string(data, at):
    n = struct.unpack_from("<I", data, at)[0]
    s = data[at + 4:at + 4 + n - 1].decode(errors="replace")
    return s, at + 4 + n + (-n % 4)


class Connection:
    """One client connection: requests out, events in, fds both ways."""

    def __init__(self, path, timeout=5):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.next_id = 2
        self.buffer = b""
        self.fds = []
        self.globals = {}
        self.handlers = {}  # object id -> function(opcode, payload)
        self.timeout = timeout
        self._send(DISPLAY_ID, DISPLAY_GET_REGISTRY, struct.pack("<I", self._new(self._registry)))
        self.registry = self.next_id - 1
        self.roundtrip()

    def _new(self, handler=None):
        oid = self.next_id
        self.next_id += 1
        if handler is not None:
            self.handlers[oid] = handler
        return oid

    def _send(self, oid, opcode, payload=b"", fd=None):
        header = struct.pack("<II", oid, (8 + len(payload)) << 16 | opcode)
        if fd is None:
            self.sock.sendall(header + payload)
        else:
            self.sock.sendmsg([header + payload],
                              [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [fd]))])

    def _registry(self, opcode, payload):
        if opcode == REGISTRY_GLOBAL:
            name = struct.unpack_from("<I", payload, 0)[0]
            interface, at = _read_string(payload, 4)
            version = struct.unpack_from("<I", payload, at)[0]
            self.globals[interface] = (name, version)

    def bind(self, interface, version, handler=None):
        if interface not in self.globals:
            raise WaylandError("the compositor offers no %s" % interface)
        name = self.globals[interface][0]
        oid = self._new(handler)
        self._send(self.registry, REGISTRY_BIND,
                   struct.pack("<I", name) + _string(interface) + struct.pack("<II", version, oid))
        return oid

    def fileno(self):
        return self.sock.fileno()

    def read_events(self, timeout=0):
        """Reads what the socket holds (waiting up to `timeout`) and handles
        every whole event. False when the compositor closed the connection."""
        if not select.select([self.sock], [], [], timeout)[0]:
            return True
        fds = array.array("i")
        data, ancillary, _flags, _addr = self.sock.recvmsg(
            65536, socket.CMSG_LEN(16 * fds.itemsize))
        if not data:
            return False
        for level, kind, raw in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                fds.frombytes(raw[:len(raw) - len(raw) % fds.itemsize])
        self.fds.extend(fds)
        self.buffer += data
        while len(self.buffer) >= 8:
            oid, word = struct.unpack_from("<II", self.buffer, 0)
            size, opcode = word >> 16, word & 0xFFFF
            if len(self.buffer) < size:
                break
            payload, self.buffer = self.buffer[8:size], self.buffer[size:]
            if oid == DISPLAY_ID and opcode == DISPLAY_ERROR:
                _obj, code = struct.unpack_from("<II", payload, 0)
                raise WaylandError("protocol error %d: %s" % (code, _read_string(payload, 8)[0]))
            handler = self.handlers.get(oid)
            if handler is not None:
                handler(opcode, payload)
        return True

    def take_fd(self):
        return self.fds.pop(0)

    def roundtrip(self):
        done = []
        cb = self._new(lambda opcode, payload: done.append(1))
        self._send(DISPLAY_ID, DISPLAY_SYNC, struct.pack("<I", cb))
        deadline = time.monotonic() + self.timeout
        while not done:
            if time.monotonic() > deadline:
                raise WaylandError("no answer from the compositor")
            if not self.read_events(0.05):
                raise WaylandError("the compositor closed the connection")
        del self.handlers[cb]

    def device(self, handler, manager=MANAGER):
        manager = self.bind(manager, 1)
        seat = self.bind("wl_seat", 1)
        oid = self._new(handler)
        self._send(manager, MANAGER_GET_DEVICE, struct.pack("<II", oid, seat))
        return manager, oid

    def close(self):
        for fd in self.fds:
            os.close(fd)
        self.sock.close()


class Owner:
    """Makes `types` ({mime type: bytes}) the clipboard of the compositor at
    `path` and serves every paste, from a thread of its own (`thread`) or
    from the caller's serve(), until another program takes the clipboard
    (`cancelled` is set then) or close(). take() copies anew. With
    `hold_open` each paste gets its bytes but never the end of its pipe, as
    from a program that hangs."""

    def __init__(self, path, types=None, thread=True, hold_open=False, manager=MANAGER):
        self.asked = []  # the types pasted, in order
        self.hold_open = hold_open
        self.held = []
        self.cancelled = threading.Event()
        self.conn = Connection(path)
        self.manager, self.device = self.conn.device(lambda opcode, payload: None, manager)
        self.source = None
        self.stop = threading.Event()
        self.thread = None
        if types is not None:
            self.take(types)
            self.conn.roundtrip()
        if thread:
            self.thread = threading.Thread(target=self._serve, daemon=True)
            self.thread.start()

    def take(self, types):
        """A new copy of `types`; returns the time (time.perf_counter) its
        selection was asked for."""
        self.types = dict(types)
        self.cancelled.clear()
        source = self.conn._new()
        self.conn.handlers[source] = lambda opcode, payload: self._source(source, opcode, payload)
        self.conn._send(self.manager, MANAGER_CREATE_SOURCE, struct.pack("<I", source))
        for mime in self.types:
            self.conn._send(source, SOURCE_OFFER, _string(mime))
        self.source = source
        at = time.perf_counter()
        self.conn._send(self.device, DEVICE_SET_SELECTION, struct.pack("<I", source))
        return at

    def _source(self, source, opcode, payload):
        if opcode == SOURCE_SEND:
            mime, _ = _read_string(payload, 0)
            fd = self.conn.take_fd()
            self.asked.append(mime)
            data = memoryview(self.types.get(mime, b""))
            try:
                while data:
                    data = data[os.write(fd, data):]
            except OSError:
                pass
            if self.hold_open:
                self.held.append(fd)
            else:
                os.close(fd)
        elif opcode == SOURCE_CANCELLED:
            self.conn._send(source, SOURCE_DESTROY)
            del self.conn.handlers[source]
            if source == self.source:
                self.cancelled.set()

    def serve(self, timeout=0):
        """Handles what the compositor sent (waiting up to `timeout`)."""
        if not self.conn.read_events(timeout):
            raise WaylandError("the compositor closed the connection")

    def _serve(self):
        while not self.stop.is_set():
            try:
                if not self.conn.read_events(0.05):
                    return
            except (OSError, WaylandError):
                return

    def close(self):
        self.stop.set()
        if self.thread is not None:
            self.thread.join(5)
        for fd in self.held:
            os.close(fd)
        self.conn.close()


class Watcher:
    """Hears the selections of the compositor at `path`: each new one is
    timed (time.perf_counter) when announced, and its types kept."""

    def __init__(self, path, manager=MANAGER):
        self.offers = {}    # offer id -> [types]
        self.selections = []  # (time, offer id or 0), in order
        self.conn = Connection(path)
        self.manager, self.device = self.conn.device(self._device, manager)
        self.conn.roundtrip()

    def _device(self, opcode, payload):
        if opcode == DEVICE_DATA_OFFER:
            oid = struct.unpack_from("<I", payload, 0)[0]
            self.offers[oid] = []
            self.conn.handlers[oid] = lambda op, p, oid=oid: self._offer(oid, op, p)
        elif opcode == DEVICE_SELECTION:
            self.selections.append((time.perf_counter(), struct.unpack_from("<I", payload, 0)[0]))
            # Offers before the one before this are let go.
            if len(self.selections) > 2:
                old = self.selections[-3][1]
                if old in self.offers and old not in (s[1] for s in self.selections[-2:]):
                    self.conn._send(old, OFFER_DESTROY)
                    del self.offers[old]
                    self.conn.handlers.pop(old, None)

    def _offer(self, oid, opcode, payload):
        if opcode == OFFER_OFFER:
            self.offers[oid].append(_read_string(payload, 0)[0])

    def wait_selection(self, count, timeout):
        """Waits until `count` selections were heard in all; True then."""
        deadline = time.perf_counter() + timeout
        while len(self.selections) < count:
            left = deadline - time.perf_counter()
            if left <= 0:
                return False
            if not self.conn.read_events(min(left, 0.5)):
                raise WaylandError("the compositor closed the connection")
        return True

    def ask(self, offer, mime):
        """Asks `offer` for `mime` and returns the pipe's read end, unread
        (the caller reads and closes it)."""
        r, w = os.pipe()
        self.conn._send(offer, OFFER_RECEIVE, _string(mime), fd=w)
        os.close(w)
        return r

    def receive(self, offer, mime, timeout=5):
        """The bytes of `mime` of `offer`."""
        r = self.ask(offer, mime)
        out = b""
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                if select.select([r], [], [], 0.05)[0]:
                    chunk = os.read(r, 65536)
                    if not chunk:
                        return out
                    out += chunk
                self.conn.read_events(0)
        finally:
            os.close(r)
        raise WaylandError("the owner did not close its pipe")

    def close(self):
        self.conn.close()

