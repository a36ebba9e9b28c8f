"""The transport engine under Wine on the virtual LAN.

Each test starts transport_host.exe (the engine on a hidden window, driven
through stdin) on one or two PCs of a shared three-PC lab, and a foreign
peer on the third PC that sends hand-made datagrams and records what goes
over the wire. Failures no real system gives on demand are made through the
engine's fault seam ("arm NAME NTH ERR COUNT").
"""

import os
import queue
import re
import shutil
import sys
import threading
import time
import unittest

SOURCE = os.environ.get("TAVLON_SOURCE") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("TAVLON_BUILD") or os.path.join(SOURCE, "build", "win32")
sys.path.insert(0, os.path.join(SOURCE, "tools"))

from lan import Lab  # noqa: E402

PORT = 12345
PASSPHRASE = b"Tavlon"
CAPACITY = 8000  # NUM_ClpTextLen by default; the buffer is 8,044 bytes
WSAEWOULDBLOCK = 10035
WSAEMSGSIZE = 10040
WSAEACCES = 10013
WSAEINVAL = 10022
WSAEMFILE = 10024
WSAEADDRINUSE = 10048
WSAENETDOWN = 10050
WSAECONNRESET = 10054
WSAEHOSTUNREACH = 10065
WSASYSNOTREADY = 10091
# Wine's ANSI code page follows LC_ALL; LANG alone leaves it at 1252 here.
HOST_ENV = {"LC_ALL": "ja_JP.UTF-8"}

LOG_PREFIX = re.compile(r"^\s*[0-9:.]+ ")


def packet(text, passphrase=PASSPHRASE, length=None, error_detection=b"\0\0\0\0",
           reserved=b"\0\0"):
    """A ClipPacket as a foreign sender would build it."""
    if length is None:
        length = len(text)
    return (passphrase.ljust(32, b"\0")[:32] + bytes([length & 0xFF, (length >> 8) & 0xFF])
            + reserved + error_detection + text + b"\0\0\0\0")


def sjis(s):
    return s.encode("cp932")


class Host:
    """One transport_host.exe inside a PC, with its stdout read by a thread:
    callback lines go to `received`, every other line to a queue."""

    def __init__(self, lab, pc, name, args=(), ini=None):
        self.pc = pc
        self.dir = os.path.join(pc.dir, name)
        os.makedirs(self.dir, exist_ok=True)
        self.exe = os.path.join(self.dir, "transport_host.exe")
        shutil.copy2(lab.host_program("transport_host"), self.exe)
        if ini is not None:
            with open(os.path.join(self.dir, "Tavlon.ini"), "w", newline="\r\n") as f:
                f.write("[Tavlon Settings]\n")
                for key, value in ini.items():
                    f.write("%s=%s\n" % (key, value))
        import subprocess
        self.proc = pc.start([self.exe] + list(args), cwd=self.dir, env=HOST_ENV,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.lines = queue.Queue()
        self.received = []
        self.got = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.expect("ready", timeout=60)

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("ascii", errors="replace").rstrip("\r\n")
            if line.startswith("recv "):
                parts = line.split(" ")
                with self.got:
                    self.received.append(bytes.fromhex(parts[2] if len(parts) > 2 else ""))
                    self.got.notify_all()
            else:
                self.lines.put(line)
        self.lines.put(None)

    def expect(self, word, timeout=30):
        """The next answer line beginning with `word` (earlier ones skipped)."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("host on %s: no %r answer" % (self.pc.name, word))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError("host on %s ended while waiting for %r" %
                                     (self.pc.name, word))
            if line == word or line.startswith(word + " "):
                return line

    def send_line(self, line):
        self.proc.stdin.write((line + "\n").encode("ascii"))
        self.proc.stdin.flush()

    def cmd(self, line, answer=None, timeout=30):
        self.send_line(line)
        return self.expect(answer or line.split(" ")[0], timeout)

    def result(self, line, answer=None):
        """The integer an engine call returned ("open -1" -> -1)."""
        return int(self.cmd(line, answer).split(" ")[1])

    def send_text(self, text):
        return self.result("send " + text.hex())

    def arm(self, name, err, nth=1, count=1):
        self.cmd("arm %s %d %d %d" % (name, nth, err, count))

    def state(self):
        line = self.cmd("state")
        return {k: int(v) for k, v in (f.split("=") for f in line.split(" ")[1:])}

    def wait_received(self, n, timeout=15):
        deadline = time.monotonic() + timeout
        with self.got:
            while len(self.received) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("host on %s: %d texts received, %d wanted: %r" %
                                         (self.pc.name, len(self.received), n, self.received))
                self.got.wait(left)
            return list(self.received)

    def log(self):
        """The debug log's lines without their time prefix (CP932 decoded)."""
        path = os.path.join(self.dir, "log.txt")
        try:
            with open(path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return []
        return [LOG_PREFIX.sub("", l, count=1)
                for l in data.decode("cp932", errors="replace").splitlines()]

    def mark(self):
        return len(self.log())

    def log_since(self, mark):
        return self.log()[mark:]

    def wait_log(self, line, since=0, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            lines = self.log_since(since)
            if line in lines:
                return lines
            time.sleep(0.05)
        raise AssertionError("log of %s lacks %r; it has %r" %
                             (self.pc.name, line, self.log_since(since)))

    def quit(self):
        if self.proc.poll() is None:
            try:
                self.send_line("quit")
                self.proc.wait(20)
            except Exception:
                pass
        if self.proc.poll() is None:
            self.pc._kill(self.proc)
            self.proc.wait(10)
        self.proc.stdin.close()
        self.reader.join(10)
        self.proc.stdout.close()


class TransportOnLan(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = Lab(pcs=3, build=BUILD)
        cls.a, cls.b, cls.c = cls.lab.pcs
        cls.peer = cls.lab.peer(cls.c)
        cls.serial = 0

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def host(self, pc, args=(), ini=None):
        TransportOnLan.serial += 1
        h = Host(self.lab, pc, "%s-%d" % (self._testMethodName, self.serial), args, ini)
        self.addCleanup(h.quit)
        return h

    def no_error_box(self, pc):
        self.assertIsNone(pc.find_window(cls="#32770", title="Error"))

    def sync(self, host, tag):
        """Sends a valid marker from the peer and waits until `host` got it:
        everything the peer sent before has been judged by then."""
        n = len(host.received)
        self.peer.send(packet(tag), port=PORT, to=host.pc.addr)
        got = host.wait_received(n + 1)
        return got[n:]

    # --- sending and receiving between two engines -----------------------------

    def test_text_reaches_the_other_pc_byte_for_byte_and_own_broadcast_is_dropped(self):
        a, b = self.host(self.a), self.host(self.b)
        text = sjis("クリップボード共有テスト ") + bytes(range(1, 256))[:200]
        with self.peer.listen(port=PORT) as rec:
            mark_a = a.mark()
            self.assertEqual(0, a.send_text(text))
            self.assertEqual([text], b.wait_received(1))
            rec.wait(1, timeout=10)
            t, src, sport, data = rec.datagrams()[0]
        self.assertEqual((self.a.addr, PORT), (src, sport))
        self.assertEqual(packet(text), data)
        lines = a.wait_log("l_recv_winsock: 自分のIPアドレスから送信したもの", mark_a)
        self.assertIn("l_recv_winsock: recvfrom peer %s %d" % (self.a.addr, PORT), lines)
        self.assertIn("l_send_winsock sendto ret=%d" % (len(text) + 44), lines)
        self.assertEqual([], a.received)
        self.assertIn("l_recv_winsock: recvfrom peer %s %d" % (self.a.addr, PORT), b.log())

    def test_a_text_longer_than_the_capacity_is_sent_cut(self):
        a = self.host(self.a)
        a.cmd("set NUM_ClpTextLen 10")
        a.result("open")
        with self.peer.listen(port=PORT) as rec:
            a.send_text(b"0123456789abcdef")
            rec.wait(1, timeout=10)
            self.assertEqual(packet(b"0123456789"), rec.datagrams()[0][3])

    # --- datagrams from a foreign peer --------------------------------------------

    def test_foreign_datagrams_are_judged_and_harmless_ones_keep_the_socket(self):
        b = self.host(self.b)
        cases = [
            # name, datagram, source port, delivered, log line, socket kept
            ("wrong passphrase", packet(b"x", passphrase=b"Other"), None, [],
             "受信対象外のパケット", True),
            ("passphrase differing in case", packet(b"x", passphrase=b"tavlon"), None, [],
             "受信対象外のパケット", True),
            ("error_detection not zero", packet(b"x", error_detection=b"\0\0\x01\0"), None, [],
             "不正なパケット(error_detection)", True),
            ("length beyond capacity is cut", packet(b"abc", length=65535), None, [b"abc"],
             "パケットが長すぎるので後半をカット", True),
            ("non-zero bytes 34-35 change nothing", packet(b"r", reserved=b"\xff\xff"), None,
             [b"r"], None, True),
            # Right behind the previous marker: bytes it left must read as zero.
            ("short datagram claiming more text", packet(b"abc", length=10)[:43], None,
             [b"abc"], "l_recv_winsock: recvfrom ret=43", True),
            ("empty datagram", b"", None, [], "l_recv_winsock: recvfrom ret=0", True),
            ("datagram larger than the buffer", packet(b"z" * (CAPACITY + 1)), None, [],
             "l_recv_winsock: recvfrom errcode=%d" % WSAEMSGSIZE, True),
            ("sender's port is logged only", packet(b"p"), 40404, [b"p"],
             "l_recv_winsock: recvfrom peer %s 40404" % self.c.addr, True),
        ]
        for name, data, sport, delivered, line, kept in cases:
            with self.subTest(name):
                before = b.state()
                mark = b.mark()
                n = len(b.received)
                self.peer.send(data, port=PORT, to=self.b.addr, sport=sport)
                # The marker goes right behind: it must still be received.
                # Each case has its own: the same datagram twice in a row is
                # taken once (the same copy by two paths).
                marker = b"marker " + name.encode()
                self.peer.send(packet(marker), port=PORT, to=self.b.addr)
                got = b.wait_received(n + len(delivered) + 1)[n:]
                self.assertEqual(delivered + [marker], got)
                lines = b.log_since(mark)
                if line is not None:
                    self.assertIn(line, lines)
                self.assertNotIn("l_close_winsock: called", lines)
                self.assertEqual(before["socket"], b.state()["socket"])
        # An empty datagram logs nothing but its size.
        mark = b.mark()
        self.peer.send(b"", port=PORT, to=self.b.addr)
        self.sync(b, b"after-empty")
        lines = b.log_since(mark)
        i = lines.index("l_recv_winsock: recvfrom ret=0")
        self.assertEqual("async_event_winsock: called", lines[i + 1])

    def test_stale_read_notification_gives_wouldblock_and_keeps_the_socket(self):
        b = self.host(self.b)
        socket_before = b.state()["socket"]
        mark = b.mark()
        b.cmd("post-socket-event cur 1", "posted")
        lines = b.wait_log("l_recv_winsock: recvfrom errcode=%d" % WSAEWOULDBLOCK, mark)
        self.assertIn("l_recv_winsock: recvfrom ret=-1", lines)
        self.assertEqual(socket_before, b.state()["socket"])
        self.assertNotIn("l_close_winsock: called", b.log_since(mark))
        self.assertEqual([b"next"], self.sync(b, b"next"))

    def test_a_peer_that_is_down_answering_with_port_unreachable_is_no_failure(self):
        # Windows fails the recvfrom after an ICMP "port unreachable" with
        # WSAECONNRESET (Wine does not); the seam gives that failure. The
        # socket stays, no failure is recorded, and the datagram behind it
        # is read at the next notification (posted here, as Winsock posts
        # one after every recvfrom while datagrams wait).
        b = self.host(self.b)
        before = b.state()["socket"]
        self.assertEqual("failures 0", b.cmd("failures"))
        self.assertNotIn("SIO_UDP_CONNRESET failed", "\n".join(b.log()))
        b.arm("recvfrom", WSAECONNRESET)
        mark = b.mark()
        n = len(b.received)
        self.peer.send(packet(b"behind the reset"), port=PORT, to=self.b.addr)
        lines = b.wait_log("l_recv_winsock: recvfrom errcode=%d" % WSAECONNRESET, mark)
        self.assertEqual(["async_event_winsock: called", "l_recv_winsock: called",
                          "l_recv_winsock: recvfrom ret=-1",
                          "l_recv_winsock: recvfrom errcode=%d" % WSAECONNRESET], lines)
        b.cmd("post-socket-event cur 1", "posted")
        self.assertEqual([b"behind the reset"], b.wait_received(n + 1)[n:])
        self.assertEqual(before, b.state()["socket"])
        self.assertNotIn("l_close_winsock: called", b.log_since(mark))
        self.assertEqual("failures 0", b.cmd("failures"))
        self.assertEqual([b"next"], self.sync(b, b"next"))

    def test_low_16_bits_of_the_port_count(self):
        b = self.host(self.b)
        b.cmd("set NUM_TcpipPort %d" % (PORT + 65536))
        self.assertEqual(0, b.result("open"))
        self.assertEqual([b"wrapped"], self.sync(b, b"wrapped"))
        with self.peer.listen(port=PORT) as rec:
            b.send_text(b"from-b")
            rec.wait(1, timeout=10)
            self.assertEqual([(self.b.addr, PORT, packet(b"from-b"))],
                             [(s, p, d) for t, s, p, d in rec.datagrams()])

    # --- entry points and their state --------------------------------------------

    def test_send_before_any_window_refuses_without_a_box(self):
        b = self.host(self.b, ["--no-open"])
        with self.peer.listen(port=PORT) as rec:
            mark = b.mark()
            # The answer arriving at all shows that no modal box is up.
            self.assertEqual(-1, b.send_text(b"early"))
            self.assertEqual(["update_clip_board: called", "open_winsock: called",
                              "open_winsock: invalid parameter; hWnd == NULL"],
                             b.log_since(mark))
            self.no_error_box(self.b)
            self.assertEqual(0, b.state()["open"])
            time.sleep(0.5)
            self.assertEqual([], rec.datagrams())

    def test_open_without_window_closes_the_open_transport(self):
        b = self.host(self.b)
        mark = b.mark()
        self.assertEqual(-1, b.result("open-null", "open"))
        self.assertEqual(["open_winsock: called", "l_close_winsock: called",
                          "open_winsock: invalid parameter; hWnd == NULL"], b.log_since(mark))
        st = b.state()
        self.assertEqual((0, 0, 0), (st["open"], st["recvbuf"], st["sendbuf"]))
        self.no_error_box(self.b)

    def test_second_init_returns_minus_one_and_changes_nothing(self):
        b = self.host(self.b)
        before = b.state()
        self.assertEqual(1, before["callback"])
        self.assertGreaterEqual(before["addresses"], 1)
        # A plan that never fires counts the calls.
        b.arm("WSAStartup", WSASYSNOTREADY, nth=1000)
        mark = b.mark()
        self.assertEqual(-1, b.result("init"))
        self.assertEqual(["init_winsock: called"], b.log_since(mark))
        self.assertEqual("calls 0", b.cmd("calls WSAStartup"))
        self.assertEqual(before, b.state())
        self.assertEqual([b"still"], self.sync(b, b"still"))

    def test_own_addresses_come_from_the_host_name(self):
        b = self.host(self.b)
        self.assertIn("init_winsock: address %s" % self.b.addr, b.log())
        self.assertEqual(1, b.state()["addresses"])

    def test_error_notifications_reopen_whatever_socket_they_name(self):
        b = self.host(self.b)
        first = b.state()["socket"]
        error_read = (WSAECONNRESET << 16) | 1
        for which in ("cur", str(first)):
            with self.subTest(which):
                mark = b.mark()
                b.cmd("post-socket-event %s %d" % (which, error_read), "posted")
                lines = b.wait_log("open_winsock: called", mark)
                self.assertEqual(["async_event_winsock: called",
                                  "async_event_winsock: WSAGETSELECTERROR say error",
                                  "l_close_winsock: called", "open_winsock: called"], lines)
                self.assertEqual(1, b.state()["open"])
                self.assertEqual([which.encode()], self.sync(b, which.encode()))
        # A read notification for a socket that is not the current one is ignored.
        mark = b.mark()
        b.cmd("post-socket-event 57005 1", "posted")
        b.wait_log("async_event_winsock: called", mark)
        b.cmd("ping", "pong")
        self.assertEqual(["async_event_winsock: called"], b.log_since(mark))

    def test_notification_while_closed_opens_the_transport(self):
        b = self.host(self.b)
        b.cmd("close")
        self.assertEqual(0, b.state()["open"])
        mark = b.mark()
        b.cmd("post-socket-event 57005 1", "posted")
        b.wait_log("open_winsock: called", mark)
        b.cmd("ping", "pong")
        self.assertEqual(["async_event_winsock: called", "open_winsock: called"],
                         b.log_since(mark))
        self.assertEqual(1, b.state()["open"])
        self.assertEqual([b"reopened"], self.sync(b, b"reopened"))

    def test_receive_callback_may_send_and_reopen_inside_itself(self):
        b = self.host(self.b)
        with self.peer.listen(port=PORT) as rec:
            b.cmd("callback-send " + b"echo".hex())
            self.assertEqual([b"in"], self.sync(b, b"in"))
            rec.wait(2, timeout=10)
            self.assertIn(packet(b"echo"), [d for t, s, p, d in rec.datagrams()])
        # The send inside the callback fails: the transport reopens under the
        # running l_recv_winsock, which must not touch the freed buffer.
        b.arm("sendto", WSAEHOSTUNREACH)
        mark = b.mark()
        self.assertEqual([b"first"], self.sync(b, b"first"))
        b.wait_log("l_send_winsock sendto errcode=%d" % WSAEHOSTUNREACH, mark)
        b.wait_log("open_winsock: called", mark)
        b.cmd("callback-send off")
        self.assertEqual([b"second"], self.sync(b, b"second"))

    def test_address_gained_after_start_is_its_own(self):
        # The own addresses follow the interfaces: a broadcast that comes
        # back from an address the PC gained after start is still its own.
        b = self.host(self.b)
        gained = self.b.addr.rsplit(".", 1)[0] + ".99"
        self.b.run(["ip", "addr", "add", gained + "/24", "dev", "eth0"], timeout=10)
        self.addCleanup(self.b.run, ["ip", "addr", "del", gained + "/24", "dev", "eth0"])
        # A directed broadcast takes the source of its route in the local
        # table: make it the gained address.
        broadcast = ["table", "local", "broadcast", self.b.addr.rsplit(".", 1)[0] + ".255",
                     "dev", "eth0", "proto", "kernel", "scope", "link", "src"]
        self.b.run(["ip", "route", "replace"] + broadcast + [gained], timeout=10)
        self.addCleanup(self.b.run, ["ip", "route", "replace"] + broadcast + [self.b.addr])
        mark = b.mark()
        b.send_text(b"mine")
        deadline = time.monotonic() + 5
        own = "l_recv_winsock: 自分のIPアドレスから送信したもの"
        while own not in b.log_since(mark) and time.monotonic() < deadline:
            time.sleep(0.05)
        lines = b.log_since(mark)
        self.assertIn("l_recv_winsock: recvfrom peer %s %d" % (gained, PORT), lines)
        self.assertIn(own, lines)
        self.assertEqual([], b.wait_received(0, timeout=0.5))

    # --- the failure table ----------------------------------------------------------

    def test_init_failures_leave_no_callback_but_the_transport_still_works(self):
        hostname = self.b.run(["hostname"]).stdout.strip()
        cases = [
            ("atexit", 1, "init_winsock: atexit failed"),
            ("gethostname", WSAEINVAL, "init_winsock: gethostname failed"),
            ("gethostbyname", 11001, None),  # WSAHOST_NOT_FOUND; line carries the name
            ("hostent_type", 23, "init_winsock: h_addrtype != AF_INET"),
        ]
        for fault, err, line in cases:
            with self.subTest(fault):
                b = self.host(self.b, ["--no-init", "--no-open"])
                b.arm(fault, err)
                mark = b.mark()
                self.assertEqual(-1, b.result("init"))
                lines = b.log_since(mark)
                if line is None:
                    self.assertEqual(1, len([l for l in lines if re.fullmatch(
                        r"init_winsock: gethostbyname\((.+)\) failed", l)]), lines)
                    self.assertIn("init_winsock: gethostbyname(%s) failed" % hostname, lines)
                else:
                    self.assertEqual(line, lines[-1])
                self.assertNotIn("init_winsock: address %s" % self.b.addr, lines)
                st = b.state()
                self.assertEqual((0, 0), (st["callback"], st["addresses"]))
                # Winsock runs: the transport opens and sends...
                self.assertEqual(0, b.result("open"))
                with self.peer.listen(port=PORT) as rec:
                    b.send_text(b"no-callback")
                    rec.wait(1, timeout=10)
                # ...and judges what comes in, but nobody is told.
                mark = b.mark()
                self.peer.send(packet(b"unheard"), port=PORT, to=self.b.addr)
                deadline = time.monotonic() + 10
                while not any(l.startswith("l_recv_winsock: recvfrom peer %s " % self.c.addr)
                              for l in b.log_since(mark)):
                    self.assertLess(time.monotonic(), deadline, b.log_since(mark))
                    time.sleep(0.05)
                b.cmd("ping", "pong")
                self.assertEqual([], b.received)
                b.quit()

    def test_wsastartup_failure_makes_every_open_fail_at_socket(self):
        b = self.host(self.b, ["--no-init", "--no-open"])
        b.arm("WSAStartup", WSASYSNOTREADY)
        mark = b.mark()
        self.assertEqual(-1, b.result("init"))
        self.assertEqual(["init_winsock: called", "init_winsock: WSAStartup failed"],
                         b.log_since(mark))
        mark = b.mark()
        self.assertEqual(-1, b.result("open"))
        self.assertEqual(["open_winsock: called", "open_winsock: socket failed",
                          "l_close_winsock: called"], b.log_since(mark))
        self.assertEqual(0, b.state()["callback"])

    def test_open_failures_leave_the_transport_fully_closed(self):
        cases = [
            ("socket", WSAEMFILE, ["open_winsock: socket failed"]),
            ("WSAAsyncSelect", WSAEINVAL, ["open_winsock: WSAAsyncSelect failed",
                                          "open_winsock WSAAsyncSelect errcode=%d" % WSAEINVAL]),
            ("bind", WSAEADDRINUSE, ["open_winsock: bind failed"]),
        ]
        b = self.host(self.b)
        for fault, err, lines in cases:
            with self.subTest(fault):
                b.arm(fault, err)
                mark = b.mark()
                self.assertEqual(-1, b.result("open"))
                self.assertEqual(["open_winsock: called", "l_close_winsock: called"] + lines +
                                 ["l_close_winsock: called"], b.log_since(mark))
                st = b.state()
                self.assertEqual((0, 0, 0), (st["open"], st["recvbuf"], st["sendbuf"]))
                self.no_error_box(self.b)
                # The next entry point finds it closed and opens it again.
                with self.peer.listen(port=PORT) as rec:
                    self.assertEqual(0, b.send_text(fault.encode()))
                    rec.wait(1, timeout=10)
                    self.assertEqual(packet(fault.encode()), rec.datagrams()[0][3])
                self.assertEqual(1, b.state()["open"])

    def test_bind_fails_while_another_program_holds_the_port_exclusively(self):
        import subprocess
        holder_dir = os.path.join(self.b.dir, "holder")
        os.makedirs(holder_dir, exist_ok=True)
        exe = os.path.join(holder_dir, "transport_host.exe")
        shutil.copy2(self.lab.host_program("transport_host"), exe)
        holder = self.b.start([exe, "--hold-port", str(PORT)], cwd=holder_dir,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(lambda: holder.poll() is None and self.b._kill(holder))
        held = holder.stdout.readline().decode()
        self.assertTrue(held.startswith("held 0 0 opt=0"), held)
        b = self.host(self.b)
        self.assertIn("open_winsock: bind failed", b.log())
        self.assertEqual(0, b.state()["open"])
        holder.stdin.write(b"release\n")
        holder.stdin.flush()
        self.assertEqual("released", holder.stdout.readline().decode().strip())
        holder.wait(20)
        with self.peer.listen(port=PORT) as rec:
            self.assertEqual(0, b.send_text(b"port free"))
            rec.wait(1, timeout=10)
            self.assertEqual(packet(b"port free"), rec.datagrams()[0][3])
        self.assertEqual(1, b.state()["open"])
        self.assertEqual([b"in again"], self.sync(b, b"in again"))

    def test_receive_failure_reopens_and_loses_only_that_datagram(self):
        b = self.host(self.b)
        b.arm("recvfrom", WSAENETDOWN)
        mark = b.mark()
        self.peer.send(packet(b"lost"), port=PORT, to=self.b.addr)
        lines = b.wait_log("open_winsock: called", mark)
        self.assertEqual(["async_event_winsock: called", "l_recv_winsock: called",
                          "l_recv_winsock: recvfrom ret=-1",
                          "l_recv_winsock: recvfrom errcode=%d" % WSAENETDOWN,
                          "l_close_winsock: called", "open_winsock: called"], lines)
        b.cmd("ping", "pong")  # the reopen has finished: the new socket is bound
        self.assertEqual([b"found"], self.sync(b, b"found"))

    def test_send_failures_reopen_and_do_not_resend(self):
        b = self.host(self.b)
        b.cmd("set NUM_ClpTextLen 65535")
        self.assertEqual(0, b.result("open"))
        with self.peer.listen(port=PORT) as rec:
            # Faulted, and for real: a text above 65,463 bytes exceeds UDP's limit.
            for name, text, err in [("seam", b"unsent", WSAEHOSTUNREACH),
                                    ("too large for UDP", b"y" * 65464, WSAEMSGSIZE)]:
                with self.subTest(name):
                    if name == "seam":
                        b.arm("sendto", err)
                    mark = b.mark()
                    self.assertEqual(0, b.send_text(text))
                    self.assertEqual(["update_clip_board: called", "l_send_winsock: called",
                                      "l_send_winsock sendto ret=-1",
                                      "l_send_winsock sendto errcode=%d" % err,
                                      "l_close_winsock: called", "open_winsock: called"],
                                     b.log_since(mark))
                    self.assertEqual(1, b.state()["open"])
            self.assertEqual(0, b.send_text(b"y" * 65463))
            rec.wait(1, timeout=10)
            self.assertEqual([packet(b"y" * 65463)], [d for t, s, p, d in rec.datagrams()])

    def dismiss_error_box(self, pc, text):
        box = pc.find_window(cls="#32770", title="Error", timeout=20)
        self.assertIsNotNone(box, "no message box")
        texts = [c.text for c in pc.controls(box.hwnd)]
        self.assertIn(text, texts)
        pc.key("Return")
        deadline = time.monotonic() + 10
        while pc.find_window(cls="#32770", title="Error") is not None:
            self.assertLess(time.monotonic(), deadline, "box stays")
            time.sleep(0.1)
        return box

    def test_buffer_failures_close_first_then_show_a_box(self):
        cases = [("alloc_recv", "受信用メモリが確保できません"),
                 ("alloc_send", "送信用メモリが確保できません")]
        b = self.host(self.b)
        for fault, text in cases:
            with self.subTest(fault):
                was_open = b.state()["open"]
                b.arm(fault, 0)
                mark = b.mark()
                b.send_line("open")
                box = self.b.find_window(cls="#32770", title="Error", timeout=20)
                self.assertIsNotNone(box)
                # Closed before the box is up: the log already says so.
                self.assertEqual(["open_winsock: called"] + ["l_close_winsock: called"] *
                                 (1 + was_open), b.log_since(mark))
                # The box's modal loop goes on handling our messages.
                st = b.state()
                self.assertEqual((0, 0, 0), (st["open"], st["recvbuf"], st["sendbuf"]))
                self.dismiss_error_box(self.b, text)
                self.assertEqual("open -1", b.expect("open"))
                self.assertEqual(1, b.state()["window"])
        # The window was recorded by the first open: the next entry opens.
        self.assertEqual(0, b.send_text(b"after boxes"))
        self.assertEqual(1, b.state()["open"])
        # A reopen after a failed send shows the box too, closed again.
        b.arm("sendto", WSAEHOSTUNREACH)
        b.arm("alloc_send", 0)
        b.send_line("send " + b"lost".hex())
        self.dismiss_error_box(self.b, "送信用メモリが確保できません")
        self.assertEqual("send 0", b.expect("send"))
        st = b.state()
        self.assertEqual((0, 0, 0), (st["open"], st["recvbuf"], st["sendbuf"]))

    def test_first_open_failing_for_memory_leaves_reopens_without_window(self):
        b = self.host(self.b, ["--no-open"])
        b.arm("alloc_recv", 0)
        b.send_line("open")
        self.dismiss_error_box(self.b, "受信用メモリが確保できません")
        self.assertEqual("open -1", b.expect("open"))
        self.assertEqual(0, b.state()["window"])
        mark = b.mark()
        self.assertEqual(-1, b.send_text(b"nowhere"))
        self.assertIn("open_winsock: invalid parameter; hWnd == NULL", b.log_since(mark))
        self.no_error_box(self.b)
        self.assertEqual(0, b.result("open"))
        self.assertEqual([b"given"], self.sync(b, b"given"))

    # --- under load -------------------------------------------------------------------

    def test_twenty_thousand_mixed_datagrams(self):
        b = self.host(self.b)
        b.cmd("log 0")  # as the product runs by default

        def mix(n, tag):
            """n datagrams, every fifth (the last of each five) valid."""
            out, valid = [], []
            for i in range(n):
                kind = i % 5
                if kind == 4:
                    valid.append(b"%s-%05d" % (tag, i))
                    out.append(packet(valid[-1]))
                elif kind == 0:
                    out.append(packet(b"w", passphrase=b"wrong"))
                elif kind == 1:
                    out.append(packet(b"i", error_detection=b"\x01\0\0\0"))
                elif kind == 2:
                    out.append(packet(b"o" * (CAPACITY + 1)))
                else:
                    out.append(b"")
            return out, valid

        def settle():
            last = None
            while True:
                line = b.cmd("stats")
                if line == last:
                    return
                last = line
                time.sleep(1.0)

        def memory():
            m = b.cmd("mem")
            return [int(re.search(k + r"=(\d+)", m).group(1)) for k in ("heap", "working")]

        socket_before = b.state()["socket"]
        self.peer.send_many(mix(1000, b"warm")[0], port=PORT, to=self.b.addr)
        settle()
        start = memory()

        # One burst, as fast as the peer can: the receive queue overflows and
        # the kernel drops most of it, but what arrives is judged in order.
        n = len(b.received)
        datagrams, valid = mix(20000, b"burst")
        self.assertEqual(20000, self.peer.send_many(datagrams, port=PORT, to=self.b.addr))
        settle()
        got = b.received[n:]
        self.assertTrue(got, "nothing of the burst delivered")
        self.assertTrue(set(got) <= set(valid), "texts that were never sent valid")
        self.assertEqual(sorted(got), got, "texts out of order or twice")
        after_burst = memory()

        # The same load in bursts that fit the receive queue: nothing is lost
        # on the way, so every valid text arrives, in order, the last one last.
        n = len(b.received)
        datagrams, valid = mix(20000, b"paced")
        chunk = 25
        for at in range(0, len(datagrams), chunk):
            self.peer.send_many(datagrams[at:at + chunk], port=PORT, to=self.b.addr)
            b.wait_received(n + (at + chunk) // 5, timeout=30)
        settle()
        self.assertEqual(valid, b.received[n:])
        self.assertEqual(b"paced-19999", b.received[-1])
        after_paced = memory()

        print("\nload: burst delivered %d of 4000; heap %d -> %d -> %d, working set %d -> %d -> %d"
              % (len(got), start[0], after_burst[0], after_paced[0], start[1], after_burst[1],
                 after_paced[1]), file=sys.stderr)
        for name, then in (("burst", after_burst), ("paced", after_paced)):
            with self.subTest(name):
                self.assertLessEqual(then[0] - start[0], 4096, "heap grew")
                self.assertLess(then[1] - start[1], 2 * 1024 * 1024, "working set grew")
        # No datagram of the mix made the engine reopen, and it still receives.
        self.assertEqual(socket_before, b.state()["socket"])
        self.assertEqual([b"afterwards"], self.sync(b, b"afterwards"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
