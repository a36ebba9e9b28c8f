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
