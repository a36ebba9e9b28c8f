// Offers and their classic datagrams: pairing, then the pull.
#include "clip/fetch.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "clip/pairing.h"
#include "content/pull.h"
#include "diag/debug_log.h"
#include "net/status.h"

namespace {

// Turns received offers, classic datagrams and frames into one of three outcomes: nothing, classic
// text to write, or a pull to run. No state is kept here: pairing remembers which copies were seen
// and which datagram waits, and the pull module holds the running transfer. An offer is first
// weighed against the group's limit and kinds, then put to pairing, and only then pulled. A tick
// picks up the datagram whose wait has ended and either hands out its text or asks for the copy by
// tag.
uint64_t limit_bytes(int32_t limit_kb) {
    // Zero and negative limits both give 0. The cast comes before the multiplication because
    // 4194304 KB is already 2^32 bytes, which would wrap to 0 in 32 bits.
    return limit_kb > 0 ? (uint64_t)limit_kb * 1024u : 0;
}

} // namespace

FetchAction fetch_offer(uint32_t source, const FrameHeader *header, const Offer *offer,
                        const FetchGroup *group, uint32_t now_ms, FetchSkip *skip) {
    uint16_t tag = pairing_tag_of(header->sequence);
    *skip = FETCH_TAKEN;
    uint64_t wanted = 0;
    uint32_t kinds = 0;
    for (uint32_t i = 0; i < offer->part_count; i++) {
        // Parts of a kind this receiver does not take are left out of the sum, so they cannot push
        // an offer over the limit. With group kinds 3, a part of kind 2 gives 4 & 3 = 0 and is
        // skipped.
        if (group->kinds & (1u << offer->part[i].kind)) {
            wanted += offer->part[i].size;
            kinds |= 1u << offer->part[i].kind;
        }
    }
    // An offer that is not fetched is no text taken: its classic datagram,
    // if one waits, is written after its wait as if no frame had come.
    if (group->limit_kb <= 0) {
        *skip = FETCH_OFFERS_OFF;
    } else if (kinds == 0) {
        *skip = FETCH_NOTHING_TAKEN;
    } else if (wanted > limit_bytes(group->limit_kb)) {
        *skip = FETCH_BEYOND_LIMIT;
    }
    if (*skip != FETCH_TAKEN) {
        debug_log("fetch: offer seq=%lu not fetched: %s\n", (unsigned long)header->sequence,
                  fetch_skip_message(*skip));
        return FETCH_NONE;
    }
    // The partner's text is pairing's until its next call: copied first.
    const char *waiting = pairing_partner(source, tag, now_ms);
    char *partner = waiting != nullptr ? strdup(waiting) : nullptr;
    PullAsk ask;
    ask.address = source;
    ask.port = offer->port;
    ask.sender_id = header->sender_id;
    ask.sequence = header->sequence;
    ask.tag = tag;
    ask.kinds = kinds;
    ask.limit = limit_bytes(group->limit_kb);
    ask.key = group->key;
    ask.fallback = partner;
    // Asked only once the offer has passed the limit and kind checks, since pairing then counts
    // this tag as a frame that came. A refusal also has to release the copied partner text.
    if (pairing_frame(source, tag, now_ms) != PAIRING_WRITE) {
        free(partner);
        *skip = FETCH_PAIRED_BEFORE;
        debug_log("fetch: offer seq=%lu dropped: %s\n", (unsigned long)header->sequence,
                  fetch_skip_message(*skip));
        return FETCH_NONE;
    }
    int begun = pull_begin(&ask, group->passphrase, group->wall_ms, now_ms);
    // Freed whether or not the pull began, so the fallback pointer in the ask is good only for the
    // length of the pull_begin call.
    free(partner);
    if (begun != 0) {
        *skip = FETCH_NO_MEMORY;
        return FETCH_NONE;
    }
    debug_log("fetch: pulling seq=%lu, %lu bytes\n", (unsigned long)header->sequence,
              (unsigned long)wanted);
    return FETCH_PULL;
}

int fetch_classic(uint32_t source, uint16_t tag, const char *text, uint32_t now_ms) {
    PairingAction action = pairing_classic(source, tag, text, now_ms);
    // A tagged datagram that pairing drops may be the late partner of an offer already being
    // pulled, so its text is offered to that pull as a fallback. An untagged one has nothing to be
    // matched by.
    if (action == PAIRING_DROP && tag != 0) {
        pull_late_fallback(source, tag, text);
    } else if (action == PAIRING_WRITE || action == PAIRING_WAIT) {
        // A datagram that only waits cancels the pull too: it already stands for a newer copy.
        pull_cancel();
    }
    return action;
}

int fetch_frame(uint32_t source, uint16_t tag, uint32_t now_ms) {
    if (pairing_frame(source, tag, now_ms) != PAIRING_WRITE) {
        return 0;
    }
    pull_cancel();
    return 1;
}

FetchAction fetch_tick(const FetchGroup *group, uint32_t now_ms, const char **text,
                       uint32_t *source) {
    *text = nullptr;
    *source = pairing_waiting_source();
    // Source and tag are read while the datagram still counts as waiting, because pairing_tick may
    // end that wait.
    uint16_t tag = pairing_waiting_tag();
    const char *waited = pairing_tick(now_ms);
    if (waited == nullptr) {
        return FETCH_NONE;
    }
    if (group->limit_kb <= 0 || group->kinds == 0 || strlen(waited) < FETCH_ASK_MIN_BYTES) {
        *text = waited;
        return FETCH_WRITE_TEXT;
    }
    PullAsk ask;
    ask.address = *source;
    ask.port = group->port; // a classic datagram names no port: the group's
    // No frame header came, so sender and sequence stay 0 and the tag alone names the copy.
    ask.sender_id = 0;
    ask.sequence = 0;
    ask.tag = tag;
    ask.kinds = group->kinds;
    ask.limit = limit_bytes(group->limit_kb);
    ask.key = group->key;
    ask.fallback = waited;
    // If the pull cannot begin, the classic text is handed out in this same tick, so the copy
    // still reaches the clipboard.
    if (pull_begin(&ask, group->passphrase, group->wall_ms, now_ms) != 0) {
        *text = waited;
        return FETCH_WRITE_TEXT;
    }
    debug_log("fetch: no frame or offer came for tag=%u, asked by tag\n", (unsigned)tag);
    return FETCH_PULL;
}

const char *fetch_skip_message(FetchSkip skip) {
    switch (skip) {
    case FETCH_TAKEN:
        return "taken";
    case FETCH_OFFERS_OFF:
        return "offers are off here";
    case FETCH_BEYOND_LIMIT:
        return "beyond this PC's limit";
    case FETCH_NOTHING_TAKEN:
        return "no kind this PC takes";
    case FETCH_PAIRED_BEFORE:
        return "its copy or a newer one was written";
    case FETCH_NO_MEMORY:
        return "no memory";
    }
    // Reached only by a value outside the enum; the switch has no default.
    return "?";
}

void fetch_kind_words(const ContentBundle *bundle, uint32_t text_size, uint32_t width,
                      uint32_t height, char out[FETCH_WORDS_SIZE]) {
    if (bundle_has(bundle, CONTENT_IMAGE)) {
        snprintf(out, FETCH_WORDS_SIZE, "画像 %lux%lu", (unsigned long)width,
                 (unsigned long)height);
        return;
    }
    int kind = bundle_has(bundle, CONTENT_HTML) ? CONTENT_HTML : CONTENT_TEXT;
    uint32_t size = kind == CONTENT_HTML ? bundle->part[kind].size : text_size;
    // Rounds up: 1 and 1024 bytes give 1, 1025 gives 2, and 0 stays 0. The 64-bit sum keeps sizes
    // close to 2^32 from wrapping.
    unsigned long kib = (unsigned long)(((uint64_t)size + 1023) / 1024);
    snprintf(out, FETCH_WORDS_SIZE, "%s %lu KB", kind == CONTENT_HTML ? "HTML" : "テキスト", kib);
}

void fetch_count_pull(int done) {
    if (done) {
        status_pull_done();
    } else {
        status_pull_failed(pull_reason());
    }
}
