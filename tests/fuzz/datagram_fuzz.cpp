// libFuzzer target: any bytes a LAN host may send, judged as a receiver
// judges them (judge_datagram: a frame by the frame rules, anything else by
// the classic ones) for receivers of several capacities. Input: one byte
// picks the capacity, one byte the receiver's passphrase, the rest is the
// datagram.
//
// Checked on every input, besides the sanitizers:
// - classic datagrams: the verdict follows the rules in their order, an
//   accepted text lies inside the buffer and matches the bytes received, the
//   length field is cut to the capacity, and the accepted text built into a
//   new datagram is accepted again unchanged;
// - frames: a taken frame is exactly 72 + N bytes with the receiver's
//   passphrase and a text that an independent UTF-8 decoder finds valid; it
//   rebuilds to the same bytes, is a repeat when it comes again, and every
//   classic receiver drops it; any text's cuts end on character boundaries;
// - offers: a taken plain offer is exactly 72 + N bytes of kind 3 with the
//   receiver's passphrase and a manifest of 1 to 3 parts of ascending kinds
//   that rebuilds to the same bytes (but for its reserved bytes); it is a
//   repeat when it comes again, and every classic receiver drops it.
#include "net/verdict.h"
#include "net/senders.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

const uint32_t CAPACITIES[] = {44, 45, 47, 100, 8044, 65535 + 44};
const size_t CAPACITY_COUNT = sizeof CAPACITIES / sizeof CAPACITIES[0];
// The receive buffer of a frame-aware receiver: the largest datagram and a
// byte for the terminator, or S when that is larger.
const uint32_t RECEIVE_BUFFER = 65535 + 44;
const uint64_t OWN_ID = 0x0123456789ABCDEFull;

void require(bool condition) {
    if (!condition)
        abort();
}

// Byte `at` of the datagram as the zero-filled receive buffer holds it.
unsigned char byte_at(const uint8_t *data, size_t size, size_t at) {
    return at < size ? data[at] : 0;
}

// A second opinion on UTF-8, written the other way round: decode each code
// point, then judge its value (shortest form, no surrogate, at most U+10FFFF).
bool reference_utf8(const unsigned char *s, size_t n) {
    size_t i = 0;
    while (i < n) {
        unsigned c = s[i];
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (c == 0 || len == 0 || i + len > n)
            return false;
        uint32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (size_t k = 1; k < len; k++) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (s[i + k] & 0x3F);
        }
        const uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < shortest[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        i += len;
    }
    return true;
}

void check_classic(const uint8_t *data, size_t size, uint32_t capacity, const char *receiver,
                   const Judged &judged, unsigned char *buf) {
    if (size > capacity) {
        require(judged.kind == DATAGRAM_TOO_LONG && judged.text == nullptr);
        return;
    }
    require(judged.kind == DATAGRAM_CLASSIC);
    bool same = true;
    for (size_t i = 0; i < 32; i++)
        same = same && byte_at(data, size, i) == (unsigned char)receiver[i];
    bool detection = false;
    for (size_t i = 36; i < 40; i++)
        detection = detection || byte_at(data, size, i) != 0;
    uint32_t length = byte_at(data, size, 32) | (uint32_t)byte_at(data, size, 33) << 8;
    uint32_t room = capacity - 44;
    const char *text = judged.text;
    ClipVerdict verdict = judged.classic;
    if (!same) {
        require(verdict == CLIP_NOT_FOR_US && text == nullptr);
    } else if (detection) {
        require(verdict == CLIP_INVALID && text == nullptr);
    } else {
        require(verdict == (length > room ? CLIP_ACCEPTED_CUT : CLIP_ACCEPTED));
        require(text == (const char *)buf + 40);
        uint32_t cut = length > room ? room : length;
        require((buf[32] | (uint32_t)buf[33] << 8) == cut);
        size_t n = strlen(text);
        require(n <= cut && n == judged.length);
        for (size_t i = 0; i < n; i++)
            require((unsigned char)text[i] == byte_at(data, size, 40 + i));
        require(n == cut || byte_at(data, size, 40 + n) == 0);
        require(judged.pairing_tag == (byte_at(data, size, 34) | byte_at(data, size, 35) << 8));

        unsigned char *again = (unsigned char *)calloc(capacity, 1);
        require(again != nullptr);
        uint32_t sent = build_clip_packet(again, capacity, receiver, text);
        require(sent == n + 44 && sent <= capacity);
        const char *echoed = nullptr;
        require(check_clip_packet(again, capacity, receiver, &echoed) == CLIP_ACCEPTED);
        require(strcmp(echoed, text) == 0);
        free(again);
    }
    require((clip_verdict_message(verdict) == nullptr) == (verdict == CLIP_ACCEPTED));
}

// A frame any classic receiver must drop, whatever its passphrase.
void require_classic_drops(const uint8_t *data, size_t size, uint32_t capacity,
                           const char *receiver) {
    if (size > capacity)
        return;
    unsigned char *classic = (unsigned char *)calloc(capacity, 1);
    require(classic != nullptr);
    memcpy(classic, data, size);
    const char *text = nullptr;
    ClipVerdict verdict = check_clip_packet(classic, capacity, receiver, &text);
    require(verdict == CLIP_NOT_FOR_US || verdict == CLIP_INVALID);
    free(classic);
}

void check_offer_judged(const uint8_t *data, size_t size, uint32_t capacity, const char *receiver,
                        const Judged &judged, unsigned char *buf) {
    uint32_t n = judged.header.length;
    require(judged.text == nullptr);
    require(size == 72 + (size_t)n && data[4] == 1 && data[5] == 3);
    require(memcmp(data + 40, receiver, 32) == 0);
    require(judged.header.sender_id != OWN_ID);
    const Offer &o = judged.offer;
    require(o.part_count >= 1 && o.part_count <= 3 && o.port != 0);
    require(n == 12 + 40 * o.part_count);
    for (uint32_t i = 0; i < o.part_count; i++)
        require(o.part[i].kind >= 1 && o.part[i].kind <= 3 &&
                (i == 0 || o.part[i].kind > o.part[i - 1].kind));
    unsigned char again[OFFER_MANIFEST_MAX];
    write_offer_manifest(again, &o);
    for (uint32_t i = 0; i < n; i++) {
        bool reserved = i == 3 || (i >= 12 && (i - 12) % 40 >= 1 && (i - 12) % 40 <= 3);
        require(reserved ? again[i] == 0 : again[i] == data[72 + i]);
    }
    require_classic_drops(data, size, capacity, receiver);
    memcpy(buf, data, size);
    Judged twice;
    judge_datagram(buf, (uint32_t)size, RECEIVE_BUFFER, capacity, receiver, OWN_ID, &twice);
    require(twice.frame == FRAME_OLD);
}

void check_frame_judged(const uint8_t *data, size_t size, uint32_t capacity, const char *receiver,
                        const Judged &judged, unsigned char *buf) {
    require(judged.kind == DATAGRAM_FRAME && judged.frame != FRAME_NONE);
    require(frame_verdict_message(judged.frame)[0] != '?');
    uint32_t n =
        (uint32_t)(byte_at(data, size, 28) | byte_at(data, size, 29) << 8 |
                   byte_at(data, size, 30) << 16 | (uint32_t)byte_at(data, size, 31) << 24);
    require(judged.header.length == n);
    if (judged.frame == FRAME_OFFER) {
        check_offer_judged(data, size, capacity, receiver, judged, buf);
        return;
    }
    if (judged.frame != FRAME_TAKEN) {
        require(judged.text == nullptr);
        return;
    }
    require(size == 72 + (size_t)n && data[4] == 1 && data[5] == 1);
    require(memcmp(data + 40, receiver, 32) == 0);
    require(judged.header.sender_id != OWN_ID);
    require(judged.text == (const char *)buf + 72 && judged.length == n);
    require(judged.text[n] == 0);
    require(reference_utf8((const unsigned char *)judged.text, n));

    // Built again from what was read, it is the same frame but for the
    // reserved bytes, which a sender writes as zero.
    unsigned char *again = (unsigned char *)malloc(FRAME_MAX_DATAGRAM);
    require(again != nullptr);
    FrameHeader header = judged.header;
    uint32_t built =
        build_plain_frame(again, FRAME_MAX_DATAGRAM, &header, receiver, judged.text, n);
    require(built == size);
    for (size_t i = 0; i < size; i++) {
        bool reserved = i == 6 || i == 7 || (i >= 32 && i < 36);
        require(reserved ? again[i] == 0 : again[i] == data[i]);
    }
    // Every classic receiver drops it, the one with this passphrase too.
    require_classic_drops(data, size, capacity, receiver);
    // Its cuts end on boundaries, never more than three bytes short.
    for (uint32_t max = n > 8 ? n - 8 : 0; max <= n; max++) {
        uint32_t cut = utf8_cut(judged.text, n, max);
        require(cut <= max && cut + 3 >= max &&
                reference_utf8((const unsigned char *)judged.text, cut));
    }
    // The same frame again is a repeat.
    memcpy(buf, data, size);
    Judged twice;
    judge_datagram(buf, (uint32_t)size, RECEIVE_BUFFER, capacity, receiver, OWN_ID, &twice);
    require(twice.frame == FRAME_OLD && twice.text == nullptr);
    free(again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t input_size) {
    if (input_size < 2)
        return 0;
    uint32_t capacity = CAPACITIES[input[0] % CAPACITY_COUNT];
    const uint8_t *data = input + 2;
    size_t size = input_size - 2;
    if (size > FRAME_MAX_DATAGRAM)
        return 0; // no UDP datagram is larger

    // The receiver's passphrase: the datagram's own field (so that the later
    // classic rules are reached), the built-in one, the empty one, or a
    // frame's own field (bytes 40-71, so that its text is reached).
    char receiver[32] = {0};
    switch (input[1] % 4) {
    case 0:
        for (size_t i = 0; i < 31; i++)
            receiver[i] = (char)byte_at(data, size, i);
        break;
    case 1:
        memcpy(receiver, "Tavlon", 6);
        break;
    case 2:
        break;
    default:
        for (size_t i = 0; i < 32; i++)
            receiver[i] = (char)byte_at(data, size, 40 + i);
        break;
    }

    unsigned char *buf = (unsigned char *)malloc(RECEIVE_BUFFER);
    require(buf != nullptr);
    // What an earlier datagram left in the buffer must not count.
    memset(buf, 0xA5, RECEIVE_BUFFER);
    memcpy(buf, data, size);
    senders_reset();
    Judged judged;
    judge_datagram(buf, (uint32_t)size, RECEIVE_BUFFER, capacity, receiver, OWN_ID, &judged);
    if (is_frame(data, (uint32_t)size))
        check_frame_judged(data, size, capacity, receiver, judged, buf);
    else
        check_classic(data, size, capacity, receiver, judged, buf);
    free(buf);
    return 0;
}
