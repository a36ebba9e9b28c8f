#!/usr/bin/env python3
"""The Linux program `tavlon` as a user meets it: a Linux PC and a Windows PC
(Tavlon.exe under Wine) on the virtual LAN, a text copied on one display with
xclip and pasted on the other; datagrams caught on the wire and sent by a
foreign peer; the command line, the INI and the log as a Linux user sees
them.

Each class shares one lab between its tests; timings are asserted loosely
(ctest runs this beside other tests on a loaded machine).
"""

import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest
import uuid

SOURCE = os.environ.get("TAVLON_SOURCE") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("TAVLON_BUILD") or os.path.join(SOURCE, "build", "win32")
sys.path.insert(0, os.path.join(SOURCE, "tools"))

import tavlon_linux as tl  # noqa: E402
import tavlon_pc as tp  # noqa: E402
import xsel  # noqa: E402  (python3-xlib, X only: no network socket)
from lan import Lab  # noqa: E402
from lan import frames  # noqa: E402
from lan import sealed  # noqa: E402

from Xlib import X, Xatom, display  # noqa: E402
from Xlib.protocol import event  # noqa: E402

PORT = tp.PORT
CAPACITY = 8000  # NUM_ClpTextLen's default
BIG = 65535      # the largest NUM_ClpTextLen
CLASSIC_BIG = {"NUM_ClpTextLen": BIG, "NUM_SendFrames": 0}


def tag():
    return uuid.uuid4().hex[:6]


def packet(text, passphrase=b"Tavlon", length=None, error_detection=b"\0\0\0\0"):
    field = passphrase + b"\0" * (32 - len(passphrase))
    n = len(text) if length is None else length
    return (field + bytes([n & 0xFF, n >> 8]) + b"\0\0" + error_detection + text
            + b"\0\0\0\0")


def as_cp932(text):
    """What the Linux program sends for a text of its display: CP932 with
    CR LF line ends, "?" for every character CP932 lacks. A character whose
    bytes read back as another one (Python maps the wave dash U+301C onto
    the fullwidth tilde's bytes) counts as lacking."""
    out = b""
    for c in text.replace("\r\n", "\n").replace("\n", "\r\n"):
        try:
            b = c.encode("cp932")
            out += b if b.decode("cp932") == c else b"?"
        except UnicodeEncodeError:
            out += b"?"
    return out


def wait_paste(pc, expected, timeout=10.0):
    """Polls the PC's clipboard until it holds `expected`; the last text."""
    deadline = time.monotonic() + timeout
    text = None
    while True:
        try:
            text = pc.paste_text(timeout=max(0.5, min(3.0, deadline - time.monotonic())))
        except Exception:
            text = None
        if text == expected or time.monotonic() > deadline:
            return text
        time.sleep(0.03)


def serve_watch(watch, timeout):
    """Serves an xsel.OwnerWatch until its text arrived or `timeout` passed."""
    import select
    deadline = time.perf_counter() + timeout
    while watch.arrived is None and time.perf_counter() < deadline:
        while watch.d.pending_events():
            watch.handle(watch.d.next_event(), time.perf_counter())
        watch.poll(time.perf_counter())
        if watch.arrived is None:
            select.select([watch.d.fileno()], [], [], 0.02)


def need_programs():
    if not os.access(tl.program(), os.X_OK):
        raise unittest.SkipTest("no %s (cmake --build --preset linux)" % tl.program())


class XOwner:
    """A copy in an X program that hands every text above CHUNK bytes out in
    INCR chunks (as large copies of GTK or Qt programs arrive), and refuses
    the first `refusals` conversions (as an owner under Wine does that has
    taken the selection before its data is there). With `hint` it offers a
    password manager's hint target holding those bytes (REFUSED: listed,
    but its conversion refused); `targets` "answer" lists its targets,
    "refuse" refuses TARGETS, "ignore" never answers it. `answers`: "each"
    answers every request as it comes, one flush each; "late" answers the
    text only once it has answered TARGETS, whatever came first (an owner
    that serves requests out of order); "together" holds the text until
    TARGETS is asked too, then answers both in the order asked and flushes
    once (a compiled program answering what waits in its queue), so both
    answers reach the reader at the same moment."""

    CHUNK = 4096
    HINT = "x-kde-passwordManagerHint"
    REFUSED = object()

    def __init__(self, display_name, text, refusals=0, hint=None, targets="answer",
                 answers="each"):
        self.refusals = refusals
        self.answers = answers
        self.refused = 0
        self.hint = hint
        self.targets = targets
        self.asked = []  # target names, in the order they were asked for
        self.deferred = []  # text requests held back until TARGETS is answered
        self.d = display.Display(display_name)
        self.win = self.d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
        self.atom = {n: self.d.intern_atom(n) for n in ("CLIPBOARD", "TARGETS", "UTF8_STRING",
                                                        "INCR", self.HINT)}
        self.data = text.encode("utf-8")
        self.transfers = {}  # (window, property) -> offset
        self.incr_served = 0
        self.win.set_selection_owner(self.atom["CLIPBOARD"], X.CurrentTime)
        self.d.flush()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        import select
        while not self.stop.is_set():
            while self.d.pending_events():
                self._handle(self.d.next_event())
            select.select([self.d.fileno()], [], [], 0.05)

    def _handle(self, ev):
        if ev.type == X.SelectionRequest:
            names = {v: k for k, v in self.atom.items()}
            self.asked.append(names.get(ev.target, ev.target))
            if ev.target == self.atom["TARGETS"] and self.targets == "ignore":
                return
            if ev.target == self.atom["UTF8_STRING"] and self.answers != "each":
                self.deferred.append(ev)
                return
            if ev.target == self.atom["TARGETS"] and self.answers == "together":
                for held in self.deferred:
                    self._answer(held, flush=False)
                self.deferred = []
            self._answer(ev)
            if ev.target == self.atom["TARGETS"]:
                for held in self.deferred:
                    self._answer(held)
                self.deferred = []
        elif ev.type == X.PropertyNotify and ev.state == X.PropertyDelete:
            key = (ev.window.id, ev.atom)
            if key in self.transfers:
                requestor, offset = self.transfers[key]
                chunk = self.data[offset:offset + self.CHUNK]
                requestor.change_property(ev.atom, self.atom["UTF8_STRING"], 8, chunk)
                if chunk:
                    self.transfers[key] = (requestor, offset + len(chunk))
                else:
                    del self.transfers[key]
                self.d.flush()

    def _answer(self, ev, flush=True):
        prop = ev.property or ev.target
        ok = True
        if ev.target == self.atom["TARGETS"] and self.targets == "refuse":
            ok = False
        elif ev.target == self.atom["TARGETS"]:
            offered = [self.atom["TARGETS"], self.atom["UTF8_STRING"]]
            if self.hint is not None:
                offered.append(self.atom[self.HINT])
            ev.requestor.change_property(prop, Xatom.ATOM, 32, offered)
        elif (ev.target == self.atom[self.HINT] and self.hint is not None
              and self.hint is not self.REFUSED):
            ev.requestor.change_property(prop, self.atom[self.HINT], 8, self.hint)
        elif ev.target == self.atom["UTF8_STRING"] and self.refused < self.refusals:
            self.refused += 1
            ok = False
        elif ev.target == self.atom["UTF8_STRING"] and len(self.data) > self.CHUNK:
            ev.requestor.change_attributes(event_mask=X.PropertyChangeMask)
            ev.requestor.change_property(prop, self.atom["INCR"], 32, [len(self.data)])
            self.transfers[(ev.requestor.id, prop)] = (ev.requestor, 0)
            self.incr_served += 1
        elif ev.target == self.atom["UTF8_STRING"]:
            ev.requestor.change_property(prop, self.atom["UTF8_STRING"], 8, self.data)
        else:
            ok = False
        ev.requestor.send_event(event.SelectionNotify(
            time=ev.time, requestor=ev.requestor, selection=ev.selection,
            target=ev.target, property=prop if ok else X.NONE))
        if flush:
            self.d.flush()

    def close(self):
        self.stop.set()
        self.thread.join(5)
        self.d.close()


def start_linux_and_windows(lx, lx_settings, win, win_settings):
    """Starts Tavlon.exe on `win` and the Linux program on `lx` at once;
    returns the Linux program's process."""
    started = {}

    def windows():
        started["win"] = tp.start_tavlon(win, BUILD, win_settings)

    t = threading.Thread(target=windows)
    t.start()
    proc = tl.start(lx, lx_settings)
    t.join()
    if "win" not in started:
        raise RuntimeError("Tavlon.exe did not start on %s" % win.name)
    return proc


class LabCase(unittest.TestCase):
    """What the classes below share: copies spaced beyond every hold-off, and
    pastes awaited on Linux or Windows PCs (`windows` names the latter)."""

    last_event = 0.0
    windows = ()

    def mark(self):
        type(self).last_event = time.monotonic()

    def settle(self):
        """Waits until every program's hold-off of the last event has run out."""
        wait = type(self).last_event + 0.5 - time.monotonic()
        if wait > 0:
            time.sleep(wait)

    def copy(self, pc, text):
        self.settle()
        pc.copy_text(text)
        self.mark()

    def assertPastes(self, pc, text, timeout=10):
        if pc.name in self.windows:
            got, log = tp.wait_paste(pc, text, timeout), tp.read_log(pc)
        else:
            got, log = wait_paste(pc, text, timeout), tl.read_log(pc)
        self.mark()
        self.assertEqual(got, text, "%s's clipboard; its log:\n%s" % (pc.name, log[-3000:]))

    @staticmethod
    def writes(pc):
        """Received texts the Linux program on `pc` has written so far."""
        return tl.read_log(pc).count("ClipBoardRecvCallBackFunc: called pText=")


class WindowsPairCase(LabCase):
    """pc1 runs the Linux program, pc2 Tavlon.exe, both with SETTINGS; pc3 no
    Tavlon: it records the wire and plays the foreign peer."""

    SETTINGS = {}

    @classmethod
    def setUpClass(cls):
        need_programs()
        if not os.path.isfile(os.path.join(BUILD, "Tavlon.exe")):
            raise unittest.SkipTest("no Tavlon.exe in %s" % BUILD)
        cls.lab = Lab(pcs=3, build=BUILD, warm=False)
        cls.addClassCleanup(cls.lab.close)
        cls.lx, cls.win, cls.wire = cls.lab.pcs
        cls.windows = (cls.win.name,)
        cls.peer = cls.lab.peer(cls.wire)
        cls.lx_proc = start_linux_and_windows(cls.lx, cls.SETTINGS, cls.win, cls.SETTINGS)


class LinuxWindowsTest(WindowsPairCase):
    """Classic mode: pc1 runs the Linux program, pc2 Tavlon.exe, both with
    NUM_SendFrames=0 and texts of up to 65535 bytes; pc3 no Tavlon: it
    records the wire and plays the foreign peer."""

    SETTINGS = CLASSIC_BIG

    def test_texts_cross_both_ways_as_classic_datagrams(self):
        # name, copied text, what Windows pastes of the Linux copy, what Linux
        # pastes of the Windows copy (None: the text itself). Windows makes
        # its CF_TEXT with a best fit (é becomes e, each half of a surrogate
        # pair "?"); the Linux program writes "?" for what CP932 lacks.
        t = tag()
        cases = [
            ("ascii", "Linux and Windows %s" % t, None, None),
            ("japanese", "クリップボード共有、漢字とかな %s" % t, None, None),
            ("several lines", "line one %s\nline two\n\nline four" % t, None, None),
            ("what CP932 lacks", "emoji \U0001F600 and é %s" % t,
             "emoji ? and ? %s" % t, "emoji ?? and e %s" % t),
        ]
        for name, text, on_windows, on_linux in cases:
            with self.subTest(name, direction="linux to windows"):
                with self.peer.listen(PORT) as rec:
                    self.copy(self.lx, text)
                    self.assertPastes(self.win, on_windows or text)
                    self.assertTrue(rec.wait(1, 5), "nothing on the wire")
                    sent = [d for d in rec.datagrams() if d[1] == self.lx.addr]
                    self.assertEqual(len(sent), 1, "datagrams from the Linux PC: %r" % sent)
                    _t, _src, sport, data = sent[0]
                    self.assertEqual(sport, PORT)
                    self.assertEqual(data, packet(as_cp932(text)))
            with self.subTest(name, direction="windows to linux"):
                self.copy(self.win, text)
                self.assertPastes(self.lx, on_linux or text)

    def test_a_text_of_60000_bytes_crosses_both_ways(self):
        # 60,000 UTF-8 bytes of Japanese on the X side, 40,000 CP932 bytes on
        # the wire; and 60,000 ASCII bytes, 60,000 on the wire too.
        kana = "あいうえおかきくけこ"
        cases = [
            ("japanese", "".join(kana[i % 10] for i in range(20000))),
            ("ascii", "".join("%05d " % i for i in range(10000))),
        ]
        for name, body in cases:
            # Each direction its own text (same size), so that no paste finds
            # it there already.
            there, back = ("%s %s" % (tag(), body[7:]) for _ in range(2))
            with self.subTest(name, direction="linux to windows, copied in INCR chunks"):
                self.settle()
                owner = XOwner(self.lx.display, there)
                try:
                    self.assertPastes(self.win, there, timeout=20)
                    self.assertGreaterEqual(owner.incr_served, 1, "the read was not incremental")
                finally:
                    owner.close()
            with self.subTest(name, direction="windows to linux"):
                self.copy(self.win, back)
                self.assertPastes(self.lx, back, timeout=20)

    def test_linux_owner_serves_every_text_target_until_another_copy(self):
        text = "targets §±° 日本 %s" % tag()
        self.peer.send(packet(text.encode("cp932")), port=PORT, to=self.lx.addr)
        self.assertPastes(self.lx, text)

        def convert(target):
            r = self.lx._x(["xclip", "-selection", "clipboard", "-o", "-t", target], text=False)
            self.assertEqual(r.returncode, 0, "%s: %s" % (target, r.stderr))
            return r.stdout

        targets = convert("TARGETS").decode().split()
        for t in ("TARGETS", "UTF8_STRING", "STRING", "TEXT", "text/plain;charset=utf-8"):
            self.assertIn(t, targets)
        self.assertEqual(convert("UTF8_STRING").decode("utf-8"), text)
        self.assertEqual(convert("text/plain;charset=utf-8").decode("utf-8"), text)
        self.assertEqual(convert("TEXT").decode("utf-8"), text)
        # STRING is Latin-1: §±° stay, what Latin-1 lacks becomes "?".
        self.assertEqual(convert("STRING"), text.replace("日本", "??").encode("latin-1"))
        # Another program's copy takes the clipboard; the program lets go.
        other = "someone else %s" % tag()
        with self.peer.listen(PORT) as rec:
            self.copy(self.lx, other)
            self.assertPastes(self.win, other)
            self.assertEqual(self.lx.paste_text(), other)
            self.assertEqual(len([d for d in rec.datagrams() if d[1] == self.lx.addr]), 1)

    def test_a_program_that_pastes_when_the_owner_changes_gets_the_text_at_once(self):
        watch = xsel.OwnerWatch(self.lx.display)
        try:
            for i in range(5):
                text = "instant paste %d %s" % (i, tag())
                watch.reset(text)
                self.settle()
                self.peer.send(packet(text.encode()), port=PORT, to=self.lx.addr)
                self.mark()
                serve_watch(watch, 10)
                self.assertEqual(watch.pasted, text)
                # The first conversion, asked the moment XFixes told of the new
                # owner, already got the text.
                self.assertEqual(watch.retries, 0, "a paste had to be asked again")
        finally:
            watch.close()


class LinuxAloneTest(LabCase):
    """pc1 runs the Linux program (its settings per test), pc2 plays the
    foreign peer and records the wire."""

    @classmethod
    def setUpClass(cls):
        need_programs()
        cls.lab = Lab(pcs=2, build=BUILD, warm=False)
        cls.addClassCleanup(cls.lab.close)
        cls.lx, cls.wire = cls.lab.pcs
        cls.peer = cls.lab.peer(cls.wire)

    def setUp(self):
        self.proc = None

    def tearDown(self):
        if self.proc is not None and self.proc.poll() is None:
            self.lx.kill(self.proc)
            self.proc.wait(10)

    def start(self, settings=None, **kw):
        self.proc = tl.start(self.lx, settings, **kw)
        return self.proc

    def send(self, text, port=PORT, passphrase=b"Tavlon"):
        self.peer.send(packet(text.encode("cp932"), passphrase), port=port, to=self.lx.addr)

    def test_command_line_help_version_and_wrong_options(self):
        cases = [
            # arguments, exit code, text on stdout, text on stderr
            (["--help"], 0, "--config FILE", ""),
            (["--version"], 0, "tavlon ", ""),
            (["--frobnicate"], 2, "", "tavlon: unknown option '--frobnicate'"),
            (["--config"], 2, "", "tavlon: option '--config' needs a file name"),
        ]
        for args, code, out, err in cases:
            with self.subTest(" ".join(args)):
                r = tl.run(self.lx, args)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(out, r.stdout)
                self.assertIn(err, r.stderr)
                if code == 0:
                    self.assertEqual(r.stderr, "")

    def test_settings_come_from_the_xdg_config_file_or_the_named_one(self):
        # The XDG file names another port and passphrase: a datagram to the
        # default port or with the built-in passphrase is not taken.
        self.start({"NUM_TcpipPort": 23456, "STR_PassWord": "Shared words"})
        wrong = "default port %s" % tag()
        self.send(wrong)
        self.send(wrong, port=23456)
        right = "from the ini %s" % tag()
        self.send(right, port=23456, passphrase=b"Shared words")
        self.assertPastes(self.lx, right)
        self.assertNotIn("pText=" + wrong, tl.read_log(self.lx))
        tl.stop(self.lx, self.proc)
        # --config FILE wins over the XDG file.
        named = os.path.join(self.lx.dir, "other.ini")
        with open(named, "w") as f:
            f.write("[Tavlon Settings]\nNUM_TcpipPort=34567\nNUM_DebugLog=1\n")
        self.start({"NUM_TcpipPort": 23456}, args=["--config", named])
        text = "named file %s" % tag()
        self.send(text, port=34567)
        self.assertPastes(self.lx, text)

    def test_an_unreadable_ini_gives_the_defaults_and_one_line_on_stderr(self):
        # A directory where the file should be cannot be read, even by root.
        bad = os.path.join(self.lx.dir, "ini-is-a-directory")
        os.makedirs(bad, exist_ok=True)
        cases = [
            ("named file missing", ["--config", os.path.join(self.lx.dir, "missing.ini")]),
            ("named path is a directory", ["--config", bad]),
        ]
        for name, args in cases:
            with self.subTest(name):
                # The log is on by the XDG file, which --config replaces: the
                # defaults have it off, so readiness is the datagram taken.
                self.start({}, args=args, wait=False)
                text = "defaults %s %s" % (name, tag())
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline:
                    self.send(text)
                    if wait_paste(self.lx, text, 0.3) == text:
                        break
                self.assertPastes(self.lx, text, timeout=1)
                self.assertEqual(tl.stop(self.lx, self.proc), 0)
                err = tl.output(self.lx).strip().splitlines()
                self.assertEqual(len(err), 1, err)
                self.assertTrue(err[0].startswith("tavlon: cannot read "), err)
                self.assertIn("using the defaults", err[0])

    def test_sigterm_and_sigint_end_it_cleanly_and_a_second_instance_leaves(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal.Signals(sig).name):
                self.start()
                second = tl.run(self.lx, [])
                self.assertEqual(second.returncode, 0)
                self.assertIn("tavlon: already running", second.stderr)
                self.assertEqual(tl.stop(self.lx, self.proc, sig), 0)
                self.assertIn("tavlon: signal %d, ending" % sig, tl.read_log(self.lx))
                # The lock went with it: a new instance starts.
                self.start()
                self.assertEqual(tl.stop(self.lx, self.proc), 0)

    def test_start_failures_end_with_code_1_and_say_why(self):
        # A program of the PC holds the port without sharing it.
        holder = self.lx.start([sys.executable, "-c",
                                "import socket, time; s = socket.socket(socket.AF_INET, "
                                "socket.SOCK_DGRAM); s.bind(('', 23999)); print('bound', "
                                "flush=True); time.sleep(60)"], stdout=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline().strip(), b"bound")
            cases = [
                # name, settings, environment, words on stderr
                ("no X display", {}, {"DISPLAY": ":9876"}, "tavlon: cannot open the X display"),
                ("port held", {"NUM_TcpipPort": 23999}, {},
                 "tavlon: cannot open UDP port 23999: bind: Address already in use"),
            ]
            for name, settings, env, words in cases:
                with self.subTest(name):
                    tl.write_ini(self.lx, dict(settings, NUM_DebugLog=1))
                    r = tl.run(self.lx, [], env=env)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn(words, r.stderr)
                    self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
            # Nothing was left behind: a normal start works.
            self.start()
        finally:
            self.lx.kill(holder)
            holder.wait(10)
            holder.stdout.close()

    def test_debug_log_off_writes_no_file(self):
        log = tl.log_path(self.lx)
        if os.path.exists(log):
            os.remove(log)
        self.start({"NUM_DebugLog": 0})
        text = "quiet %s" % tag()
        self.send(text)
        self.assertPastes(self.lx, text)
        self.assertFalse(os.path.exists(log))

    def test_bad_datagrams_are_dropped_and_logged_and_the_socket_kept(self):
        self.start()
        cases = [
            # name, datagram, log line
            ("another passphrase", packet(b"x", passphrase=b"Other"), "受信対象外のパケット"),
            ("error_detection not zero", packet(b"x", error_detection=b"\0\x01\0\0"),
             "不正なパケット(error_detection)"),
            ("empty", b"", "l_recv_datagram: recvfrom ret=0"),
            ("short, no passphrase in it", b"Tav", "受信対象外のパケット"),
            ("larger than the buffer", packet(b"x" * (CAPACITY + 1)),
             "l_recv_datagram: recvfrom errcode=90"),
            ("length beyond capacity is cut", packet(b"cut", length=65535),
             "パケットが長すぎるので後半をカット"),
        ]
        for name, data, line in cases:
            with self.subTest(name):
                before = len(tl.read_log(self.lx))
                self.peer.send(data, port=PORT, to=self.lx.addr)
                marker = "marker %s" % tag()
                self.send(marker)
                self.assertPastes(self.lx, marker)
                after = tl.read_log(self.lx)[before:]
                self.assertIn(line, after)
                self.assertNotIn("pText=x\n", after)
                self.assertNotIn("l_close_transport", after)
                self.assertIsNone(self.proc.poll())

    def test_holdoffs_as_the_windows_program(self):
        # NUM_DontSendTime 20 ticks: after a copy that was sent, and after a
        # receipt (at least 2 ticks, here 20), copies are held off for 2 s.
        self.start({"NUM_DontSendTime": 20, "NUM_SendFrames": 0})
        with self.peer.listen(PORT) as rec:
            first = "first %s" % tag()
            self.lx.copy_text(first)
            self.assertTrue(rec.wait(1, 5))
            self.lx.copy_text("held %s" % tag())
            received = "received %s" % tag()
            self.send(received)
            self.assertPastes(self.lx, received)
            self.lx.copy_text("held again %s" % tag())
            time.sleep(0.5)
            self.assertEqual([d[3] for d in rec.datagrams() if d[1] == self.lx.addr],
                             [packet(first.encode())])
            self.assertEqual(tl.read_log(self.lx).count("送信待ち時間中"), 2)
            # After the hold-off a copy goes out again.
            time.sleep(2.2)
            later = "later %s" % tag()
            self.lx.copy_text(later)
            self.assertTrue(rec.wait(2, 5))
            self.assertEqual(rec.datagrams()[-1][3], packet(later.encode()))
            # A received text is never sent back, whatever the hold-off says.
            time.sleep(2.2)
            echo = "no echo %s" % tag()
            self.send(echo)
            self.assertPastes(self.lx, echo)
            time.sleep(0.5)
            self.assertEqual(len([d for d in rec.datagrams() if d[1] == self.lx.addr]), 2)

    def test_a_refused_copy_is_read_again_on_the_next_ticks(self):
        self.start({"NUM_SendFrames": 0})
        cases = [
            # refusals by the owner, sent, conversions asked
            (3, True, 4),
            # the first try and RETRY_TICKS more (clip/retry.h), then given up
            (1000, False, 11),
        ]
        for refusals, sent, asked in cases:
            with self.subTest(refusals=refusals):
                text = "refused %d %s" % (refusals, tag())
                with self.peer.listen(PORT) as rec:
                    owner = XOwner(self.lx.display, text, refusals)
                    try:
                        got = rec.wait(1, 3)
                        time.sleep(1.5)  # every retry there is has been made
                        self.assertEqual(got, sent, tl.read_log(self.lx)[-2000:])
                        if sent:
                            self.assertEqual(rec.datagrams()[0][3], packet(text.encode()))
                        self.assertEqual(owner.refused + (1 if sent else 0), asked)
                    finally:
                        owner.close()
                if not sent:
                    self.assertIn("変換を断られた (11回)", tl.read_log(self.lx))
                time.sleep(0.3)

    def test_a_password_managers_secret_copy_stays_home(self):
        why = "秘密の印があるので送信しない: x-kde-passwordManagerHint"
        big = "x" * (XOwner.CHUNK + 1000)  # read in INCR chunks, within NUM_ClpTextLen
        T, U, H = "TARGETS", "UTF8_STRING", XOwner.HINT
        cases = [
            # NUM_SendSecrets, hint data, how TARGETS is met, how the owner
            # answers (XOwner), text refusals, text padding, sent, targets
            # asked. The text and TARGETS are asked for at once (in one
            # flush: the owner gets them in that order), the hint once
            # TARGETS lists it and the text's read has been answered; the
            # text is sent only once the hint is known.
            (0, b"secret", "answer", "each", 0, "", False, [U, T, H]),
            (0, None, "answer", "each", 0, "", True, [U, T]),
            (0, b"accepted", "answer", "each", 0, "", True, [U, T, H]),
            (0, b"Secret", "answer", "each", 0, "", True, [U, T, H]),
            (0, XOwner.REFUSED, "answer", "each", 0, "", True, [U, T, H]),
            (0, b"secret", "answer", "each", 0, big, False, [U, T, H]),
            # TARGETS is answered before the text: the hint waits for it.
            (0, b"secret", "answer", "late", 0, "", False, [U, T, H]),
            (0, b"secret", "answer", "late", 0, big, False, [U, T, H]),
            (0, None, "answer", "late", 0, big, True, [U, T]),
            # Both answers come in one flush, so both reads are under way at
            # once: each reply is told as what it is, the hint still decides.
            (0, b"secret", "answer", "together", 0, "", False, [U, T, H]),
            (0, None, "answer", "together", 0, "", True, [U, T]),
            (0, b"secret", "answer", "together", 0, big, False, [U, T, H]),
            (0, b"accepted", "answer", "together", 0, big, True, [U, T, H]),
            # A refused text is read again with its list, and its hint then.
            (0, b"secret", "answer", "each", 1, "", False, [U, T, U, T, H]),
            (0, None, "answer", "each", 1, "", True, [U, T, U, T]),
            (0, b"secret", "answer", "together", 1, "", False, [U, T, U, T, H]),
            # Owners that refuse TARGETS or never answer it are read as before.
            (0, b"secret", "refuse", "each", 0, "", True, [U, T]),
            (0, None, "ignore", "each", 0, "", True, [U, T]),
            (0, b"secret", "refuse", "together", 0, "", True, [U, T]),
            (1, b"secret", "answer", "each", 0, "", True, [U, T, H]),
        ]
        running = None
        for send_secrets, hint, targets, answers, refusals, padding, sent, asked in cases:
            shown = "refused" if hint is XOwner.REFUSED else hint
            with self.subTest(send_secrets=send_secrets, hint=shown, targets=targets,
                              answers=answers, refusals=refusals, incr=bool(padding)):
                if running != send_secrets:
                    if self.proc is not None:
                        self.lx.kill(self.proc)
                        self.proc.wait(10)
                    self.start({"NUM_SendFrames": 0, "NUM_SendSecrets": send_secrets})
                    running = send_secrets
                before = tl.read_log(self.lx).count(why)
                text = "パスワード %s %s%s" % (shown, tag(), padding)
                heard = "クリップボードの内容が変更された: %s" % text
                with self.peer.listen(PORT) as rec:
                    owner = XOwner(self.lx.display, text, refusals, hint=hint, targets=targets,
                                   answers=answers)
                    try:
                        if sent:
                            got = rec.wait(1, 5)
                        else:
                            # Nothing may leave once the copy was heard.
                            deadline = time.monotonic() + 5
                            while (tl.read_log(self.lx).count(why) == before
                                   and time.monotonic() < deadline):
                                time.sleep(0.02)
                            time.sleep(0.3)
                            got = bool(rec.datagrams())
                        log = tl.read_log(self.lx)
                        self.assertEqual(got, sent, log[-2000:])
                        if sent:
                            self.assertEqual([d[3] for d in rec.datagrams()],
                                             [packet(as_cp932(text))])
                        # Read and shown on this PC either way.
                        self.assertIn(heard, log)
                        self.assertEqual(log.count(heard), 1)
                        self.assertEqual(log.count(why) - before, 0 if sent else 1)
                        self.assertEqual(owner.asked, asked)
                        self.assertEqual(owner.incr_served, 1 if padding else 0)
                    finally:
                        owner.close()
                time.sleep(0.3)

    def test_the_trace_switch_notes_a_copys_way_and_costs_nothing_off(self):
        # The benchmarks' timestamps (TAVLON_TRACE): a copy made here, then a
        # text received and pasted here, each step once and in its order.
        path = os.path.join(self.lx.dir, "trace-%s.txt" % tag())
        self.start({"NUM_SendFrames": 0}, env={"TAVLON_TRACE": path})
        with self.peer.listen(PORT) as rec:
            self.lx.copy_text("traced copy %s" % tag())
            self.assertTrue(rec.wait(1, 5))
        time.sleep(0.3)  # the hold-off of the copy
        received = "traced receipt %s" % tag()
        self.send(received)
        self.assertPastes(self.lx, received)
        self.assertEqual(os.path.getsize(path), 0, "marks are written at the end, not per copy")
        self.assertEqual(tl.stop(self.lx, self.proc), 0)
        with open(path) as f:
            marks = [(name, int(ns)) for name, ns in (line.split() for line in f)]
        names = [n for n, _t in marks]
        # The copy: heard, read, handed to the kernel (its own broadcast
        # comes back: received). The receipt: received, owned, served.
        self.assertEqual(names[:3], ["owner_changed", "text_read", "sending"])
        self.assertEqual(names.count("owner_changed"), 1, names)
        self.assertEqual(names.count("sending"), 1, names)
        self.assertEqual(names.count("owned"), 1, names)
        owned = names.index("owned")
        self.assertEqual(names[owned - 1], "received", names)
        self.assertIn("served", names[owned:])
        times = [t for _n, t in marks]
        self.assertEqual(times, sorted(times))
        # Off (no TAVLON_TRACE): nothing is written anywhere.
        os.remove(path)
        self.start({"NUM_SendFrames": 0})
        self.lx.copy_text("untraced %s" % tag())
        time.sleep(0.3)
        self.assertEqual(tl.stop(self.lx, self.proc), 0)
        self.assertFalse(os.path.exists(path))

    def test_an_idle_program_wakes_for_nothing(self):
        self.start()
        text = "before the quiet %s" % tag()
        self.send(text)
        self.assertPastes(self.lx, text)
        pid = self.proc.pid
        time.sleep(0.5)  # the hold-off's ticks run out

        def switches():
            with open("/proc/%d/status" % pid) as f:
                fields = dict(line.split(":", 1) for line in f)
            return (int(fields["voluntary_ctxt_switches"])
                    + int(fields["nonvoluntary_ctxt_switches"]))

        before = switches()
        time.sleep(3)
        self.assertEqual(switches() - before, 0, "the program woke up while nothing counted")


# What the frame issue's users lose today: Japanese, an emoji, Hangul, a Latin
# accent, the wave dash of Linux programs and its fullwidth look-alike.
UNICODE = "日本語 😀 한 é ～ 〜"


class LinuxFramesTest(LabCase):
    """Frames on (the default): pc1 and pc2 run the Linux program, pc3 no
    Tavlon: it records the wire and plays the foreign peer (its frames are
    built from docs/protocol.md by the lab's own codec)."""

    @classmethod
    def setUpClass(cls):
        need_programs()
        cls.lab = Lab(pcs=3, build=BUILD, warm=False)
        cls.addClassCleanup(cls.lab.close)
        cls.lx, cls.lx2, cls.wire = cls.lab.pcs
        cls.peer = cls.lab.peer(cls.wire)
        cls.procs = {}
        for pc in (cls.lx, cls.lx2):
            cls.procs[pc.name] = tl.start(pc)
        cls.sequence = 0

    def send(self, datagrams, to=None):
        self.settle()
        self.peer.send_many(datagrams, port=PORT, to=to or self.lx.addr)
        self.mark()

    def next_sequence(self):
        type(self).sequence += 1
        return type(self).sequence

    def test_unicode_copied_on_linux_pastes_byte_identical_on_linux(self):
        for name, text in [("unicode", UNICODE + " " + tag()),
                           ("lines", "一行目 %s\n二行目 😀\n" % tag())]:
            with self.subTest(name):
                before = self.writes(self.lx2)
                self.copy(self.lx, text)
                self.assertPastes(self.lx2, text)
                self.assertEqual(self.lx2.paste_bytes(), text.encode("utf-8"))
                time.sleep(0.3)
                self.assertEqual(self.writes(self.lx2) - before, 1, "one copy, one write")

    def test_a_copy_goes_out_as_a_tagged_classic_datagram_then_its_frame(self):
        text = UNICODE + " " + tag()
        seen = []
        with self.peer.listen(PORT) as rec:
            for i in range(2):
                self.copy(self.lx, "%s %d\n二行目" % (text, i))
                self.assertTrue(rec.wait(4 * (i + 1), 5), "expected classic + 3 frames")
            time.sleep(0.3)
            mine = [d for d in rec.datagrams() if d[1] == self.lx.addr]
            got = [d[3] for d in mine]
        # Each copy: its classic datagram, then its frame three times
        # (NUM_FrameRepeats 3) at 0, 20 and 80 ms, the same bytes each time.
        self.assertEqual(len(got), 8, [frames.parse(d) for d in got])
        for i in range(2):
            at = [d[0] for d in mine[4 * i + 1:4 * i + 4]]
            self.assertEqual(got[4 * i + 1], got[4 * i + 2])
            self.assertEqual(got[4 * i + 1], got[4 * i + 3])
            self.assertGreater(at[2] - at[0], 0.05, "the repeats came in one burst")
            self.assertLess(at[2] - at[0], 0.5)
        for i in range(2):
            copy = "%s %d\n二行目" % (text, i)
            classic, frame = frames.parse(got[4 * i]), frames.parse(got[4 * i + 1])
            self.assertIsInstance(classic, frames.Classic)
            self.assertNotEqual(classic.tag, 0)
            self.assertEqual(got[4 * i], frames.classic(b"Tavlon", as_cp932(copy), classic.tag))
            # A classic-only receiver takes the CP932 text from the first and
            # drops the frame.
            self.assertEqual(frames.classic_receiver(got[4 * i], b"Tavlon"), as_cp932(copy))
            self.assertIsNone(frames.classic_receiver(got[4 * i + 1], b"Tavlon"))
            self.assertIsInstance(frame, frames.Frame)
            self.assertEqual((frame.version, frame.kind), (1, frames.KIND_PLAIN))
            # CR LF on the wire in both datagrams.
            self.assertEqual(frame.text, copy.replace("\n", "\r\n").encode("utf-8"))
            self.assertEqual(frame.length, len(frame.text))
            self.assertEqual(frame.size, 72 + frame.length)
            self.assertEqual(frame.passphrase, frames.field(b"Tavlon"))
            self.assertEqual(frames.pairing_tag(frame.sequence), classic.tag)
            self.assertNotEqual(frame.sender, 0)
            self.assertLess(abs(frame.time_ms - time.time() * 1000), 10000)
            seen.append(frame)
        self.assertEqual(seen[0].sender, seen[1].sender)
        self.assertGreater(seen[1].sequence, seen[0].sequence)

    def test_a_restart_draws_a_new_sender_and_no_frames_means_only_classic(self):
        pc = self.lx2
        cases = [
            # settings, datagrams per copy
            ({}, 4),
            ({"NUM_FrameRepeats": 1}, 2),
            ({"NUM_SendFrames": 0}, 1),
        ]
        senders = []
        for settings, count in cases:
            with self.subTest(str(settings)):
                tl.stop(pc, self.procs[pc.name])
                self.procs[pc.name] = tl.start(pc, settings)
                text = "restart %s" % tag()
                with self.peer.listen(PORT) as rec:
                    self.copy(pc, text)
                    self.assertTrue(rec.wait(count, 5))
                    time.sleep(0.3)
                    got = [d[3] for d in rec.datagrams() if d[1] == pc.addr]
                self.assertEqual(len(got), count)
                if count == 1:
                    self.assertEqual(got[0], frames.classic(b"Tavlon", as_cp932(text), 0))
                elif not senders:
                    senders.append(frames.parse(got[1]).sender)
        tl.stop(pc, self.procs[pc.name])
        self.procs[pc.name] = tl.start(pc)
        text = "after %s" % tag()
        with self.peer.listen(PORT) as rec:
            self.copy(pc, text)
            self.assertTrue(rec.wait(2, 5))
            senders.append(frames.parse([d for d in rec.datagrams() if d[1] == pc.addr][1][3])
                           .sender)
        self.assertNotEqual(senders[0], senders[1], "the sender id survived a restart")

    def test_one_copy_gives_one_write_whatever_arrives(self):
        sender = int.from_bytes(os.urandom(8), "little") | 1
        lossy = as_cp932(UNICODE).decode("cp932")
        # name, datagrams (classic C / frame F / plain classic P), pasted text
        cases = [
            ("frame alone", "F", UNICODE),
            ("classic then frame", "CF", UNICODE),
            ("frame then classic", "FC", UNICODE),
            ("frame twice", "CFF", UNICODE),
            ("frame lost: the classic text within a tick", "C", lossy),
            ("classic datagram without a tag, at once", "P", lossy),
        ]
        for name, order, expected in cases:
            with self.subTest(name):
                t = tag()
                text = UNICODE + " " + t
                want = expected + " " + t
                seq = self.next_sequence()
                parts = {
                    "C": frames.classic(b"Tavlon", as_cp932(text), frames.pairing_tag(seq)),
                    "P": frames.classic(b"Tavlon", as_cp932(text), 0),
                    "F": frames.plain_frame(b"Tavlon", text.encode("utf-8"), sender, seq),
                }
                before = self.writes(self.lx)
                self.send([parts[c] for c in order])
                self.assertPastes(self.lx, want, timeout=5)
                time.sleep(0.4)
                self.assertEqual(self.writes(self.lx) - before, 1, "writes for one copy")

    def test_bad_frames_are_dropped_and_logged_and_the_socket_kept(self):
        sender = int.from_bytes(os.urandom(8), "little") | 1
        good = "bad frame check".encode()
        # The Linux PC's own frame, sent back to it from another address.
        with self.peer.listen(PORT) as rec:
            self.copy(self.lx, "own frame %s" % tag())
            # Its classic datagram and its frame; the recorder may also hold
            # a late repeat of another PC's earlier copy.
            deadline = time.monotonic() + 5
            while True:
                mine = [d[3] for d in rec.datagrams() if d[1] == self.lx.addr]
                if len(mine) >= 2 or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            self.assertGreaterEqual(len(mine), 2, "the copy's classic datagram and frame")
            own = mine[1]
        frame = frames.plain_frame(b"Tavlon", good, sender, 1)
        cases = [
            # name, datagram, words of the log line
            ("short", frame[:60], "frame dropped"),
            ("unknown version", frames.plain_frame(b"Tavlon", good, sender, 2, version=2),
             "frame dropped"),
            ("unknown kind", frames.plain_frame(b"Tavlon", good, sender, 3, kind=7),
             "frame dropped"),
            ("length beyond the datagram",
             frames.plain_frame(b"Tavlon", good, sender, 4, length=len(good) + 5), "frame dropped"),
            ("bytes behind the text", frame + b"x", "frame dropped"),
            ("invalid UTF-8", frames.plain_frame(b"Tavlon", b"bad \xff", sender, 5),
             "frame dropped"),
            ("a zero byte in the text", frames.plain_frame(b"Tavlon", b"a\0b", sender, 6),
             "frame dropped"),
            ("another passphrase", frames.plain_frame(b"Other", good, sender, 7), "frame dropped"),
            ("its own sender id", own, "frame dropped"),
            ("sealed, not in sealed mode",
             sealed.seal(sealed.group_key(b"Tavlon"), good, sender, 8),
             "sealed frame, not in sealed mode"),
        ]
        for name, data, words in cases:
            with self.subTest(name):
                before = len(tl.read_log(self.lx))
                writes = self.writes(self.lx)
                marker = "marker %s" % tag()
                self.send([data, frames.classic(b"Tavlon", marker.encode(), 0)])
                self.assertPastes(self.lx, marker)
                after = tl.read_log(self.lx)[before:]
                self.assertIn(words, after)
                self.assertEqual(self.writes(self.lx) - writes, 1, "only the marker is written")
                self.assertNotIn("l_close_transport", after)
                self.assertIsNone(self.procs[self.lx.name].poll())

    def test_the_capacity_bounds_a_frame_as_its_classic_datagram(self):
        # NUM_ClpTextLen 9: the classic datagram cuts the fifth kana in half;
        # the frame carries it whole and nothing after it, on both sides.
        kana = "あいうえおかきくけこ"
        pc = self.lx2
        tl.stop(pc, self.procs[pc.name])
        # Offers off: a text beyond the capacity would be offered whole.
        self.procs[pc.name] = tl.start(pc, {"NUM_ClpTextLen": 9, "NUM_ContentLimitKB": 0})
        try:
            with self.subTest("receiver"):
                seq = self.next_sequence()
                sender = int.from_bytes(os.urandom(8), "little") | 1
                self.send([frames.plain_frame(b"Tavlon", kana.encode(), sender, seq)], to=pc.addr)
                self.assertPastes(pc, kana[:5])
            with self.subTest("sender"):
                with self.peer.listen(PORT) as rec:
                    self.copy(pc, kana)
                    self.assertTrue(rec.wait(2, 5))
                    got = [d[3] for d in rec.datagrams() if d[1] == pc.addr]
                classic, frame = frames.parse(got[0]), frames.parse(got[1])
                self.assertEqual(classic.text, kana.encode("cp932")[:9])
                self.assertEqual(frame.text, kana[:5].encode("utf-8"))
        finally:
            tl.stop(pc, self.procs[pc.name])
            self.procs[pc.name] = tl.start(pc)


class LinuxWindowsFramesTest(WindowsPairCase):
    """Frame mode (the defaults): pc1 runs the Linux program, pc2 Tavlon.exe,
    pc3 no Tavlon: it records the wire."""

    SETTINGS = {}

    @staticmethod
    def windows_writes(pc):
        log = tp.read_log(pc)
        return (log.count("ClipBoardRecvCallBackFunc: called pText=")
                + log.count("ClipBoardRecvFrameFunc: called"))

    def test_unicode_crosses_both_ways_byte_identical_one_write_each(self):
        for name, text in [("unicode", UNICODE + " " + tag()),
                           ("lines and emoji", "一行目 😀 %s\n한국어\n" % tag())]:
            with self.subTest(name, direction="linux to windows"):
                before = self.windows_writes(self.win)
                with self.peer.listen(PORT) as rec:
                    self.copy(self.lx, text)
                    self.assertPastes(self.win, text)
                    time.sleep(0.4)
                    sent = [frames.parse(d[3]) for d in rec.datagrams() if d[1] == self.lx.addr]
                self.assertEqual([type(d).__name__ for d in sent],
                                 ["Classic", "Frame", "Frame", "Frame"])
                self.assertEqual(self.windows_writes(self.win) - before, 1)
            with self.subTest(name, direction="windows to linux"):
                before = self.writes(self.lx)
                self.copy(self.win, text)
                self.assertPastes(self.lx, text)
                self.assertEqual(self.lx.paste_bytes(), text.encode("utf-8"))
                time.sleep(0.4)
                self.assertEqual(self.writes(self.lx) - before, 1)


class LinuxSealedTest(LabCase):
    """Sealed mode: pc1 and pc2 run the Linux program with NUM_Sealed=1 and
    the passphrase below; pc3 no Tavlon: it records the wire and plays a
    host of the LAN that is not Tavlon (its sealed frames come from the lab's
    own codec over python3-cryptography)."""

    PASSPHRASE = b"correct horse battery"

    @classmethod
    def setUpClass(cls):
        need_programs()
        cls.lab = Lab(pcs=3, build=BUILD, warm=False)
        cls.addClassCleanup(cls.lab.close)
        cls.lx, cls.lx2, cls.wire = cls.lab.pcs
        cls.peer = cls.lab.peer(cls.wire)
        cls.key = sealed.group_key(cls.PASSPHRASE)
        cls.procs = {}
        settings = {"NUM_Sealed": 1, "STR_PassWord": cls.PASSPHRASE.decode()}
        for pc in (cls.lx, cls.lx2):
            cls.procs[pc.name] = tl.start(pc, settings)
        for pc in (cls.lx, cls.lx2):
            deadline = time.monotonic() + 30
            while "seal_key_finished: key ready" not in tl.read_log(pc):
                if time.monotonic() > deadline:
                    raise RuntimeError("%s: no key\n%s" % (pc.name, tl.read_log(pc)))
                time.sleep(0.05)
        cls.sender = int.from_bytes(os.urandom(8), "little") | 1
        cls.sequence = 0

    def sealed_frame(self, text, key=None, sequence=None, **kw):
        if sequence is None:
            type(self).sequence += 1
            sequence = type(self).sequence
        return sealed.seal(key or self.key, text, self.sender, sequence, **kw)

    def test_the_key_is_derived_once_at_start_and_said_in_the_log(self):
        log = tl.read_log(self.lx)
        self.assertEqual(log.count("seal_key_finished: key ready after "), 1)
        self.assertEqual(log.count("seal_key_for: deriving the key (600000 rounds)"), 1)

    def test_two_sealed_pcs_keep_in_step_and_the_wire_shows_nothing_of_it(self):
        for name, text in [("japanese", "秘密の連絡 %s" % tag()),
                           ("emoji", "\U0001F511 key %s \U0001F600" % tag())]:
            with self.subTest(name):
                with self.peer.listen(PORT) as rec:
                    self.copy(self.lx, text)
                    self.assertPastes(self.lx2, text)
                    time.sleep(0.3)
                    got = [d[3] for d in rec.datagrams() if d[1] == self.lx.addr]
                # One sealed frame, three times, nothing else.
                self.assertEqual(len(got), 3, [frames.parse(d) for d in got])
                self.assertEqual(len(set(got)), 1)
                opened = sealed.open_frame(self.key, got[0])
                self.assertIsNotNone(opened, "the lab cannot open the Linux PC's frame")
                self.assertEqual(opened.text, text)
                for secret in (text.encode("utf-8"), text.encode("cp932", "replace"),
                               self.PASSPHRASE):
                    for part in (secret[:8], secret[-8:]):
                        self.assertNotIn(part, got[0])
                self.assertIsNone(frames.classic_receiver(got[0], self.PASSPHRASE))

    def test_forgeries_and_replays_change_no_clipboard(self):
        # A sealed frame of the group, taken once, then sent again later.
        captured = self.sealed_frame("captured %s" % tag())
        self.settle()
        self.peer.send(captured, port=PORT, to=self.lx.addr)
        self.assertPastes(self.lx, sealed.open_frame(self.key, captured).text)

        def flip(data, at):
            b = bytearray(data)
            b[at] ^= 0x01
            return bytes(b)

        fresh = self.sealed_frame("forged %s" % tag())
        cases = [
            # name, datagram, words of the log line
            ("classic datagram with the passphrase",
             frames.classic(self.PASSPHRASE, b"classic", 0), "sealed mode drops it"),
            ("plain frame with the passphrase",
             frames.plain_frame(self.PASSPHRASE, b"plain", self.sender, 900), "sealed mode drops it"),
            ("the captured frame again", captured, "sealed mode drops it"),
            ("one bit flipped in the header (sequence)", flip(fresh, 16), "sealed mode drops it"),
            ("one bit flipped in the ciphertext", flip(fresh, 53), "sealed mode drops it"),
            ("one bit flipped in the tag", flip(fresh, len(fresh) - 1), "sealed mode drops it"),
            ("sealed with another passphrase",
             self.sealed_frame("other %s" % tag(), key=sealed.group_key(b"other words")),
             "sealed mode drops it"),
            ("ten minutes old", self.sealed_frame("old %s" % tag(), time_ms=sealed.now_ms() - 600000),
             "sealed mode drops it"),
            ("random bytes", os.urandom(200), "sealed mode drops it"),
        ]
        for name, data, words in cases:
            with self.subTest(name):
                self.settle()
                before = len(tl.read_log(self.lx))
                writes = self.writes(self.lx)
                marker = "marker %s" % tag()
                self.peer.send_many([data, self.sealed_frame(marker)], port=PORT, to=self.lx.addr)
                self.assertPastes(self.lx, marker)
                after = tl.read_log(self.lx)[before:]
                self.assertIn(words, after)
                self.assertEqual(self.writes(self.lx) - writes, 1, "only the marker is written")
                self.assertNotIn("l_close_transport", after)
                self.assertIsNone(self.procs[self.lx.name].poll())


class LinuxTwoSegmentsTest(LabCase):
    """pc1 has an interface on each of two segments; pc2 sits on the first,
    pc3 on the second; all three run the Linux program. Nothing routes
    between the segments: only pc1's own datagrams reach both."""

    @classmethod
    def setUpClass(cls):
        need_programs()
        cls.lab = Lab(pcs=3, build=BUILD, warm=False, segments=[(0, 1), (0,), (1,)])
        cls.addClassCleanup(cls.lab.close)
        cls.both, cls.first, cls.second = cls.lab.pcs
        cls.procs = {pc.name: tl.start(pc) for pc in cls.lab.pcs}

    def test_a_pc_on_two_segments_reaches_both_and_hears_both(self):
        text = "both segments %s" % tag()
        self.both.copy_text(text)
        self.assertPastes(self.first, text)
        self.assertPastes(self.second, text)
        # One copy: each datagram to each segment's broadcast address, and
        # each of them back from one of its own addresses, dropped.
        time.sleep(0.3)  # the frame's last repeat
        log = tl.read_log(self.both)
        self.assertEqual(log.count("l_send_datagram sendto ret="), 2)
        self.assertEqual(log.count("l_send_frame sendto ret="), 2)
        self.assertEqual(log.count("l_send_frame repeat sendto ret="), 4)
        self.assertEqual(log.count("自分のIPアドレスから送信したもの"), 8)
        self.assertNotIn("pText=" + text, log)
        for pc in (self.first, self.second):
            time.sleep(0.5)
            back = "from %s %s" % (pc.name, tag())
            pc.copy_text(back)
            self.assertPastes(self.both, back)

    def status(self, pc):
        r = tl.run(pc, ["--status"])
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_status_names_both_interfaces_the_hosts_heard_and_the_counts(self):
        def counts(pc):
            m = re.search(r"送信 (\d+)  受信 (\d+)", self.status(pc))
            return int(m.group(1)), int(m.group(2))

        time.sleep(0.5)
        sent_before, _ = counts(self.second)
        _, received_before = counts(self.both)
        text = "status %s" % tag()
        self.second.copy_text(text)
        self.assertPastes(self.both, text)
        time.sleep(0.3)
        # One copy, one text: its frame is no second text.
        self.assertEqual(counts(self.second)[0], sent_before + 1)
        self.assertEqual(counts(self.both)[1], received_before + 1)
        r = tl.run(self.both, ["--status"])
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout
        for device, address, segment in self.both.interfaces:
            subnet = self.lab.subnets[segment]
            self.assertRegex(out, r"%s\s+%s/24\s+→ %s\.255" % (device, re.escape(address),
                                                              re.escape(subnet)))
        self.assertIn("インターフェースの一覧: getifaddrs", out)
        host = [line for line in out.splitlines() if line.strip().startswith(self.second.addr)]
        self.assertEqual(len(host), 1, out)
        # Its frames came without a gap: none missed.
        self.assertIn("欠けたフレーム(10分) 0", host[0])
        # No instance: --status says so and fails.
        r = tl.run(self.first, ["--status"], env={"XDG_RUNTIME_DIR": os.path.join(
            self.first.dir, "elsewhere")})
        self.assertEqual(r.returncode, 1)
        self.assertIn("tavlon: no running instance answers", r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
