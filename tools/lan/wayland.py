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
import select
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

    def close(self):
        """Ends the copier and the compositor."""
        self.end_copier()
        if self.proc is not None and self.proc.poll() is None:
            self.kill()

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


def compositor_program():
    """The tests' stand-in compositor (tests/wayland), built beside the Linux
    program."""
    source = os.environ.get("TAVLON_SOURCE") or os.path.dirname(
        os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    build = os.environ.get("TAVLON_LINUX_BUILD") or os.path.join(source, "build", "linux")
    return os.path.join(build, "data_control_compositor")


class StandIn(Session):
    """The tests' own compositor on `pc` in place of sway, offering the
    data-control protocols `protocols` names, in that order ("ext", "wlr 1",
    "wlr 2"; none: a seat alone, as GNOME's compositor). The user's programs are played through its commands: copy()
    as a program that copies, paste_bytes() as one that pastes, sets() the
    clipboard and primary selections clients set so far."""

    def __init__(self, pc, protocols=("ext",)):
        super().__init__(pc)
        # A directory of its own: sway may run beside it on the same PC.
        self.run_dir = os.path.join(pc.dir, "wl-standin")
        self.socket = os.path.join(self.run_dir, SOCKET_NAME)
        self.protocols = list(protocols)
        self._lock = threading.Lock()
        self._buffer = b""

    def start(self, timeout=20):
        shutil.rmtree(self.run_dir, ignore_errors=True)
        os.makedirs(self.run_dir, mode=0o700, exist_ok=True)
        os.chmod(self.run_dir, 0o700)
        give_to_user(self.run_dir)
        argv = [compositor_program(), "--socket", SOCKET_NAME]
        for protocol in self.protocols:
            argv += ["--" + protocol.split()[0]] + protocol.split()[1:]
        env = dict(self.env())
        del env["WAYLAND_DISPLAY"]
        # Its notes of each selection go to the PC's logs.
        with open(os.path.join(self.pc.dir, "logs", "data_control_compositor.log"), "ab") as log:
            self.proc = self.pc.start(as_user(argv, env), stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=log, _warm=False)
        if self._answer(timeout) != "ready":
            raise LabError("%s: the stand-in compositor did not start (exit %s); see %s/logs"
                           % (self.pc.name, self.proc.poll(), self.pc.dir))
        return self

    def _answer(self, timeout):
        """The next line it writes (read unbuffered: select sees it all)."""
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise LabError("%s: the stand-in compositor did not answer" % self.pc.name)
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                raise LabError("%s: the stand-in compositor ended (exit %s)"
                               % (self.pc.name, self.proc.poll()))
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return line.decode()

    def command(self, line, timeout=10):
        """One command, its one line of answer."""
        with self._lock:
            self.proc.stdin.write(line.encode() + b"\n")
            self.proc.stdin.flush()
            return self._answer(timeout)

    @staticmethod
    def _selection(primary):
        return "primary" if primary else "clipboard"

    def copy(self, data, mime=None, primary=False, types=None):
        """A user's program copies `data` (str as UTF-8, or bytes) as `mime`
        (text/plain;charset=utf-8 by default), or every type of `types`
        ({type: bytes})."""
        if types is None:
            data = data.encode("utf-8") if isinstance(data, str) else bytes(data)
            types = {mime or "text/plain;charset=utf-8": data}
        words = ["copy", self._selection(primary)]
        for mime_type, value in types.items():
            words += [mime_type, bytes(value).hex()]
        if self.command(" ".join(words)) != "ok":
            raise LabError("%s: the stand-in compositor refused the copy" % self.pc.name)

    def paste_bytes(self, mime=None, primary=False):
        answer = self.command("paste %s %s" % (self._selection(primary),
                                               mime or "text/plain;charset=utf-8"))
        if not answer.startswith("data"):
            raise NoClipboardText("%s: %s" % (self.pc.name, answer))
        return bytes.fromhex(answer[5:])

    def paste_text(self, primary=False):
        return self.paste_bytes(primary=primary).decode("utf-8", errors="replace")

    def types(self, primary=False):
        answer = self.command("types " + self._selection(primary))
        return answer.split()[1:] if answer.startswith("types") else []

    def sets(self):
        """(clipboard, primary): how often clients set each selection."""
        answer = self.command("sets").split()
        return int(answer[1]), int(answer[2])

    def clients(self):
        """How many clients connected to it so far."""
        return int(self.command("clients").split()[1])

    def finish(self):
        """Tells every data-control device its seat is gone."""
        self.command("finish")

    def end_copier(self):
        pass

    def close(self):
        """Ends the compositor as a session's end would (its input closed)."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(10)
        if self.proc is not None:
            self.proc.stdout.close()
