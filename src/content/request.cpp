// Building and judging requests.
#include "content/request.h"

#include <string.h>

#include "net/le.h"

namespace {

// Builds requests into a caller's buffer and judges received ones. Both forms share one header,
// followed by a passphrase in plain mode or by a nonce and an authentication tag in sealed mode.
// On the receiving end request_size tells from the first bytes how long the request must be, and
// check_request then wants exactly that length, authenticates it and only afterwards reads its
// fields. The offsets below serve both directions, so a changed layout needs a new VERSION.
const unsigned char MAGIC[4] = {0x54, 0x76, 0x52, 0x71}; // "TvRq"
// KINDS_KNOWN has bits 1, 2 and 3 set; bit 0 stands for no kind.
enum { VERSION = 1, KINDS_KNOWN = 0x0E, TIME_WINDOW_MS = 300000 };
enum { AT_MODE = 5, AT_TAG = 6, AT_SENDER = 8, AT_SEQUENCE = 16, AT_KINDS = 20, AT_TIME = 24 };
// Passphrase and nonce share offset 32, right after the 8-byte time; the mode byte decides which
// one is there.
enum { AT_PASSPHRASE = 32, AT_NONCE = 32, AT_GCM_TAG = 44 };

// The mode comes from the builder, so request->mode is ignored.
void write_header(unsigned char *out, const ContentRequest *request, uint32_t mode) {
    memset(out, 0, REQUEST_HEADER_SIZE);
    memcpy(out, MAGIC, sizeof MAGIC);
    out[4] = VERSION;
    out[AT_MODE] = (unsigned char)mode;
    le_put16(out + AT_TAG, request->tag);
    le_put64(out + AT_SENDER, request->sender_id);
    le_put32(out + AT_SEQUENCE, request->sequence);
    le_put32(out + AT_KINDS, request->kinds);
    le_put64(out + AT_TIME, request->time_ms);
}

} // namespace

uint32_t build_plain_request(unsigned char *out, const ContentRequest *request,
                             const char passphrase[32]) {
    write_header(out, request, REQUEST_MODE_PLAIN);
    memcpy(out + AT_PASSPHRASE, passphrase, 32);
    return REQUEST_PLAIN_SIZE;
}

// GCM over no plaintext: the tag alone authenticates the header.
uint32_t build_sealed_request(unsigned char *out, const ContentRequest *request,
                              const unsigned char key[SEAL_KEY_SIZE]) {
    // The header must be complete before sealing, since the tag covers its bytes as they stand; a
    // later change to any field would make check_request report REQUEST_NOT_FOR_US.
    write_header(out, request, REQUEST_MODE_SEALED);
    if (seal_random(out + AT_NONCE, SEAL_NONCE_SIZE) != SEAL_OK ||
        seal_encrypt(key, out + AT_NONCE, out, REQUEST_HEADER_SIZE, nullptr, 0, nullptr,
                     out + AT_GCM_TAG) != SEAL_OK) {
        return 0;
    }
    return REQUEST_SEALED_SIZE;
}

int32_t request_size(const unsigned char *data, uint32_t size) {
    // Judges a partial request on what has arrived: 3 bytes are compared with the first 3 of
    // MAGIC, and 5 also reach the version. A mismatch gives -1 at once, a match short of the mode
    // byte gives 0, meaning more bytes are needed.
    uint32_t known = size < AT_MODE + 1 ? size : AT_MODE + 1;
    if (memcmp(data, MAGIC, known < 4 ? known : 4) != 0 || (known > 4 && data[4] != VERSION)) {
        return -1;
    }
    if (size < AT_MODE + 1) {
        return 0;
    }
    if (data[AT_MODE] == REQUEST_MODE_PLAIN) {
        return REQUEST_PLAIN_SIZE;
    }
    if (data[AT_MODE] == REQUEST_MODE_SEALED) {
        return REQUEST_SEALED_SIZE;
    }
    return -1;
}

RequestVerdict check_request(const unsigned char *data, uint32_t size, const char passphrase[32],
                             const unsigned char *key, uint64_t now_ms, ContentRequest *out) {
    // Every verdict but REQUEST_OK leaves *out zeroed.
    memset(out, 0, sizeof *out);
    int32_t want = request_size(data, size);
    if (want <= 0 || (uint32_t)want != size) {
        return REQUEST_MALFORMED;
    }
    uint32_t mode = data[AT_MODE];
    // A null key means plain mode here, so a request is refused unless its mode agrees with the
    // receiver's.
    if ((mode == REQUEST_MODE_SEALED) != (key != nullptr)) {
        return REQUEST_OTHER_MODE;
    }
    if (mode == REQUEST_MODE_PLAIN) {
        if (memcmp(data + AT_PASSPHRASE, passphrase, 32) != 0) {
            return REQUEST_NOT_FOR_US;
        }
    } else {
        int status = seal_decrypt(key, data + AT_NONCE, data, REQUEST_HEADER_SIZE, nullptr, 0,
                                  data + AT_GCM_TAG, nullptr);
        if (status == SEAL_TAG_MISMATCH) {
            return REQUEST_NOT_FOR_US;
        }
        if (status != SEAL_OK) {
            return REQUEST_FAILED;
        }
    }
    ContentRequest r;
    r.mode = mode;
    r.tag = (uint16_t)le_get16(data + AT_TAG);
    r.sender_id = le_get64(data + AT_SENDER);
    r.sequence = le_get32(data + AT_SEQUENCE);
    r.kinds = le_get32(data + AT_KINDS);
    r.time_ms = le_get64(data + AT_TIME);
    // Exactly one way of naming the copy must be used, with the other's fields zero.
    bool by_copy = r.sender_id != 0 && r.sequence != 0 && r.tag == 0;
    bool by_tag = r.sender_id == 0 && r.sequence == 0 && r.tag != 0;
    // Kinds of 0x06 pass; 0 asks for nothing and 0x10 holds an unknown bit, so both are malformed.
    if ((!by_copy && !by_tag) || (r.kinds & KINDS_KNOWN) == 0 || (r.kinds & ~KINDS_KNOWN) != 0) {
        return REQUEST_MALFORMED;
    }
    if (mode == REQUEST_MODE_SEALED) {
        // Subtracts the smaller from the larger, as the values are unsigned. With now at 1000000,
        // a stamp of 700000 is accepted and 699999 is stale; stamps ahead of now are treated
        // alike.
        uint64_t apart = r.time_ms > now_ms ? r.time_ms - now_ms : now_ms - r.time_ms;
        if (apart > TIME_WINDOW_MS) {
            return REQUEST_STALE;
        }
    }
    *out = r;
    return REQUEST_OK;
}

const char *request_verdict_message(RequestVerdict verdict) {
    switch (verdict) {
    case REQUEST_OK:
        return "request";
    case REQUEST_MALFORMED:
        return "malformed request";
    case REQUEST_OTHER_MODE:
        return "request of the other mode";
    case REQUEST_NOT_FOR_US:
        return "request of another group";
    case REQUEST_STALE:
        // The wording repeats TIME_WINDOW_MS and has to change with it.
        return "request's time stamp outside 5 minutes";
    case REQUEST_FAILED:
        return "the cryptographic library failed";
    }
    return "?";
}
