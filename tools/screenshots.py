#!/usr/bin/env python3
"""Makes the README's pictures of Tavlon's windows, with their captions as a
user sees them: the status window, the settings dialog and the about box of
the real program on a virtual LAN, on a display managed by openbox.

    python3 tools/screenshots.py [--build build/win32] [--out docs/screenshots]

pc1 shows the windows; pc2 copies a text (it arrives), pc3 has another
passphrase and copies too, and a foreign peer on pc4 sends a sealed frame,
so that the status window has something to say about each kind of host.
"""

import argparse
import os
import re
import subprocess
import sys
import time

TOOLS = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(TOOLS)
sys.path.insert(0, TOOLS)

import tavlon_pc as tp  # noqa: E402
from lan import Lab, images  # noqa: E402
from lan import sealed  # noqa: E402


def wait_for(predicate, timeout=10.0, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


def geometry(pc, xid):
    info = pc._x(["xwininfo", "-id", xid]).stdout
    values = []
    for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
        values.append(int(re.search(r"%s:\s+(-?\d+)" % re.escape(key), info).group(1)))
    return "IsViewable" in info, tuple(values)


def framed_rect(pc, title):
    """(x, y, w, h) of the X window titled `title` with its window-manager
    frame (the ancestor just below the root), or None while there is none."""
    tree = pc._x(["xwininfo", "-root", "-tree"]).stdout
    for line in tree.splitlines():
        m = re.match(r'\s*(0x[0-9a-f]+) "([^"]*)"', line)
        if not m or m.group(2) != title:
            continue
        xid = m.group(1)
        viewable, _rect = geometry(pc, xid)
        if not viewable:
            continue
        while True:
            up = pc._x(["xwininfo", "-tree", "-id", xid]).stdout
            root = re.search(r"Root window id: (0x[0-9a-f]+)", up).group(1)
            parent = re.search(r"Parent window id: (0x[0-9a-f]+)", up).group(1)
            if parent == root:
                return geometry(pc, xid)[1]
            xid = parent
    return None


def shoot(pc, title, path):
    rect = wait_for(lambda: framed_rect(pc, title))
    if rect is None:
        raise RuntimeError("no window %r on %s" % (title, pc.name))
    time.sleep(1.0)  # drawn, and the status text refreshed
    width, height, rgb = pc.grab()
    x, y, w, h = rect
    x, y = max(0, x), max(0, y)
    w, h = min(w, width - x), min(h, height - y)
    cw, ch, part = images.crop(width, height, rgb, x, y, w, h)
    with open(path, "wb") as f:
        f.write(images.png_bytes(cw, ch, part))
    print("wrote %s (%dx%d)" % (path, cw, ch))


def open_from_menu(pc, row):
    """Right-clicks the tray icon and clicks the row-th command (1 about, 2
    settings, 3 status). The mouse, not the keys: with a window manager the
    hidden main window cannot take the focus the menu's keys need."""
    pc.tray_click(button=3)
    menu = wait_for(lambda: pc.find_window(cls="#32768"), timeout=5)
    if not menu:
        raise RuntimeError("the tray menu did not open")
    left, _top, right, _bottom = menu.rect
    pc.click_at((left + right) // 2, tp.tray_menu_rows(pc, menu)[row - 1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(SOURCE, "build", "win32"))
    parser.add_argument("--out", default=os.path.join(SOURCE, "docs", "screenshots"))
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    with Lab(pcs=4, build=args.build) as lab:
        a, b, c, d = lab.pcs
        tp.prepare_lab(lab)
        tp.start_many([(a, {}), (b, {}), (c, {"STR_PassWord": "Another"})], args.build)
        a.start_window_manager()
        b.copy_text("こんにちは、Tavlon")
        tp.wait_paste(a, "こんにちは、Tavlon")
        time.sleep(0.5)
        c.copy_text("another group")
        frame = sealed.seal(sealed.group_key(b"Tavlon"), "sealed", sender=0x5EA1, sequence=1)
        lab.peer(d).send(frame, port=tp.PORT, to=a.addr)
        time.sleep(0.5)

        open_from_menu(a, 3)
        shoot(a, "Tavlonの状態", os.path.join(args.out, "status.png"))
        window = a.find_window(title="Tavlonの状態")
        a.wintool("post", "0x%x" % window.hwnd, 0x0112, 0xF060, 0)

        open_from_menu(a, 2)
        shoot(a, "Tavlonの設定", os.path.join(args.out, "settings.png"))
        a.key("Escape")
        wait_for(lambda: a.find_window(title="Tavlonの設定") is None)

        open_from_menu(a, 1)
        shoot(a, "Tavlonについて", os.path.join(args.out, "about.png"))
        a.key("Escape")


if __name__ == "__main__":
    main()
