#!/usr/bin/env python3
"""The Linux program on a Wayland desktop, as a user meets it: sway headless
on a Linux PC of the virtual LAN (run as an unprivileged user, no X display
in the program's environment), wl-copy and wl-paste as the user's programs,
beside a Windows PC (Tavlon.exe under Wine) and an X11 Linux PC; a small
data-control client of the test's own (tools/wlclip.py) plays a password
manager, a program that copies a picture, and a paster that stops reading.
"""

import os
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
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tavlon_linux as tl  # noqa: E402
import tavlon_pc as tp  # noqa: E402
import wlclip  # noqa: E402  (the compositor's Unix socket only)
from lan import Lab  # noqa: E402
from lan import frames  # noqa: E402
from lan import wayland  # noqa: E402

PORT = tp.PORT
WRITTEN = "ClipBoardRecvCallBackFunc: called pText="
SECRET = "秘密の印があるので送信しない: x-kde-passwordManagerHint"


def tag():
    return uuid.uuid4().hex[:6]


def packet(text, passphrase=b"Tavlon"):
    field = passphrase + b"\0" * (32 - len(passphrase))
    n = len(text)
    return field + bytes([n & 0xFF, n >> 8]) + b"\0\0" + b"\0\0\0\0" + text + b"\0\0\0\0"


def need_programs(tools=("sway", "wl-copy", "wl-paste", "setpriv")):
    if not os.access(tl.program(), os.X_OK):
        raise unittest.SkipTest("no %s (cmake --build --preset linux)" % tl.program())
    for tool in tools:
        if not any(os.access(os.path.join(d, tool), os.X_OK)
                   for d in os.environ.get("PATH", "/usr/bin:/bin").split(":")):
            raise unittest.SkipTest("no %s (scripts/setup.sh installs it)" % tool)


def wait_for(probe, timeout):
    """Calls `probe` until it gives a true value or `timeout` passed; the last
    value."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = probe()
        except Exception:
            value = None
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.03)


class WaylandCase(unittest.TestCase):
    last_event = 0.0

    def settle(self):
        """Waits until every program's hold-off of the last event has run out."""
        wait = type(self).last_event + 0.5 - time.monotonic()
        if wait > 0:
            time.sleep(wait)

    def mark(self):
        type(self).last_event = time.monotonic()

    @staticmethod
    def writes(pc):
        return tl.read_log(pc).count(WRITTEN)

    def assertWaylandPastes(self, session, text, timeout=10):
        got = wait_for(lambda: session.paste_text() == text and text, timeout)
        self.mark()
        self.assertEqual(got, text, "%s's clipboard; its log:\n%s"
                         % (session.pc.name, tl.read_log(session.pc)[-3000:]))


class WindowsX11Case(WaylandCase):
    """pc1: a Wayland session (`make_session`) and the Linux program in it;
    pc2: Tavlon.exe; pc3: the Linux program on its X display. Default
    settings (frames on)."""

    make_session = wayland.Session
    tools = ("sway", "wl-copy", "wl-paste", "setpriv")

    @classmethod
    def setUpClass(cls):
        need_programs(cls.tools)
        if not os.path.isfile(os.path.join(BUILD, "Tavlon.exe")):
            raise unittest.SkipTest("no Tavlon.exe in %s" % BUILD)
        cls.lab = Lab(pcs=3, build=BUILD, warm=False)
        cls.addClassCleanup(cls.lab.close)
        cls.wl, cls.win, cls.x = cls.lab.pcs
        cls.session = cls.make_session(cls.wl).start()
        cls.addClassCleanup(cls.session.close)
        started = {}
        t = threading.Thread(target=lambda: started.update(win=tp.start_tavlon(cls.win, BUILD)))
        t.start()
        cls.wl_proc = tl.start(cls.wl, session=cls.session)
        cls.x_proc = tl.start(cls.x)
        t.join()
        if "win" not in started:
            raise RuntimeError("Tavlon.exe did not start on %s" % cls.win.name)


class WaylandWindowsX11Test(WindowsX11Case):
    """sway on the Wayland PC."""

    def test_status_names_the_wayland_backend_and_no_x_is_needed(self):
        r = tl.run(self.wl, ["--status"], session=self.session)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("クリップボード: wayland (zwlr_data_control_manager_v1 2, WAYLAND_DISPLAY=%s)"
                      % self.session.socket, r.stdout)
        with open("/proc/%d/environ" % self.wl_proc.pid, "rb") as f:
            names = [v.split(b"=", 1)[0] for v in f.read().split(b"\0") if v]
        self.assertNotIn(b"DISPLAY", names)
        self.assertIn(b"WAYLAND_DISPLAY", names)
        self.assertIn("tavlon: clipboard wayland", tl.read_log(self.wl))

    def test_texts_cross_between_wayland_windows_and_x11_one_write_each(self):
        cases = [
            ("japanese and emoji", "クリップボード共有 日本語 😀🎉 %s"),
            ("several lines", "一行目 %s\nline two\n\nline four ✓"),
        ]
        for name, pattern in cases:
            text = pattern % tag()
            with self.subTest(name, direction="wayland to windows and x11"):
                self.settle()
                before = self.writes(self.x)
                self.session.copy(text)
                self.mark()
                self.assertEqual(tp.wait_paste(self.win, text), text, tp.read_log(self.win)[-2000:])
                self.assertEqual(wait_for(lambda: self.x.paste_text() == text and text, 10), text,
                                 tl.read_log(self.wl)[-2000:])
                time.sleep(0.4)
                self.assertEqual(self.writes(self.x) - before, 1)
            for source in (self.win, self.x):
                back = "%s from %s" % (pattern % tag(), source.name)
                with self.subTest(name, direction="%s to wayland" % source.name):
                    self.settle()
                    before = self.writes(self.wl)
                    source.copy_text(back)
                    self.mark()
                    self.assertWaylandPastes(self.session, back)
                    # What a Wayland program pastes is the text, byte for byte,
                    # in each text type offered.
                    self.assertEqual(self.session.paste_bytes("text/plain;charset=utf-8"),
                                     back.encode("utf-8"))
                    self.assertEqual(self.session.paste_bytes("UTF8_STRING"),
                                     back.encode("utf-8"))
                    time.sleep(0.4)
                    self.assertEqual(self.writes(self.wl) - before, 1)

    def test_a_received_copy_offers_every_text_type_and_latin1_string(self):
        text = "types §±° 日本 %s" % tag()
        self.settle()
        self.x.copy_text(text)
        self.mark()
        self.assertWaylandPastes(self.session, text)
        self.assertEqual(self.session.types(),
                         ["text/plain;charset=utf-8", "UTF8_STRING", "TEXT", "STRING"])
        self.assertEqual(self.session.paste_bytes("TEXT"), text.encode("utf-8"))
        self.assertEqual(self.session.paste_bytes("STRING"),
                         text.replace("日本", "??").encode("latin-1"))
        # Version 2 of data-control: it pastes with the middle button too.
        primary = self.session.run(["wl-paste", "-n", "--primary"])
        self.assertEqual(primary.stdout, text.encode("utf-8"), primary.stderr)

    def test_a_password_managers_secret_copy_stays_home(self):
        cases = [
            # hint data (None: no hint offered), sent
            (b"secret", False),
            (None, True),
            (b"accepted", True),
        ]
        for hint, sent in cases:
            with self.subTest(hint=hint):
                self.settle()
                text = "パスワード %s %s" % (hint, tag())
                types = {"text/plain;charset=utf-8": text.encode("utf-8")}
                if hint is not None:
                    types["x-kde-passwordManagerHint"] = hint
                before = tl.read_log(self.wl).count(SECRET)
                owner = wlclip.Owner(self.session.socket, types)
                try:
                    self.mark()
                    heard = wait_for(lambda: ("クリップボードの内容が変更された: " + text)
                                     in tl.read_log(self.wl), 5)
                    self.assertTrue(heard, tl.read_log(self.wl)[-2000:])
                    arrived = wait_for(lambda: WRITTEN + text in tl.read_log(self.x),
                                       3 if not sent else 10)
                    self.assertEqual(bool(arrived), sent, tl.read_log(self.wl)[-2000:])
                    self.assertEqual(tl.read_log(self.wl).count(SECRET) - before,
                                     0 if sent else 1)
                    # The text and the hint each once (UTF8_STRING, which it
                    # does not list, is never asked for).
                    want = ["text/plain;charset=utf-8"] + (
                        ["x-kde-passwordManagerHint"] if hint is not None else [])
                    self.assertEqual(owner.asked, want)
                finally:
                    owner.close()


class WaylandAloneTest(WaylandCase):
    """pc1: sway and the Linux program (started per test); pc2: a foreign
    peer that sends datagrams."""

    @classmethod
    def setUpClass(cls):
        need_programs()
        cls.lab = Lab(pcs=2, build=BUILD, warm=False)
        cls.addClassCleanup(cls.lab.close)
        cls.wl, cls.wire = cls.lab.pcs
        cls.peer = cls.lab.peer(cls.wire)

    def setUp(self):
        self.session = wayland.Session(self.wl).start()
        self.proc = None

    def tearDown(self):
        if self.proc is not None and self.proc.poll() is None:
            self.wl.kill(self.proc)
            self.proc.wait(10)
        self.session.end_copier()
        if self.session.proc.poll() is None:
            self.session.kill()

    def start(self, settings=None, **kw):
        self.proc = tl.start(self.wl, settings, session=self.session, **kw)
        return self.proc

    def test_the_compositor_gone_ends_the_program_with_code_1_and_one_line(self):
        self.start()
        self.session.kill()
        self.assertEqual(self.proc.wait(10), 1)
        out = tl.output(self.wl).strip().splitlines()
        self.assertEqual(out, ["tavlon: lost the connection to the Wayland compositor"])

    def test_the_desktop_is_chosen_from_the_environment_or_the_command_line(self):
        other = os.path.join(self.wl.dir, "elsewhere")  # no instance lock there
        os.makedirs(other, exist_ok=True)
        wayland.give_to_user(other)
        x_display = self.wl.display
        cases = [
            # name, arguments, environment, exit code, the one line on stderr
            ("neither desktop", [], {"WAYLAND_DISPLAY": None}, 1,
             "tavlon: no desktop to watch: neither WAYLAND_DISPLAY nor DISPLAY is set"),
            ("no compositor there", [], {"WAYLAND_DISPLAY": "/nonexistent/wayland-9"}, 1,
             "tavlon: cannot connect to the Wayland compositor "
             "(WAYLAND_DISPLAY=/nonexistent/wayland-9, no DISPLAY)"),
            ("x11 forced without a display", ["--backend", "x11"], {}, 1,
             "tavlon: cannot open the X display (DISPLAY=)"),
            ("wayland forced without a compositor", ["--backend=wayland"],
             {"WAYLAND_DISPLAY": "/nonexistent/wayland-9", "DISPLAY": x_display}, 1,
             "tavlon: cannot connect to the Wayland compositor "
             "(WAYLAND_DISPLAY=/nonexistent/wayland-9)"),
            ("an unknown backend", ["--backend", "mir"], {}, 2,
             "tavlon: option '--backend' takes wayland or x11"),
        ]
        for name, args, env, code, line in cases:
            with self.subTest(name):
                r = tl.run(self.wl, args, session=self.session,
                           env=dict(env, XDG_RUNTIME_DIR=other))
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertEqual(r.stderr.splitlines()[0], line)
                if code == 1:
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        # A compositor without data-control, as GNOME's: forced, that is the
        # end; else, where an X display is there, one line says so and the X
        # clipboard is used (GNOME's XWayland).
        bare = wayland.StandIn(self.wl, protocols=()).start()
        try:
            r = tl.run(self.wl, ["--backend", "wayland"], session=self.session,
                       env={"WAYLAND_DISPLAY": bare.socket, "XDG_RUNTIME_DIR": other})
            self.assertEqual((r.returncode, r.stderr.splitlines()), (1, [
                "tavlon: the Wayland compositor offers no data-control protocol "
                "(WAYLAND_DISPLAY=%s)" % bare.socket]))
            self.start(env={"WAYLAND_DISPLAY": bare.socket, "DISPLAY": x_display})
            self.assertEqual(bare.clients(), 2)
        finally:
            bare.close()
        self.assertEqual(tl.output(self.wl).strip().splitlines(), [
            "tavlon: the Wayland compositor offers no data-control protocol; using X11 through "
            "XWayland (DISPLAY=%s)" % x_display])
        self.assertIn("tavlon: clipboard x11", tl.read_log(self.wl))
        r = tl.run(self.wl, ["--status"], session=self.session)
        self.assertIn("クリップボード: x11 (DISPLAY=%s)" % x_display, r.stdout)
        text = "on x after all %s" % tag()
        self.peer.send(packet(text.encode()), port=PORT, to=self.wl.addr)
        self.assertEqual(wait_for(lambda: self.wl.paste_text() == text and text, 10), text)

    def test_the_user_unit_starts_the_program_in_a_wayland_session(self):
        # The unit's command with what the user manager of a Wayland session
        # hands it (no DISPLAY) and the unit's own Environment= lines.
        import configparser
        unit = configparser.ConfigParser(strict=False, interpolation=None)
        unit.optionxform = str
        unit.read(os.path.join(SOURCE, "packaging", "tavlon.service"))
        service = unit["Service"]
        self.assertEqual(service["ExecStart"].split()[0], "/usr/local/bin/tavlon")
        for section in unit.sections():
            for key, value in unit[section].items():
                if key.startswith(("Condition", "Assert")) or key == "Environment":
                    self.assertNotIn("DISPLAY", value, "%s=%s" % (key, value))
        env = dict(item.split("=", 1) for item in service.get("Environment", "").split())
        self.start({"NUM_SendFrames": 0}, args=service["ExecStart"].split()[1:], env=env)
        with self.peer.listen(PORT) as rec:
            text = "from the unit %s" % tag()
            self.session.copy(text)
            self.assertTrue(rec.wait(1, 5), tl.read_log(self.wl)[-1000:])
            self.assertEqual(rec.datagrams()[0][3], packet(text.encode()))
        # A lost compositor ends it with the code the unit restarts on.
        self.assertEqual(service["Restart"], "on-failure")
        self.session.kill()
        self.assertEqual(self.proc.wait(10), 1)

    def test_a_copy_without_a_usable_type_is_ignored_with_a_log_line(self):
        self.start()
        png = b"\x89PNG\r\n\x1a\n" + bytes(64)
        cases = [
            # name, types offered, types read, line in the log, datagram kinds
            ("nothing usable", {"image/bmp": b"BM", "application/x-other": b"x"}, [],
             "selection: 読めるテキストの形式がないので無視する: image/bmp, application/x-other",
             set()),
            # A picture alone is read, and offered (frames of kind 3) alone.
            ("a picture alone", {"image/png": png}, ["image/png"],
             "クリップボードの内容が変更された: (テキストなし)", {"Frame3"}),
        ]
        for name, types, asked, line, kinds in cases:
            with self.subTest(name):
                before = tl.read_log(self.wl).count(line)
                with self.peer.listen(PORT) as rec:
                    owner = wlclip.Owner(self.session.socket, types)
                    try:
                        self.assertTrue(wait_for(lambda: tl.read_log(self.wl).count(line)
                                                 > before, 5), tl.read_log(self.wl)[-2000:])
                        self.assertEqual(owner.asked, asked)
                    finally:
                        owner.close()
                    time.sleep(0.3)
                    sent = [frames.parse(d[3]) for d in rec.datagrams() if d[1] == self.wl.addr]
                    self.assertEqual({type(d).__name__ + str(getattr(d, "kind", ""))
                                      for d in sent}, kinds)
        # The program goes on: the next copy is read and sent.
        with self.peer.listen(PORT) as rec:
            self.session.copy("after the picture %s" % tag())
            self.assertTrue(rec.wait(1, 5))

    def test_a_large_copy_is_read_whole_and_a_source_that_never_closes_is_dropped(self):
        self.start({"NUM_ClpTextLen": 60000, "NUM_SendFrames": 0})
        # 200,000 bytes: several pipefuls, read as they come; the datagram
        # carries the first NUM_ClpTextLen of them.
        body = "".join("%06d " % i for i in range(200000 // 7 + 1))[:200000]
        with self.peer.listen(PORT) as rec:
            self.session.copy(body)
            self.assertTrue(rec.wait(1, 5), tl.read_log(self.wl)[-1000:])
            self.assertEqual([d[3] for d in rec.datagrams() if d[1] == self.wl.addr],
                             [packet(body[:60000].encode())])
        self.mark()
        self.settle()
        # A program that hands its text over but never closes its pipe.
        text = "never closed %s" % tag()
        owner = wlclip.Owner(self.session.socket, {"text/plain;charset=utf-8": text.encode()},
                             hold_open=True)
        try:
            with self.peer.listen(PORT) as rec:
                started = time.monotonic()
                gone = "selection: クリップボードの所有者が応答しない"
                self.assertTrue(wait_for(lambda: gone in tl.read_log(self.wl), 10))
                self.assertGreater(time.monotonic() - started, 4.0)
                self.assertEqual(owner.asked, ["text/plain;charset=utf-8"])
                self.assertEqual([d for d in rec.datagrams() if d[1] == self.wl.addr], [])
                # The next copy is read and sent as ever.
                after = "after the hang %s" % tag()
                self.session.copy(after)
                self.assertTrue(rec.wait(1, 5))
                self.assertEqual(rec.datagrams()[-1][3], packet(after.encode()))
        finally:
            owner.close()

    def test_a_paster_that_stops_reading_is_dropped_and_others_are_served(self):
        # 32,000 kana: 64,000 bytes of CP932 on the wire, 96,000 of UTF-8 on
        # the clipboard, more than a pipe holds.
        self.start({"NUM_ClpTextLen": 65535, "NUM_SendFrames": 0})
        text = "".join("あいうえおかきくけこ"[i % 10] for i in range(32000))
        self.peer.send(packet(text.encode("cp932")), port=PORT, to=self.wl.addr)
        self.assertWaylandPastes(self.session, text)
        watcher = wlclip.Watcher(self.session.socket)
        try:
            offer = watcher.selections[-1][1]
            stuck = watcher.ask(offer, "text/plain;charset=utf-8")
            started = time.monotonic()
            # While that reader holds its pipe full, a paste gets it whole.
            self.assertEqual(self.session.paste_bytes(), text.encode("utf-8"))
            drop = "selection: 貼り付け先が読まないので打ち切る"
            self.assertTrue(wait_for(lambda: drop in tl.read_log(self.wl), 10),
                            tl.read_log(self.wl)[-2000:])
            waited = time.monotonic() - started
            self.assertGreater(waited, 4.0)
            # The stuck reader got what its pipe held, then the end.
            got = b""
            while True:
                chunk = os.read(stuck, 1 << 20)
                if not chunk:
                    break
                got += chunk
            os.close(stuck)
            self.assertLess(len(got), len(text.encode("utf-8")))
            self.assertEqual(got, text.encode("utf-8")[:len(got)])
        finally:
            watcher.close()


class WaylandContentTest(unittest.TestCase):
    """One lab PC with sway: the Wayland clipboard backend alone in
    `selection_probe --wayland` (no network socket), wl-copy, wl-paste and
    the tests' own data-control client as the other programs: a 1 MB text,
    HTML and a 3 MB picture, through pipes, both ways."""

    @classmethod
    def setUpClass(cls):
        need_programs()
        cls.probe = os.path.join(tl.linux_build(), "selection_probe")
        if not os.access(cls.probe, os.X_OK):
            raise unittest.SkipTest("no %s" % cls.probe)
        from test_linux_content import big_text, picture
        cls.lab = Lab(pcs=1, build=BUILD, warm=False)
        cls.addClassCleanup(cls.lab.close)
        cls.pc = cls.lab.pcs[0]
        cls.session = wayland.Session(cls.pc).start()
        cls.files = os.path.join(cls.pc.dir, "files")
        os.makedirs(cls.files, exist_ok=True)
        cls.text = big_text(1 << 20)
        cls.html = ("<p><b>太字</b> and <i>italic</i> 😀</p>" * 2000).encode("utf-8")
        cls.png = picture(1000, 1000, noise=True)  # about 3 MB

    def start_probe(self, args):
        wayland.give_to_user(self.files)
        p = self.pc.start(wayland.as_user([self.probe, "--wayland"] + args, self.session.env()),
                          stdout=subprocess.PIPE, _warm=False)
        self.addCleanup(self.end, p)
        self.assertEqual(p.stdout.readline().strip(), b"ready", "the probe did not start")
        return p

    def end(self, p):
        if p.poll() is None:
            self.pc.kill(p)
        p.wait(10)
        p.stdout.close()

    def file(self, name, data=None):
        path = os.path.join(self.files, name)
        if data is not None:
            with open(path, "wb") as f:
                f.write(data)
        return path

    def test_each_kind_is_read_through_its_pipe_up_to_the_limit(self):
        cases = [
            # name, what copies (wl-copy type, or the tests' owner), type read,
            # limit, bytes expected
            ("1 MB text from wl-copy", "text/plain;charset=utf-8", "UTF8_STRING", None,
             self.text),
            ("3 MB picture from wl-copy", "image/png", "image/png", None, self.png),
            ("HTML beside a text", "owner", "text/html", None, self.html),
            ("the text cut at the limit, one byte telling more was there", "owner",
             "text/plain;charset=utf-8", 300000, self.text[:300001]),
        ]
        for name, copier, target, limit, want in cases:
            with self.subTest(name):
                out = self.file("read-" + tag())
                p = self.start_probe(["read", target, out] + ([str(limit)] if limit else []))
                owner = None
                if copier == "owner":
                    owner = wlclip.Owner(self.session.socket, {
                        "text/plain;charset=utf-8": self.text, "text/html": self.html})
                else:
                    self.session.copy(want, mime=copier)
                try:
                    self.assertEqual(p.wait(30), 0)
                finally:
                    if owner is not None:
                        owner.close()
                with open(out, "rb") as f:
                    got = f.read()
                self.assertEqual(len(got), len(want))
                self.assertEqual(got, want)

    def test_a_copy_of_every_kind_is_served_to_each_paste(self):
        p = self.start_probe(["own", "--text", self.file("t", self.text), "--html",
                              self.file("h", self.html), "--png", self.file("p", self.png)])
        self.assertEqual(self.session.types(), ["text/plain;charset=utf-8", "UTF8_STRING",
                                                "TEXT", "STRING", "text/html", "image/png"])
        for mime, want in [("text/plain;charset=utf-8", self.text), ("UTF8_STRING", self.text),
                           ("text/html", self.html), ("image/png", self.png)]:
            with self.subTest(mime):
                self.assertEqual(self.session.paste_bytes(mime), want)
        # Another program's copy ends the probe's ownership.
        self.session.copy("someone else %s" % tag())
        self.assertEqual(p.wait(10), 0)


class WaylandContentLanTest(WaylandCase):
    """pc1: sway and the Linux program on Wayland; pc2: the Linux program on
    its X display; defaults (offers on). A 1 MB text and a 3 MB picture copied
    on one PC paste whole on the other, both ways, one pull each."""

    @classmethod
    def setUpClass(cls):
        need_programs()
        from test_linux_content import big_text, picture
        cls.lab = Lab(pcs=2, build=BUILD, warm=False)
        cls.addClassCleanup(cls.lab.close)
        cls.wl, cls.x = cls.lab.pcs
        cls.session = wayland.Session(cls.wl).start()
        cls.procs = [tl.start(cls.wl, session=cls.session), tl.start(cls.x)]
        cls.text = big_text(1 << 20).replace(b"\r\n", b"\n")  # the desktops' line ends
        cls.png = picture(1000, 1000, noise=True)

    @staticmethod
    def pulls(pc):
        return tl.read_log(pc).count("ClipBoardRecvCallBackFunc: pulled")

    def test_a_1_mb_text_and_a_picture_cross_both_ways(self):
        import xsel
        from test_linux_content import wait_kind
        cases = [
            # name, mime type copied, X target pasted
            ("1 MB text", "text/plain;charset=utf-8", "UTF8_STRING", self.text),
            ("3 MB picture", "image/png", "image/png", self.png),
        ]
        for name, mime, target, data in cases:
            with self.subTest(name, direction="wayland to x11"):
                self.settle()
                before = self.pulls(self.x)
                self.session.copy(data, mime=mime)
                got = wait_kind(self.x, target, data, timeout=30)
                self.mark()
                self.assertTrue(got == data, "%s: %s\n%s" % (
                    target, None if got is None else len(got), tl.read_log(self.wl)[-1500:]))
                time.sleep(0.4)
                self.assertEqual(self.pulls(self.x) - before, 1)
            with self.subTest(name, direction="x11 to wayland"):
                self.settle()
                before = self.pulls(self.wl)
                owner = xsel.ContentOwner(self.x.display, {target: data})
                try:
                    # The same bytes are already on this clipboard (its own
                    # copy of the step before): the owner stays until the
                    # pull has ended, as a user's program would.
                    wait_for(lambda: self.pulls(self.wl) > before, 30)
                    got = wait_for(lambda: self.session.paste_bytes(mime) == data, 30)
                    self.mark()
                    self.assertTrue(got, tl.read_log(self.wl)[-1500:])
                finally:
                    owner.close()
                time.sleep(0.4)
                self.assertEqual(self.pulls(self.wl) - before, 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
