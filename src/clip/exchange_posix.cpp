// The Linux program's clipboard exchange, with the hold-off rules of the
// Windows program (clip/counters.h):
// - a copy made on this desktop is sent while send_holdoff is zero, and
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
// Our own ownership is never heard as a copy (the backend knows its own
// copies), so a received text is not sent back whatever the hold-off says.
// There is no tray icon here: notify_hold stays zero and the tick runs only
// while something counts.
//
// Reading a copy, whatever the backend (clip/board.h). The text (as
// BOARD_TEXT_FALLBACK, which nearly every owner has) and the list of the
// types the owner offers are asked for at once, so the text's round trip
// runs while the list is on its way; the backend has one list and one read
// under way at most. What follows depends on both answers, whichever comes
// first, one read after the other:
// - the text again: when the owner refused the fallback but lists another
//   text type, the best one listed. An owner that will not list is taken
//   with the fallback's text (no mark). A whole list without a text type is
//   a copy without one (its text, had the owner given one, is left out),
//   and one without any kind we read is ignored with a log line; a list
//   that may not be whole yet (X owners under Wine) is taken with the
//   fallback's text as well.
// - the hint: only when listed and something was read, the password
//   manager's hint (its data decides the mark). The copy is handed on only
//   once the hint is known.
// - the copy's HTML and picture, when listed, after its text.
// - A refused text with nothing else read is the busy clipboard of the
//   desktop: the copy is read again, from its list, on the following ticks
//   as clip/retry.h decides; a new copy heard meanwhile replaces it.
// - Deadlines: a read waits for the owner at most the backend's step_ticks
//   since the last answer or request; a list or hint that does not come by
//   then is done without (no mark), a kind that does not is left out.
// - One read at a time: a copy heard while a read runs marks it stale; its
//   result is dropped and the newest copy is read once the read ends.
#include "clip/exchange_posix.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "clip/ansi_text.h"
#include "clip/counters.h"
#include "clip/fetch.h"
#include "clip/image.h"
#include "clip/pairing.h"
#include "clip/retry.h"
#include "clip/secret.h"
#include "config/settings.h"
#include "content/copy_status.h"
#include "content/pull.h"
#include "content/serve.h"
#include "content/sockets_posix.h"
#include "diag/debug_log.h"
#include "diag/trace.h"
#include "net/frame.h"
#include "net/seal.h"
#include "net/seal_key.h"
#include "net/status.h"
#include "net/transport_posix.h"
#include "shell/ticker.h"

namespace {

const BoardBackend *board;

// Conversion buffers, grown as needed and kept: a copy allocates nothing
// once the largest text so far has been seen.
char *ansi_buffer;
size_t ansi_capacity;
char *utf8_buffer;
size_t utf8_capacity;
char *wire_buffer; // a copy's UTF-8 with CR LF line ends, for its frame
size_t wire_capacity;
ContentBundle received; // the last text received, as handed to the backend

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
    send_holdoff = receive_holdoff_ticks();
    bundle_free(&received);
    bool kept = bundle_set(&received, CONTENT_TEXT, text, (uint32_t)length) == 0;
    // The ownership goes out first: what follows is this PC's own
    // bookkeeping, which a program that pastes need not wait for.
    if (kept)
        board->own(&received);
    StatusTime now = status_time_now();
    status_text_received(source, &now);
    ticker_wake();
    if (!kept) {
        debug_log("ClipBoardRecvCallBackFunc: no memory for %u bytes\n", (unsigned)length);
        return;
    }
    copy_status_copy(COPY_RECEIVED, &received, 0, 0);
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

// One copy read from its owner: each kind it had (text UTF-8 with the
// desktop's line ends, HTML, PNG), cut[kind] when the owner had more than
// the read limit, and its secret mark, which covers every kind.
struct SelectionCopy {
    ContentBundle parts;
    int cut[CONTENT_KINDS + 1];
    SecretMark mark;
};

// The width and height a PNG's header claims (0 x 0 when it has none).
void png_size(const ContentBundle *copy, uint32_t *width, uint32_t *height) {
    *width = *height = 0;
    if (bundle_has(copy, CONTENT_IMAGE))
        image_png_size(copy->part[CONTENT_IMAGE].data, copy->part[CONTENT_IMAGE].size, width,
                       height);
}

// Offers `parts` (text UTF-8 CR LF, HTML, PNG) with the classic datagram
// of `ansi` (null: none) beside it, and serves them. False when it could
// not be offered (the caller sends it as before).
bool offer_copy(ContentBundle *parts, const char *ansi) {
    uint32_t width, height;
    png_size(parts, &width, &height);
    Offer offer;
    uint16_t port = (uint16_t)((uint32_t)NUM_TcpipPort & 0xFFFFu);
    if (serve_manifest(parts, port, width, height, &offer) != 0) {
        debug_log("clip_copied: no hash for the offer\n");
        return false;
    }
    uint32_t sequence = 0;
    update_clip_board_offer(ansi, &offer, serve_offer_copies(NUM_FrameRepeats), &sequence);
    if (sequence == 0)
        return true; // the transport is closed: nothing went, nothing is served
    copy_status_copy(COPY_SENT, parts, width, height);
    serve_set_copy(parts, frame_sender_id(), sequence, pairing_tag_of(sequence), &offer, now_ms());
    return true;
}

// Sends a copy that may leave this PC: its text as the classic datagram and
// frame, or, when content/serve.h chooses so, as an offer of every kind.
void send_copy(const SelectionCopy *copy) {
    const ContentPart &part = copy->parts.part[CONTENT_TEXT];
    bool has_text = bundle_has(&copy->parts, CONTENT_TEXT);
    const char *text = has_text ? (const char *)part.data : "";
    size_t length = has_text ? part.size : 0;
    // One byte beyond the bound is converted, so that the datagram's byte
    // cut may split a double-byte character as CF_TEXT's does.
    size_t bound = bound_clip_text_len(NUM_ClpTextLen);
    char *ansi = room(&ansi_buffer, &ansi_capacity, bound + 2);
    char *wire = room(&wire_buffer, &wire_capacity, 2 * length + 1);
    if (ansi == nullptr || wire == nullptr) {
        debug_log("clip_copied: no memory for %u bytes\n", (unsigned)(bound + 2 * length + 3));
        return;
    }
    ansi_from_utf8(text, length, ansi, bound + 2);
    // A frame carries valid UTF-8 only; a text that is not goes classic.
    // Its line ends are the wire's, CR LF.
    const char *utf8 = nullptr;
    uint32_t frame_length = 0;
    size_t wire_length = 0;
    if (has_text && utf8_valid(text, (uint32_t)length)) {
        wire_length = wire_line_ends(text, length, wire, 2 * length + 1);
        frame_length = (uint32_t)utf8_bytes_for_classic(wire, wire_length, bound);
        frame_length = utf8_cut(wire, frame_length, FRAME_PLAIN_TEXT_MAX);
        utf8 = wire;
    }
    // What an offer carries: the whole text (valid UTF-8 only), the HTML
    // and the picture as the owner gave them.
    ContentBundle parts;
    memset(&parts, 0, sizeof parts);
    bool cut = copy->cut[CONTENT_TEXT] || copy->cut[CONTENT_HTML] || copy->cut[CONTENT_IMAGE];
    if (utf8 != nullptr)
        bundle_set(&parts, CONTENT_TEXT, wire, (uint32_t)wire_length);
    for (int kind = CONTENT_HTML; kind <= CONTENT_IMAGE; kind++) {
        if (bundle_has(&copy->parts, kind))
            bundle_set(&parts, kind, copy->parts.part[kind].data, copy->parts.part[kind].size);
    }
    ServeRules rules = {NUM_ContentLimitKB, NUM_SendFrames, NUM_Sealed, content_listening()};
    ServeChoice choice = cut ? SERVE_BEYOND_LIMIT : serve_choice(&parts, frame_length, &rules);
    if (choice == SERVE_BEYOND_LIMIT) {
        char reason[96];
        snprintf(reason, sizeof reason, "%s%llu バイト, 上限 %ld KB", cut ? "over " : "",
                 (unsigned long long)bundle_total(&parts), (long)NUM_ContentLimitKB);
        debug_log("clip_copied: 上限を超えたので提供しない (%s)\n", reason);
        copy_status_skipped(COPY_SENT, reason);
    } else if (choice == SERVE_NO_LISTENER) {
        char reason[96];
        snprintf(reason, sizeof reason, "TCP ポート %u が開いていない, %llu バイト",
                 (unsigned)((uint32_t)NUM_TcpipPort & 0xFFFFu),
                 (unsigned long long)bundle_total(&parts));
        debug_log("clip_copied: 提供しない (%s)\n", reason);
        copy_status_skipped(COPY_SENT, reason);
    }
    if (choice == SERVE_AS_OFFER && offer_copy(&parts, has_text ? ansi : nullptr)) {
        bundle_free(&parts);
        return;
    }
    bundle_free(&parts);
    if (!has_text) {
        debug_log("clip_copied: テキストのないコピーは送らない\n");
        return;
    }
    update_clip_board(ansi, utf8, frame_length);
    ContentBundle sent;
    memset(&sent, 0, sizeof sent);
    sent.part[CONTENT_TEXT].data = (unsigned char *)text; // read only, for its size
    sent.part[CONTENT_TEXT].size = (uint32_t)length;
    copy_status_copy(COPY_SENT, &sent, 0, 0);
}

// A copy by another program, read; a copy with a secret mark (which covers
// every kind) stays on this PC unless NUM_SendSecrets is 1.
void clip_copied(const SelectionCopy *copy) {
    SecretMark mark = copy->mark;
    if (bundle_has(&copy->parts, CONTENT_TEXT))
        debug_log("クリップボードの内容が変更された: %.*s\n",
                  (int)copy->parts.part[CONTENT_TEXT].size,
                  (const char *)copy->parts.part[CONTENT_TEXT].data);
    else
        debug_log("クリップボードの内容が変更された: (テキストなし)\n");
    if (send_holdoff != 0) {
        debug_log("送信待ち時間中 残り=%u\n", (unsigned)send_holdoff);
    } else if (!secret_may_send(mark, NUM_SendSecrets)) {
        // It stays on this display's clipboard; nothing leaves this PC.
        debug_log("秘密の印があるので送信しない: %s\n", secret_mark_name(mark));
    } else {
        send_copy(copy);
    }
    send_holdoff = (uint32_t)NUM_DontSendTime;
    ticker_wake();
}

// ---- reading a copy ---------------------------------------------------------

enum ListState { LIST_WAITING, LIST_KNOWN, LIST_NONE };
// What the backend's one read is busy with.
enum Channel { CHANNEL_IDLE, CHANNEL_TEXT, CHANNEL_HINT, CHANNEL_HTML, CHANNEL_IMAGE };
enum TextState { TEXT_WAITING, TEXT_HAVE, TEXT_REFUSED, TEXT_GIVEN_UP };

int reading;             // a read is under way
int read_stale;          // a newer copy was heard while reading
int read_retry;          // this read is a retry of a refused one
int read_ticks_left;     // since the last request or answer
ListState list_state;    // the owner's list of types
bool list_has_hint;      // ... names the password manager's hint
bool list_has_html;      // ... text/html
bool list_has_image;     // ... image/png
const char *list_text;   // ... its best text type (null: none listed)
Channel channel;         // the read under way
bool hint_done;          // the hint was read, refused, or given up
bool html_done;          // ... the HTML
bool image_done;         // ... the picture
SecretMark read_mark;    // of the copy being read, from its hint
TextState text_state;    // the text of the type last asked for
const char *text_type;   // the type last asked for
std::string read_text;   // the copy's text, UTF-8
SelectionCopy read_copy; // what was read of each kind

void keep_alive() {
    read_ticks_left = board->step_ticks;
}

void clear_read() {
    bundle_free(&read_copy.parts);
    memset(read_copy.cut, 0, sizeof read_copy.cut);
    read_text.clear();
}

// A backend may answer a request before it returns: the state that the
// answer finds is set before each request.
void read_type(Channel what, const char *type) {
    channel = what;
    if (what == CHANNEL_TEXT) {
        text_state = TEXT_WAITING;
        text_type = type;
    }
    keep_alive();
    board->read(type);
}

void start_read(int retry) {
    reading = 1;
    read_stale = 0;
    read_retry = retry;
    read_mark = SECRET_NONE;
    list_state = LIST_WAITING;
    list_has_hint = list_has_html = list_has_image = false;
    list_text = nullptr;
    channel = CHANNEL_IDLE;
    hint_done = html_done = image_done = false;
    clear_read();
    // The text first: an answer it gets at once still waits for the list.
    read_type(CHANNEL_TEXT, BOARD_TEXT_FALLBACK);
    board->list();
    ticker_wake();
}

// Keeps what came of `kind`: at most the read limit, and the kind marked
// cut when the owner had more.
void keep_part(int kind, const unsigned char *data, size_t size) {
    size_t limit = board_read_limit();
    read_copy.cut[kind] = size > limit;
    if (size > limit)
        size = limit;
    if (bundle_set(&read_copy.parts, kind, data, (uint32_t)size) != 0)
        debug_log("selection: no memory for %u bytes\n", (unsigned)size);
}

// A refused text with nothing else read is the busy clipboard of the
// desktop: tried again as clip/retry.h decides.
void retry_refused(bool retry) {
    if (!retry) {
        change_wait_begin();
        ticker_wake();
    } else if (change_wait_again()) {
        ticker_wake();
    } else {
        debug_log("selection: 変換を断られた (%u回), 読むのをやめる\n",
                  (unsigned)change_wait_tries());
    }
}

// Ends the read; hands the copy over unless a newer copy came meanwhile,
// in which case that one is read. `text_wanted`: the copy has a text (a
// whole list without one is a copy of other kinds).
void finish_read(bool text_wanted) {
    reading = 0;
    channel = CHANNEL_IDLE;
    if (read_stale) {
        start_read(0);
        return;
    }
    if (text_wanted && text_state == TEXT_HAVE)
        keep_part(CONTENT_TEXT, (const unsigned char *)read_text.data(), read_text.size());
    bool any = false;
    for (int kind = CONTENT_TEXT; kind <= CONTENT_IMAGE; kind++)
        any = any || bundle_has(&read_copy.parts, kind);
    if (any) {
        const ContentPart *parts = read_copy.parts.part;
        debug_log("selection: コピーの内容: テキスト %u, HTML %u, 画像 %u バイト%s\n",
                  (unsigned)parts[CONTENT_TEXT].size, (unsigned)parts[CONTENT_HTML].size,
                  (unsigned)parts[CONTENT_IMAGE].size,
                  read_copy.cut[CONTENT_TEXT] || read_copy.cut[CONTENT_HTML] ||
                          read_copy.cut[CONTENT_IMAGE]
                      ? " (上限を超えた)"
                      : "");
        read_copy.mark = read_mark;
        trace_mark(TRACE_TEXT_READ);
        clip_copied(&read_copy);
    } else if (text_wanted && text_state == TEXT_REFUSED) {
        retry_refused(read_retry);
    }
    clear_read();
}

void on_copied() {
    // A newer copy: a refused one waiting for its retry is done with.
    change_wait_drop();
    if (reading) {
        read_stale = 1;
        return;
    }
    start_read(0);
}

void log_unusable(const char *const *types, int count) {
    std::string names;
    for (int i = 0; i < count && names.size() < 200; i++) {
        if (i > 0)
            names += ", ";
        names += types[i];
    }
    debug_log("selection: 読めるテキストの形式がないので無視する: %s\n", names.c_str());
}

// The next read the answers so far call for, or the read's end.
void advance() {
    if (!reading || channel != CHANNEL_IDLE || list_state == LIST_WAITING)
        return;
    bool listed = list_state == LIST_KNOWN;
    bool other = listed && (list_has_html || list_has_image);
    if (listed && list_text == nullptr && board->lists_whole && !other) {
        finish_read(false);
        return;
    }
    bool text_wanted = !listed || list_text != nullptr || !board->lists_whole;
    // A type the owner lists beside the refused fallback is worth a read.
    const char *better = listed && list_text != nullptr ? list_text : BOARD_TEXT_FALLBACK;
    if (text_wanted && text_state == TEXT_REFUSED && strcmp(better, text_type) != 0) {
        read_type(CHANNEL_TEXT, better);
    } else if (text_state != TEXT_HAVE && !other) {
        // Nothing to read: a refused text is tried again.
        finish_read(text_wanted);
    } else if (listed && list_has_hint && !hint_done) {
        read_type(CHANNEL_HINT, BOARD_PASSWORD_HINT);
    } else if (listed && list_has_html && !html_done) {
        read_type(CHANNEL_HTML, BOARD_HTML_TYPE);
    } else if (listed && list_has_image && !image_done) {
        read_type(CHANNEL_IMAGE, BOARD_PNG_TYPE);
    } else {
        finish_read(text_wanted);
    }
}

void on_listed(const char *const *types, int count) {
    if (!reading || list_state != LIST_WAITING)
        return;
    list_state = count < 0 ? LIST_NONE : LIST_KNOWN;
    if (count >= 0) {
        list_text = board_text_type(types, count);
        list_has_hint = board_has_hint(types, count) != 0;
        list_has_html = board_lists(types, count, BOARD_HTML_TYPE) != 0;
        list_has_image = board_lists(types, count, BOARD_PNG_TYPE) != 0;
        if (list_text == nullptr && board->lists_whole && !list_has_html && !list_has_image)
            log_unusable(types, count);
    }
    keep_alive();
    advance();
}

void on_read(const unsigned char *data, size_t size) {
    if (!reading || channel == CHANNEL_IDLE)
        return;
    Channel was = channel;
    channel = CHANNEL_IDLE;
    keep_alive();
    switch (was) {
    case CHANNEL_TEXT:
        if (data != nullptr) {
            board_text_of(text_type, data, size, &read_text);
            text_state = TEXT_HAVE;
        } else {
            // The owner has no such text (a picture, say), or not yet.
            text_state = TEXT_REFUSED;
        }
        break;
    case CHANNEL_HINT:
        hint_done = true;
        if (data != nullptr)
            read_mark = secret_mark_of_hint(data, size);
        break;
    case CHANNEL_HTML:
        html_done = true;
        if (data != nullptr) {
            std::string html;
            board_html_of(data, size, &html);
            keep_part(CONTENT_HTML, (const unsigned char *)html.data(), html.size());
        }
        break;
    case CHANNEL_IMAGE:
        image_done = true;
        if (data != nullptr)
            keep_part(CONTENT_IMAGE, data, size);
        break;
    case CHANNEL_IDLE:
        break;
    }
    advance();
}

void on_alive() {
    if (reading)
        keep_alive();
}

const BoardEvents EVENTS = {on_copied, on_listed, on_read, on_alive};

// The read's part of a tick: a refused copy's next try, the deadline.
void read_tick() {
    if (!reading && change_wait_take())
        start_read(1);
    if (!reading || --read_ticks_left > 0)
        return;
    board->drop_step();
    if (list_state == LIST_WAITING || channel == CHANNEL_HINT) {
        // Some owners answer only the text: it is taken without a mark.
        debug_log("selection: TARGETSかヒントに応答がない, テキストを読む\n");
        if (list_state == LIST_WAITING)
            list_state = LIST_NONE;
        hint_done = true;
    }
    if (channel == CHANNEL_TEXT || channel == CHANNEL_HTML || channel == CHANNEL_IMAGE) {
        // What came of this kind is not whole: it is left out, and the
        // kinds still to ask for are asked.
        debug_log("selection: クリップボードの所有者が応答しない\n");
        if (channel == CHANNEL_TEXT)
            text_state = TEXT_GIVEN_UP;
        html_done = html_done || channel == CHANNEL_HTML;
        image_done = image_done || channel == CHANNEL_IMAGE;
    }
    channel = CHANNEL_IDLE;
    keep_alive();
    advance();
}

// ---- receiving content -------------------------------------------------------

FetchGroup fetch_group() {
    FetchGroup group;
    group.passphrase = passphrase;
    group.key = NUM_Sealed != 0 ? seal_key_for(passphrase) : nullptr;
    // Sealed mode without its key fetches nothing: a plain request would
    // carry the passphrase field in the clear.
    group.limit_kb = NUM_Sealed != 0 && group.key == nullptr ? 0 : NUM_ContentLimitKB;
    group.kinds = 1u << CONTENT_TEXT | 1u << CONTENT_HTML | 1u << CONTENT_IMAGE;
    group.port = (uint16_t)((uint32_t)NUM_TcpipPort & 0xFFFFu);
    group.wall_ms = seal_wall_clock_ms();
    return group;
}

// A pulled copy becomes the clipboard: its text with the display's line
// ends, its HTML, its picture; one ownership holding every kind.
void write_pulled(uint32_t source) {
    ContentBundle copy;
    memset(&copy, 0, sizeof copy);
    uint32_t width = 0, height = 0;
    pull_take(&copy, &width, &height);
    if (bundle_has(&copy, CONTENT_IMAGE)) {
        uint32_t w = 0, h = 0;
        const ContentPart &png = copy.part[CONTENT_IMAGE];
        if (!image_png_writable(png.data, png.size, &w, &h)) {
            debug_log("ClipBoardRecvCallBackFunc: 画像のヘッダーが不正か大きすぎる (%ux%u), "
                      "書き込まない\n",
                      (unsigned)w, (unsigned)h);
            copy_status_pull_failed("画像のヘッダーが不正か大きすぎる");
            bundle_free(&copy);
            return;
        }
        width = w;
        height = h;
    }
    if (bundle_has(&copy, CONTENT_TEXT)) {
        // The wire's CR LF line ends become the display's.
        const ContentPart &text = copy.part[CONTENT_TEXT];
        char *x = room(&utf8_buffer, &utf8_capacity, (size_t)text.size + 1);
        if (x == nullptr || bundle_set(&copy, CONTENT_TEXT, x,
                                       (uint32_t)x_line_ends((const char *)text.data, text.size, x,
                                                             (size_t)text.size + 1)) != 0) {
            debug_log("ClipBoardRecvCallBackFunc: no memory for %u bytes\n", (unsigned)text.size);
            bundle_free(&copy);
            return;
        }
    }
    copy_status_pull_done();
    copy_status_copy(COPY_RECEIVED, &copy, width, height);
    debug_log("ClipBoardRecvCallBackFunc: pulled テキスト %u, HTML %u, 画像 %u バイト\n",
              (unsigned)copy.part[CONTENT_TEXT].size, (unsigned)copy.part[CONTENT_HTML].size,
              (unsigned)copy.part[CONTENT_IMAGE].size);
    StatusTime now = status_time_now();
    status_text_received(source, &now);
    send_holdoff = receive_holdoff_ticks();
    ticker_wake();
    bundle_move(&received, &copy);
    board->own(&received);
}

// The pull ended: the copy is written, or, when it failed, the classic text
// it kept (a receiver never ends worse off than a classic one).
void pull_ended(PullResult result) {
    uint32_t source = pull_address();
    if (result == PULL_DONE) {
        write_pulled(source);
        return;
    }
    const char *reason = pull_reason();
    debug_log("ClipBoardRecvCallBackFunc: 取得に失敗: %s\n", reason);
    copy_status_pull_failed(reason);
    const char *fallback = pull_take_fallback();
    if (fallback != nullptr) {
        debug_log("ClipBoardRecvCallBackFunc: the classic datagram is written\n");
        write_ansi(fallback, source);
    }
}

} // namespace

int exchange_open(const BoardBackend *backend) {
    board = backend;
    // Every copy made here is converted for its classic datagram: the
    // tables are built now, not while the first copy waits.
    ansi_text_prepare();
    return board->open(&EVENTS);
}

const BoardBackend *exchange_board() {
    return board;
}

void ClipBoardRecvCallBackFunc(const Judged *judged, uint32_t source) {
    uint32_t now = now_ms();
    if (judged->kind == DATAGRAM_FRAME && judged->frame == FRAME_OFFER) {
        FetchGroup group = fetch_group();
        FetchSkip skip;
        if (fetch_offer(source, &judged->header, &judged->offer, &group, now, &skip) ==
            FETCH_PULL) {
            content_pull_connect(pull_ended);
        } else if (skip == FETCH_BEYOND_LIMIT) {
            char reason[96];
            snprintf(reason, sizeof reason, "上限 %ld KB を超えた", (long)NUM_ContentLimitKB);
            copy_status_skipped(COPY_RECEIVED, reason);
        }
        content_pull_follow();
        ticker_wake();
        return;
    }
    if (judged->kind == DATAGRAM_FRAME) {
        uint16_t tag = pairing_tag_of(judged->header.sequence);
        int write = fetch_frame(source, tag, now);
        content_pull_follow();
        if (!write) {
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
    int action = fetch_classic(source, judged->pairing_tag, judged->text, now);
    content_pull_follow();
    switch (action) {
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
    FetchGroup group = fetch_group();
    const char *waited = nullptr;
    uint32_t source = 0;
    switch (fetch_tick(&group, now_ms(), &waited, &source)) {
    case FETCH_WRITE_TEXT:
        debug_log("ClipBoardRecvCallBackFunc: no frame came, the classic datagram is written\n");
        write_ansi(waited, source);
        break;
    case FETCH_PULL:
        content_pull_connect(pull_ended);
        break;
    case FETCH_NONE:
        break;
    }
    read_tick();
    board->tick();
}

int exchange_pending() {
    return send_holdoff != 0 || pairing_pending() || reading || retry_pending() || board->pending();
}
