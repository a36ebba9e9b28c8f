// A copy's kinds of content on the Windows clipboard: text, HTML and image
// read from it and written to it in one go. The caller has opened the
// clipboard with its window; nothing here opens or closes it.
#pragma once
#include <stdint.h>

#include "content/bundle.h"
#include "content/stream.h"

// Reads what the open clipboard holds into `out` (parts of the kinds found
// replace what it held): CF_UNICODETEXT as UTF-8 (up to its first NUL, never
// past its block), "HTML Format" as its fragment (a block whose offsets do
// not hold is left out), the registered "PNG" as it is (up to its IEND).
// An image held only as CF_DIBV5 or CF_DIB (the one the clipboard lists
// first: what its owner put) is handed back as that block in *dib,
// *dib_size, for image_png_from_dib off the window's thread; otherwise *dib
// is null. 0, or -1 when memory could not be had (then nothing was added to
// `out` and *dib is null). A format that is listed but whose data cannot be
// had is left out, not a failure.
int kinds_read_open_clipboard(ContentBundle *out, unsigned char **dib, uint32_t *dib_size);

// 1 when the open clipboard lists a kind beyond text: "HTML Format", "PNG",
// CF_DIBV5 or CF_DIB.
int kinds_open_clipboard_has_more();

// Empties the open clipboard and writes every present part of `bundle` in
// one go: CF_UNICODETEXT from `text` (when not null: a pulled text's block
// from kinds_take_pulled_text, taken over) or else from the bundle's text,
// "HTML Format" from the HTML, "PNG" from the image, and CF_DIB from `dib`
// (when not null: the caller's image_dib_from_png of the image). Every block
// is made before the clipboard is emptied, so a GlobalAlloc failing leaves
// it as it was. 0, or -1 when a block could not be made or a
// SetClipboardData failed (the blocks not handed over, `text` included, are
// freed; what was handed over stays on the clipboard).
int kinds_write_open_clipboard(const ContentBundle *bundle, void *text, const unsigned char *dib,
                               uint32_t dib_size);

// The sink a pull's text goes to (content/stream.h): its UTF-8 is made the
// CF_UNICODETEXT block as it arrives, so that the text is never held whole
// in both forms, and hashed on a thread of its own (the sink gives the
// reader its digest). One pull at a time; a text that is not UTF-8 without a
// zero byte is hashed to its end, then refused and let go at its close.
const StreamSink *kinds_pulled_text_sink();

// The pulled text's threads end (the program ends): a text still held goes
// with them. A later pulled text makes them anew.
void kinds_end_pulled_text();

// Once the pull is done: the finished CF_UNICODETEXT block of its text (a
// movable global block, NUL-terminated, as long as the text), which the
// caller owns from then on; null when the sink holds none. Taken before the
// pull's reader is freed (pull_take), which drops what is not taken.
void *kinds_take_pulled_text();
