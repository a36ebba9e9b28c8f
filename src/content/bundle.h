// A copy's content beyond one datagram: at most one part of each kind, in
// the form the wire carries it (docs/protocol.md). Text is UTF-8 with CR LF
// line ends, as frames carry it; HTML is UTF-8 HTML as a text/html target
// gives it (a fragment, not Windows' "HTML Format" with its offsets); an
// image is PNG. The clipboard code of each program converts from and to its
// own formats; everything above it handles bundles only.
#pragma once
#include <stdint.h>

enum ContentKind { CONTENT_TEXT = 1, CONTENT_HTML = 2, CONTENT_IMAGE = 3 };
enum { CONTENT_KINDS = 3 };

// One part: `size` bytes at `data`, a malloc'd block the bundle owns.
// A part with null data is absent; a present part may be empty (size 0).
struct ContentPart {
    unsigned char *data;
    uint32_t size;
};

// Indexed by kind: part[CONTENT_TEXT] .. part[CONTENT_IMAGE]; part[0] is
// unused. A zero-initialised bundle is empty.
struct ContentBundle {
    ContentPart part[CONTENT_KINDS + 1];
};

// Copies `size` bytes into the part of `kind`, replacing what it held.
// 0, or -1 (the bundle unchanged) for a kind out of range or no memory.
int bundle_set(ContentBundle *bundle, int kind, const void *data, uint32_t size);

// Takes a malloc'd block of `size` bytes as the part of `kind` (freed with
// the bundle). 0, or -1 for a kind out of range (the block is freed then).
int bundle_adopt(ContentBundle *bundle, int kind, unsigned char *data, uint32_t size);

// 1 when the part of `kind` is present.
int bundle_has(const ContentBundle *bundle, int kind);

// Bytes of every present part together.
uint64_t bundle_total(const ContentBundle *bundle);

// Frees every part; the bundle is empty afterwards.
void bundle_free(ContentBundle *bundle);

// Moves every part of `from` into `to` (whose parts are freed first);
// `from` is empty afterwards.
void bundle_move(ContentBundle *to, ContentBundle *from);
