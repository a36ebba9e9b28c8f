#!/usr/bin/env python3
"""`make demo`: two Windows PCs and a Linux PC on a virtual LAN, a text
copied on one arrives on the others.

Starts Tavlon.exe on two PCs of a throw-away virtual LAN (each its own
network namespace, X display and Wine prefix), copies a Japanese text on the
first PC's display, pastes it on the second's, and saves screenshots of both
tray icons (sent, received, and idle again) in --out. A third PC runs the
Linux program `tavlon` (build/linux): a text copied there is pasted on a
Windows PC, and one copied on a Windows PC is pasted there. Last a 1920x1080
screenshot put on the first PC's clipboard as CF_DIB arrives on the second
with the same pixels. Everything it started
is ended and removed when it returns, also on failure. Exits non-zero with
the reason when a step fails.
"""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import tavlon_linux  # noqa: E402
import tavlon_pc  # noqa: E402

TEXT = "クリップボード共有テスト: Tavlon demo %s" % time.strftime("%H:%M:%S")


class DemoFailed(Exception):
    pass


def step(msg):
    print("demo: " + msg, flush=True)


def tray_shot(pc, path, state):
    """Screenshot of the PC's "Wine System Tray" window while it shows
    `state`; checked again after the shot, so the file shows what it says."""
    for _ in range(3):
        if tavlon_pc.wait_tray(pc, state, timeout=3.0) is None:
            break
        win = pc.tray_window()
        pc.screenshot(path, window=win[0])
        if tavlon_pc.tray_state(pc) == state:
            return path
    raise DemoFailed("%s: the tray icon did not show its %s picture (it shows: %s)"
                     % (pc.name, state, tavlon_pc.tray_state(pc)))


def enlarge(src, dst, side, factor=4):
    """The tray screenshot's first icon slot (a square of the tray's height
    `side`, with a little of the tray around it), scaled up without
    smoothing, for the README."""
    geometry = "%dx%d+0+0" % (side + 4, side)
    subprocess.run(["convert", src, "-crop", geometry, "+repage", "-filter", "point",
                    "-resize", "%d%%" % (factor * 100), dst], check=True)


def linux_pc(lx, a, b):
    """The Linux PC joins: a copy there reaches a Windows PC, and back."""
    step("starting the Linux program tavlon on %s (%s)" % (lx.name, lx.addr))
    try:
        tavlon_linux.start(lx)
    except RuntimeError as e:
        raise DemoFailed(str(e))
    time.sleep(1.5)  # the Windows programs' hold-off of the last copy
    text = "Linuxからのテキスト %s" % time.strftime("%H:%M:%S")
    step("copying on %s (Linux): %s" % (lx.name, text))
    t0 = time.monotonic()
    lx.copy_text(text)
    got = tavlon_pc.wait_paste(a, text, timeout=10)
    if got != text:
        raise DemoFailed("%s's clipboard holds %r, not the Linux PC's text\n%s"
                         % (a.name, got, tavlon_pc.read_log(a)))
    step("pasted on %s (Windows) after %.0f ms (xclip polling)"
         % (a.name, (time.monotonic() - t0) * 1000))
    time.sleep(1.5)
    text = "Windowsからのテキスト %s" % time.strftime("%H:%M:%S")
    step("copying on %s (Windows): %s" % (b.name, text))
    t0 = time.monotonic()
    b.copy_text(text)
    deadline = time.monotonic() + 10
    got = None
    while got != text and time.monotonic() < deadline:
        try:
            got = lx.paste_text(timeout=2)
        except Exception:
            got = None
        time.sleep(0.02)
    if got != text:
        raise DemoFailed("%s's clipboard holds %r, not the Windows PC's text\n%s"
                         % (lx.name, got, tavlon_linux.read_log(lx)))
    step("pasted on %s (Linux) after %.0f ms (xclip polling)"
         % (lx.name, (time.monotonic() - t0) * 1000))
    step("log of %s (%s):" % (lx.name, tavlon_linux.log_path(lx)))
    for line in tavlon_linux.read_log(lx).splitlines()[-6:]:
        print("    " + line)


def clipboard_facts(pc, helper):
    """What the PC's Windows clipboard holds, as the image_clip helper (a
    small Windows program of the tests) dumps it: {word: [values]}."""
    r = pc.run([helper, "dump"], timeout=120)
    facts = {}
    for line in r.stdout.splitlines():
        word, _, rest = line.partition(" ")
        facts[word] = rest.split()
    return facts


def screenshot(lab, a, b):
    """A 1920x1080 screenshot-like picture put on A's clipboard as CF_DIB
    arrives on B as CF_DIB with the same pixels (and its PNG)."""
    helper = lab.host_program("image_clip")
    time.sleep(1.0)  # the hold-off of the last copy
    step("putting a 1920x1080 screenshot on %s's clipboard as CF_DIB" % a.name)
    t0 = time.monotonic()
    r = a.run([helper, "put-dib", 1920, 1080, 7, "screen", "xrgb"], timeout=120)
    words = r.stdout.split()
    if r.returncode != 0 or len(words) < 4:
        raise DemoFailed("image_clip put-dib failed: %s %s" % (r.stdout, r.stderr))
    pixels = words[3]
    deadline = time.monotonic() + 30
    facts = {}
    while time.monotonic() < deadline:
        facts = clipboard_facts(b, helper)
        if facts.get("dib", [None])[-1] == pixels:
            break
        time.sleep(0.2)
    else:
        raise DemoFailed("%s's clipboard holds %s, not the picture copied on %s\n%s"
                         % (b.name, facts, a.name, tavlon_pc.read_log(b)[-3000:]))
    width, height = facts["dib"][0], facts["dib"][1]
    png = facts.get("png", ["?"])
    step("arrived on %s after %.0f ms (polling, the helper's start-up included): CF_DIB %sx%s,"
         " %s bytes of PNG on the wire, pixels identical (SHA-256 %s...)"
         % (b.name, (time.monotonic() - t0) * 1000, width, height, png[0], pixels[:16]))


def run(build, out, docs):
    from lan import Lab

    exe = os.path.join(build, "Tavlon.exe")
    if not os.path.isfile(exe):
        raise DemoFailed("%s not found; build it first (make build)" % exe)
    os.makedirs(out, exist_ok=True)
    linux = tavlon_linux.program(os.path.join(build, "..", "linux"))
    if not os.access(linux, os.X_OK):
        raise DemoFailed("%s not found; build it first (make build)" % linux)
    os.environ["TAVLON_LINUX_BUILD"] = os.path.dirname(linux)
    step("building a virtual LAN of three PCs (namespaces, Xvfb displays, Wine prefixes)")
    with Lab(pcs=3, build=build) as lab:
        tavlon_pc.prepare_lab(lab)
        a, b, lx = lab.pcs
        step("%s is %s, %s is %s" % (a.name, a.addr, b.name, b.addr))
        procs = {}
        for pc in (a, b):
            step("starting Tavlon.exe on %s" % pc.name)
            try:
                procs[pc.name] = tavlon_pc.start_tavlon(pc, build)
            except RuntimeError as e:
                raise DemoFailed(str(e))
        shots = {}
        for pc in (a, b):
            shots["%s-idle-start" % pc.name] = tray_shot(
                pc, os.path.join(out, "%s-tray-idle-start.png" % pc.name), "idle")

        step("copying on %s: %s" % (a.name, TEXT))
        t0 = time.monotonic()
        a.copy_text(TEXT)
        got = tavlon_pc.wait_paste(b, TEXT, timeout=10)
        if got != TEXT:
            raise DemoFailed("%s's clipboard holds %r, not the text copied on %s\n%s log:\n%s"
                             % (b.name, got, a.name, b.name, tavlon_pc.read_log(b)))
        step("pasted on %s after %.0f ms (xclip polling): %s"
             % (b.name, (time.monotonic() - t0) * 1000, got))
        shots["sent"] = tray_shot(a, os.path.join(out, "%s-tray-sent.png" % a.name), "sent")
        shots["received"] = tray_shot(b, os.path.join(out, "%s-tray-received.png" % b.name),
                                      "received")
        step("tray icons: %s shows S on cyan (sent), %s shows R on green (received)"
             % (a.name, b.name))
        for pc in (a, b):
            took = tavlon_pc.wait_tray(pc, "idle", timeout=3.0)
            if took is None:
                raise DemoFailed("%s: the tray icon did not return to idle" % pc.name)
        shots["idle"] = tray_shot(a, os.path.join(out, "%s-tray-idle.png" % a.name), "idle")
        step("both icons are idle again about 1.1 s after the copy")
        for pc in (a, b):
            if procs[pc.name].poll() is not None:
                raise DemoFailed("%s: Tavlon.exe ended by itself" % pc.name)
        linux_pc(lx, a, b)
        screenshot(lab, a, b)
        step("log of %s (log.txt, NUM_DebugLog=1):" % b.name)
        for line in tavlon_pc.read_log(b).splitlines()[-8:]:
            print("    " + line)
        if docs:
            os.makedirs(docs, exist_ok=True)
            side = a.tray_window()[4]
            for state in ("sent", "received", "idle"):
                enlarge(shots[state], os.path.join(docs, "tray-%s.png" % state), side)
            step("enlarged tray screenshots written to %s" % docs)
        step("screenshots: " + ", ".join(sorted(shots.values())))
        step("ending the programs and tearing the LAN down")
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/win32")
    ap.add_argument("--out", default=None, help="where screenshots go (default BUILD/../demo)")
    ap.add_argument("--docs", default=None,
                    help="also write enlarged tray-{sent,received,idle}.png here")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    out = os.path.abspath(args.out or os.path.join(build, "..", "demo"))
    if os.geteuid() != 0:
        print("demo: FAILED: the virtual LAN needs root (network namespaces)", file=sys.stderr)
        return 1
    try:
        rc = run(build, out, args.docs and os.path.abspath(args.docs))
    except DemoFailed as e:
        print("demo: FAILED: %s" % e, file=sys.stderr)
        return 1
    except Exception as e:  # anything the LAN or the program threw at us
        print("demo: FAILED: %s: %s" % (type(e).__name__, e), file=sys.stderr)
        return 1
    step("done; nothing is left running")
    return rc


if __name__ == "__main__":
    sys.exit(main())
