"""The project's virtual LAN: PCs in network namespaces, each with its own
X display and Wine prefix, and a foreign peer that speaks raw UDP on it.

    from lan import Lab
    with Lab(pcs=2, build=BUILD_DIR) as lab:     # warm=False: no Wine session yet
        a, b = lab.pcs                            # a.name "pc1", a.addr, a.dir, a.ns
        exe = a.install(path)                     # into a.dir/app/
        p = a.start([exe], cwd=a.dir + "/app")    # inside a's namespace, via wine
        a.run(argv, timeout=30)                   # CompletedProcess, output captured
        a.copy_text(s); a.paste_text()            # xclip on a's display
        a.screenshot(png, window=None)            # -> (w, h)
        a.tray_window()                           # (xid, x, y, w, h) or None
        a.tray_pixels()                           # (w, h, rows of (r, g, b))
        a.tray_click(button=3, index=0)
        a.find_window(cls, title, timeout)        # Window(hwnd, rect=(l, t, r, b),
                                                  #   visible, cls, title) or None
        a.controls(hwnd)                          # [Control(id, cls, style, rect,
                                                  #   checked, text, hwnd)]
        a.wintool("text", "0x%x" % hwnd, 1018)    # see tests/hosts/wintool.cpp
        a.click_at(x, y); a.type_text(s); a.key("Return")
        a.wait_exit(p, timeout); a.wineserver_kill()
        peer = lab.peer(b)                        # lan.peer: raw UDP from b
        with peer.listen(12345) as rec: ...

Set TAVLON_KEEP_LAB=1 to keep build/lab/<run-id>/ (logs/, app/) after a run.
"""

from .lab import (Control, Lab, LabError, NoClipboardText, PC, Window, WintoolError,
                  guarded_argv, namespaces, teardown)


def __getattr__(name):
    # Loaded on first use, so that `python3 -m lan.peer` runs the module once.
    if name in ("Peer", "Recorder"):
        from . import peer
        return getattr(peer, name)
    raise AttributeError(name)


__all__ = ["Control", "Lab", "LabError", "NoClipboardText", "PC", "Peer", "Recorder",
           "Window", "WintoolError", "guarded_argv", "namespaces", "teardown"]
