"""A virtual LAN of PCs built from network namespaces: the only place where a
Tavlon program (any .exe) runs on this machine.

Layout of one run (names carry the run id, so runs coexist):
    tavlon-<id>-br      namespace holding one bridge per segment (br0, br1,
                        ...) and one veth end per PC interface
    tavlon-<id>-pcN     a PC: eth0 (the other veth end) with 10.a.b.(10+N)/24
                        on segment 0, and eth1, eth2 ... on the segments the
                        lab was asked for, each segment a /24 of its own;
                        lo up, a default route on eth0 (broadcasts to
                        255.255.255.255 need a route), either without a
                        gateway ("dev") or through .1 of eth0's subnet
                        ("via", onlink: no host answers there)
    build/lab/<id>/pcN  the PC's directory: its Wine prefix (hard links to
                        the template, own registry files), app/, logs/
    tavlon-<id>-rt      (Lab(router=True) only) a router joined to every
                        segment at .254 of its subnet, forwarding unicast
                        between them and no broadcast; every PC routes the
                        other segments' subnets through it
    /etc/netns/tavlon-<id>-pcN/   (Lab(names=True) only) the PC's hosts file
                        and a resolv.conf that names its own loopback, so no
                        name lookup leaves the lab; `ip netns exec` binds them
                        over /etc for every process of the PC
Each PC also has its own Xvfb display, started outside the namespaces; X
clients inside reach it through the socket file in /tmp/.X11-unix, because
abstract sockets do not cross network namespaces.

Each PC has a DPI (96 unless the lab is told otherwise; 192 is a screen at
200 % scaling). It is the LogPixels value of the PC's Wine prefix, which Wine
reads when a session starts, and the PC's screen is as many pixels larger, so
that it shows as much as a 96 DPI screen.

Wine opens a program's sockets in the wineserver, so the wineserver of a PC's
prefix must itself start inside that PC: every Wine process of a prefix is
started through `ip netns exec` and a guard that checks the namespace again
before exec.

Teardown (Lab.close, atexit, SIGINT/SIGTERM/SIGHUP, and a reaper process that
acts when this process dies without closing) works from a manifest written to
the run directory, so the reaper needs nothing but that file.
"""

import atexit
import collections
import concurrent.futures
import json
import os
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from . import images

TOOLS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_DIR = os.environ.get("TAVLON_SOURCE") or os.path.dirname(TOOLS_DIR)

NS_PREFIX = "tavlon-"
# The screen of a PC at 96 DPI; at another DPI it is scaled by dpi / 96.
SCREEN_SIZE = (1024, 768)
SCREEN_DEPTH = 24
DEFAULT_DPI = 96
# Where Wine 8 takes the DPI from when a session starts: the user's desktop
# setting first, then the machine's (both measured here; the user's wins).
# Both are set, so that they never disagree.
DPI_SETTINGS = (
    ("user.reg", r"Control Panel\Desktop", "LogPixels"),
    ("system.reg", r"System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts",
     "LogPixels"),
)
# Wine takes its ANSI code page (932 here) and keyboard layout from LC_ALL
# when it is set, and LANG alone is not enough where the glibc ja_JP locale
# is missing; both are given, as cmake/wine-run.sh does.
PC_ENV = {
    "LANG": "ja_JP.UTF-8",
    "LC_ALL": "ja_JP.UTF-8",
    "WINEDEBUG": "-all",
    "WINEDLLOVERRIDES": "mscoree,mshtml=",
}
# Where `ip netns exec NS` finds the files it binds over /etc for NS.
NETNS_ETC = "/etc/netns"
# The router's host number on each segment it joins.
ROUTER_HOST = 254
# A resolver that asks the PC's own loopback, where nothing answers: a name
# that is not in the PC's hosts file fails at once, inside the lab.
LAB_RESOLV_CONF = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"
LAB_HOSTS_HEAD = "127.0.0.1\tlocalhost\n::1\tlocalhost\n"
# Exit status of the namespace guard when it refuses to exec.
GUARD_REFUSED = 97
# Checks, after `ip netns exec`, that this shell really is in the expected
# namespace, and only then replaces itself with the command.
GUARD_SCRIPT = ('want=$1; shift; '
                'if [ "$(ip netns identify 2>/dev/null)" != "$want" ]; then '
                'echo "lan: refusing to run $1 outside namespace $want" >&2; '
                'exit %d; fi; exec "$@"' % GUARD_REFUSED)

Window = collections.namedtuple("Window", "hwnd rect visible cls title")
Control = collections.namedtuple("Control", "id cls style rect checked text hwnd")


class LabError(RuntimeError):
    pass


class NoClipboardText(LabError):
    """The display's clipboard has no text (no owner, or no text target)."""


class WintoolError(LabError):
    def __init__(self, args, result):
        super().__init__("wintool %s: exit %d: %s" % (" ".join(args), result.returncode,
                                                      result.stderr.strip()))
        self.returncode = result.returncode
        self.stdout = result.stdout


# --- small process helpers -------------------------------------------------

def _run(argv, timeout=30, check=True, **kw):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise LabError("%s: exit %d: %s" % (" ".join(argv), r.returncode, r.stderr.strip()))
    return r


def _start_time(pid):
    """The kernel's start time of `pid` (identifies it against pid reuse), or
    None when there is no such process."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return None
    return int(stat[stat.rindex(")") + 2:].split()[19])


def _alive(pid, start_time):
    st = _start_time(pid)
    if st is None or st != start_time:
        return False
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


def _signal_if_same(pid, start_time, sig):
    if _alive(pid, start_time):
        try:
            os.kill(pid, sig)
        except OSError:
            pass


def guarded_argv(ns, argv):
    """The command line that runs `argv` inside namespace `ns`, refusing (exit
    GUARD_REFUSED, nothing executed) unless the guard finds itself in `ns`."""
    return ["ip", "netns", "exec", ns, "sh", "-c", GUARD_SCRIPT, "lan-guard", ns] + list(argv)


def namespaces():
    """Names of every network namespace on the machine."""
    out = _run(["ip", "netns", "list"]).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def namespace_pids(ns):
    r = _run(["ip", "netns", "pids", ns], check=False)
    return [int(p) for p in r.stdout.split()] if r.returncode == 0 else []


# Debian's Wine keeps its servers' sockets under a directory it makes with
# mkdtemp (/tmp/wine-XXXXXX) and names in the prefix's file `wineserver`. The
# PC prefixes share the template's file (a hard link), so they share that
# directory; each PC's server has its own server-<dev>-<inode> inside it,
# which the lab removes at teardown.
_SERVER_BASE_NAME = re.compile(r"^wine-[A-Za-z0-9]{6,}$")


def wine_server_base(prefix):
    """The directory (/tmp/wine-XXXXXX) that `prefix` names for its Wine
    servers, or None when it names none."""
    try:
        with open(os.path.join(prefix, "wineserver")) as f:
            name = f.read().strip()
    except OSError:
        return None
    if not _SERVER_BASE_NAME.match(name):
        return None
    return os.path.join("/tmp", name)


def wine_server_dir(prefix):
    """Where the Wine server of `prefix` keeps its socket (removed at
    teardown), or None when the prefix names no server directory."""
    base = wine_server_base(prefix)
    try:
        st = os.stat(prefix)
    except OSError:
        return None
    if base is None:
        return None
    return os.path.join(base, "server-%x-%x" % (st.st_dev, st.st_ino))


def set_registry_value(path, key, name, value):
    """Sets `name` under `key` to `value` (written as Wine writes it, e.g.
    "dword:000000c0") in one of a prefix's registry files (user.reg,
    system.reg), adding the value or the key where missing. Only for a prefix
    whose Wine server is not running: the server rewrites these files from
    its own copy."""
    # The files are ASCII with escapes; latin-1 carries any byte through.
    with open(path, encoding="latin-1") as f:
        lines = f.read().split("\n")
    head = "[%s]" % key.replace("\\", "\\\\")
    line = '"%s"=%s' % (name, value)
    at = next((i for i, l in enumerate(lines) if l == head or l.startswith(head + " ")), None)
    if at is None:
        if lines and lines[-1] == "":
            lines.pop()
        lines += ["", "%s %d" % (head, int(time.time())), line, ""]
    else:
        end = at + 1
        while end < len(lines) and lines[end].strip() and not lines[end].startswith("["):
            end += 1
        for i in range(at + 1, end):
            if lines[i].startswith('"%s"=' % name):
                lines[i] = line
                break
        else:
            lines.insert(end, line)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="latin-1") as f:
        f.write("\n".join(lines))
    os.replace(tmp, path)


# --- teardown from a manifest ----------------------------------------------

def teardown(manifest):
    """Ends everything a run made, as recorded in `manifest` (a dict, see
    Lab._manifest). Safe to call again and on a half-built run; every step
    goes on when an earlier one fails."""
    outside = [tuple(p) for p in manifest.get("outside", [])]
    for pid, st in outside:
        _signal_if_same(pid, st, signal.SIGTERM)
    existing = set()
    try:
        existing = set(namespaces())
    except Exception:
        pass
    for ns, prefix in manifest.get("prefixes", []):
        if ns in existing and os.path.isdir(prefix):
            env = dict(os.environ, WINEPREFIX=prefix)
            try:
                subprocess.run(guarded_argv(ns, ["wineserver", "-k"]), env=env, timeout=15,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            except Exception:
                pass
    for ns in manifest.get("namespaces", []):
        if ns not in existing:
            continue
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            pids = [p for p in namespace_pids(ns) if p != os.getpid()]
            if not pids:
                break
            for p in pids:
                try:
                    os.kill(p, signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.05)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and any(_alive(p, st) for p, st in outside):
        time.sleep(0.05)
    for pid, st in outside:
        _signal_if_same(pid, st, signal.SIGKILL)
    for ns in manifest.get("namespaces", []):
        if ns in existing:
            subprocess.run(["ip", "netns", "del", ns], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    for etc in manifest.get("etc_dirs", []):
        # Only a lab's own: /etc/netns/tavlon-<id>-...
        if os.path.dirname(etc) == NETNS_ETC and os.path.basename(etc).startswith(NS_PREFIX):
            shutil.rmtree(etc, ignore_errors=True)
    if manifest.get("etc_dirs"):
        # /etc/netns itself, once no lab has files there (a lab that is
        # making its own meanwhile makes it again).
        try:
            os.rmdir(NETNS_ETC)
        except OSError:
            pass
    for _ns, prefix in manifest.get("prefixes", []):
        server_dir = wine_server_dir(prefix)
        if server_dir is not None:
            shutil.rmtree(server_dir, ignore_errors=True)
    # No X socket files are removed here: Xvfb removes its own on SIGTERM,
    # and once it has gone another run's Xvfb may already own that number.
    run_dir = manifest.get("run_dir")
    if run_dir and not manifest.get("keep"):
        shutil.rmtree(run_dir, ignore_errors=True)


# --- every live lab, for atexit and signals ---------------------------------

_live_labs = []
_previous_handlers = {}
_HANDLED_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def _close_all():
    # A forked child inherits the list and the atexit hook, not the labs.
    for lab in list(_live_labs):
        if lab.owner_pid == os.getpid():
            lab.close()


def _on_signal(sig, frame):
    _close_all()
    previous = _previous_handlers.get(sig, signal.SIG_DFL)
    signal.signal(sig, previous)
    if callable(previous):
        previous(sig, frame)
    else:
        # Die of the same signal, as the caller expects.
        os.kill(os.getpid(), sig)


_atexit_done = []


def _install_handlers():
    if not _atexit_done:
        _atexit_done.append(True)
        atexit.register(_close_all)
    if _previous_handlers or threading.current_thread() is not threading.main_thread():
        return
    for sig in _HANDLED_SIGNALS:
        previous = signal.getsignal(sig)
        if previous == signal.SIG_IGN:
            continue
        _previous_handlers[sig] = previous
        signal.signal(sig, _on_signal)


# --- one PC ------------------------------------------------------------------

class PC:
    """One PC of a Lab. Create through Lab only."""

    def __init__(self, lab, index, segments=(0,), route="dev", dpi=DEFAULT_DPI):
        self.lab = lab
        self.index = index
        self.dpi = dpi
        self.name = "pc%d" % index
        self.ns = "%s%s-%s" % (NS_PREFIX, lab.run_id, self.name)
        # (device, address, segment) of each interface, eth0 first. Two
        # interfaces on one segment get two addresses of its subnet.
        self.interfaces = []
        for n, seg in enumerate(segments):
            host = 10 + index + 100 * sum(1 for s in segments[:n] if s == seg)
            self.interfaces.append(("eth%d" % n, "%s.%d" % (lab.subnets[seg], host), seg))
        self.addr = self.interfaces[0][1]
        self.addrs = [a for _d, a, _s in self.interfaces]
        self.route = route
        self.dir = os.path.join(lab.dir, self.name)
        self.prefix = os.path.join(self.dir, "prefix")
        self.display = None
        self.env = None
        self.xvfb = None
        self.window_manager = None
        self.procs = []
        self._keeper = None
        self._warming = threading.Lock()
        self._clip_owner = None
        self._lock = threading.Lock()
        self._log_seq = 0

    # set-up, called by Lab in a worker thread
    def _create(self):
        lab = self.lab
        os.makedirs(os.path.join(self.dir, "app"), exist_ok=True)
        os.makedirs(os.path.join(self.dir, "logs"), exist_ok=True)
        _run(["ip", "netns", "add", self.ns])
        if lab.names:
            # Before any process enters the namespace: `ip netns exec` binds
            # what is there when it runs.
            self._make_etc_dir()
            self.set_hosts({})
            with open(os.path.join(self.etc_dir, "resolv.conf"), "w") as f:
                f.write(LAB_RESOLV_CONF)
        for n, (dev, addr, seg) in enumerate(self.interfaces):
            veth = "v" + self.name + ("" if n == 0 else "-%d" % n)
            _run(["ip", "-n", lab.bridge_ns, "link", "add", veth, "type", "veth",
                  "peer", "name", dev, "netns", self.ns])
            _run(["ip", "-n", lab.bridge_ns, "link", "set", veth, "master", "br%d" % seg,
                  "up"])
            _run(["ip", "-n", self.ns, "addr", "add", addr + "/24", "dev", dev])
            _run(["ip", "-n", self.ns, "link", "set", dev, "up"])
        _run(["ip", "-n", self.ns, "link", "set", "lo", "up"])
        _run(["ip", "-n", self.ns, "route", "add"] + self.default_route())
        for route in self.router_routes():
            _run(["ip", "-n", self.ns, "route", "add"] + route)
        self._start_xvfb()
        _run([os.path.join(SOURCE_DIR, "scripts", "wine-prefix.sh"), "copy",
              lab.template, self.prefix], timeout=300)
        self._write_dpi()
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("WINE", "LC_", "LANG", "DISPLAY", "XAUTHORITY"))}
        env.update(PC_ENV)
        env["DISPLAY"] = self.display
        env["WINEPREFIX"] = self.prefix
        env["PYTHONPATH"] = TOOLS_DIR
        self.env = env

    def _make_etc_dir(self):
        # Another lab's teardown may take an empty /etc/netns away between
        # the two mkdirs: make it again.
        for _ in range(3):
            try:
                os.makedirs(self.etc_dir, exist_ok=True)
                return
            except FileNotFoundError:
                continue
        os.makedirs(self.etc_dir, exist_ok=True)

    @property
    def etc_dir(self):
        """/etc/netns/<namespace>: the files `ip netns exec` binds over /etc."""
        return os.path.join(NETNS_ETC, self.ns)

    def set_hosts(self, entries):
        """Makes the PC's hosts file localhost plus `entries` ({name: address}),
        written in place: every process of the PC, running ones included, reads
        it at its next lookup. Only in a Lab(names=True)."""
        if not self.lab.names:
            raise LabError("%s: the lab has no hosts files (Lab(names=True))" % self.name)
        text = LAB_HOSTS_HEAD + "".join("%s\t%s\n" % (addr, name)
                                        for name, addr in entries.items())
        with open(os.path.join(self.etc_dir, "hosts"), "w") as f:
            f.write(text)

    def router_routes(self):
        """`ip route add` arguments for each subnet this PC reaches through the
        lab's router (none without one)."""
        if not self.lab.router:
            return []
        own = {seg for _d, _a, seg in self.interfaces}
        gateway = "%s.%d" % (self.lab.subnets[self.interfaces[0][2]], ROUTER_HOST)
        return [["%s.0/24" % net, "via", gateway, "dev", "eth0"]
                for seg, net in enumerate(self.lab.subnets) if seg not in own]

    def change_address(self, new_host, dev="eth0"):
        """Moves the interface's address to host `new_host` of its subnet, as a
        new DHCP lease would: the new one added, the old one removed, the
        routes put back. Returns the new address."""
        n = next(i for i, (d, _a, _s) in enumerate(self.interfaces) if d == dev)
        _dev, old, seg = self.interfaces[n]
        new = "%s.%d" % (self.lab.subnets[seg], new_host)
        # Without this the kernel removes the new address with the old one.
        for conf in ("all", dev):
            path = "net.ipv4.conf.%s.promote_secondaries=1" % conf
            _run(guarded_argv(self.ns, ["sysctl", "-qw", path]))
        self.ip("addr", "add", new + "/24", "dev", dev)
        self.ip("addr", "del", old + "/24", "dev", dev)
        if n == 0:
            self.ip("route", "replace", *self.default_route())
            for route in self.router_routes():
                self.ip("route", "replace", *route)
        self.interfaces[n] = (dev, new, seg)
        self.addrs = [a for _d, a, _s in self.interfaces]
        self.addr = self.interfaces[0][1]
        return new

    def default_route(self):
        """The arguments of `ip route add` for this PC's default route."""
        if self.route == "via":
            gateway = self.addr.rsplit(".", 1)[0] + ".1"
            return ["default", "via", gateway, "dev", "eth0", "onlink"]
        return ["default", "dev", "eth0"]

    def ip(self, *args, check=True):
        """Runs `ip ARGS` on this PC's namespace (addresses, routes, links);
        returns its output."""
        self._check_open()
        return _run(["ip", "-n", self.ns] + [str(a) for a in args], check=check).stdout

    def add_address(self, cidr, dev="eth0"):
        """Gives an interface one more address ("10.x.y.z/24"), as DHCP or a
        VPN coming up would."""
        self.ip("addr", "add", cidr, "dev", dev)

    def remove_address(self, cidr, dev="eth0"):
        self.ip("addr", "del", cidr, "dev", dev)

    def start_window_manager(self, timeout=20):
        """Starts openbox on this PC's display (once), so that windows get
        captions and frames as a user sees them; returns once it manages the
        screen. The lab ends it at teardown."""
        self._check_open()
        with self._lock:
            if self.window_manager is not None and self.window_manager.poll() is None:
                return
            log = open(os.path.join(self.dir, "logs", "openbox.log"), "ab")
            try:
                self.window_manager = subprocess.Popen(
                    ["openbox", "--sm-disable"], env=self._xenv(), stdin=subprocess.DEVNULL,
                    stdout=log, stderr=log, start_new_session=True)
            finally:
                log.close()
        self.lab._track_outside(self.window_manager.pid)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            # An EWMH window manager names its check window on the root.
            r = self._x(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"])
            if "window id" in r.stdout:
                self._wait_window_manager_frames(deadline)
                return
            if self.window_manager.poll() is not None:
                break
            time.sleep(0.1)
        raise LabError("%s: openbox did not start (see %s/logs/openbox.log)"
                       % (self.name, self.dir))

    def _wait_window_manager_frames(self, deadline):
        """Returns once openbox frames a newly mapped window. Its check window
        is named before its start-up is over, and a window mapped in that
        interval is measured here to stay unframed (about half the starts
        under load): a probe window is mapped again until openbox frames it."""
        probe = subprocess.Popen(["xlogo", "-name", "tavlon-lab-probe", "-geometry", "8x8"],
                                 env=self._xenv(), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
        try:
            window = None
            next_map = time.monotonic() + 1
            while time.monotonic() < deadline:
                info = self._x(["xwininfo", "-name", "tavlon-lab-probe", "-tree"]).stdout
                root = re.search(r"Root window id: (0x[0-9a-f]+)", info)
                parent = re.search(r"Parent window id: (0x[0-9a-f]+)", info)
                found = re.search(r"Window id: (0x[0-9a-f]+)", info)
                if root and parent and root.group(1) != parent.group(1):
                    return
                if found:
                    window = found.group(1)
                if window and time.monotonic() >= next_map:
                    self._x(["xdotool", "windowunmap", "--sync", window])
                    self._x(["xdotool", "windowmap", window])
                    next_map = time.monotonic() + 1
                time.sleep(0.1)
            raise LabError("%s: openbox frames no window (see %s/logs/openbox.log)"
                           % (self.name, self.dir))
        finally:
            probe.kill()
            probe.wait()

    def _write_dpi(self):
        for name, key, value in DPI_SETTINGS:
            set_registry_value(os.path.join(self.prefix, name), key, value,
                               "dword:%08x" % self.dpi)

    def screen_size(self):
        """(width, height) of the PC's screen: 1024x768 at 96 DPI, scaled."""
        return tuple(n * self.dpi // DEFAULT_DPI for n in SCREEN_SIZE)

    def _start_xvfb(self):
        r, w = os.pipe()
        log = open(os.path.join(self.dir, "logs", "xvfb.log"), "wb")
        screen = "%dx%dx%d" % (self.screen_size() + (SCREEN_DEPTH,))
        # -noreset: by default the server starts over when its last client
        # leaves, and a program started in that moment cannot open the
        # display (a Linux program started again at once ended so, 1 time in
        # 3 under load). A user's display does not go away between programs.
        try:
            self.xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(w), "-screen", "0", screen, "-nolisten", "tcp",
                 "-noreset"],
                pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                start_new_session=True)
        finally:
            os.close(w)
            log.close()
        self.lab._track_outside(self.xvfb.pid)
        number = b""
        deadline = time.monotonic() + 20
        with os.fdopen(r, "rb", buffering=0) as pipe:
            while not number.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([pipe], [], [], left)[0]:
                    raise LabError("%s: Xvfb gave no display number" % self.name)
                chunk = pipe.read(16)
                if not chunk:
                    raise LabError("%s: Xvfb ended at start (see %s/logs/xvfb.log)"
                                   % (self.name, self.dir))
                number += chunk
        self.display = ":" + number.decode().strip()

    def _check_open(self):
        if self.lab.closed:
            raise LabError("%s: the lab is closed" % self.name)

    def _argv(self, argv):
        argv = [str(a) for a in argv]
        if not argv:
            raise ValueError("empty command")
        if argv[0].lower().endswith(".exe"):
            argv = ["wine"] + argv
        return guarded_argv(self.ns, argv)

    def _env(self, env):
        full = dict(self.env)
        if env:
            full.update(env)
        return full

    # running programs inside the PC

    def start(self, argv, cwd=None, env=None, stdin=subprocess.DEVNULL, stdout=None,
              stderr=None, _warm=True):
        """Starts `argv` inside this PC (through Wine for an .exe) in a process
        group of its own and returns the Popen. Output goes to a file under
        logs/ unless `stdout`/`stderr` say otherwise. The lab ends it at
        teardown."""
        self._check_open()
        if _warm:
            self._warm_for(argv)
        log = None
        if stdout is None or stderr is None:
            with self._lock:
                self._log_seq += 1
                seq = self._log_seq
            base = os.path.basename(str(argv[0])) or "proc"
            log = open(os.path.join(self.dir, "logs", "%02d-%s.log" % (seq, base)), "ab")
        try:
            p = subprocess.Popen(self._argv(argv), cwd=cwd, env=self._env(env), stdin=stdin,
                                 stdout=stdout if stdout is not None else log,
                                 stderr=stderr if stderr is not None else log,
                                 start_new_session=True)
        finally:
            if log:
                log.close()
        with self._lock:
            self.procs.append(p)
        return p

    def run(self, argv, timeout=30, input=None, cwd=None, env=None, text=True, _warm=True):
        """Runs `argv` inside this PC to its end; returns a CompletedProcess
        with stdout and stderr captured (str unless text=False). On timeout
        the whole process group is killed and TimeoutExpired raised."""
        self._check_open()
        if _warm:
            self._warm_for(argv)
        data = input.encode() if text and isinstance(input, str) else input
        # Output goes to files, not pipes: the first Wine program of a session
        # starts the wineserver and services, which inherit its descriptors
        # and would hold a pipe open long after the program has ended.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            p = subprocess.Popen(self._argv(argv), cwd=cwd, env=self._env(env),
                                 stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL,
                                 stdout=out, stderr=err, start_new_session=True)
            with self._lock:
                self.procs.append(p)
            try:
                if data is not None:
                    try:
                        p.stdin.write(data)
                        p.stdin.close()
                    except BrokenPipeError:
                        pass
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                self._kill(p)
                p.wait()
                raise
            finally:
                with self._lock:
                    if p in self.procs and p.poll() is not None:
                        self.procs.remove(p)
            out.seek(0)
            err.seek(0)
            stdout, stderr = out.read(), err.read()
        if text:
            stdout = stdout.decode("utf-8", errors="replace")
            stderr = stderr.decode("utf-8", errors="replace")
        return subprocess.CompletedProcess(p.args, p.returncode, stdout, stderr)

    def warm(self):
        """Starts this PC's Wine session (server, services, explorer: about
        3 s) and keeps it up with an idle wintool, so that each later Wine
        program starts in a fraction of a second. Done on first use of an
        .exe anyway; Lab(warm=True) does it for every PC at once."""
        with self._warming:
            if self._keeper is not None and self._keeper.poll() is None:
                return
            tool = self.lab.wintool_path()
            self._keeper = self.start([tool, "idle"], _warm=False)
            r = self.run([tool, "workarea"], timeout=120, _warm=False)
            if r.returncode != 0:
                raise LabError("%s: Wine did not start: %s" % (self.name, r.stderr.strip()))

    def _warm_for(self, argv):
        if (argv and str(argv[0]).lower().endswith(".exe")
                and self.lab.has_wintool()):
            self.warm()

    @staticmethod
    def _kill(p):
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except OSError:
            pass

    def kill(self, p):
        """SIGKILLs the process group of a process from start() (it has its
        own); the caller still waits for it."""
        self._kill(p)

    def wait_exit(self, p, timeout=30):
        """Waits for a process from start(); returns its exit code (raises
        TimeoutExpired when it is still running)."""
        return p.wait(timeout)

    def install(self, path):
        """Copies a file into this PC's app directory; returns the copy's path."""
        dest = os.path.join(self.dir, "app", os.path.basename(path))
        shutil.copy2(path, dest)
        return dest

    def wineserver_kill(self):
        """Ends this PC's Wine server and with it every Wine process of the PC
        (the next .exe starts a fresh session)."""
        if self.lab.closed:
            return
        self.run(["wineserver", "-k"], timeout=30)
        if self._keeper is not None:
            self._keeper.wait(10)
            self._keeper = None
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if not any(self._is_wine(p) for p in namespace_pids(self.ns)):
                break
            time.sleep(0.05)

    @staticmethod
    def _is_wine(pid):
        try:
            with open("/proc/%d/environ" % pid, "rb") as f:
                return b"WINEPREFIX=" in f.read()
        except OSError:
            return False

    def end_processes(self):
        """Kills what start() started that still runs (process groups)."""
        with self._lock:
            procs, self.procs = self.procs, []
        for p in procs:
            if p.poll() is None:
                self._kill(p)
        for p in procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                pass

    # the PC's display

    def _xenv(self):
        return {"DISPLAY": self.display, "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                "LANG": "C.UTF-8"}

    def _x(self, argv, timeout=15, input=None, text=True):
        self._check_open()
        return subprocess.run(argv, env=self._xenv(), input=input, capture_output=True,
                              text=text, timeout=timeout)

    def copy_text(self, text, timeout=30):
        """Puts `text` (str, sent as UTF-8) on this display's clipboard, as a
        user's copy would, and returns once xclip owns the selection. The
        xclip stays as owner until something else takes the clipboard; the
        previous one is ended first."""
        data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
        self._check_open()
        self._end_clip_owner()
        p = subprocess.Popen(["xclip", "-selection", "clipboard", "-i", "-verbose"],
                             env=self._xenv(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, start_new_session=True)
        self.lab._track_outside(p.pid)
        owning = threading.Event()
        said = []

        def drain():
            # xclip prints a line per request; keep reading so it never blocks.
            for line in p.stdout:
                if len(said) < 20:
                    said.append(line.decode(errors="replace").strip())
                if b"Waiting for selection requests" in line:
                    owning.set()
            owning.set()

        threading.Thread(target=drain, daemon=True).start()
        p.stdin.write(data)
        p.stdin.close()
        if not owning.wait(timeout) or p.poll() not in (None, 0):
            p.kill()
            p.wait()
            raise LabError("%s: xclip did not take the clipboard (exit %s): %s"
                           % (self.name, p.returncode, " | ".join(said)))
        self._clip_owner = p

    def _end_clip_owner(self):
        p, self._clip_owner = self._clip_owner, None
        if p is not None:
            if p.poll() is None:
                p.kill()
            p.wait()
            p.stdout.close()

    def paste_bytes(self, timeout=10):
        """The clipboard's text as the display hands it out (UTF8_STRING)."""
        r = self._x(["xclip", "-selection", "clipboard", "-o"], timeout=timeout, text=False)
        if r.returncode != 0:
            raise NoClipboardText("%s: %s" % (self.name, r.stderr.decode(errors="replace")
                                              .strip()))
        return r.stdout

    def paste_text(self, timeout=10):
        """The clipboard's text as str (raises NoClipboardText when none)."""
        return self.paste_bytes(timeout).decode("utf-8", errors="replace")

    def xdotool(self, *args, timeout=15):
        """Runs xdotool on this display; returns its output."""
        r = self._x(["xdotool"] + [str(a) for a in args], timeout=timeout)
        if r.returncode != 0:
            raise LabError("%s: xdotool %s: %s" % (self.name, " ".join(map(str, args)),
                                                  r.stderr.strip()))
        return r.stdout

    def _xwd(self, window=None):
        argv = ["xwd", "-silent"] + (["-id", str(window)] if window is not None else ["-root"])
        r = self._x(argv, text=False)
        if r.returncode != 0:
            raise LabError("%s: xwd: %s" % (self.name, r.stderr.decode(errors="replace")))
        return images.read_xwd(r.stdout)

    def grab(self, window=None):
        """(width, height, rgb bytes) of the root window or of an X window."""
        return self._xwd(window)

    def screenshot(self, path, window=None):
        """Writes a PNG of the whole display (or of X window `window`) to
        `path`; returns (width, height)."""
        w, h, rgb = self._xwd(window)
        with open(path, "wb") as f:
            f.write(images.png_bytes(w, h, rgb))
        return w, h

    def tray_window(self):
        """(xid, x, y, w, h) of the mapped "Wine System Tray" window in root
        coordinates, or None when there is none on the display."""
        r = self._x(["xwininfo", "-root", "-tree"])
        for line in r.stdout.splitlines():
            m = re.search(r'(0x[0-9a-f]+) "Wine System Tray":.*\s(\d+)x(\d+)[+-]-?\d+[+-]-?\d+'
                          r'\s+\+(-?\d+)\+(-?\d+)', line)
            if not m:
                continue
            xid = int(m.group(1), 16)
            info = self._x(["xwininfo", "-id", str(xid)]).stdout
            if "IsViewable" not in info:
                continue
            w, h, x, y = (int(m.group(i)) for i in (2, 3, 4, 5))
            return xid, x, y, w, h
        return None

    def tray_pixels(self):
        """(w, h, rows of (r, g, b)) of the tray window, cut from the screen as
        a user would see it. Raises LabError when there is no tray window."""
        tray = self.tray_window()
        if tray is None:
            raise LabError("%s: no Wine System Tray window" % self.name)
        _xid, x, y, w, h = tray
        width, height, rgb = self._xwd()
        cw, ch, part = images.crop(width, height, rgb, x, y, w, h)
        return cw, ch, images.rows_of(cw, ch, part)

    def tray_click(self, button=3, index=0):
        """Clicks the index-th icon of the tray. Wine lays the icons out left
        to right in square cells of the tray's height; the window is wider
        than its icons, so an index past the last one clicks empty tray."""
        tray = self.tray_window()
        if tray is None:
            raise LabError("%s: no Wine System Tray window" % self.name)
        _xid, x, y, w, h = tray
        if (index + 1) * h > w:
            raise LabError("%s: the tray has room for no icon %d" % (self.name, index))
        self.click_at(x + index * h + h // 2, y + h // 2, button)

    def click_at(self, x, y, button=1):
        self.xdotool("mousemove", x, y, "click", button)

    def type_text(self, s, delay_ms=20):
        self.xdotool("type", "--delay", delay_ms, "--", s)

    def key(self, name):
        self.xdotool("key", "--", name)

    # what only Win32 can see

    def wintool(self, *args, timeout=60):
        """Runs wintool.exe in this PC (its prefix and display); returns its
        output (UTF-8). Raises WintoolError on a non-zero exit (1: no such
        window)."""
        args = [str(a) for a in args]
        # Non-ASCII does not survive Wine's command line here (see wintool.cpp).
        sent = [a if a.isascii() else "@utf8:" + a.encode("utf-8").hex() for a in args]
        r = self.run([self.lab.wintool_path()] + sent, timeout=timeout)
        if r.returncode != 0:
            raise WintoolError(args, r)
        return r.stdout

    @staticmethod
    def _parse_window(line):
        f = line.rstrip("\r\n").split("\t")
        return Window(int(f[0], 16), tuple(int(v) for v in f[1].split()), f[2] == "1",
                      f[3], _unescape(f[4]) if len(f) > 4 else "")

    def find_window(self, cls=None, title=None, timeout=0):
        """The first top-level window of that class and/or title (None = any),
        waiting up to `timeout` seconds for it; a Window or None."""
        match = [cls or "-", title or "-"]
        try:
            if timeout:
                out = self.wintool("wait", *match, int(timeout * 1000), timeout=timeout + 60)
            else:
                out = self.wintool("find", *match)
        except WintoolError as e:
            if e.returncode == 1:
                return None
            raise
        return self._parse_window(out.splitlines()[0])

    def windows(self):
        """Every top-level window of the PC's desktop, as Window tuples."""
        return [self._parse_window(l) for l in self.wintool("list").splitlines() if l]

    def controls(self, hwnd):
        """The child windows of `hwnd` as Control tuples (checked is None for
        a control that is no check box or radio button)."""
        out = []
        for line in self.wintool("controls", "0x%x" % hwnd).splitlines():
            f = line.split("\t")
            if len(f) < 7:
                continue
            out.append(Control(int(f[1]), f[2], int(f[3], 16),
                               tuple(int(v) for v in f[4].split()),
                               None if f[5] == "-" else int(f[5]), _unescape(f[6]),
                               int(f[0], 16)))
        return out


_ESCAPES = {"t": "\t", "r": "\r", "n": "\n", "\\": "\\"}


def _unescape(s):
    """Undoes wintool's escapes (\\ \t \r \n) in one left-to-right pass."""
    return re.sub(r"\\(.)", lambda m: _ESCAPES.get(m.group(1), m.group(0)), s)


# --- the lab -------------------------------------------------------------------

class Lab:
    """N PCs on one or more segments (bridges). Use as a context manager;
    close() on every path.

    `segments`, one entry per PC, lists the segments of its interfaces in
    order (eth0 first); by default every PC has eth0 on segment 0. `routes`
    is "dev" (default route without a gateway) or "via" (through .1 of eth0's
    subnet), for every PC or as a list, one entry per PC. `dpi` is every PC's
    DPI, or a list with one for each PC. `router` joins every segment through
    a router namespace (unicast forwarded, no broadcast); `names` gives each
    PC a hosts file of its own (PC.set_hosts) and a resolver that stays in
    the lab."""

    def __init__(self, pcs=2, build=None, keep=None, warm=True, segments=None, routes="dev",
                 dpi=DEFAULT_DPI, router=False, names=False):
        if not 1 <= pcs <= 200:
            raise ValueError("pcs must be 1..200")
        segments = [tuple(s) for s in segments] if segments is not None else [(0,)] * pcs
        routes = [routes] * pcs if isinstance(routes, str) else list(routes)
        if len(segments) != pcs or len(routes) != pcs:
            raise ValueError("segments and routes need one entry per PC")
        if any(not s or min(s) < 0 or len(s) > 8 for s in segments):
            raise ValueError("each PC has 1..8 interfaces on segments 0, 1, ...")
        if any(r not in ("dev", "via") for r in routes):
            raise ValueError('routes are "dev" or "via"')
        dpis = [dpi] * pcs if isinstance(dpi, int) else list(dpi)
        if len(dpis) != pcs or not all(isinstance(d, int) and 48 <= d <= 480 for d in dpis):
            raise ValueError("dpi must be 48..480, one for every PC")
        self.build = build or os.environ.get("TAVLON_BUILD") or os.path.join(SOURCE_DIR, "build",
                                                                             "win32")
        self._choose_run_id()
        count = max(max(s) for s in segments) + 1
        # One /24 per segment, all in 10.100-249.x: no two alike.
        self.subnets = []
        while len(self.subnets) < count:
            net = "10.%d.%d" % (random.randrange(100, 250), random.randrange(1, 255))
            if net not in self.subnets:
                self.subnets.append(net)
        self.subnet = self.subnets[0]
        self._pc_layout = list(zip(segments, routes, dpis))
        wine_dir = os.environ.get("TAVLON_WINE_DIR") or os.path.join(SOURCE_DIR, "build", "wine")
        self.template = os.path.join(wine_dir, "template")
        self.keep = (os.environ.get("TAVLON_KEEP_LAB") == "1") if keep is None else keep
        self.router = bool(router)
        self.names = bool(names)
        self._etc_dirs = []
        self.closed = False
        self.owner_pid = os.getpid()
        self.pcs = []
        self._peers = []
        self._faults = None
        self._outside = []
        self._namespaces = []
        self._lock = threading.RLock()
        self._reaper = None
        self._reaper_pipe = None
        _install_handlers()
        _live_labs.append(self)
        try:
            self._build(pcs)
            if warm and self.has_wintool():
                self._parallel(lambda pc: pc.warm())
        except BaseException:
            self.close()
            raise

    def _choose_run_id(self):
        # Creating the run directory is the claim on an id; the namespaces
        # must be free too (another checkout on this machine may use them).
        base = os.path.join(SOURCE_DIR, "build", "lab")
        os.makedirs(base, exist_ok=True)
        taken = set(namespaces())
        for _ in range(50):
            run_id = "%x%03x" % (os.getpid() % 0x100000, random.randrange(0x1000))
            if any(ns.startswith(NS_PREFIX + run_id + "-") for ns in taken):
                continue
            try:
                os.mkdir(os.path.join(base, run_id))
            except FileExistsError:
                continue
            self.run_id = run_id
            self.dir = os.path.join(base, run_id)
            self.bridge_ns = "%s%s-br" % (NS_PREFIX, run_id)
            self.router_ns = "%s%s-rt" % (NS_PREFIX, run_id)
            return
        raise LabError("no free run id")

    def _build(self, count):
        self._namespaces.append(self.bridge_ns)
        self.pcs = [PC(self, i + 1, seg, route, dpi)
                    for i, (seg, route, dpi) in enumerate(self._pc_layout[:count])]
        self._namespaces += [pc.ns for pc in self.pcs]
        if self.router:
            self._namespaces.append(self.router_ns)
        if self.names:
            self._etc_dirs = [pc.etc_dir for pc in self.pcs]
        self._write_manifest()
        self._start_reaper()
        self._ensure_template()
        _run(["ip", "netns", "add", self.bridge_ns])
        for n in range(len(self.subnets)):
            _run(["ip", "-n", self.bridge_ns, "link", "add", "br%d" % n, "type", "bridge"])
            _run(["ip", "-n", self.bridge_ns, "link", "set", "br%d" % n, "up"])
        _run(["ip", "-n", self.bridge_ns, "link", "set", "lo", "up"])
        if self.router:
            self._build_router()
        self._parallel(lambda pc: pc._create())
        self._write_manifest()

    def _build_router(self):
        ns = self.router_ns
        _run(["ip", "netns", "add", ns])
        for n, net in enumerate(self.subnets):
            _run(["ip", "-n", self.bridge_ns, "link", "add", "vrt%d" % n, "type", "veth",
                  "peer", "name", "eth%d" % n, "netns", ns])
            _run(["ip", "-n", self.bridge_ns, "link", "set", "vrt%d" % n, "master", "br%d" % n,
                  "up"])
            _run(["ip", "-n", ns, "addr", "add", "%s.%d/24" % (net, ROUTER_HOST), "dev",
                  "eth%d" % n])
            _run(["ip", "-n", ns, "link", "set", "eth%d" % n, "up"])
        _run(["ip", "-n", ns, "link", "set", "lo", "up"])
        # Linux forwards no limited broadcast, nor (bc_forwarding 0) a
        # directed one: unicast only, as a router does.
        _run(guarded_argv(ns, ["sysctl", "-qw", "net.ipv4.ip_forward=1"]))

    def _parallel(self, work):
        with concurrent.futures.ThreadPoolExecutor(max_workers=min(len(self.pcs), 16)) as pool:
            for f in [pool.submit(work, pc) for pc in self.pcs]:
                f.result()

    def _ensure_template(self):
        # Every run asks: the script makes the template once and brings a
        # changed fonts.reg into it; the lock is the one ctest's Wine runner takes.
        wine_dir = os.path.dirname(self.template)
        os.makedirs(wine_dir, exist_ok=True)
        _run(["flock", os.path.join(wine_dir, ".lock"),
              os.path.join(SOURCE_DIR, "scripts", "wine-prefix.sh"), "template",
              self.template], timeout=600)
        # The directory the template names may have gone with a cleaned /tmp;
        # the PCs' servers would then each make and name a new one at once,
        # racing over the one file they share. Made here it is theirs again.
        base = wine_server_base(self.template)
        if base is not None:
            try:
                os.mkdir(base, 0o700)
            except FileExistsError:
                pass

    def _manifest(self):
        return {
            "run_id": self.run_id,
            "run_dir": self.dir,
            "keep": self.keep,
            "namespaces": list(self._namespaces),
            "prefixes": [[pc.ns, pc.prefix] for pc in self.pcs],
            "etc_dirs": list(self._etc_dirs),
            "outside": list(self._outside),
        }

    def _write_manifest(self):
        with self._lock:
            if self.closed:
                return
            path = os.path.join(self.dir, "lab.json")
            with open(path + ".tmp", "w") as f:
                json.dump(self._manifest(), f)
            os.replace(path + ".tmp", path)

    def _track_outside(self, pid):
        with self._lock:
            self._outside.append([pid, _start_time(pid)])
            # Forget those that have ended, so the list stays short.
            self._outside = [p for p in self._outside if _alive(*p)]
        self._write_manifest()

    def _start_reaper(self):
        # The reaper waits on a pipe that only this process holds; when it
        # reads end-of-file without "closed", this process died uncleanly.
        r, w = os.pipe()
        self._reaper = subprocess.Popen(
            [sys.executable, "-m", "lan.reaper", os.path.join(self.dir, "lab.json")],
            stdin=r, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=dict(os.environ, PYTHONPATH=TOOLS_DIR), start_new_session=True)
        os.close(r)
        self._reaper_pipe = os.fdopen(w, "wb", buffering=0)

    def has_wintool(self):
        try:
            self.wintool_path()
            return True
        except LabError:
            return False

    def wintool_path(self):
        for rel in (("tests", "wintool.exe"), ("tests", "hosts", "wintool.exe"),
                    ("wintool.exe",)):
            path = os.path.join(self.build, *rel)
            if os.path.exists(path):
                return path
        raise LabError("wintool.exe not found under %s (build the win32 preset)" % self.build)

    def host_program(self, name):
        """Path of a test host program built from tests/hosts/<name>.cpp."""
        path = os.path.join(self.build, "tests", name + ".exe")
        if not os.path.exists(path):
            raise LabError("%s not found (build the win32 preset)" % path)
        return path

    def peer(self, pc):
        from .peer import Peer
        p = Peer(pc)
        with self._lock:
            self._peers.append(p)
        return p

    @property
    def faults(self):
        """The loss, delay and jitter of the PCs' links (lan.faults)."""
        with self._lock:
            if self._faults is None:
                from .faults import LinkFaults
                self._faults = LinkFaults(self)
            return self._faults

    def set_loss(self, pc, percent, direction="both", iface=0, shorter_than=None):
        self.faults.set_loss(pc, percent, direction, iface, shorter_than)

    def loss_dropped(self, pc, iface=0):
        return self.faults.loss_dropped(pc, iface)

    def set_delay(self, pc, ms, jitter=0, iface=0):
        self.faults.set_delay(pc, ms, jitter, iface)

    def clear_delay(self, pc, iface=0):
        self.faults.clear_delay(pc, iface)

    def close(self):
        """Tears the run down: every process, Wine server, display and
        namespace, and the run directory (unless kept). Idempotent."""
        with self._lock:
            if self.closed:
                return
            self.closed = True
            manifest = self._manifest()
        for peer in self._peers:
            peer._forget()
        for pc in self.pcs:
            pc._end_clip_owner()
        for pc in self.pcs:
            for p in list(pc.procs):
                if p.poll() is None:
                    PC._kill(p)
        teardown(manifest)
        if self._faults is not None:
            self._faults.close()
        for pc in self.pcs:
            for p in pc.procs + [q for q in (pc.xvfb, pc.window_manager) if q]:
                try:
                    p.wait(5)
                except Exception:
                    pass
                for stream in (p.stdin, p.stdout, p.stderr):
                    try:
                        if stream:
                            stream.close()
                    except Exception:
                        pass
            pc.procs = []
        if self._reaper_pipe is not None:
            try:
                self._reaper_pipe.write(b"closed\n")
                self._reaper_pipe.close()
            except OSError:
                pass
            try:
                self._reaper.wait(10)
            except subprocess.TimeoutExpired:
                self._reaper.kill()
                self._reaper.wait()
        if self in _live_labs:
            _live_labs.remove(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
