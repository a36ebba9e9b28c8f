"""Running the Linux program `tavlon` on the PCs of a virtual LAN.

The counterpart of tavlon_pc.py for a Linux PC: the program runs natively
inside the PC's namespace on the PC's display, with the PC's own XDG
directories (config, state, runtime) under its lab directory, so several
Linux PCs of one lab never share an INI, a log or an instance lock.
"""

import os
import time

INI_SECTION = "Tavlon Settings"
# A line the program logs for each copy heard on its display; the text
# follows. Same sentence as the Windows program's.
CLIPBOARD_CHANGED = "クリップボードの内容が変更された: "


def linux_build():
    """The directory of build/linux/tavlon (TAVLON_LINUX_BUILD overrides)."""
    source = os.environ.get("TAVLON_SOURCE") or os.path.dirname(
        os.path.dirname(os.path.abspath(__file__)))
    return os.environ.get("TAVLON_LINUX_BUILD") or os.path.join(source, "build", "linux")


def program(build=None):
    return os.path.join(build or linux_build(), "tavlon")


def xdg_env(pc):
    """The XDG directories of the PC's user, created on first use."""
    base = os.path.join(pc.dir, "home")
    env = {
        "HOME": base,
        "XDG_CONFIG_HOME": os.path.join(base, "config"),
        "XDG_STATE_HOME": os.path.join(base, "state"),
        "XDG_RUNTIME_DIR": os.path.join(base, "run"),
    }
    for key in ("XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"):
        os.makedirs(env[key], mode=0o700, exist_ok=True)
    return env


def ini_path(pc):
    return os.path.join(xdg_env(pc)["XDG_CONFIG_HOME"], "tavlon", "Tavlon.ini")


def log_path(pc):
    return os.path.join(xdg_env(pc)["XDG_STATE_HOME"], "tavlon", "log.txt")


def write_ini(pc, settings):
    """Writes the PC's Tavlon.ini (LF line ends, UTF-8, as a Linux user's
    editor would); keys left out take the program's defaults."""
    path = ini_path(pc)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    lines = ["[%s]" % INI_SECTION] + ["%s=%s" % (k, v) for k, v in settings.items()]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def read_log(pc):
    """The program's log (UTF-8); empty when there is none yet."""
    try:
        with open(log_path(pc), "rb") as f:
            return f.read().decode("utf-8", errors="replace")
    except FileNotFoundError:
        return ""


_session_runs = 0


def _argv(pc, args, env, session, build=None):
    """The command line and environment of `tavlon ARGS` on the PC: as root
    on its X display, or, with a Wayland `session` (lan/wayland.py), as the
    session's user with only the session's and the XDG variables (no
    DISPLAY)."""
    full = xdg_env(pc)
    if session is None:
        full.update(env or {})
        return [program(build)] + list(args), full
    from lan import wayland
    full.update(session.env())
    full.update(env or {})
    full = {k: v for k, v in full.items() if v is not None}
    wayland.give_to_user(os.path.join(pc.dir, "home"))
    return wayland.as_user([program(build)] + list(args), full), None


def run(pc, args, timeout=30, env=None, session=None):
    """Runs `tavlon ARGS` inside the PC to its end (CompletedProcess, text).
    An `env` value None leaves that variable out (with a session)."""
    argv, full = _argv(pc, args, env, session)
    return pc.run(argv, timeout=timeout, env=full, _warm=False)


def start(pc, settings=None, args=(), wait=True, timeout=20, env=None, build=None,
          session=None):
    """Writes the PC's INI (debug log on unless `settings` says otherwise)
    and starts the program (of `build`, a build directory; build/linux by
    default; in the Wayland `session`, when given); with `wait`, returns
    once its log says it is ready. Returns the process."""
    cfg = {"NUM_DebugLog": 1}
    cfg.update(settings or {})
    write_ini(pc, cfg)
    # An earlier run's log would say "ready" before this one has begun.
    try:
        os.remove(log_path(pc))
    except FileNotFoundError:
        pass
    argv, full = _argv(pc, args, env, session, build)
    if session is None:
        proc = pc.start(argv, env=full, _warm=False)
    else:
        # Named for the program, not for setpriv in front of it (output()).
        global _session_runs
        _session_runs += 1
        with open(os.path.join(pc.dir, "logs", "wl%04d-tavlon.log" % _session_runs), "ab") as log:
            proc = pc.start(argv, env=full, stdout=log, stderr=log, _warm=False)
    if wait:
        wait_ready(pc, proc, timeout, log_on=int(cfg["NUM_DebugLog"]) != 0)
    return proc


def wait_ready(pc, proc, timeout=20, log_on=True):
    """Waits for the log's "ready" line (the socket is open then); without a
    log, for the port to be bound in the PC."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("%s: tavlon ended at start-up with code %s\nlog:\n%s\noutput:\n%s"
                               % (pc.name, proc.returncode, read_log(pc), output(pc)))
        if "tavlon: ready" in read_log(pc) if log_on else port_bound(pc, proc):
            return
        time.sleep(0.05)
    raise RuntimeError("%s: tavlon not ready after %d s\n%s" % (pc.name, timeout, read_log(pc)))


def port_bound(pc, proc):
    """True once the process holds a UDP socket (it opens one, last)."""
    try:
        return _udp_socket_count(proc.pid) > 0
    except OSError:
        return False


def _udp_socket_count(pid):
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    count = 0
    with open("/proc/%d/net/udp" % pid) as f:
        for line in f.readlines()[1:]:
            if line.split()[9] in inodes:
                count += 1
    return count


def output(pc):
    """What the PC's latest tavlon wrote to stdout and stderr."""
    logs = os.path.join(pc.dir, "logs")
    try:
        names = sorted(n for n in os.listdir(logs) if n.endswith("-tavlon.log"))
        with open(os.path.join(logs, names[-1]), "rb") as f:
            return f.read()[-3000:].decode("utf-8", "replace")
    except (OSError, IndexError):
        return ""


def stop(pc, proc, sig=None, timeout=10):
    """Ends the program with SIGTERM (or `sig`); returns its exit code."""
    import signal as _signal
    proc.send_signal(sig or _signal.SIGTERM)
    return proc.wait(timeout)


def wait_clipboard_logged(pc, expected, deadline, interval=0.02):
    """Waits until the PC's log shows a copy of `expected` heard (first line)."""
    marker = CLIPBOARD_CHANGED + expected.split("\n", 1)[0]
    while marker not in read_log(pc) and time.monotonic() < deadline:
        time.sleep(interval)
