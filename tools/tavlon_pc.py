"""Running Tavlon.exe on the PCs of a virtual LAN, as a user would.

Shared by the whole-program tests (tests/lan/test_program.py), `make demo`
(tools/demo.py) and the benchmarks (bench/*.py). Everything here goes through
a `lan.Lab` PC: the program only ever runs inside that PC's namespace.
"""

import os
import re
import struct
import threading
import time

PORT = 12345
PASSPHRASE = b"Tavlon"
INI_SECTION = "Tavlon Settings"

# Tray pictures, by the ground colour of their icon.
CYAN = (0, 255, 255)
GREEN = (0, 255, 0)
WHITE = (255, 255, 255)

# A picture counts as shown when at least this many of the tray's pixels have
# its ground colour (a 16x16 icon with a glyph has well over 100).
MIN_GROUND_PIXELS = 40
# ... and the idle picture's black glyph at least this many.
MIN_GLYPH_PIXELS = 20


def app_dir(pc):
    return os.path.join(pc.dir, "app")


def write_ini(pc, settings):
    """Writes Tavlon.ini beside the PC's copy of the program.

    `settings` maps INI keys to values; keys left out take the program's
    defaults. Written with CR LF, as Windows' profile functions write it."""
    os.makedirs(app_dir(pc), exist_ok=True)
    lines = ["[%s]" % INI_SECTION]
    lines += ["%s=%s" % (k, v) for k, v in settings.items()]
    with open(os.path.join(app_dir(pc), "Tavlon.ini"), "wb") as f:
        f.write(("\r\n".join(lines) + "\r\n").encode("cp932"))


def read_log(pc):
    """The PC's log.txt (the program's current directory is its app dir),
    decoded from CP932; empty when there is none yet."""
    path = os.path.join(app_dir(pc), "log.txt")
    try:
        with open(path, "rb") as f:
            return f.read().decode("cp932", errors="replace")
    except FileNotFoundError:
        return ""


def find_main_window(pc, timeout=0):
    """The program's main window as a lan.Window (hwnd, rect, visible, ...),
    or None."""
    try:
        return pc.find_window(cls="TavlonWndClass", timeout=timeout)
    except Exception:  # the lab's wintool failing is "not found" here
        return None


def region_counts(pc, x, y, w, h):
    """(white, dark) pixel counts of a rectangle of the PC's screen: the text
    pane is white with black text in the default font."""
    width, height, rgb = pc.grab()
    white = dark = 0
    for row in range(max(0, y), min(height, y + h)):
        start = (row * width + max(0, x)) * 3
        end = (row * width + min(width, x + w)) * 3
        line = rgb[start:end]
        for i in range(0, len(line), 3):
            r, g, b = line[i], line[i + 1], line[i + 2]
            if r >= 240 and g >= 240 and b >= 240:
                white += 1
            elif r + g + b <= 200:
                dark += 1
    return white, dark


def japanese_session(pc):
    """Makes the PC's Wine session run with code page 932.

    Measured here (Wine 8, no glibc ja_JP locale installed): LANG=ja_JP.UTF-8
    alone leaves Wine at code page 1252 and keyboard layout 0409, so Japanese
    text copied on the X display becomes '?' in CF_TEXT; LC_ALL=ja_JP.UTF-8
    gives GetACP() 932 and layout 0411. The clipboard's CF_LOCALE comes from
    the session's desktop process (explorer.exe), so a session already
    started without it is ended first; the next Wine program starts a new
    one with the PC's environment. Does nothing once LC_ALL is set."""
    env = getattr(pc, "env", None)
    if not isinstance(env, dict) or env.get("LC_ALL"):
        return
    env["LC_ALL"] = env.get("LANG") or "ja_JP.UTF-8"
    pc.wineserver_kill()


def prepare_lab(lab):
    """japanese_session for every PC of a lab at once, each session started
    again (if the lab had started it) before any program of ours runs."""
    import concurrent.futures

    def one(pc):
        japanese_session(pc)
        if hasattr(pc, "warm"):
            pc.warm()

    with concurrent.futures.ThreadPoolExecutor(max_workers=min(16, len(lab.pcs))) as pool:
        for f in [pool.submit(one, pc) for pc in lab.pcs]:
            f.result()
    return lab


def start_log(pc):
    """The tail of the output Wine wrote for the PC's latest Tavlon.exe."""
    logs = os.path.join(pc.dir, "logs")
    try:
        names = sorted(n for n in os.listdir(logs) if "Tavlon" in n)
        with open(os.path.join(logs, names[-1]), "rb") as f:
            return f.read()[-1500:].decode("utf-8", "replace")
    except (OSError, IndexError):
        return ""


def start_tavlon(pc, build, settings=None, wait=True, timeout=60):
    """Installs build/Tavlon.exe into the PC, writes its INI (debug log on
    unless `settings` says otherwise, so a failing test can show what the
    program saw) and starts it.

    With `wait`, returns once the program is up (see wait_ready); raises
    RuntimeError with the log otherwise. Returns the process."""
    japanese_session(pc)
    cfg = {"NUM_DebugLog": 1}
    cfg.update(settings or {})
    exe = pc.install(os.path.join(build, "Tavlon.exe"))
    write_ini(pc, cfg)
    proc = pc.start([exe], cwd=app_dir(pc))
    if wait:
        wait_ready(pc, proc, timeout, log_on=int(cfg["NUM_DebugLog"]) != 0)
    return proc


def transport_opened(log):
    """True once the log shows an open of the transport that was given a
    window: the open tried inside the window's creation is refused."""
    return (log.count("open_winsock: called")
            > log.count("open_winsock: invalid parameter"))


def wait_ready(pc, proc, timeout=60, log_on=True):
    """Waits until the program has its window and its tray icon and, when
    its log is on, has opened its transport."""
    deadline = time.monotonic() + timeout
    opened_at = None
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("%s: Tavlon.exe ended at start-up with code %s\n"
                               "log.txt:\n%s\nWine's output:\n%s"
                               % (pc.name, proc.returncode, read_log(pc), start_log(pc)))
        # The program opens its transport, joins the clipboard viewer chain
        # and then adds its tray icon: with the log on, its open_winsock line
        # comes a moment before the icon, which is the last sign. A shown
        # text pane can cover the tray, so once the log has the line the
        # icon is waited for half a second at most.
        if find_main_window(pc) and (not log_on or transport_opened(read_log(pc))):
            opened_at = opened_at or time.monotonic()
            if tray_state(pc) != "none" or (log_on and time.monotonic() - opened_at > 0.5):
                return
        time.sleep(0.1)
    raise RuntimeError("%s: Tavlon.exe not ready after %d s\n%s"
                       % (pc.name, timeout, read_log(pc)))


def icon_cell(pc):
    """(cyan, green, dark) pixel counts of the tray's first icon slot (a
    square of the tray's height at its left end), or None when the PC has
    no tray window. The tray's own ground is white, like the idle icon's, so
    the idle picture is known by its black glyph."""
    tray = pc.tray_window()
    if tray is None:
        return None
    xid, _x, _y, w, h = tray
    try:
        # The tray window alone: far less to read than the whole screen.
        gw, gh, rgb = pc.grab(window=xid)
    except Exception:
        return None
    cyan = green = dark = 0
    for row in range(min(h, gh)):
        line = rgb[row * gw * 3:(row * gw + min(h, gw)) * 3]
        for i in range(0, len(line), 3):
            px = (line[i], line[i + 1], line[i + 2])
            if px == CYAN:
                cyan += 1
            elif px == GREEN:
                green += 1
            elif sum(px) <= 150:
                dark += 1
    return cyan, green, dark


def tray_state(pc):
    """'sent', 'received', 'idle' or 'none', from the pixels of the first
    icon of the PC's "Wine System Tray" window: cyan ground = sent, green =
    received, black glyph on white = idle, no tray or an empty slot = none."""
    counts = icon_cell(pc)
    if counts is None:
        return "none"
    cyan, green, dark = counts
    if cyan >= MIN_GROUND_PIXELS:
        return "sent"
    if green >= MIN_GROUND_PIXELS:
        return "received"
    if dark >= MIN_GLYPH_PIXELS:
        return "idle"
    return "none"


def tray_menu_rows(pc, menu):
    """The screen y of each command row of the open tray menu (about, 設定,
    状態, 終了), found from its two separators as drawn: the only lines that
    cross the menu near its right edge, where no text reaches."""
    from lan import images
    left, top, right, bottom = menu.rect
    width, height, rgb = pc.grab()
    w, h, part = images.crop(width, height, rgb, left, top, right - left, bottom - top)
    rows = images.rows_of(w, h, part)
    column = [rows[y][w - 6] for y in range(h)]
    ground = max(set(column), key=column.count)
    runs = []
    for y in range(3, h - 3):
        if column[y] == ground:
            continue
        if runs and y - runs[-1][1] <= 2:
            runs[-1][1] = y
        else:
            runs.append([y, y])
    if len(runs) != 2:
        raise RuntimeError("%s: the menu's separators not found: %r" % (pc.name, runs))
    (s1, e1), (s2, e2) = runs
    row = (s2 - e1) / 2.0  # the two rows between the separators
    return [int(top + s1 / 2), int(top + e1 + row / 2), int(top + e1 + row * 1.5),
            int(top + e2 + (h - e2) / 2)]


def wait_tray(pc, state, timeout=5.0, interval=0.05):
    """Polls the tray until it shows `state`; returns the seconds it took, or
    None when it did not within `timeout`."""
    start = time.monotonic()
    while True:
        if tray_state(pc) == state:
            return time.monotonic() - start
        if time.monotonic() - start > timeout:
            return None
        time.sleep(interval)


CLIPBOARD_CHANGED = "クリップボードの内容が変更された: "


def wait_clipboard_logged(pc, expected, deadline, interval=0.02):
    """When the PC's program logs, waits until its log shows the clipboard
    holding `expected` (its first line), or the deadline."""
    if not os.path.exists(os.path.join(app_dir(pc), "log.txt")):
        return
    marker = CLIPBOARD_CHANGED + expected.split("\n", 1)[0].rstrip("\r")
    while marker not in read_log(pc) and time.monotonic() < deadline:
        time.sleep(interval)


def wait_paste(pc, expected, timeout=10.0, interval=0.05):
    """Polls the PC's clipboard until it holds `expected`; returns the last
    text pasted (equal to `expected` on success).

    Every paste makes Wine's clipboard bridge open the Windows clipboard to
    hand the text to X. A datagram that arrives just then finds the clipboard
    taken ("OpenClipboard failed") and its text waits for a later tick, so
    polling would only delay the write. Where the program logs, the first
    paste therefore waits until the log shows the text on the clipboard."""
    deadline = time.monotonic() + timeout
    wait_clipboard_logged(pc, expected, deadline)
    text = None
    while True:
        # Wine now and then leaves a conversion request unanswered when it
        # comes in just as the text lands; xclip then waits for ever. A short
        # wait per paste lets the next one ask again, as a user would.
        try:
            text = pc.paste_text(timeout=max(0.5, min(2.0, deadline - time.monotonic())))
        except Exception:
            text = None
        if text == expected or time.monotonic() > deadline:
            return text
        time.sleep(interval)


def packet(text_bytes, passphrase=PASSPHRASE, tag=0):
    """The classic datagram a sender builds for `text_bytes` (already CP932);
    `tag` is the pairing tag of the frame that follows it (0: none)."""
    field = passphrase + b"\0" * (32 - len(passphrase))
    return (field + struct.pack("<HH", len(text_bytes), tag) + b"\0\0\0\0"
            + text_bytes + b"\0\0\0\0")


def is_frame(data):
    """True for a frame (docs/protocol.md): byte 0 zero, the magic "TvF" in
    bytes 1-3 and the mark "FRAM" in bytes 36-39."""
    return len(data) >= 40 and data[:4] == b"\0TvF" and data[36:40] == b"FRAM"


def classic_only(datagrams):
    """The classic datagrams among recorded (t, src, sport, data) tuples:
    what a program that knows only them would take."""
    return [d for d in datagrams if not is_frame(d[3])]


def untagged(data):
    """A classic datagram with its pairing tag (bytes 34-35) zeroed, as a
    sender without frames builds it."""
    return data[:34] + b"\0\0" + data[36:] if len(data) >= 36 else data


def windows_text(text):
    """What a text copied on an X display is on Windows' clipboard: CP932
    bytes with CR LF line ends."""
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("cp932")


def tray_tooltip(pc, timeout=5.0):
    """Rests the pointer on PC's tray icon and reads the tooltip that comes
    up (a tooltip window of the tray; its text through the window), then
    takes the pointer away again. None when no tooltip came."""
    def visible_tip():
        return next((w for w in pc.windows() if w.cls == "tooltips_class32" and w.visible),
                    None)

    def wait(predicate):
        deadline = time.monotonic() + timeout
        while not predicate() and time.monotonic() < deadline:
            time.sleep(0.05)
        return predicate()

    tray = pc.tray_window()
    if tray is None:
        return None
    _xid, x, y, _w, h = tray
    pc.xdotool("mousemove", x + h // 2, y + h // 2)
    pc.xdotool("mousemove", x + h // 2 + 1, y + h // 2 + 1)
    try:
        tip = wait(visible_tip)
        return pc.wintool("text", "0x%x" % tip.hwnd).rstrip("\n") if tip else None
    finally:
        pc.xdotool("mousemove", 600, 600)
        wait(lambda: visible_tip() is None)


def start_many(pcs_settings, build):
    """Starts Tavlon on several PCs at once: [(pc, settings)] -> {pc.name:
    proc}. Raises one error naming every PC that failed to start."""
    procs, errors = {}, []

    def one(pc, settings):
        try:
            procs[pc.name] = start_tavlon(pc, build, settings)
        except Exception as e:  # reported below, with the PC's name
            errors.append("%s: %s" % (pc.name, e))

    threads = [threading.Thread(target=one, args=item) for item in pcs_settings]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise RuntimeError("\n".join(errors))
    return procs


CLK_TCK = os.sysconf("SC_CLK_TCK")


def _environ(pid):
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            return dict(kv.split(b"=", 1) for kv in f.read().split(b"\0") if b"=" in kv)
    except OSError:
        return {}


def _cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode("utf-8", "replace")
    except OSError:
        return ""


def _comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def wine_processes(pc):
    """pid -> short name of every process of the PC's Wine prefix (known by
    the WINEPREFIX that Wine gives every process of the prefix)."""
    want = os.path.realpath(pc.prefix).encode()
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            value = _environ(int(entry)).get(b"WINEPREFIX")
            if value and os.path.realpath(value) == want:
                found[int(entry)] = _comm(int(entry))
    return found


def program_pids(pc, exe_name):
    """(program pid, wineserver pid) of a Windows program running in the PC.
    Raises RuntimeError when either is not found."""
    procs = wine_processes(pc)
    program = [p for p in procs if exe_name.lower() in _cmdline(p).lower()
               and not procs[p].startswith("wineserver")]
    server = [p for p, name in procs.items() if name.startswith("wineserver")]
    if not program or not server:
        raise RuntimeError("%s: %s or its wineserver not found among %s"
                           % (pc.name, exe_name, procs))
    # The Windows process is the last one started with that name (the wine
    # loader execs into it).
    return max(program), min(server)


def _sum_over_threads(pid, name, value_of):
    """The sum of value_of(text of /proc/PID/task/TID/<name>) over the
    process's threads, or None once the process is gone. A thread that ends
    meanwhile counts nothing."""
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return None
    total = 0
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/%s" % (pid, tid, name)) as f:
                total += value_of(f.read())
        except OSError:
            pass
    return total


def _voluntary_switches(status):
    for line in status.splitlines():
        if line.startswith("voluntary_ctxt_switches:"):
            return int(line.split()[1])
    return 0


def wakeups(pid):
    """How often the threads of a process have gone to sleep so far (the sum
    of their voluntary context switches): a thread that waits for a message
    adds one each time something wakes it. None once the process is gone."""
    return _sum_over_threads(pid, "status", _voluntary_switches)


def main_thread_switches(pid):
    """Context switches of a process's main thread so far, voluntary and
    not (the Linux programs' figure: one thread, one event loop)."""
    with open("/proc/%d/status" % pid) as f:
        fields = dict(line.split(":", 1) for line in f)
    return int(fields["voluntary_ctxt_switches"]) + int(fields["nonvoluntary_ctxt_switches"])


def cpu_ns(pid):
    """CPU time of all threads of a process so far, in ns (schedstat: finer
    than the clock ticks of cpu_ms), or None once it is gone."""
    return _sum_over_threads(pid, "schedstat", lambda text: int(text.split()[0]))


def cpu_ms(pid):
    """utime + stime of a process in ms, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    # Fields after the command: state is 3rd overall, utime 14th, stime 15th.
    return (int(fields[11]) + int(fields[12])) * 1000 / CLK_TCK


def status_kb(pid, key):
    """A figure of /proc/PID/status in KB ("VmRSS", "VmHWM"), 0 when the
    process or the line is not there."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def mb(kb):
    """A /proc figure in KB (1,024 bytes) as decimal MB (10^6 bytes): the
    unit of the content sizes (16 MB is 16,000,000 bytes) and of the memory
    targets set against them."""
    return kb * 1024 / 1e6


def load_average():
    """The machine's 1, 5 and 15 minute load averages, as the benchmarks
    print them beside their figures."""
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def print_measured():
    """A benchmark's last line: when it was measured, and the load then."""
    print("measured %s; load average at the end: %s"
          % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), load_average()))


_LOG_STAMP = re.compile(r"(\d+):(\d\d):(\d\d\.\d+) ")


_PULL_TOOK = re.compile(r"pull: done, \d+ bytes in (\d+\.\d+) ms")


def pull_times(log):
    """Seconds of each pull in a program's log (either program's), from its
    "fetch: pulling" line to its "pull: done" line: the span the line gives
    (the program's precise clock), else by the two lines' stamps (a tick
    count that moves in steps of up to 16 ms under Wine)."""
    start, out = None, []
    for line in log.splitlines():
        m = _LOG_STAMP.search(line)
        if not m:
            continue
        t = int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3))
        if "fetch: pulling" in line:
            start = t
        elif "pull: done" in line and start is not None:
            took = _PULL_TOOK.search(line)
            out.append(float(took.group(1)) / 1000 if took else t - start)
            start = None
    return out


def bare_winsock_seconds(lab, sender, receiver, size, send_size, recv_size=256 * 1024,
                         port=23998):
    """Seconds a bare Winsock transfer of `size` bytes takes from PC `sender`
    to PC `receiver` (the bare_winsock test host on both, under their Wine:
    send() calls of `send_size` bytes, recv() of `recv_size`, connect to
    last byte): the floor of a pull by Tavlon.exe over the same link."""
    import time
    host = lab.host_program("bare_winsock")
    server = sender.start([host, "serve", str(port), str(size), str(send_size)])
    try:
        # The server prints "ready" into its log file; connecting until it
        # listens is as quick and needs no pipe to a Wine process.
        deadline = time.time() + 30
        while True:
            out = receiver.run([host, "fetch", sender.addr, str(port), str(recv_size)],
                               timeout=60)
            if out.returncode == 0 or time.time() > deadline:
                break
            time.sleep(0.1)
        sender.wait_exit(server, 30)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait(10)
    fields = out.stdout.split()
    if out.returncode != 0 or len(fields) != 3 or int(fields[0]) != size:
        raise RuntimeError("bare Winsock: %r %r" % (out.stdout, out.stderr))
    return float(fields[1])


_BARE_SERVER = """
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", int(sys.argv[1]))); s.listen(1); print("ready", flush=True)
c, _ = s.accept(); data = b"x" * (1 << 20); n = int(sys.argv[2])
while n > 0:
    k = min(n, len(data)); c.sendall(data[:k]); n -= k
c.close()
"""
_BARE_CLIENT = """
import socket, sys, time
t = time.perf_counter(); c = socket.create_connection((sys.argv[1], int(sys.argv[2]))); n = 0
while True:
    b = c.recv(1 << 20)
    if not b: break
    n += len(b)
print(n, time.perf_counter() - t)
"""


def bare_tcp_seconds(sender, receiver, size, port=23999):
    """Seconds a bare TCP transfer of `size` bytes takes from PC `sender` to
    PC `receiver` (python3 on both, connect to last byte), the yardstick of
    a pull over the same virtual link."""
    import subprocess
    import sys
    server = sender.start([sys.executable, "-c", _BARE_SERVER, str(port), str(size)],
                          stdout=subprocess.PIPE, _warm=False)
    try:
        server.stdout.readline()
        bare = receiver.run([sys.executable, "-c", _BARE_CLIENT, sender.addr, str(port)],
                            timeout=60, _warm=False)
        server.wait(30)
    finally:
        server.stdout.close()
    got, seconds = bare.stdout.split()
    if int(got) != size:
        raise RuntimeError("bare TCP: %s of %d bytes came" % (got, size))
    return float(seconds)
