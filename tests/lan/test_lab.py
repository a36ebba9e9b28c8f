"""Self-tests of the virtual LAN tool (tools/lan): the network between PCs,
each PC's own display and clipboard, screenshots, the refusal to run a
program outside the lab's namespaces, two labs side by side, the desktop
helpers (wintool, tray) against tests/hosts/tray_probe.exe, and teardown on
every way out: close, an exception, SIGTERM and SIGKILL of the test process.
"""

import json
import os
import re
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time
import unittest
import zlib

SOURCE = os.environ.get("TAVLON_SOURCE") or os.path.dirname(os.path.dirname(
    os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("TAVLON_BUILD") or os.path.join(SOURCE, "build", "win32")
sys.path.insert(0, os.path.join(SOURCE, "tools"))

from lan import (Lab, LabError, NoClipboardText, WintoolError, guarded_argv,  # noqa: E402
                 namespaces)
from lan import images, lab as lab_module  # noqa: E402

PORT = 12345
JAPANESE = "クリップボード共有テスト"
PROBE_TITLE = "トレイ試験 probe"
RED, BLUE = (255, 0, 0), (0, 0, 255)


def pid_alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().decode(errors="replace")
    except OSError:
        return ""


def processes_mentioning(*needles):
    """Pids whose command line or environment contains one of `needles`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        blob = b""
        for part in ("cmdline", "environ"):
            try:
                with open("/proc/%s/%s" % (entry, part), "rb") as f:
                    blob += f.read()
            except OSError:
                pass
        if any(n.encode() in blob for n in needles) and pid_alive(int(entry)):
            found.append(int(entry))
    return found


class Snapshot:
    """What a run consists of, taken while it is up, to check it is all gone."""

    def __init__(self, lab):
        self.run_id = lab.run_id
        self.run_dir = lab.dir
        self.namespaces = [lab.bridge_ns] + [pc.ns for pc in lab.pcs]
        self.pids = [pc.xvfb.pid for pc in lab.pcs] + [lab._reaper.pid]
        for ns in self.namespaces:
            self.pids += lab_module.namespace_pids(ns)
        self.server_dirs = [d for d in (lab_module.wine_server_dir(pc.prefix) for pc in lab.pcs)
                            if d is not None]

    @classmethod
    def from_dict(cls, d):
        s = cls.__new__(cls)
        s.__dict__.update(d)
        return s

    def leftovers(self):
        left = []
        live = set(namespaces())
        left += ["namespace " + ns for ns in self.namespaces if ns in live]
        left += ["pid %d" % p for p in self.pids if pid_alive(p)]
        left += ["process %d" % p for p in processes_mentioning(self.run_dir,
                                                                "tavlon-" + self.run_id)]
        left += [p for p in self.server_dirs if os.path.exists(p)]
        if os.path.exists(self.run_dir):
            left.append(self.run_dir)
        return left


def wait_gone(snapshot, timeout=60):
    deadline = time.monotonic() + timeout
    while snapshot.leftovers() and time.monotonic() < deadline:
        time.sleep(0.2)
    return snapshot.leftovers()


class Lines:
    """Lines a started program writes to its stdout, read in the background."""

    def __init__(self, proc):
        self.q = queue.Queue()
        threading.Thread(target=self._read, args=(proc.stdout,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self.q.put(line.decode("utf-8", "replace").strip())

    def expect(self, text, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no line %r within %d s" % (text, timeout))
            try:
                if self.q.get(timeout=left) == text:
                    return
            except queue.Empty:
                pass


class NetworkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = Lab(pcs=3, build=BUILD, warm=False)

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def test_pcs_have_own_namespace_address_and_route(self):
        seen = set()
        for pc in self.lab.pcs:
            ident = pc.run(["ip", "netns", "identify"]).stdout.strip()
            self.assertEqual(ident, pc.ns)
            addrs = pc.run(["ip", "-4", "-o", "addr", "show", "dev", "eth0"]).stdout
            self.assertIn(pc.addr + "/24", addrs)
            self.assertIn("default dev eth0", pc.run(["ip", "route"]).stdout)
            seen.add(pc.addr)
        self.assertEqual(len(seen), 3)
        self.assertTrue(all(a.startswith(self.lab.subnet + ".") for a in seen))

    def test_broadcast_reaches_every_pc_including_the_sender(self):
        a, b, c = self.lab.pcs
        payloads = [b"", b"hello\x00\xff", bytes(range(256)) * 255 + b"x" * 227]
        self.assertEqual(len(payloads[2]), 65507)
        with self.lab.peer(a).listen(PORT) as ra, self.lab.peer(b).listen(PORT) as rb, \
                self.lab.peer(c).listen(PORT) as rc:
            sender = self.lab.peer(a)
            # From the very port a's listener holds: the peer shares it.
            for p in payloads:
                self.assertEqual(sender.send(p, port=PORT, to="broadcast", sport=PORT), 1)
            for rec in (ra, rb, rc):
                self.assertTrue(rec.wait(3, 10), rec.datagrams())
                got = rec.datagrams()
                self.assertEqual([d[3] for d in got], payloads)
                self.assertEqual({(d[1], d[2]) for d in got}, {(a.addr, PORT)})

    def test_unicast_reaches_only_its_pc(self):
        a, b, c = self.lab.pcs
        with self.lab.peer(b).listen(PORT) as rb, self.lab.peer(c).listen(PORT) as rc:
            self.lab.peer(a).send(b"to b only", port=PORT, to=b.addr)
            self.assertTrue(rb.wait(1, 10))
            time.sleep(0.3)
            self.assertEqual([d[3] for d in rb.datagrams()], [b"to b only"])
            self.assertEqual(rb.datagrams()[0][1], a.addr)
            self.assertEqual(rc.datagrams(), [])

    def test_send_many_delivers_in_order_and_shares_a_bound_port(self):
        a, b = self.lab.pcs[:2]
        burst = [b"%05d" % i + b"." * (i % 700) for i in range(3000)]
        with self.lab.peer(b).listen(PORT) as first, self.lab.peer(b).listen(PORT) as second:
            t0 = time.monotonic()
            self.assertEqual(self.lab.peer(a).send_many(burst, port=PORT, to="broadcast"), 3000)
            for rec in (first, second):
                self.assertTrue(rec.wait(3000, 20), len(rec.datagrams()))
                self.assertEqual([d[3] for d in rec.datagrams()], burst)
                times = [d[0] for d in rec.datagrams()]
                self.assertEqual(times, sorted(times))
                self.assertGreaterEqual(times[0], t0)

    def test_peer_refuses_what_udp_cannot_carry(self):
        with self.assertRaises(ValueError):
            self.lab.peer(self.lab.pcs[0]).send(b"x" * 65508, port=PORT)

    def test_peer_runs_by_hand_inside_a_pc(self):
        a, b = self.lab.pcs[:2]
        with self.lab.peer(b).listen(PORT) as rec:
            r = a.run([sys.executable, "-m", "lan.peer", "send", "--port", PORT, "--to", b.addr,
                       "--hex", "00ff41"])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(rec.wait(1, 10))
            self.assertEqual(rec.datagrams()[0][3], b"\x00\xffA")

    def test_clipboard_round_trip_stays_on_its_own_display(self):
        a, b, c = self.lab.pcs
        text = JAPANESE + "\n二行目 line 2\n"
        a.copy_text(text)
        self.assertEqual(a.paste_text(), text)
        with self.assertRaises(NoClipboardText):
            b.paste_text()
        c.copy_text("other")
        a.copy_text("replaced " + JAPANESE)
        self.assertEqual(a.paste_text(), "replaced " + JAPANESE)
        self.assertEqual(c.paste_text(), "other")
        owners = [pc._clip_owner for pc in (a, c)]
        self.assertTrue(all(o.poll() is None for o in owners))

    def test_screenshot_is_a_png_of_the_screen(self):
        path = os.path.join(self.lab.dir, "shot.png")
        self.assertEqual(self.lab.pcs[0].screenshot(path), (1024, 768))
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(images.read_png_size(data), (1024, 768))
        idat = b""
        at = 8
        while at < len(data):
            n = int.from_bytes(data[at:at + 4], "big")
            kind = data[at + 4:at + 8]
            if kind == b"IDAT":
                idat += data[at + 8:at + 8 + n]
            self.assertEqual(zlib.crc32(data[at + 4:at + 8 + n]),
                             int.from_bytes(data[at + 8 + n:at + 12 + n], "big"))
            at += 12 + n
        self.assertEqual(len(zlib.decompress(idat)), 768 * (1 + 1024 * 3))


class RefusalTest(unittest.TestCase):
    def test_guard_refuses_outside_the_expected_namespace(self):
        with Lab(pcs=1, build=BUILD, warm=False) as lab:
            pc = lab.pcs[0]
            marker = os.path.join(lab.dir, "ran")
            # In the root namespace and in another of the lab's namespaces.
            for argv in (guarded_argv(pc.ns, ["touch", marker])[4:],
                         ["ip", "netns", "exec", lab.bridge_ns]
                         + guarded_argv(pc.ns, ["touch", marker])[4:]):
                r = subprocess.run(argv, capture_output=True, text=True)
                self.assertEqual(r.returncode, lab_module.GUARD_REFUSED, r.stderr)
                self.assertIn("refusing", r.stderr)
                self.assertFalse(os.path.exists(marker))
            self.assertEqual(pc.run(["touch", marker]).returncode, 0)
            self.assertTrue(os.path.exists(marker))
            # A Windows program through the guard, outside: Wine never starts.
            exe = pc.install(lab.host_program("tray_probe"))
            r = subprocess.run(guarded_argv(pc.ns, ["wine", exe])[4:], env=pc.env,
                               capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, lab_module.GUARD_REFUSED, r.stderr)
            server_dir = lab_module.wine_server_dir(pc.prefix)
            self.assertFalse(server_dir is not None and os.path.exists(server_dir), server_dir)
            self.assertEqual(processes_mentioning(pc.prefix), [])
            # An .exe always goes through Wine inside the PC.
            self.assertEqual(pc._argv(["x.EXE"])[:4], ["ip", "netns", "exec", pc.ns])
            self.assertEqual(pc._argv(["x.EXE"])[-2:], ["wine", "x.EXE"])
        with self.assertRaises(LabError):
            pc.start(["/bin/true"])
        with self.assertRaises(LabError):
            pc.run([os.path.join(BUILD, "Tavlon.exe")])


CHILD = textwrap.dedent("""
    import json, os, sys, time
    sys.path.insert(0, sys.argv[1])
    from lan import Lab
    sys.path.insert(0, sys.argv[2])
    from test_lab import Snapshot
    lab = Lab(pcs=2, build=sys.argv[3])
    a = lab.pcs[0]
    a.start([lab.host_program("tray_probe")])
    a.copy_text("x")
    lab.peer(lab.pcs[1]).listen(12345)
    a.find_window(title="トレイ試験 probe", timeout=20)
    print(json.dumps(Snapshot(lab).__dict__), flush=True)
    if sys.argv[4] == "raise":
        with lab:
            raise ValueError("a test failing")
    time.sleep(600)
""")


class SegmentsTest(unittest.TestCase):
    """PCs with two interfaces on two bridges, and both kinds of default
    route: pc1 has eth0 on segment 0 and eth1 on segment 1 (route without a
    gateway), pc2 is on segment 0 (route through .1), pc3 on segment 1, pc4
    has two interfaces on segment 0."""

    @classmethod
    def setUpClass(cls):
        cls.lab = Lab(pcs=4, build=BUILD, warm=False,
                      segments=[(0, 1), (0,), (1,), (0, 0)], routes=["dev", "via", "dev", "dev"])
        cls.a, cls.b, cls.c, cls.d = cls.lab.pcs

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def test_interfaces_addresses_and_routes(self):
        s0, s1 = self.lab.subnets
        self.assertNotEqual(s0, s1)
        cases = [
            (self.a, [("eth0", s0), ("eth1", s1)], "default dev eth0"),
            (self.b, [("eth0", s0)], "default via %s.1 dev eth0 onlink" % s0),
            (self.c, [("eth0", s1)], "default dev eth0"),
            (self.d, [("eth0", s0), ("eth1", s0)], "default dev eth0"),
        ]
        for pc, devices, route in cases:
            with self.subTest(pc.name):
                self.assertEqual([(dev, addr.rsplit(".", 1)[0]) for dev, addr, _seg
                                  in pc.interfaces], devices)
                for dev, addr, _seg in pc.interfaces:
                    self.assertIn(addr + "/24", pc.ip("-4", "-o", "addr", "show", "dev", dev))
                self.assertIn(route, pc.ip("route"))
                self.assertEqual(pc.addr, pc.interfaces[0][1])
        self.assertEqual(len(set(self.d.addrs)), 2)

    def test_each_broadcast_reaches_its_own_segment(self):
        s0, s1 = self.lab.subnets
        # As on Windows with several adapters: 255.255.255.255 leaves by the
        # default route's interface only; a directed broadcast by its own.
        cases = [("255.255.255.255", {self.b.name}),
                 (s0 + ".255", {self.b.name}),
                 (s1 + ".255", {self.c.name})]
        recorders = {pc.name: self.lab.peer(pc).listen(PORT) for pc in (self.b, self.c)}
        try:
            sender = self.lab.peer(self.a)
            for n, (to, reached) in enumerate(cases):
                with self.subTest(to):
                    payload = b"to %s" % to.encode()
                    sender.send(payload, port=PORT, to=to)
                    for name in reached:
                        self.assertTrue(recorders[name].wait(1, 10))
                    # A marker broadcast on both segments after it: anything the
                    # first could still bring has arrived before the marker.
                    for marker_to in (s0 + ".255", s1 + ".255"):
                        sender.send(b"marker %d" % n, port=PORT, to=marker_to)
                    for name, rec in recorders.items():
                        self.assertTrue(rec.wait(1, 10))
                        deadline = time.monotonic() + 10
                        while (b"marker %d" % n not in [d[3] for d in rec.datagrams()]
                               and time.monotonic() < deadline):
                            time.sleep(0.05)
                        got = [d[3] for d in rec.datagrams()]
                        self.assertEqual(payload in got, name in reached, (name, got))
                        self.assertEqual(got.count(payload), 1 if name in reached else 0)
        finally:
            for rec in recorders.values():
                rec.close()

    def test_addresses_come_and_go(self):
        s1 = self.lab.subnets[1]
        extra = s1 + ".77/24"
        self.c.add_address(extra)
        self.assertIn(extra, self.c.ip("-4", "-o", "addr", "show", "dev", "eth0"))
        self.c.remove_address(extra)
        self.assertNotIn(extra, self.c.ip("-4", "-o", "addr", "show", "dev", "eth0"))

    def test_window_manager_gives_windows_captions(self):
        pc = self.b
        pc.start_window_manager()
        pc.start_window_manager()  # once only
        wm = pc.window_manager
        self.assertIsNone(wm.poll())
        r = pc._x(["xprop", "-root", "_NET_WM_NAME", "_NET_SUPPORTING_WM_CHECK"])
        self.assertIn("window id", r.stdout)
        # An X window that asks for no frame of its own gets openbox's frame:
        # its parent is no longer the root.
        p = subprocess.Popen(["xlogo"], env=pc._xenv(),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
        try:
            # Asked of xlogo's own window (a walk of the whole tree can die
            # on a window that goes away meanwhile): openbox has reparented
            # it into its frame when its parent is no longer the root.
            deadline = time.monotonic() + 15
            framed = False
            info = ""
            while time.monotonic() < deadline and not framed:
                info = pc._x(["xwininfo", "-name", "xlogo", "-tree"]).stdout
                root = re.search(r"Root window id: (0x[0-9a-f]+)", info)
                parent = re.search(r"Parent window id: (0x[0-9a-f]+)", info)
                framed = bool(root and parent and root.group(1) != parent.group(1))
                time.sleep(0.1)
            self.assertTrue(framed, info)
        finally:
            p.kill()
            p.wait()


class RouterTest(unittest.TestCase):
    """Two segments joined by the lab's router, and hosts files per PC: pc1
    on segment 0, pc2 and pc3 on segment 1."""

    @classmethod
    def setUpClass(cls):
        cls.lab = Lab(pcs=3, build=BUILD, warm=False, router=True, names=True,
                      segments=[(0,), (1,), (1,)])
        cls.addClassCleanup(cls.lab.close)
        cls.a, cls.b, cls.c = cls.lab.pcs

    def heard(self, sends, listeners):
        """Runs `sends` (a function) while each PC of `listeners` listens;
        then a marker from each listener's own segment is waited for, so
        anything the sends could still bring has come. {pc name: payloads}."""
        recorders = {pc.name: self.lab.peer(pc).listen(PORT) for pc in listeners}
        try:
            sends()
            for pc in listeners:
                self.lab.peer(pc).send(b"marker", port=PORT, to=pc.addr)
                rec = recorders[pc.name]
                deadline = time.monotonic() + 10
                while (b"marker" not in [d[3] for d in rec.datagrams()]
                       and time.monotonic() < deadline):
                    time.sleep(0.05)
            return {name: [d[3] for d in rec.datagrams() if d[3] != b"marker"]
                    for name, rec in recorders.items()}
        finally:
            for rec in recorders.values():
                rec.close()

    def test_unicast_crosses_the_router_and_no_broadcast_does(self):
        s0, s1 = self.lab.subnets
        sender = self.lab.peer(self.a)

        def sends():
            sender.send(b"unicast", port=PORT, to=self.b.addr)
            for to in ("255.255.255.255", s0 + ".255", s1 + ".255"):
                sender.send(b"broadcast " + to.encode(), port=PORT, to=to)

        got = self.heard(sends, [self.b, self.c])
        self.assertEqual(got[self.b.name], [b"unicast"])
        self.assertEqual(got[self.c.name], [])
        # ... and the other way, from the same port: a's address is the source.
        with self.lab.peer(self.a).listen(PORT) as rec:
            self.lab.peer(self.b).send(b"back", port=PORT, to=self.a.addr, sport=PORT)
            self.assertTrue(rec.wait(1, 10))
            self.assertEqual([(d[1], d[3]) for d in rec.datagrams()], [(self.b.addr, b"back")])

    def test_each_pc_has_its_own_names_and_no_lookup_leaves_the_lab(self):
        self.a.set_hosts({"b.lab": self.b.addr})
        r = self.a.run(["getent", "hosts", "b.lab"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.split()[0], self.b.addr)
        self.assertNotEqual(self.b.run(["getent", "hosts", "b.lab"]).returncode, 0)
        # Not in the hosts file: the resolver asks the PC's own loopback,
        # where nothing answers, and fails at once.
        started = time.monotonic()
        self.assertNotEqual(self.a.run(["getent", "hosts", "nosuch.example"]).returncode, 0)
        self.assertLess(time.monotonic() - started, 5)
        with open(os.path.join(self.a.etc_dir, "resolv.conf")) as f:
            self.assertEqual(f.read().split()[:2], ["nameserver", "127.0.0.1"])
        # A change of the file is seen by the next lookup.
        self.a.set_hosts({"b.lab": self.c.addr})
        self.assertEqual(self.a.run(["getent", "hosts", "b.lab"]).stdout.split()[0],
                         self.c.addr)

    def test_a_moved_address_keeps_its_routes(self):
        new = self.c.change_address(88)
        self.assertEqual(self.c.addr, new)
        got = self.heard(lambda: self.lab.peer(self.a).send(b"moved", port=PORT, to=new),
                         [self.c])
        self.assertEqual(got[self.c.name], [b"moved"])

    def test_teardown_from_the_manifest_removes_router_and_hosts_files(self):
        with Lab(pcs=1, build=BUILD, warm=False, router=True, names=True) as lab:
            etc = lab.pcs[0].etc_dir
            self.assertTrue(os.path.isfile(os.path.join(etc, "hosts")))
            self.assertIn(lab.router_ns, namespaces())
            # What the reaper does with the manifest when the test dies.
            lab_module.teardown(lab._manifest())
            self.assertFalse(os.path.exists(etc))
            self.assertNotIn(lab.router_ns, namespaces())
        # /etc/netns itself goes with the last lab that had files there.
        if not self.lab.closed:
            self.assertTrue(os.path.isdir(self.a.etc_dir))


class TeardownTest(unittest.TestCase):
    def run_child(self, mode, sig=None):
        p = subprocess.Popen([sys.executable, "-c", CHILD, os.path.join(SOURCE, "tools"),
                              os.path.dirname(os.path.abspath(__file__)), BUILD, mode],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            line = p.stdout.readline()
            self.assertTrue(line, p.stderr.read() if p.poll() is not None else "no snapshot")
            snap = Snapshot.from_dict(json.loads(line))
            self.assertTrue(all(ns in namespaces() for ns in snap.namespaces))
            self.assertTrue(len(snap.pids) > 5, snap.pids)  # Xvfb, reaper, Wine, listener
            if sig is not None:
                p.send_signal(sig)
            code = p.wait(120)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stdout.close()
            p.stderr.close()
        return code, snap

    def test_close_ends_every_process_namespace_and_file(self):
        with Lab(pcs=2, build=BUILD) as lab:
            a = lab.pcs[0]
            a.start([lab.host_program("tray_probe")])
            self.assertIsNotNone(a.find_window(title=PROBE_TITLE, timeout=20))
            a.copy_text(JAPANESE)
            rec = lab.peer(lab.pcs[1]).listen(PORT)
            snap = Snapshot(lab)
            self.assertTrue(any("wineserver" in cmdline(p) for p in snap.pids))
            # Each PC's running Wine server has a directory of its own, named
            # by the PC's prefix.
            self.assertEqual(len(set(snap.server_dirs)), len(lab.pcs), snap.server_dirs)
            self.assertTrue(all(os.path.isdir(d) for d in snap.server_dirs))
        self.assertEqual(snap.leftovers(), [])
        rec.close()

    def test_teardown_after_an_exception(self):
        code, snap = self.run_child("raise")
        self.assertEqual(code, 1)
        self.assertEqual(snap.leftovers(), [])

    def test_teardown_after_sigterm(self):
        code, snap = self.run_child("sleep", signal.SIGTERM)
        self.assertEqual(code, -signal.SIGTERM)
        self.assertEqual(snap.leftovers(), [])

    def test_reaper_tears_down_after_sigkill(self):
        code, snap = self.run_child("sleep", signal.SIGKILL)
        self.assertEqual(code, -signal.SIGKILL)
        self.assertEqual(wait_gone(snap), [])

    def test_kept_run_directory_but_nothing_running(self):
        with Lab(pcs=1, build=BUILD, warm=False, keep=True) as lab:
            snap = Snapshot(lab)
        try:
            self.assertTrue(os.path.isfile(os.path.join(snap.run_dir, "lab.json")))
            self.assertTrue(os.path.isdir(os.path.join(snap.run_dir, "pc1", "logs")))
            self.assertEqual(snap.leftovers(), [snap.run_dir])
        finally:
            subprocess.run(["rm", "-rf", lab.dir])

    def test_two_labs_at_once_do_not_meet(self):
        with Lab(pcs=1, build=BUILD, warm=False) as one, \
                Lab(pcs=1, build=BUILD, warm=False) as two:
            self.assertNotEqual(one.run_id, two.run_id)
            self.assertNotEqual(one.pcs[0].ns, two.pcs[0].ns)
            self.assertNotEqual(one.pcs[0].display, two.pcs[0].display)
            with one.peer(one.pcs[0]).listen(PORT) as r1, \
                    two.peer(two.pcs[0]).listen(PORT) as r2:
                one.peer(one.pcs[0]).send(b"one", port=PORT)
                two.peer(two.pcs[0]).send(b"two", port=PORT)
                self.assertTrue(r1.wait(1, 10) and r2.wait(1, 10))
                time.sleep(0.3)
                self.assertEqual([d[3] for d in r1.datagrams()], [b"one"])
                self.assertEqual([d[3] for d in r2.datagrams()], [b"two"])
            one.pcs[0].copy_text("one")
            two.pcs[0].copy_text("two")
            self.assertEqual(one.pcs[0].paste_text(), "one")
            snap_one = Snapshot(one)
            one.close()
            self.assertEqual(snap_one.leftovers(), [])
            self.assertEqual(two.pcs[0].paste_text(), "two")


class DesktopTest(unittest.TestCase):
    """wintool and the tray helpers against tray_probe.exe."""

    @classmethod
    def setUpClass(cls):
        cls.lab = Lab(pcs=1, build=BUILD)
        cls.pc = cls.lab.pcs[0]

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def setUp(self):
        self.proc = self.pc.start([self.lab.host_program("tray_probe")], stdout=subprocess.PIPE)
        self.out = Lines(self.proc)
        self.out.expect("ready")
        self.win = self.pc.find_window(title=PROBE_TITLE, timeout=20)
        self.assertIsNotNone(self.win)

    def tearDown(self):
        if self.proc.poll() is None:
            self.pc.wintool("post", "0x%x" % self.win.hwnd, 0x10, 0, 0)  # WM_CLOSE
            self.assertEqual(self.pc.wait_exit(self.proc, 20), 0)

    def colour_count(self, colour):
        w, h, rows = self.pc.tray_pixels()
        return sum(1 for row in rows for px in row if px == colour)

    def test_pc_runs_windows_programs_in_code_page_932(self):
        self.assertEqual(self.pc.wintool("acp"), "932 932 0411\n")
        self.assertEqual(self.pc.wintool("echo", "試験").split("\t")[0].split()[0], "試験")

    def test_find_by_japanese_title_and_class(self):
        self.assertEqual(self.win.title, PROBE_TITLE)
        self.assertEqual(self.win.cls, "TavlonTrayProbe")
        self.assertEqual(self.win.rect, (200, 150, 520, 350))
        self.assertTrue(self.win.visible)
        by_class = self.pc.find_window(cls="TavlonTrayProbe")
        self.assertEqual(by_class.hwnd, self.win.hwnd)
        self.assertIsNone(self.pc.find_window(title="無い窓"))
        t0 = time.monotonic()
        self.assertIsNone(self.pc.find_window(cls="NoSuchClass", timeout=1))
        self.assertGreaterEqual(time.monotonic() - t0, 1)
        self.assertIn(self.win.hwnd, [w.hwnd for w in self.pc.windows()])

    def test_controls_texts_checks_and_focus(self):
        controls = {c.id: c for c in self.pc.controls(self.win.hwnd)}
        self.assertEqual(sorted(controls), [101, 102, 103])
        self.assertEqual((controls[101].cls, controls[101].text, controls[101].checked),
                         ("Edit", "編集テキスト", None))
        self.assertEqual((controls[102].text, controls[102].checked), ("チェック", 1))
        self.assertEqual(controls[103].text, "OK")
        self.assertEqual(controls[102].style & 0xF, 3)  # BS_AUTOCHECKBOX
        self.assertEqual(self.pc.wintool("text", "0x%x" % self.win.hwnd, 101), "編集テキスト\n")
        focus = self.pc.wintool("focus", "0x%x" % self.win.hwnd).split("\t")
        self.assertEqual(int(focus[1]), 101)
        self.assertEqual(self.pc.wintool("topmost", "0x%x" % self.win.hwnd), "0\n")
        self.assertEqual(self.pc.wintool("visible", "0x%x" % self.win.hwnd), "1\n")
        self.assertEqual(self.pc.wintool("workarea").split(), ["0", "0", "1024", "768"])
        hidden = self.pc.find_window(title="隠れ窓 hidden")
        self.assertEqual((hidden.visible, hidden.rect), (False, (600, 500, 700, 550)))
        self.assertEqual(self.pc.wintool("topmost", "0x%x" % hidden.hwnd), "1\n")
        self.assertEqual(self.pc.wintool("visible", "0x%x" % hidden.hwnd), "0\n")
        self.assertEqual(self.pc.wintool("rect", "0x%x" % hidden.hwnd), "600 500 700 550\n")
        with self.assertRaises(WintoolError) as e:
            self.pc.wintool("rect", "0x7ffffff0")
        self.assertEqual(e.exception.returncode, 1)

    def test_clicks_typing_and_cursor(self):
        controls = {c.id: c for c in self.pc.controls(self.win.hwnd)}
        l, t, r, b = controls[103].rect
        self.pc.click_at((l + r) // 2, (t + b) // 2)
        self.out.expect("click 103")
        self.assertEqual(self.pc.wintool("cursor").split(), [str((l + r) // 2), str((t + b) // 2)])
        l, t, r, b = controls[101].rect
        self.pc.click_at((l + r) // 2, (t + b) // 2)
        self.pc.key("End")
        self.pc.type_text(" typed 1234")
        self.pc.key("BackSpace")
        want = "編集テキスト typed 123\n"
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            text = self.pc.wintool("text", "0x%x" % self.win.hwnd, 101)
            if text == want:
                break
            time.sleep(0.1)
        self.assertEqual(text, want)

    def test_tray_icon_pixels_and_right_click(self):
        xid, x, y, w, h = self.pc.tray_window()
        self.assertGreater(w, 0)
        self.assertGreater(h, 0)
        self.assertGreaterEqual(self.colour_count(RED), 100)
        self.assertEqual(self.colour_count(BLUE), 0)
        self.pc.tray_click(button=3, index=0)
        self.out.expect("tray rbuttondown")
        deadline = time.monotonic() + 5
        while self.colour_count(BLUE) < 100 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertGreaterEqual(self.colour_count(BLUE), 100)
        self.assertEqual(self.colour_count(RED), 0)
        shot = os.path.join(self.lab.dir, "window.png")
        self.assertEqual(self.pc.screenshot(shot, window=xid), (w, h))

    def test_closing_removes_the_tray_icon(self):
        self.pc.wintool("post", "0x%x" % self.win.hwnd, 0x10, 0, 0)
        self.assertEqual(self.pc.wait_exit(self.proc, 20), 0)
        deadline = time.monotonic() + 5
        while self.pc.tray_window() is not None and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertIsNone(self.pc.tray_window())
        self.assertIsNone(self.pc.find_window(cls="TavlonTrayProbe"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
