// libFuzzer target: the sealed receiver's judgement (judge_sealed_datagram).
// Input byte 0 picks what the rest is:
// - even: a datagram from a LAN host without the key. It is judged; nothing
//   may be taken (a tag cannot be guessed).
// - odd: a sender with the key. Bytes 1-4 give the sequence, 5-6 the clock
//   offset in seconds (signed), the rest the text. The frame built from them
//   is taken exactly when the text is valid UTF-8 and the offset lies within
//   5 minutes, and then gives back that text; again, it is a repeat; with
//   one bit flipped anywhere (at a place chosen by the text's length) it is
//   never taken.
#include "net/seal_frame.h"
#include "net/senders.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

const uint64_t OWN_ID = 0x0123456789ABCDEFull;
const uint64_t SENDER = 0x1122334455667788ull;
const uint64_t NOW = 1767225600000ull;
const unsigned char KEY[SEAL_KEY_SIZE] = {7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1,
                                          3, 5, 3, 5, 3, 5, 3, 5, 3, 5, 3, 5, 3, 5, 3, 5};
unsigned char buffer[FRAME_MAX_DATAGRAM + 1];
unsigned char frame[FRAME_MAX_DATAGRAM];

void require(bool condition) {
    if (!condition)
        abort();
}

void foreign(const uint8_t *data, size_t size) {
    memcpy(buffer, data, size);
    SealedJudged judged;
    judge_sealed_datagram(buffer, (uint32_t)size, KEY, OWN_ID, NOW, &judged);
    require(judged.verdict != SEALED_TAKEN && judged.text == nullptr);
}

void sender(const uint8_t *data, size_t size) {
    if (size < 7) {
        return;
    }
    uint32_t sequence = (uint32_t)data[1] | (uint32_t)data[2] << 8 | (uint32_t)data[3] << 16 |
                        (uint32_t)data[4] << 24;
    int64_t offset_ms = (int64_t)(int16_t)(data[5] | data[6] << 8) * 1000;
    const char *text = (const char *)data + 7;
    uint32_t length = (uint32_t)(size - 7);
    FrameHeader header = {};
    header.sender_id = SENDER;
    header.sequence = sequence;
    header.time_ms = NOW + offset_ms;
    uint32_t n = build_sealed_frame(frame, sizeof frame, &header, KEY, text, length);
    if (length > SEAL_TEXT_MAX) {
        require(n == 0);
        return;
    }
    require(n == length + FRAME_SEALED_OVERHEAD);
    senders_reset();
    SealedJudged judged;
    memcpy(buffer, frame, n);
    judge_sealed_datagram(buffer, n, KEY, OWN_ID, NOW, &judged);
    bool valid = utf8_valid(text, length) != 0;
    bool in_time = offset_ms >= -SEAL_TIME_WINDOW_MS && offset_ms <= SEAL_TIME_WINDOW_MS;
    require((judged.verdict == SEALED_TAKEN) == (valid && in_time));
    if (judged.verdict == SEALED_TAKEN) {
        require(judged.length == length && memcmp(judged.text, text, length) == 0);
        require(judged.text[length] == 0);
        memcpy(buffer, frame, n);
        judge_sealed_datagram(buffer, n, KEY, OWN_ID, NOW, &judged);
        require(judged.verdict == SEALED_OLD);
        senders_reset();
    }
    uint32_t at = (length * 2654435761u) % n;
    memcpy(buffer, frame, n);
    buffer[at] ^= (unsigned char)(1u << (length % 8));
    judge_sealed_datagram(buffer, n, KEY, OWN_ID, NOW, &judged);
    require(judged.verdict != SEALED_TAKEN);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > FRAME_MAX_DATAGRAM) {
        return 0;
    }
    if (data[0] % 2 == 0) {
        foreign(data + 1, size - 1);
    } else {
        sender(data, size);
    }
    return 0;
}
