// The Wayland clipboard as a clipboard backend of the Linux program
// (clip/board.h), through the data-control protocol, which lets a program
// without a window watch and set a seat's selection:
// zwlr_data_control_manager_v1 (version 2 where offered: a received copy
// becomes the primary selection too), or ext_data_control_manager_v1 where
// the compositor offers only that one. Reads and serves through the pipes the protocol hands over,
// never blocking the event loop.
#pragma once
#include "clip/board.h"

// Connects to $WAYLAND_DISPLAY; open fails when the compositor offers no
// data-control (GNOME, for one).
extern const BoardBackend board_wayland;

// The data-control protocol in use and its version ("" before open).
const char *wayland_protocol();
