"""The X CLIPBOARD selection, driven by X events (python3-xlib).

Timing a copy on one display and its arrival on another with `xclip` polls
would cost 5-10 ms a call and hide the figure being measured. Here one
process owns CLIPBOARD on the sending display (it answers the conversions Wine
asks for) and listens on the receiving displays for XFixes' notice that
CLIPBOARD got a new owner; all displays are served from one select() loop.

X clients reach each Xvfb through its socket file in /tmp/.X11-unix, so this
runs in the root namespace without opening any network socket.
"""

import os
import select
import sys
import time


def ensure_xlib():
    """Imports python3-xlib, re-running the script under Debian's python3
    when the python3 on PATH (say, a pyenv one) does not see Debian's
    packages."""
    try:
        import Xlib  # noqa: F401
        return
    except ImportError:
        pass
    system = "/usr/bin/python3"
    if os.path.realpath(sys.executable) != os.path.realpath(system) and os.path.exists(system):
        os.execv(system, [system] + sys.argv)
    raise SystemExit("python3-xlib is missing (apt-get install python3-xlib)")


ensure_xlib()

from Xlib import X, Xatom, display  # noqa: E402
from Xlib.ext import xfixes  # noqa: E402
from Xlib.protocol import event  # noqa: E402


class ClipboardOwner:
    """Owns CLIPBOARD on one display with a UTF-8 text, as a copy in an X
    program does, and answers every conversion asked of it."""

    def __init__(self, display_name):
        self.d = display.Display(display_name)
        self.win = self.d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
        self.atom = {n: self.d.intern_atom(n) for n in
                     ("CLIPBOARD", "TARGETS", "UTF8_STRING", "TEXT", "TIMESTAMP", "STRING")}
        self.text = b""
        self.requests = 0

    def take(self, text):
        """Makes `text` the clipboard's content; returns the moment (perf
        counter) at which the ownership request was on its way."""
        self.text = text.encode("utf-8")
        self.win.set_selection_owner(self.atom["CLIPBOARD"], X.CurrentTime)
        self.d.flush()
        return time.perf_counter()

    def handle(self, ev):
        if ev.type != X.SelectionRequest:
            return
        self.requests += 1
        a = self.atom
        prop = ev.property if ev.property != X.NONE else ev.target
        req = ev.requestor
        if ev.target == a["TARGETS"]:
            req.change_property(prop, Xatom.ATOM, 32,
                                [a["TARGETS"], a["UTF8_STRING"], a["TEXT"], a["STRING"]])
        elif ev.target in (a["UTF8_STRING"], a["TEXT"]):
            req.change_property(prop, a["UTF8_STRING"], 8, self.text)
        elif ev.target == a["STRING"]:
            req.change_property(prop, Xatom.STRING, 8,
                                self.text.decode("utf-8").encode("latin-1", "replace"))
        else:
            prop = X.NONE
        notify = event.SelectionNotify(time=ev.time, requestor=req, selection=ev.selection,
                                       target=ev.target, property=prop)
        req.send_event(notify)
        self.d.flush()

    def close(self):
        self.d.close()


class OwnerWatch:
    """Watches CLIPBOARD on one display: records the moment of each change
    of owner (XFixes) and reads the content back by converting it."""

    def __init__(self, display_name):
        self.d = display.Display(display_name)
        if not self.d.has_extension("XFIXES"):
            raise RuntimeError("display %s has no XFIXES extension" % display_name)
        self.d.xfixes_query_version()
        # python-xlib hands out its own copies of the extension's event
        # classes, so the notice is known by its code, not by isinstance.
        self.owner_notify = (self.d.query_extension("XFIXES").first_event
                             + xfixes.XFixesSelectionNotify)
        root = self.d.screen().root
        self.win = root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
        self.clipboard = self.d.intern_atom("CLIPBOARD")
        self.utf8 = self.d.intern_atom("UTF8_STRING")
        self.prop = self.d.intern_atom("TAVLON_BENCH_PASTE")
        self.d.xfixes_select_selection_input(root, self.clipboard,
                                             xfixes.XFixesSetSelectionOwnerNotifyMask)
        self.d.flush()
        self.reset()

    def reset(self, expected=None):
        """Starts waiting for `expected` to become pasteable."""
        self.expected = expected
        self.last_change = None   # perf counter of the latest owner change
        self.converting = 0.0     # when the pending conversion was asked
        self.again = False        # an owner change came while converting
        self.arrived = None       # moment of the change that brought `expected`
        self.pasted = None        # the text last read back
        self.retries = 0          # conversions asked again
        self.retry_at = 0.0       # when to ask again after a refusal
        self.confirmed = None     # moment the expected text was read back

    # Wine's clipboard owner sometimes never answers a conversion that comes
    # while the Windows side still has the clipboard open (the receiving
    # program's own change notification reads it right after writing); a
    # paste then has to be asked again, as a user would paste again.
    CONVERT_PATIENCE = 0.1

    def _convert(self):
        self.converting = time.perf_counter()
        self.win.convert_selection(self.clipboard, self.utf8, self.prop, X.CurrentTime)
        self.d.flush()

    # A refusal (or an older text) right after the owner changed: Wine may
    # take the selection a moment before the Windows side has put the data
    # in; ask again shortly.
    RETRY_DELAY = 0.01

    def poll(self, now):
        """Asks again for a conversion that went unanswered too long, or
        that was refused."""
        if self.arrived is not None or self.expected is None:
            return
        if ((self.converting and now - self.converting > self.CONVERT_PATIENCE)
                or (self.retry_at and now >= self.retry_at)):
            self.retries += 1
            self.retry_at = 0.0
            self._convert()

    def handle(self, ev, now):
        if (ev.type == self.owner_notify
                and getattr(ev, "sub_code", None) == xfixes.XFixesSetSelectionOwnerNotify):
            if self.expected is None or self.arrived is not None:
                return
            self.last_change = now
            if self.converting:
                self.again = True
            else:
                self._convert()
        elif ev.type == X.SelectionNotify and self.converting:
            self.converting = 0.0
            text = None
            if ev.property != X.NONE:
                reply = self.win.get_full_property(self.prop, X.AnyPropertyType)
                if reply is not None:
                    value = reply.value
                    text = value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)
            self.pasted = text
            if text == self.expected:
                self.arrived = self.last_change
                self.confirmed = now
            elif self.again:
                self.again = False
                self._convert()
            elif self.last_change is not None:
                self.retry_at = now + self.RETRY_DELAY

    def close(self):
        self.d.close()


def serve(owner, watches, until, timeout):
    """Serves the owner's and the watches' events until `until()` is true or
    `timeout` seconds have passed; returns until()'s last value."""
    conns = [(owner.d, None)] + [(w.d, w) for w in watches]
    deadline = time.perf_counter() + timeout
    while True:
        for d, watch in conns:
            while d.pending_events():
                ev = d.next_event()
                if watch is None:
                    owner.handle(ev)
                else:
                    watch.handle(ev, time.perf_counter())
        now = time.perf_counter()
        for w in watches:
            w.poll(now)
        done = until()
        left = deadline - now
        if done or left <= 0:
            return done
        select.select([d.fileno() for d, _ in conns], [], [], min(left, 0.02))



class ChangeLog:
    """Every change of CLIPBOARD's owner on one display, counted, and the
    text of the changes read back in order: how often a receiver's clipboard
    was written, and with what. A conversion that Wine refuses or leaves
    unanswered is asked again (see OwnerWatch); a change that comes while
    one is read is read in its place."""

    PATIENCE = 0.1
    RETRY_DELAY = 0.01
    MAX_TRIES = 20

    def __init__(self, display_name):
        self.d = display.Display(display_name)
        self.d.xfixes_query_version()
        self.owner_notify = (self.d.query_extension("XFIXES").first_event
                             + xfixes.XFixesSelectionNotify)
        root = self.d.screen().root
        self.win = root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
        self.clipboard = self.d.intern_atom("CLIPBOARD")
        self.utf8 = self.d.intern_atom("UTF8_STRING")
        self.prop = self.d.intern_atom("TAVLON_CHANGE_LOG")
        self.d.xfixes_select_selection_input(root, self.clipboard,
                                             xfixes.XFixesSetSelectionOwnerNotifyMask)
        self.d.flush()
        self.changes = 0   # owner changes seen
        self.texts = []    # (perf counter of the change, text or None) as read
        self._want = None  # the newest change not yet read
        self._asked = 0.0  # when the pending conversion was asked
        self._again = False
        self._retry_at = 0.0
        self._tries = 0

    def _convert(self, now):
        self._asked = now
        self._tries += 1
        self.win.convert_selection(self.clipboard, self.utf8, self.prop, X.CurrentTime)
        self.d.flush()

    def handle(self, ev, now):
        if (ev.type == self.owner_notify
                and getattr(ev, "sub_code", None) == xfixes.XFixesSetSelectionOwnerNotify):
            self.changes += 1
            self._want = now
            if self._asked:
                self._again = True
            else:
                self._tries = 0
                self._retry_at = 0.0
                self._convert(now)
        elif ev.type == X.SelectionNotify and self._asked:
            self._asked = 0.0
            text = None
            if ev.property != X.NONE:
                reply = self.win.get_full_property(self.prop, X.AnyPropertyType)
                if reply is not None and isinstance(reply.value, bytes):
                    text = reply.value.decode("utf-8", "replace")
            if self._again:
                self._again = False
                self._tries = 0
                self._convert(now)
            elif text is None and self._tries < self.MAX_TRIES:
                self._retry_at = now + self.RETRY_DELAY
            else:
                self.texts.append((self._want, text))
                self._want = None

    def poll(self, now):
        if self._want is None:
            return
        if self._asked and now - self._asked > self.PATIENCE and self._tries < self.MAX_TRIES:
            self._convert(now)
        elif self._retry_at and now >= self._retry_at:
            self._retry_at = 0.0
            self._convert(now)

    def busy(self):
        """True while a change waits to be read."""
        return self._want is not None

    def close(self):
        self.d.close()


class ContentOwner:
    """Owns CLIPBOARD on one display with one copy of several kinds, as a
    browser or an image editor does: `targets` maps target names
    ("UTF8_STRING", "text/html", "image/png", "x-kde-passwordManagerHint")
    to bytes. Data above `chunk` bytes goes out in INCR chunks. Serves from a
    thread of its own until close(); `asked` lists the targets asked for."""

    def __init__(self, display_name, targets, chunk=65536):
        import threading
        self.d = display.Display(display_name)
        self.win = self.d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
        self.data = {self.d.intern_atom(name): (name, data) for name, data in targets.items()}
        self.atom = {n: self.d.intern_atom(n) for n in ("CLIPBOARD", "TARGETS", "INCR")}
        self.chunk = chunk
        self.asked = []
        self.incr_served = []
        self.transfers = {}
        self.win.set_selection_owner(self.atom["CLIPBOARD"], X.CurrentTime)
        self.d.flush()
        self.taken = time.perf_counter()  # the copy's moment, for timing it
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stop.is_set():
            while self.d.pending_events():
                self._handle(self.d.next_event())
            select.select([self.d.fileno()], [], [], 0.05)

    def _handle(self, ev):
        if ev.type == X.SelectionRequest:
            prop = ev.property or ev.target
            req = ev.requestor
            ok = True
            if ev.target == self.atom["TARGETS"]:
                self.asked.append("TARGETS")
                req.change_property(prop, Xatom.ATOM, 32,
                                    [self.atom["TARGETS"]] + list(self.data))
            elif ev.target in self.data:
                name, data = self.data[ev.target]
                self.asked.append(name)
                if len(data) > self.chunk:
                    req.change_attributes(event_mask=X.PropertyChangeMask)
                    req.change_property(prop, self.atom["INCR"], 32, [len(data)])
                    self.transfers[(req.id, prop)] = (req, ev.target, data, 0)
                    self.incr_served.append(name)
                else:
                    req.change_property(prop, ev.target, 8, data)
            else:
                ok = False
            req.send_event(event.SelectionNotify(
                time=ev.time, requestor=req, selection=ev.selection, target=ev.target,
                property=prop if ok else X.NONE))
            self.d.flush()
        elif ev.type == X.PropertyNotify and ev.state == X.PropertyDelete:
            key = (ev.window.id, ev.atom)
            if key in self.transfers:
                req, target, data, offset = self.transfers[key]
                piece = data[offset:offset + self.chunk]
                req.change_property(ev.atom, target, 8, piece)
                if piece:
                    self.transfers[key] = (req, target, data, offset + len(piece))
                else:
                    del self.transfers[key]
                self.d.flush()

    def close(self):
        self.stop.set()
        self.thread.join(5)
        self.d.close()


def read_target(display_name, target, timeout=20):
    """Converts CLIPBOARD to `target` on a display as a pasting program does,
    INCR included. Returns (bytes or None when refused, whether it came in
    INCR chunks, the list of target names when `target` is TARGETS)."""
    d = display.Display(display_name)
    try:
        win = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent,
                                            event_mask=X.PropertyChangeMask)
        clip, want, incr = (d.intern_atom(n) for n in ("CLIPBOARD", target, "INCR"))
        prop = d.intern_atom("READ_TARGET")
        win.convert_selection(clip, want, prop, X.CurrentTime)
        d.flush()
        deadline = time.monotonic() + timeout

        def next_event():
            while not d.pending_events():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("no answer for %s" % target)
                select.select([d.fileno()], [], [], left)
            return d.next_event()

        while True:
            ev = next_event()
            if ev.type == X.SelectionNotify:
                break
        if ev.property == X.NONE:
            return None, False, None
        reply = win.get_full_property(prop, X.AnyPropertyType, sizehint=1 << 24)
        win.delete_property(prop)
        d.flush()
        if reply is None:
            return None, False, None
        if reply.property_type == incr:
            data = b""
            while True:
                ev = next_event()
                if ev.type != X.PropertyNotify or ev.atom != prop or ev.state != X.PropertyNewValue:
                    continue
                piece = win.get_full_property(prop, X.AnyPropertyType, sizehint=1 << 20)
                win.delete_property(prop)
                d.flush()
                chunk = bytes(piece.value) if piece is not None else b""
                if not chunk:
                    return data, True, None
                data += chunk
        if reply.format == 32 and reply.property_type == Xatom.ATOM:
            return None, False, [d.get_atom_name(a) for a in reply.value]
        value = reply.value
        return (value if isinstance(value, bytes) else bytes(value)), False, None
    finally:
        d.close()


class OwnerChanges:
    """The moments CLIPBOARD got a new owner on one display (XFixes), with
    nothing read: for copies too large to read back inside the timed path,
    where the change itself is the moment the receiving program has written
    the whole copy.

    Each moment is the X server's own time stamp of the change, put on the
    perf_counter scale by a property change made at the start (its notice
    carries the server's time), so that a change waiting unread while the
    caller was busy elsewhere (reading another display back, running a
    helper) keeps the moment it happened."""

    def __init__(self, display_name, name=None):
        self.display_name = display_name
        self.name = name or display_name
        self.d = display.Display(display_name)
        self._calibrate()
        self.d.xfixes_query_version()
        self.owner_notify = (self.d.query_extension("XFIXES").first_event
                             + xfixes.XFixesSelectionNotify)
        self.d.xfixes_select_selection_input(self.d.screen().root,
                                             self.d.intern_atom("CLIPBOARD"),
                                             xfixes.XFixesSetSelectionOwnerNotifyMask)
        self.d.flush()
        self.times = []  # perf counter of each change

    def _calibrate(self):
        """The server's millisecond clock against perf_counter: the tightest
        of a few property changes, each timed around its notice."""
        win = self.d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent,
                                                 event_mask=X.PropertyChangeMask)
        atom = self.d.intern_atom("_TAVLON_CLOCK")
        best = None
        for _ in range(8):
            before = time.perf_counter()
            win.change_property(atom, Xatom.STRING, 8, b"t")
            self.d.flush()
            while True:
                ev = self.d.next_event()
                if ev.type == X.PropertyNotify and ev.atom == atom:
                    break
            after = time.perf_counter()
            if best is None or after - before < best[0]:
                best = (after - before, ev.time, (before + after) / 2)
        win.destroy()
        self.d.sync()
        _, self.server_ms, self.server_at = best

    def moment(self, server_ms):
        """A server time stamp (ms, wrapping at 2^32) on the perf_counter scale."""
        delta = (server_ms - self.server_ms) & 0xFFFFFFFF
        if delta >= 0x80000000:
            delta -= 0x100000000
        return self.server_at + delta / 1000.0

    def drain(self):
        while self.d.pending_events():
            ev = self.d.next_event()
            if (ev.type == self.owner_notify
                    and getattr(ev, "sub_code", None) == xfixes.XFixesSetSelectionOwnerNotify):
                self.times.append(self.moment(ev.timestamp))

    def fileno(self):
        return self.d.fileno()

    def close(self):
        self.d.close()


def wait_changes(watches, until, timeout):
    """Drains every watch until `until()` is true or `timeout` seconds
    passed; returns until()'s last value."""
    deadline = time.perf_counter() + timeout
    while True:
        for w in watches:
            w.drain()
        done = until()
        left = deadline - time.perf_counter()
        if done or left <= 0:
            return done
        select.select(watches, [], [], min(left, 0.05))
