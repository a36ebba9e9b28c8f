// A copy's parts, one malloc'd block per kind.
#include "content/bundle.h"

#include <stdlib.h>
#include <string.h>

// Keeps each part as one heap block that is replaced whole: bundle_set copies the caller's bytes,
// bundle_adopt takes over the caller's block, and both release the old block through free_part. A
// null data pointer alone marks a part as absent, so bundle_has and bundle_total test the pointer,
// not the size.
static int kind_valid(int kind) {
    return kind >= CONTENT_TEXT && kind <= CONTENT_IMAGE;
}

static void free_part(ContentPart *part) {
    free(part->data);
    part->data = 0;
    part->size = 0;
}

int bundle_set(ContentBundle *bundle, int kind, const void *data, uint32_t size) {
    if (!kind_valid(kind))
        return -1;
    // One byte more than asked, so that an empty part is still present.
    unsigned char *copy = (unsigned char *)malloc((size_t)size + 1);
    if (!copy)
        return -1;
    if (size)
        memcpy(copy, data, size);
    // The old part goes only once the copy exists, so a failed malloc leaves it intact and `data`
    // may even point into it.
    free_part(&bundle->part[kind]);
    bundle->part[kind].data = copy;
    bundle->part[kind].size = size;
    return 0;
}

int bundle_adopt(ContentBundle *bundle, int kind, unsigned char *data, uint32_t size) {
    if (!kind_valid(kind)) {
        free(data);
        return -1;
    }
    free_part(&bundle->part[kind]);
    bundle->part[kind].data = data;
    bundle->part[kind].size = data ? size : 0;
    return 0;
}

int bundle_has(const ContentBundle *bundle, int kind) {
    return kind_valid(kind) && bundle->part[kind].data != 0;
}

uint64_t bundle_total(const ContentBundle *bundle) {
    uint64_t total = 0;
    for (int kind = CONTENT_TEXT; kind <= CONTENT_IMAGE; ++kind)
        if (bundle->part[kind].data)
            total += bundle->part[kind].size;
    return total;
}

void bundle_free(ContentBundle *bundle) {
    for (int kind = CONTENT_TEXT; kind <= CONTENT_IMAGE; ++kind)
        free_part(&bundle->part[kind]);
}

void bundle_move(ContentBundle *to, ContentBundle *from) {
    if (to == from)
        return;
    bundle_free(to);
    *to = *from;
    // Both bundles hold the same pointers now; clearing `from` leaves one owner and prevents a
    // double free.
    memset(from, 0, sizeof *from);
}
