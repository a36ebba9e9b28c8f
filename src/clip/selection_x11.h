// The X11 CLIPBOARD selection for the Linux program: hears every change of
// owner (XFixes), reads the new owner's text (UTF8_STRING, INCR included)
// with its password manager's hint and hands both over; owns CLIPBOARD with a received text and
// serves it to every program that pastes, until another program takes the selection.
#pragma once
#include <stddef.h>

#include "clip/secret.h"

// Told the text of each copy made by another program: UTF-8, `length`
// bytes, NUL-terminated; valid until the call returns. `mark` is the
// copy's secret mark, from the hint its owner offers (SECRET_NONE: none).
typedef void (*SelectionCopied)(const char *text, size_t length, SecretMark mark);

// Connects to `display_name` (null: $DISPLAY) and starts listening. 0, or
// -1 with the reason in selection_error.
int selection_open(const char *display_name, SelectionCopied on_copied);

// The connection's descriptor for the event loop's poll.
int selection_fd();

// Handles every event that waits and flushes the requests made. -1 when the
// connection to the display is broken.
int selection_dispatch();

// Takes `length` bytes of UTF-8 as the clipboard's text and makes this
// program the CLIPBOARD owner. The text is stored before the ownership is
// asked for, so a program that pastes the moment the owner changes gets it.
void selection_own(const char *text, size_t length);

// 1 while a read or an INCR transfer is under way (each has a deadline that
// the tick enforces).
int selection_pending();

// One tick: gives up reads and transfers whose peer stopped answering.
void selection_tick();

// 1 while this program owns CLIPBOARD.
int selection_owned();

// The reason of the last failed selection_open.
const char *selection_error();

// Closes the connection.
void selection_close();
