// What the status report says of content beyond one datagram: the kind and
// size of the last copy sent or received ("受信 画像 1920x1080"), the pulls
// done and failed with the reason of the last failure, and the last copy
// that was not offered or not fetched, with why. Portable: each program
// notes the events, both format the same lines.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "content/bundle.h"

enum CopyDirection { COPY_SENT, COPY_RECEIVED };

// A copy went out or was written: its parts (text, HTML, image) and, for
// an image, its pixels.
void copy_status_copy(int direction, const ContentBundle *copy, uint32_t width, uint32_t height);

// A pull ended whole, or failed for `reason` (words for the user).
void copy_status_pull_done();
void copy_status_pull_failed(const char *reason);

// A copy was not offered (direction COPY_SENT) or not fetched
// (COPY_RECEIVED) for `reason`.
void copy_status_skipped(int direction, const char *reason);

// The lines of the report, each ended by `eol`, into `out` (`capacity`
// bytes, NUL-terminated); returns their length. Nothing before the first
// event.
size_t copy_status_format(char *out, size_t capacity, const char *eol);

// Forgets everything (tests).
void copy_status_reset();
