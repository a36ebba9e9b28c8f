"""A Wayland session on a PC of the virtual LAN: Debian's sway, headless
(its headless backend, the pixman renderer, no input devices), run as an
unprivileged user of the lab's own with a runtime directory of its own in the
PC's directory, because sway refuses to run as root. The session's programs
(wl-copy, wl-paste, the Linux program) run as that user too, inside the PC,
and reach the compositor through the absolute path in WAYLAND_DISPLAY.

The lab's teardown ends the session with the PC's other processes and removes
its directory with the PC's; the user stays (it owns nothing outside the
labs) and is made only where it is missing.
"""

import os
import pwd
import shutil
import subprocess
import threading
import time

from .lab import LabError, NoClipboardText

LAB_USER = "tavlon-lab"
SOCKET_NAME = "wayland-1"
_user_lock = threading.Lock()


def lab_user():
    """(uid, gid) of the lab's unprivileged user, made when missing."""
    with _user_lock:
        try:
            entry = pwd.getpwnam(LAB_USER)
        except KeyError:
            subprocess.run(["useradd", "--system", "--no-create-home", "--home-dir",
                            "/nonexistent", "--shell", "/usr/sbin/nologin", LAB_USER],
                           capture_output=True, timeout=30)
            # Another run may have made it meanwhile: only its presence counts.
            entry = pwd.getpwnam(LAB_USER)
        return entry.pw_uid, entry.pw_gid


def as_user(argv, env):
    """`argv` as the lab user with exactly `env` (setpriv and env exec in
    place, so the process started is the program itself)."""
    uid, gid = lab_user()
    return (["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups", "env", "-i"]
            + ["%s=%s" % kv for kv in sorted(env.items())] + [str(a) for a in argv])


def give_to_user(path):
    """Hands `path` and everything below it to the lab user."""
    uid, gid = lab_user()
    for root, dirs, files in os.walk(path):
        os.chown(root, uid, gid)
        for name in dirs + files:
            os.lchown(os.path.join(root, name), uid, gid)


class Session:
    """sway on `pc`. start() waits for its socket; the PC's clipboard is then
    this compositor's, through copy/paste below."""

    def __init__(self, pc):
        self.pc = pc
        self.run_dir = os.path.join(pc.dir, "wl-run")
        self.socket = os.path.join(self.run_dir, SOCKET_NAME)
        self.proc = None
        self._copier = None

    def env(self):
        """What a program of the session needs to reach the compositor."""
        return {"WAYLAND_DISPLAY": self.socket, "XDG_RUNTIME_DIR": self.run_dir,
                "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}

    def start(self, timeout=20):
        # A compositor killed before leaves its socket and lock behind; the
        # directory is this session's alone, so it starts empty.
        shutil.rmtree(self.run_dir, ignore_errors=True)
        os.makedirs(self.run_dir, mode=0o700, exist_ok=True)
        os.chmod(self.run_dir, 0o700)
        give_to_user(self.run_dir)
        env = dict(self.env(), WLR_BACKENDS="headless", WLR_RENDERER="pixman",
                   WLR_LIBINPUT_NO_DEVICES="1", HOME=self.run_dir)
        del env["WAYLAND_DISPLAY"]
        self.proc = self.pc.start(as_user(["sway", "-c", "/dev/null"], env), _warm=False)
        deadline = time.monotonic() + timeout
        while not os.path.exists(self.socket):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise LabError("%s: sway did not start (exit %s); see %s/logs"
                               % (self.pc.name, self.proc.poll(), self.pc.dir))
            time.sleep(0.02)
        return self

    def kill(self):
        """Ends the compositor at once (SIGKILL), as a crash would."""
        self.pc.kill(self.proc)
        self.proc.wait(10)

    def run(self, argv, timeout=15, input=None):
        """Runs a program of the session inside the PC to its end (bytes out)."""
        return self.pc.run(as_user(argv, self.env()), timeout=timeout, input=input, text=False,
                           _warm=False)

    def copy(self, data, mime=None, timeout=10):
        """Copies `data` (str as UTF-8, or bytes) with wl-copy, as a user's
        program would, and returns once the compositor hands it out. The
        wl-copy stays (in the foreground, waited for) until another copy."""
        data = data.encode("utf-8") if isinstance(data, str) else bytes(data)
        self.end_copier()
        argv = ["wl-copy", "--foreground"] + (["--type", mime] if mime else [])
        self._copier = self.pc.start(as_user(argv, self.env()), stdin=subprocess.PIPE,
                                     _warm=False)
        self._copier.stdin.write(data)
        self._copier.stdin.close()
        deadline = time.monotonic() + timeout
        while True:
            # The owner before may hang: a paste from it is given up soon.
            try:
                r = self.run(["wl-paste", "-n"] + (["--type", mime] if mime else []), timeout=2)
                if r.returncode == 0 and r.stdout == data:
                    return
            except subprocess.TimeoutExpired:
                pass
            if self._copier.poll() is not None or time.monotonic() > deadline:
                raise LabError("%s: wl-copy did not take the clipboard (exit %s)"
                               % (self.pc.name, self._copier.poll()))
            time.sleep(0.02)

    def end_copier(self):
        p, self._copier = self._copier, None
        if p is not None:
            if p.poll() is None:
                self.pc.kill(p)
            p.wait(10)

    def paste_bytes(self, mime=None):
        r = self.run(["wl-paste", "-n"] + (["--type", mime] if mime else []))
        if r.returncode != 0:
            raise NoClipboardText("%s: %s" % (self.pc.name, r.stderr.decode(errors="replace")
                                              .strip()))
        return r.stdout

    def paste_text(self):
        return self.paste_bytes().decode("utf-8", errors="replace")

    def types(self):
        r = self.run(["wl-paste", "--list-types"])
        return r.stdout.decode().split() if r.returncode == 0 else []
