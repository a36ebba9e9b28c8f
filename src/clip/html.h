// HTML on the Windows clipboard: the "HTML Format" block (a header of byte
// offsets, then a document whose fragment lies between <!--StartFragment-->
// and <!--EndFragment-->) and the plain UTF-8 fragment a text/html target
// and the wire carry. Both results are malloc'd blocks the caller frees.
#pragma once
#include <stdint.h>

// The fragment of the "HTML Format" block of `size` bytes at `cf`: the bytes
// between its StartFragment and EndFragment offsets. 0 and *html (`*html_size`
// bytes, one NUL after them not counted), or -1 when an offset is missing,
// negative, malformed, beyond `size` or the two are out of order, or no
// memory. Nothing past `size` is read; `cf` need not be NUL-terminated.
int html_from_cf_html(const char *cf, uint32_t size, unsigned char **html, uint32_t *html_size);

// The "HTML Format" block of the fragment of `size` bytes at `html`: header
// (Version, StartHTML, EndHTML, StartFragment, EndFragment as byte offsets),
// then <html><body>, the fragment between the two marker comments, and
// </body></html>. 0 and *cf (`*cf_size` bytes, one NUL after them not
// counted: the clipboard block takes *cf_size + 1), or -1 (no memory, or a
// fragment too long for the offsets).
int cf_html_from_html(const unsigned char *html, uint32_t size, char **cf, uint32_t *cf_size);
