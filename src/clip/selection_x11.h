// The X11 CLIPBOARD selection as a clipboard backend of the Linux program
// (clip/board.h): hears every change of owner (XFixes), lists (TARGETS) and
// reads (INCR included) what the new owner offers when asked; owns
// CLIPBOARD with a received copy and serves it to every program that pastes,
// until another program takes the selection.
#pragma once
#include "clip/board.h"

// Opens $DISPLAY.
extern const BoardBackend board_x11;
