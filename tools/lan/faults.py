"""Faults on the links of a virtual LAN: loss, delay and jitter per PC.

    lab.set_loss(pc, 10)                  # 10 % of the UDP datagrams to and from pc
    lab.set_loss(pc, 5, direction="in")   # only those the bridge forwards to pc
    lab.set_loss(pc, 100, "in", shorter_than=300)   # every small one to pc
    lab.loss_dropped(pc)                  # {"in": n, "out": n} datagrams dropped so far
    lab.set_delay(pc, 20, jitter=15)      # each frame 5-35 ms later, both directions
    lab.set_loss(pc, 0); lab.clear_delay(pc)

Loss: one nftables table (bridge family) in the bridge's namespace; its
forward chain sees every copy the bridge makes of a broadcast, one per
receiving port, so a rule on a PC's port drops that PC's copies
independently of the others', as a radio link loses them. Only IPv4 UDP is
dropped: ARP stays whole, so unicast keeps finding its way.

Delay and jitter: the kernel here has no netem. The PC's port leaves its
bridge for a bridge of its own together with tap A; tap B joins the
segment's bridge in the port's place; a vde_switch hub on A and a wirefilter
between that hub and B carry every frame across, late by the delay plus or
minus the jitter (uniform), both directions. wirefilter reads its datagrams
from the hub through its own plug: run through `dpipe` it damages packets.
Both run inside the bridge's namespace, so the lab's teardown ends them with
the namespace's other processes; clear_delay ends them by their pids and
puts the port back. Under delay every PC gets static ARP entries for every
other: delayed ARP would otherwise make a first unicast wait.
"""

import json
import os
import signal
import subprocess
import time

TABLE = "tavlon_faults"
# Rules count in ten-thousandths, so that a fraction of a percent can be asked.
SCALE = 10000


def _port(pc, iface):
    """The bridge-side name of a PC's interface `iface` (0 is eth0)."""
    return "v" + pc.name + ("" if iface == 0 else "-%d" % iface)


class LinkFaults:
    """The faults of one lab (Lab.faults); every call acts at once."""

    def __init__(self, lab):
        self.lab = lab
        self._table_made = False
        self._loss = {}     # (port, direction) -> rule handle
        self._delays = {}   # port -> dict(bridge, master, tap_a, tap_b, dir, switch, filter)

    # ---- helpers ----------------------------------------------------------

    def _nft(self, *args, json_out=False):
        argv = ["ip", "netns", "exec", self.lab.bridge_ns, "nft"]
        if json_out:
            argv.append("-j")
        r = subprocess.run(argv + list(args), capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            from .lab import LabError
            raise LabError("nft %s: %s" % (" ".join(args), r.stderr.strip()))
        return r.stdout

    def _ip(self, *args, check=True):
        from .lab import _run
        return _run(["ip", "-n", self.lab.bridge_ns] + [str(a) for a in args], check=check)

    def _ensure_table(self):
        if self._table_made:
            return
        # Priority -200: before anything else a future rule might add.
        script = ("table bridge %s {\n"
                  "  chain forward { type filter hook forward priority -200; policy accept; }\n"
                  "}\n" % TABLE)
        r = subprocess.run(["ip", "netns", "exec", self.lab.bridge_ns, "nft", "-f", "-"],
                           input=script, capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            from .lab import LabError
            raise LabError("nft: %s" % r.stderr.strip())
        self._table_made = True

    # ---- loss -------------------------------------------------------------

    def set_loss(self, pc, percent, direction="both", iface=0, shorter_than=None):
        """Drops `percent` (0-100, fractions allowed) of the IPv4 UDP
        datagrams on the PC's link: "in" those forwarded to the PC, "out"
        those it sends, "both" each direction separately; with
        `shorter_than`, only those whose UDP length (its 8 header bytes
        included) is below that many bytes (a small frame, not a long
        classic datagram). 0 removes the rule. Replaces an earlier setting
        of the same direction."""
        if direction not in ("in", "out", "both"):
            raise ValueError('direction is "in", "out" or "both"')
        if not 0 <= percent <= 100:
            raise ValueError("percent is 0..100")
        port = _port(pc, iface)
        share = int(round(percent * SCALE / 100))
        self._ensure_table()
        for d in (("in", "out") if direction == "both" else (direction,)):
            old = self._loss.pop((port, d), None)
            if old is not None:
                self._nft("delete", "rule", "bridge", TABLE, "forward", "handle", str(old))
            if share == 0:
                continue
            match = "oifname" if d == "in" else "iifname"
            comment = "loss-%s-%s" % (port, d)
            draw = ([] if share >= SCALE else
                    ["numgen", "random", "mod", str(SCALE), "<", str(share)])
            size = [] if shorter_than is None else ["udp", "length", "<", str(int(shorter_than))]
            self._nft("add", "rule", "bridge", TABLE, "forward", match, port,
                      "ether", "type", "ip", "meta", "l4proto", "udp", *size, *draw,
                      "counter", "drop", "comment", '"%s"' % comment)
            self._loss[(port, d)] = self._handle_of(comment)

    def _rules(self):
        data = json.loads(self._nft("list", "chain", "bridge", TABLE, "forward", json_out=True))
        return [item["rule"] for item in data.get("nftables", []) if "rule" in item]

    def _handle_of(self, comment):
        for rule in self._rules():
            if rule.get("comment") == comment:
                return rule["handle"]
        from .lab import LabError
        raise LabError("nft: rule %s not found after adding it" % comment)

    def loss_dropped(self, pc, iface=0):
        """Datagrams dropped so far on the PC's link by its loss rules:
        {"in": n, "out": n} (0 where no rule is set)."""
        port = _port(pc, iface)
        counts = {"in": 0, "out": 0}
        if not self._table_made:
            return counts
        for rule in self._rules():
            for d in ("in", "out"):
                if rule.get("comment") == "loss-%s-%s" % (port, d):
                    for e in rule.get("expr", []):
                        if "counter" in e:
                            counts[d] += e["counter"]["packets"]
        return counts

    # ---- delay and jitter ---------------------------------------------------

    def set_delay(self, pc, ms, jitter=0, iface=0):
        """Delays every frame on the PC's link by `ms` milliseconds, plus or
        minus up to `jitter` (uniform), in both directions. Replaces an
        earlier delay of that link; ms 0 with jitter 0 removes it."""
        if ms < 0 or jitter < 0 or jitter > ms:
            raise ValueError("0 <= jitter <= ms")
        self.clear_delay(pc, iface)
        if ms == 0 and jitter == 0:
            return
        port = _port(pc, iface)
        info = json.loads(self._ip("-j", "link", "show", port).stdout)[0]
        master = info.get("master")
        if not master:
            from .lab import LabError
            raise LabError("%s is on no bridge" % port)
        n = pc.index if iface == 0 else "%d-%d" % (pc.index, iface)
        d = {"port": port, "master": master, "bridge": "bd%s" % n, "tap_a": "ta%s" % n,
             "tap_b": "tb%s" % n, "dir": os.path.join(self.lab.dir, "vde-%s" % port)}
        os.makedirs(d["dir"], exist_ok=True)
        self._delays[port] = d
        self._ip("link", "add", d["bridge"], "type", "bridge")
        self._ip("link", "set", d["bridge"], "up")
        for tap in (d["tap_a"], d["tap_b"]):
            self._ip("tuntap", "add", "dev", tap, "mode", "tap")
        self._ip("link", "set", port, "master", d["bridge"])
        self._ip("link", "set", d["tap_a"], "master", d["bridge"], "up")
        self._ip("link", "set", d["tap_b"], "master", master, "up")
        sock = os.path.join(d["dir"], "switch")
        pidfile = os.path.join(d["dir"], "switch.pid")
        with open(os.path.join(d["dir"], "switch.log"), "ab") as log:
            subprocess.run(["ip", "netns", "exec", self.lab.bridge_ns, "vde_switch",
                            "--daemon", "--hub", "--tap", d["tap_a"], "--sock", sock,
                            "--pidfile", pidfile], stdin=subprocess.DEVNULL, stdout=log,
                           stderr=log, timeout=30, check=True)
        d["switch"] = self._pid_from(pidfile)
        self.lab._track_outside(d["switch"])
        delay = "%d+%d" % (ms, jitter) if jitter else "%d" % ms
        log = open(os.path.join(d["dir"], "filter.log"), "ab")
        try:
            # Our end of stdin stays open, as `sleep infinity |` would keep it.
            p = subprocess.Popen(["ip", "netns", "exec", self.lab.bridge_ns, "wirefilter",
                                  "-v", "%s:tap://%s" % (sock, d["tap_b"]), "-d", delay],
                                 stdin=subprocess.PIPE, stdout=log, stderr=log,
                                 start_new_session=True)
        finally:
            log.close()
        d["filter"] = p
        self.lab._track_outside(p.pid)
        self._static_arp()
        self._wait_through(pc, d)

    def _pid_from(self, path, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open(path) as f:
                    return int(f.read().strip())
            except (OSError, ValueError):
                time.sleep(0.02)
        from .lab import LabError
        raise LabError("no pid in %s" % path)

    def _wait_through(self, pc, d, timeout=10):
        # wirefilter opens the tap and joins the hub a moment after it starts.
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if d["filter"].poll() is not None:
                break
            ports = os.listdir(d["dir"] + "/switch") if os.path.isdir(d["dir"] + "/switch") else []
            up = self._ip("-j", "link", "show", d["tap_b"]).stdout
            if len([p for p in ports if p != "ctl"]) >= 1 and '"LOWER_UP"' in up:
                return
            time.sleep(0.05)
        from .lab import LabError
        raise LabError("wirefilter for %s did not come up (see %s)" % (d["port"], d["dir"]))

    def _static_arp(self):
        macs = {}
        for pc in self.lab.pcs:
            info = json.loads(subprocess.run(["ip", "-n", pc.ns, "-j", "link", "show", "eth0"],
                                             capture_output=True, text=True,
                                             check=True).stdout)[0]
            macs[pc.addr] = info["address"]
        for pc in self.lab.pcs:
            for addr, mac in macs.items():
                if addr != pc.addr:
                    subprocess.run(["ip", "-n", pc.ns, "neigh", "replace", addr, "lladdr", mac,
                                    "dev", "eth0", "nud", "permanent"], check=True,
                                   capture_output=True)

    def clear_delay(self, pc, iface=0):
        """Removes the delay of the PC's link (if any): ends its wirefilter
        and hub by pid and puts the port back on its bridge."""
        d = self._delays.pop(_port(pc, iface), None)
        if d is None:
            return
        p = d.get("filter")
        if p is not None:
            if p.poll() is None:
                p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            p.stdin.close()
        pid = d.get("switch")
        if pid:
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
        self._ip("link", "set", d["port"], "master", d["master"], check=False)
        for name in (d["tap_a"], d["tap_b"], d["bridge"]):
            self._ip("link", "del", name, check=False)

    def close(self):
        # The namespace's end takes the table and ends the processes; the
        # Popen objects only need reaping.
        for d in self._delays.values():
            p = d.get("filter")
            if p is not None:
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    pass
                if p.stdin:
                    p.stdin.close()
        self._delays = {}
