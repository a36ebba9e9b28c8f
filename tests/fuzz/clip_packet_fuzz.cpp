// libFuzzer target: any bytes a LAN host may send, judged by receivers of
// several capacities. Input: one byte picks the capacity, one byte the
// receiver's passphrase, the rest is the datagram.
//
// Checked on every input, besides the sanitizers: the verdict follows the
// rules in their order, an accepted text lies inside the buffer and matches
// the bytes received, the length field is cut to the capacity, and the
// accepted text built into a new datagram is accepted again unchanged.
#include "net/clip_packet.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

const uint32_t CAPACITIES[] = {44, 45, 47, 100, 8044, 65535 + 44};
const size_t CAPACITY_COUNT = sizeof CAPACITIES / sizeof CAPACITIES[0];

void require(bool condition) {
    if (!condition)
        abort();
}

// Byte `at` of the datagram as the zero-filled receive buffer holds it.
unsigned char byte_at(const uint8_t *data, size_t size, size_t at) {
    return at < size ? data[at] : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t input_size) {
    if (input_size < 2)
        return 0;
    uint32_t capacity = CAPACITIES[input[0] % CAPACITY_COUNT];
    const uint8_t *data = input + 2;
    size_t size = input_size - 2;
    if (size > capacity)
        return 0; // the receive itself fails for a datagram longer than S

    // The receiver's passphrase: the datagram's own field (so that the later
    // rules are reached), the built-in one, or the empty one.
    char receiver[32] = {0};
    switch (input[1] % 3) {
    case 0:
        for (size_t i = 0; i < 31; i++)
            receiver[i] = (char)byte_at(data, size, i);
        break;
    case 1:
        memcpy(receiver, "Tavlon", 6);
        break;
    default:
        break;
    }

    unsigned char *buf = (unsigned char *)calloc(capacity, 1);
    require(buf != nullptr);
    memcpy(buf, data, size);

    bool same = true;
    for (size_t i = 0; i < 32; i++)
        same = same && byte_at(data, size, i) == (unsigned char)receiver[i];
    bool detection = false;
    for (size_t i = 36; i < 40; i++)
        detection = detection || byte_at(data, size, i) != 0;
    uint32_t length = byte_at(data, size, 32) | (uint32_t)byte_at(data, size, 33) << 8;
    uint32_t room = capacity - 44;

    const char *text = "untouched";
    ClipVerdict verdict = check_clip_packet(buf, capacity, receiver, &text);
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
        require(n <= cut);
        for (size_t i = 0; i < n; i++)
            require((unsigned char)text[i] == byte_at(data, size, 40 + i));
        require(n == cut || byte_at(data, size, 40 + n) == 0);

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
    free(buf);
    return 0;
}
