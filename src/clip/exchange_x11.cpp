// The Linux program's clipboard exchange, with the hold-off rules of the
// Windows program (clip/counters.h):
// - a copy made on this display is sent while send_holdoff is zero, and
//   every copy, sent or held off, loads send_holdoff with NUM_DontSendTime;
// - a received text loads send_holdoff (at least 2 ticks) before it is put
//   on the clipboard, so a copy made right after it is held off as on
//   Windows.
// - a copy whose owner marked it secret (clip/secret.h) is not sent unless
//   NUM_SendSecrets is 1, and loads send_holdoff as any copy;
// - a copy goes out as its classic datagram (CP932, cut by bytes as the
//   Windows program cuts CF_TEXT) and its frame (the UTF-8 characters that
//   datagram carries, clip/ansi_text.h);
// - what the transport takes is paired by clip/pairing.h: a classic datagram
//   with a pairing tag waits one tick for its frame, a frame takes its place,
//   one copy gives one clipboard write.
// Our own ownership is never heard as a copy (the selection module knows
// its own window), so a received text is not sent back whatever the
// hold-off says. There is no tray icon here: notify_hold stays zero and the
// tick runs only while something counts.
#include "clip/exchange_x11.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "clip/ansi_text.h"
#include "clip/counters.h"
#include "clip/pairing.h"
#include "clip/selection_x11.h"
#include "config/settings.h"
#include "diag/debug_log.h"
#include "net/frame.h"
#include "net/status.h"
#include "net/transport_posix.h"
#include "shell/ticker.h"

namespace {

// Conversion buffers, grown as needed and kept: a copy allocates nothing
// once the largest text so far has been seen.
char *ansi_buffer;
size_t ansi_capacity;
char *utf8_buffer;
size_t utf8_capacity;
char *wire_buffer; // a copy's UTF-8 with CR LF line ends, for its frame
size_t wire_capacity;

char *room(char **buffer, size_t *capacity, size_t need) {
    if (need > *capacity) {
        char *grown = (char *)realloc(*buffer, need);
        if (grown == nullptr)
            return nullptr;
        *buffer = grown;
        *capacity = need;
    }
    return *buffer;
}

// Milliseconds of the monotonic clock, wrapping: the pairing's time base.
uint32_t now_ms() {
    return (uint32_t)transport_now_ms();
}

// Hands a received text (UTF-8) from `source` to the display, with the
// hold-off of a receipt. Only a text written counts as one received: a
// copy's classic datagram and frame make one.
void write_received(const char *text, size_t length, uint32_t source) {
    debug_log("ClipBoardRecvCallBackFunc: called pText=%.*s\n", (int)length, text);
    StatusTime now = status_time_now();
    status_text_received(source, &now);
    send_holdoff = receive_holdoff_ticks();
    ticker_wake();
    selection_own(text, length);
}

// A classic datagram's text (CP932), cut to NUM_ClpTextLen bytes.
void write_ansi(const char *ansi, uint32_t source) {
    size_t n = strlen(ansi);
    if (n > (uint32_t)NUM_ClpTextLen)
        n = (uint32_t)NUM_ClpTextLen;
    char *text = room(&utf8_buffer, &utf8_capacity, 3 * n + 1);
    if (text == nullptr) {
        debug_log("ClipBoardRecvCallBackFunc: no memory for %u bytes\n", (unsigned)(3 * n + 1));
        return;
    }
    write_received(text, utf8_from_ansi(ansi, n, text, 3 * n + 1), source);
}

} // namespace

void clip_text_copied(const char *text, size_t length, SecretMark mark) {
    debug_log("クリップボードの内容が変更された: %.*s\n", (int)length, text);
    if (send_holdoff != 0) {
        debug_log("送信待ち時間中 残り=%u\n", (unsigned)send_holdoff);
    } else if (!secret_may_send(mark, NUM_SendSecrets)) {
        // It stays on this display's clipboard; nothing leaves this PC.
        debug_log("秘密の印があるので送信しない: %s\n", secret_mark_name(mark));
    } else {
        // One byte beyond the bound is converted, so that the datagram's
        // byte cut may split a double-byte character as CF_TEXT's does.
        size_t bound = bound_clip_text_len(NUM_ClpTextLen);
        char *ansi = room(&ansi_buffer, &ansi_capacity, bound + 2);
        if (ansi != nullptr) {
            ansi_from_utf8(text, length, ansi, bound + 2);
            // A frame carries valid UTF-8 only; a text that is not goes
            // classic. Its line ends are the wire's, CR LF.
            const char *utf8 = nullptr;
            uint32_t frame_length = 0;
            char *wire = room(&wire_buffer, &wire_capacity, 2 * length + 1);
            if (wire != nullptr && utf8_valid(text, (uint32_t)length)) {
                size_t n = wire_line_ends(text, length, wire, 2 * length + 1);
                frame_length = (uint32_t)utf8_bytes_for_classic(wire, n, bound);
                frame_length = utf8_cut(wire, frame_length, FRAME_PLAIN_TEXT_MAX);
                utf8 = wire;
            }
            update_clip_board(ansi, utf8, frame_length);
        } else {
            debug_log("clip_text_copied: no memory for %u bytes\n", (unsigned)bound + 2u);
        }
    }
    send_holdoff = (uint32_t)NUM_DontSendTime;
    ticker_wake();
}

void ClipBoardRecvCallBackFunc(const Judged *judged, uint32_t source) {
    uint32_t now = now_ms();
    if (judged->kind == DATAGRAM_FRAME) {
        uint16_t tag = pairing_tag_of(judged->header.sequence);
        if (pairing_frame(source, tag, now) == PAIRING_DROP) {
            debug_log("ClipBoardRecvCallBackFunc: frame %u dropped, its copy was written\n",
                      (unsigned)tag);
            return;
        }
        // The receiver's NUM_ClpTextLen bounds a frame as it bounds the
        // classic datagram of the same copy; then the display's line ends.
        size_t bound = bound_clip_text_len(NUM_ClpTextLen);
        size_t n = utf8_bytes_for_classic(judged->text, judged->length, bound);
        char *text = room(&utf8_buffer, &utf8_capacity, n + 1);
        if (text == nullptr) {
            debug_log("ClipBoardRecvCallBackFunc: no memory for %u bytes\n", (unsigned)(n + 1));
            return;
        }
        write_received(text, x_line_ends(judged->text, n, text, n + 1), source);
        return;
    }
    switch (pairing_classic(source, judged->pairing_tag, judged->text, now)) {
    case PAIRING_WRITE:
        write_ansi(judged->text, source);
        break;
    case PAIRING_WAIT:
        debug_log("ClipBoardRecvCallBackFunc: waits for frame %u\n", (unsigned)judged->pairing_tag);
        ticker_wake();
        break;
    case PAIRING_DROP:
        debug_log("ClipBoardRecvCallBackFunc: classic datagram %u dropped, its copy was written\n",
                  (unsigned)judged->pairing_tag);
        break;
    }
}

void exchange_tick() {
    counters_tick();
    uint32_t source = pairing_waiting_source();
    const char *waited = pairing_tick(now_ms());
    if (waited != nullptr) {
        debug_log("ClipBoardRecvCallBackFunc: no frame came, the classic datagram is written\n");
        write_ansi(waited, source);
    }
    selection_tick();
}

int exchange_pending() {
    return send_holdoff != 0 || pairing_pending() || selection_pending();
}
