// libFuzzer target: what other programs leave on the clipboard and the
// Linux program reads from X, judged before anything else touches it.
// Every input is read as an "HTML Format" block (a fragment, when one is
// found, lies inside the block) and as a PNG's header and chunks (its length
// never passes the input); and taken as a fragment, made into a block that
// must read back as exactly that fragment.
#include "clip/html.h"
#include "clip/image.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

void require(bool condition) {
    if (!condition)
        abort();
}

// 1 when `part` occurs in `whole`.
bool contains(const uint8_t *whole, size_t size, const unsigned char *part, uint32_t length) {
    if (length == 0)
        return true;
    for (size_t at = 0; at + length <= size; at++) {
        if (memcmp(whole + at, part, length) == 0)
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > UINT32_MAX / 2)
        return 0;
    uint32_t n = (uint32_t)size;
    // A block of exactly the input's size, so a read past it is caught.
    char *block = (char *)malloc(size > 0 ? size : 1);
    if (size > 0)
        memcpy(block, data, size);

    unsigned char *fragment = nullptr;
    uint32_t fragment_size = 0;
    if (html_from_cf_html(block, n, &fragment, &fragment_size) == 0) {
        require(fragment_size <= n && fragment[fragment_size] == '\0');
        require(contains(data, size, fragment, fragment_size));
        free(fragment);
    }

    uint32_t width = 0, height = 0;
    uint32_t length = image_png_length((const unsigned char *)block, n);
    if (image_png_size((const unsigned char *)block, n, &width, &height) == 0) {
        require(width > 0 && height > 0 && width <= 0x7fffffffu && height <= 0x7fffffffu);
        require(length >= 33 && length <= n);
    } else {
        require(length == 0);
    }

    char *made = nullptr;
    uint32_t made_size = 0;
    require(cf_html_from_html((const unsigned char *)block, n, &made, &made_size) == 0);
    require(made[made_size] == '\0');
    fragment = nullptr;
    require(html_from_cf_html(made, made_size, &fragment, &fragment_size) == 0);
    require(fragment_size == n && memcmp(fragment, data, size) == 0);
    free(fragment);
    free(made);
    free(block);
    return 0;
}
