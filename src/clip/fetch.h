// What a receiver does with a copy that comes as an offer, decided once for
// both programs: the offer pairs with its classic datagram as a frame does
// (clip/pairing.h), and its pull (content/pull.h) keeps that classic text
// to write should it fail, so that a receiver never ends worse off than a
// classic one. A tagged classic datagram whose frame or offer never came is
// asked for by its tag all the same (its offer may have been lost); the
// sender refuses when the copy had none, and the classic text is written.
// Any other text taken drops the pull: the newest copy wins.
#pragma once
#include <stdint.h>

#include "content/bundle.h"
#include "net/frame.h"
#include "net/offer.h"

enum FetchAction {
    FETCH_NONE,       // nothing to do (dropped, or it waits: see the log)
    FETCH_WRITE_TEXT, // write the classic text handed out
    FETCH_PULL        // a pull began: connect to pull_address():pull_port()
};

// The receiver's side of the group, read at each call.
struct FetchGroup {
    const char *passphrase;   // 32-byte field (plain requests)
    const unsigned char *key; // the group key in sealed mode, else null
    int32_t limit_kb;         // NUM_ContentLimitKB: 0 turns offers off
    uint32_t kinds;           // bit (1 << kind) for each kind this program writes
    uint16_t port;            // NUM_TcpipPort: where a copy asked for by tag is served
    uint64_t wall_ms;         // the wall clock
};

// Why an offer was not fetched (fetch_offer gave FETCH_NONE).
enum FetchSkip {
    FETCH_TAKEN,
    FETCH_OFFERS_OFF,    // this receiver's limit is 0
    FETCH_BEYOND_LIMIT,  // the parts it takes exceed its limit
    FETCH_NOTHING_TAKEN, // the copy holds no kind this program writes
    FETCH_PAIRED_BEFORE, // its copy was written already, or a newer one
    FETCH_NO_MEMORY
};

// An offer taken from `source` (IPv4, network order).
FetchAction fetch_offer(uint32_t source, const FrameHeader *header, const Offer *offer,
                        const FetchGroup *group, uint32_t now_ms, FetchSkip *skip);

// A classic datagram was taken: PAIRING_WRITE, _WAIT or _DROP as
// pairing_classic decides, with the late partner of a running pull kept
// as its fallback. The return is pairing_classic's (see clip/pairing.h).
int fetch_classic(uint32_t source, uint16_t tag, const char *text, uint32_t now_ms);

// A frame was taken: 1 when its text is to be written (the pull, if any,
// is dropped then), else 0.
int fetch_frame(uint32_t source, uint16_t tag, uint32_t now_ms);

// A tick: the classic datagram that waited in vain for its frame or offer
// is written (FETCH_WRITE_TEXT, *text set) or, with offers on and a text of
// at least FETCH_ASK_MIN_BYTES (a shorter one's copy cannot have been
// offered: no character takes more than three times its CP932 bytes in
// UTF-8, so its frame fit), asked for by its tag (FETCH_PULL). *source is
// its sender.
enum { FETCH_ASK_MIN_BYTES = (OFFER_FRAME_PAYLOAD_MAX - FRAME_PLAIN_OVERHEAD) / 3 };
FetchAction fetch_tick(const FetchGroup *group, uint32_t now_ms, const char **text,
                       uint32_t *source);

const char *fetch_skip_message(FetchSkip skip);

// Words for the status window and the tooltip naming what a copy held:
// "画像 1920x1080" with an image, else "HTML 12 KB", else "テキスト 1024 KB"
// (KiB, rounded up). `width` x `height` are the image's pixels; `text_size`
// is its text's bytes (the text need not be in the bundle: a pulled one may
// have gone to the platform's own form as it came).
enum { FETCH_WORDS_SIZE = 32 };
void fetch_kind_words(const ContentBundle *bundle, uint32_t text_size, uint32_t width,
                      uint32_t height, char out[FETCH_WORDS_SIZE]);

// Counts a pull that ended (PULL_DONE or PULL_FAILED, with pull_reason) in
// the status.
void fetch_count_pull(int done);
