"""KDE Connect on the PCs of a virtual LAN, for the benchmarks that time
Tavlon beside it.

Each PC gets a private D-Bus session bus and its own `kdeconnectd`, started
with a clean environment (a HOME and XDG directories of its own under the
PC's lab directory, the PC's DISPLAY), so that two daemons of one lab never
share a key, a trust list or a bus. Pairing goes through the daemons' D-Bus
interface with `qdbus`: requestPair on one side's device object, then
acceptPairing on the other once it has the request; the clipboard plugin is
enabled for the peer on both sides and both daemons are restarted, which is
when a daemon loads the plugins of its paired devices.

Everything runs inside the PCs' network namespaces (the daemons broadcast
and listen on UDP and TCP 1716): nothing of it in the root namespace.
"""

import os
import subprocess
import time

DAEMON = "/usr/lib/x86_64-linux-gnu/libexec/kdeconnectd"
QDBUS = "/usr/lib/qt5/bin/qdbus"
SERVICE = "org.kde.kdeconnect"
ROOT = "/modules/kdeconnect"
CLIPBOARD_PLUGIN = "kdeconnect_clipboard"


def available():
    """None when KDE Connect and qdbus are installed, else what is missing."""
    for path in (DAEMON, QDBUS, "/usr/bin/dbus-daemon"):
        if not os.access(path, os.X_OK):
            return "%s missing (make bench installs it)" % path
    return None


class Instance:
    """One PC's KDE Connect: its bus and its daemon."""

    def __init__(self, pc):
        self.pc = pc
        self.base = os.path.join(pc.dir, "kdeconnect")
        self.env = {
            "HOME": os.path.join(self.base, "home"),
            "XDG_CONFIG_HOME": os.path.join(self.base, "config"),
            "XDG_DATA_HOME": os.path.join(self.base, "data"),
            "XDG_CACHE_HOME": os.path.join(self.base, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.base, "run"),
            "DISPLAY": pc.display,
            "PATH": "/usr/bin:/bin",
            "LANG": "C.UTF-8",
            "QT_QPA_PLATFORM": "xcb",
        }
        for key in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                    "XDG_RUNTIME_DIR"):
            os.makedirs(self.env[key], mode=0o700, exist_ok=True)
        self.socket = os.path.join(self.base, "bus")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=%s" % self.socket
        self.bus = None
        self.daemon = None

    def _clean(self, argv):
        """`argv` with nothing of this process's environment but ours."""
        return ["env", "-i"] + ["%s=%s" % kv for kv in sorted(self.env.items())] + list(argv)

    # A session bus that starts no service on demand: a question to a daemon
    # that is down must fail, not start a daemon that nobody here tracks.
    BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

    def start_bus(self, timeout=10):
        if os.path.exists(self.socket):
            os.remove(self.socket)
        config = os.path.join(self.base, "bus.conf")
        with open(config, "w") as f:
            f.write(self.BUS_CONFIG % self.socket)
        self.bus = self.pc.start(self._clean(
            ["dbus-daemon", "--nofork", "--nopidfile", "--config-file=%s" % config]),
            _warm=False)
        deadline = time.monotonic() + timeout
        while not os.path.exists(self.socket):
            if self.bus.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("%s: dbus-daemon did not start" % self.pc.name)
            time.sleep(0.02)

    def start_daemon(self, timeout=20):
        self.daemon = self.pc.start(self._clean([DAEMON]), _warm=False)
        deadline = time.monotonic() + timeout
        while True:
            r = self.qdbus(ROOT, "org.kde.kdeconnect.daemon.announcedName", check=False)
            if r.returncode == 0:
                return
            if self.daemon.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("%s: kdeconnectd did not come up: %s"
                                   % (self.pc.name, r.stderr.strip()))
            time.sleep(0.1)

    def stop_daemon(self):
        if self.daemon is not None and self.daemon.poll() is None:
            self.daemon.terminate()
            try:
                self.daemon.wait(10)
            except subprocess.TimeoutExpired:
                self.pc.kill(self.daemon)
                self.daemon.wait(10)
        self.daemon = None

    def close(self):
        self.stop_daemon()
        if self.bus is not None and self.bus.poll() is None:
            self.pc.kill(self.bus)
            self.bus.wait(10)
        self.bus = None

    def qdbus(self, path, member, *args, check=True, timeout=15):
        r = self.pc.run(self._clean([QDBUS, SERVICE, path, member] + [str(a) for a in args]),
                        timeout=timeout, _warm=False)
        if check and r.returncode != 0:
            raise RuntimeError("%s: qdbus %s %s: %s" % (self.pc.name, path, member,
                                                         r.stderr.strip()))
        return r

    def devices(self, only_reachable=False, only_paired=False):
        r = self.qdbus(ROOT, "org.kde.kdeconnect.daemon.devices",
                       str(only_reachable).lower(), str(only_paired).lower())
        return [line.strip() for line in r.stdout.splitlines() if line.strip()]

    def device(self, ident, member, *args, check=True):
        return self.qdbus("%s/devices/%s" % (ROOT, ident), "org.kde.kdeconnect.device." + member,
                          *args, check=check)

    def flag(self, ident, name):
        r = self.device(ident, name, check=False)
        return r.returncode == 0 and r.stdout.strip() == "true"

    def pid(self):
        return self.daemon.pid if self.daemon is not None else None


def wait_for(what, test, timeout):
    deadline = time.monotonic() + timeout
    while True:
        value = test()
        if value:
            return value
        if time.monotonic() > deadline:
            raise RuntimeError("KDE Connect: %s not within %d s" % (what, timeout))
        time.sleep(0.2)


def pair(a, b, timeout=60):
    """Starts both PCs' KDE Connect, pairs them, enables the clipboard plugin
    for each other and restarts both daemons; returns once each sees the
    other reachable and paired. a and b are Instances."""
    for inst in (a, b):
        inst.start_bus()
    a.start_daemon()
    # A few seconds apart: two daemons that announce themselves at the same
    # moment each make and drop the other's device object a while.
    time.sleep(3)
    b.start_daemon()
    b_in_a = wait_for("%s sees %s" % (a.pc.name, b.pc.name),
                      lambda: a.devices(only_reachable=True), timeout)[0]
    a_in_b = wait_for("%s sees %s" % (b.pc.name, a.pc.name),
                      lambda: b.devices(only_reachable=True), timeout)[0]
    a.device(b_in_a, "requestPair")
    wait_for("the pairing request on %s" % b.pc.name,
             lambda: b.flag(a_in_b, "hasPairingRequests") or b.flag(a_in_b, "isTrusted"),
             timeout)
    if not b.flag(a_in_b, "isTrusted"):
        b.device(a_in_b, "acceptPairing")
    wait_for("trust on both sides",
             lambda: a.flag(b_in_a, "isTrusted") and b.flag(a_in_b, "isTrusted"), timeout)
    for inst, peer in ((a, b_in_a), (b, a_in_b)):
        inst.device(peer, "setPluginEnabled", CLIPBOARD_PLUGIN, "true")
    for inst in (a, b):
        inst.stop_daemon()
    a.start_daemon()
    time.sleep(3)
    b.start_daemon()
    for inst, peer in ((a, b_in_a), (b, a_in_b)):
        wait_for("%s reaches its paired peer with the clipboard plugin" % inst.pc.name,
                 lambda inst=inst, peer=peer: (
                     peer in inst.devices(only_reachable=True, only_paired=True)
                     and CLIPBOARD_PLUGIN in inst.device(peer, "loadedPlugins").stdout),
                 timeout)
