"""The project's virtual LAN: PCs in network namespaces, each with its own
X display and Wine prefix, and a foreign peer that speaks raw UDP on it.

    from lan import Lab
    with Lab(pcs=2, build=BUILD_DIR) as lab:
        a, b = lab.pcs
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
