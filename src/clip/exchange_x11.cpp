// The Linux program's clipboard exchange, with the hold-off rules of the
// Windows program (clip/counters.h):
// - a copy made on this display is sent while send_holdoff is zero, and
//   every copy, sent or held off, loads send_holdoff with NUM_DontSendTime;
// - a received text loads send_holdoff (at least 2 ticks) before it is put
//   on the clipboard, so a copy made right after it is held off as on
//   Windows.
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
#include "clip/selection_x11.h"
#include "config/settings.h"
#include "diag/debug_log.h"
#include "net/transport_posix.h"
#include "shell/ticker.h"

namespace {

// Conversion buffers, grown as needed and kept: a copy allocates nothing
// once the largest text so far has been seen.
char *ansi_buffer;
size_t ansi_capacity;
char *utf8_buffer;
size_t utf8_capacity;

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

} // namespace

void clip_text_copied(const char *text, size_t length) {
    debug_log("クリップボードの内容が変更された: %.*s\n", (int)length, text);
    if (send_holdoff != 0) {
        debug_log("送信待ち時間中 残り=%u\n", (unsigned)send_holdoff);
    } else {
        // The datagram holds at most NUM_ClpTextLen bytes; converting more
        // than fits would be thrown away by the cut.
        size_t bound = bound_clip_text_len(NUM_ClpTextLen);
        char *ansi = room(&ansi_buffer, &ansi_capacity, bound + 1);
        if (ansi != nullptr) {
            ansi_from_utf8(text, length, ansi, bound + 1);
            update_clip_board(ansi);
        } else {
            debug_log("clip_text_copied: no memory for %u bytes\n", (unsigned)bound + 1u);
        }
    }
    send_holdoff = (uint32_t)NUM_DontSendTime;
    ticker_wake();
}

void ClipBoardRecvCallBackFunc(const char *pText) {
    size_t n = strlen(pText);
    if (n > (uint32_t)NUM_ClpTextLen)
        n = (uint32_t)NUM_ClpTextLen;
    char *text = room(&utf8_buffer, &utf8_capacity, 3 * n + 1);
    if (text == nullptr) {
        debug_log("ClipBoardRecvCallBackFunc: no memory for %u bytes\n", (unsigned)(3 * n + 1));
        return;
    }
    size_t length = utf8_from_ansi(pText, n, text, 3 * n + 1);
    debug_log("ClipBoardRecvCallBackFunc: called pText=%s\n", text);
    send_holdoff = receive_holdoff_ticks();
    ticker_wake();
    selection_own(text, length);
}

void exchange_tick() {
    counters_tick();
    selection_tick();
}

int exchange_pending() {
    return send_holdoff != 0 || selection_pending();
}
