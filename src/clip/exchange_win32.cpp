// Clipboard exchange: the main window's membership of the clipboard viewer
// chain, the broadcast of every new clipboard text, and the writing of
// received texts to the local clipboard.
//
// Order of events that matters:
// - Joining the chain delivers the first WM_DRAWCLIPBOARD inside
//   SetClipboardViewer. The start-up joins once the transport is open, so
//   that notification is the text already on the clipboard when the
//   program started: it is taken and shown, not sent (nobody copied it
//   now), and it loads the hold-off as any change does. When the clipboard
//   is busy then, the tick's retry of it is still that text; a notification
//   that comes after the join is a copy.
// - Writing a received text is itself a clipboard change. Its notification
//   may run nested inside CloseClipboard of the receive callback or later;
//   send_holdoff is loaded before the clipboard is opened, so either way the
//   echo is shown and not sent.
// - pText lies in the transport's receive buffer, which a nested
//   notification can free (a failed send reopens the transport). The
//   callback takes its own copy into the global block before it touches the
//   clipboard and never reads pText after that.
// - Another program may hold the clipboard open at any moment. A received
//   text that finds it busy keeps its block and is tried again on the
//   following ticks; a change notification that finds it busy is read again
//   on them, after it has been forwarded. clip/retry.h decides what waits,
//   for how long and which one wins; this file only makes the calls. A retry
//   loads send_holdoff once the clipboard is open, before anything of ours
//   changes it, so the echo of a late write is held off like any other.
// - Frames: a change is sent as its classic datagram and, with
//   NUM_SendFrames, a frame of the same text read from CF_UNICODETEXT while
//   the clipboard is still open. On receipt clip/pairing.h decides which of
//   a copy's datagrams is written: a frame as CF_UNICODETEXT (Windows makes
//   CF_TEXT from it, which the echo's notification then shows), a classic
//   datagram with a pairing tag only on the next tick and only when its
//   frame has not come.
// - HTML and pictures (offers on): a change's "HTML Format" and its picture
//   ("PNG" as it is, else CF_DIBV5 or CF_DIB) are read while the clipboard
//   is open, beside its text. A DIB is made a PNG on a worker
//   (clip/picture_worker.h) and the copy, classic datagram included, goes
//   only when it comes back; any change read or copy received meanwhile is
//   newer and outdates it. A copy without any text goes as an offer alone.
// - A pulled copy with HTML or a picture is one write of every kind
//   (clip/kinds.h); its picture is judged by its header first and decoded to
//   a CF_DIB on a worker, and any copy taken meanwhile drops it. While the
//   clipboard is busy the copy waits as a text does, as one ReceivedCopy.
// - A pulled text is made CF_UNICODETEXT as its chunks arrive (the pull's
//   sink, clip/kinds.h), never held whole as UTF-8 beside it; its block is
//   taken from the sink before pull_take frees the reader. Wine keeps in
//   this process the block SetClipboardData took until the clipboard is
//   next emptied (opening it with no owner or another's window lets nothing
//   go): a copy's memory goes when the next copy is written, not before,
//   since the user's clipboard keeps it while the next one is pulled.
// - The echo of a pulled text's write does not ask for CF_TEXT: Wine would
//   convert the whole text and keep that conversion in this process too.
//   clip/echo.h knows the echo by the clipboard's owner and sequence number
//   and gives the shown text from the copy's head, the same bytes the
//   CF_TEXT read would give. Any other change, a frame's or classic text's
//   echo, and an echo that comes after the hold-off ran out are read as
//   before.
//
// - A pull runs on the pull's worker thread (content/link_win32.h), and a
//   pulled text is decoded on a thread of the sink's own: every fetch_* call
//   (which may begin, drop or give a fallback to the pull) and every read of
//   an ended pull is made under link_pull_lock, and let go before the
//   clipboard is touched, so a nested notification may begin a newer pull.
//   The clipboard is written only here, on the window's thread.
//
// - The tick timer sleeps while nothing counts. Every load of send_holdoff
//   or notify_hold, and every wait for a busy clipboard, is followed by
//   ticker_wake(), failures included: a count loaded with the timer asleep
//   would never run out.
//
// Every clipboard and global-memory call goes through a wrapper below that
// first asks the fault seam (diag/fault.h), so each failure row can be made
// to happen on demand.
#include "clip/exchange.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "shell/handles.h"
#include "shell/ticker.h"
#include "shell/tray.h"
#include "clip/echo.h"
#include "clip/fetch.h"
#include "clip/image.h"
#include "clip/kinds.h"
#include "clip/pairing.h"
#include "clip/picture_worker.h"
#include "clip/retry.h"
#include "clip/secret.h"
#include "clip/unicode.h"
#include "content/bundle.h"
#include "content/link_win32.h"
#include "content/pull.h"
#include "content/serve.h"
#include "config/settings.h"
#include "diag/balance.h"
#include "diag/debug_log.h"
#include "net/status.h"
#include "diag/fault.h"
#include "diag/tick.h"
#include "net/frame.h"
#include "net/seal_key.h"
#include "net/transport.h"
#include "resource.h"

char *clip_text;
HWND next_viewer;

namespace {

// Bytes of text clip_text can hold, its terminator not counted.
uint32_t clip_text_capacity;
ExchangeObserver observer;
ClipboardDataCall clipboard_data_call = GetClipboardData;
ListeningCall listening_call = link_listening;
// The window of the change notification that waits for a busy clipboard.
HWND change_window;
// 1 while SetClipboardViewer runs; 1 from the join until the clipboard's text
// at the join has been read (or a later notification made it old news).
int joining;
int reading_joined_text;
// Ticks left until the sent icon of a copy that went as an offer shows (0:
// none waits). The shell's call is a round trip to the tray's process (6 ms
// under Wine) on this thread, which also answers the offer's pulls: made
// right after the offer, it held every receiver's first byte back as long.
// The icon waits for the next tick instead (its hold is counted in ticks
// anyway), and a tick while an answer is being sent waits one more.
int sent_icon_ticks;

void observe(const char *call) {
    if (observer != nullptr) {
        observer(call);
    }
}

// ---- OS calls behind the fault seam ----------------------------------------
// A planned failure looks like the real one: the failure value, and the
// plan's code readable with GetLastError. What a call takes or gives back
// is counted in diag/balance.h: the clipboard while it is open, every
// global block until it is freed or SetClipboardData took it, clip_text,
// and the device context of a repaint.

int fails(const char *name) {
    observe(name);
    int err;
    if (fault_hit(name, &err)) {
        SetLastError((DWORD)err);
        return 1;
    }
    return 0;
}

BOOL os_open_clipboard(HWND owner) {
    BOOL opened = fails("OpenClipboard") ? FALSE : OpenClipboard(owner);
    if (opened) {
        balance_take(BALANCE_CLIPBOARD);
    }
    return opened;
}

// Called on every path, also where the open failed: only a close that
// closed counts.
BOOL os_close_clipboard() {
    BOOL closed = fails("CloseClipboard") ? FALSE : CloseClipboard();
    if (closed) {
        balance_give(BALANCE_CLIPBOARD);
    }
    return closed;
}

HANDLE os_get_clipboard_data(UINT format) {
    return fails("GetClipboardData") ? nullptr : clipboard_data_call(format);
}

BOOL os_empty_clipboard() {
    return fails("EmptyClipboard") ? FALSE : EmptyClipboard();
}

// A block the clipboard took is the system's from then on.
HANDLE os_set_clipboard_data(UINT format, HANDLE data) {
    HANDLE taken = fails("SetClipboardData") ? nullptr : SetClipboardData(format, data);
    if (taken != nullptr) {
        balance_give(BALANCE_GLOBAL);
    }
    return taken;
}

HGLOBAL os_global_alloc(UINT flags, SIZE_T size) {
    HGLOBAL block = fails("GlobalAlloc") ? nullptr : GlobalAlloc(flags, size);
    if (block != nullptr) {
        balance_take(BALANCE_GLOBAL);
    }
    return block;
}

void *os_global_lock(HGLOBAL block) {
    return fails("GlobalLock") ? nullptr : GlobalLock(block);
}

void os_global_unlock(HGLOBAL block) {
    observe("GlobalUnlock");
    GlobalUnlock(block);
}

// Counted like the others so a test can see that a block is freed once.
void os_global_free(HGLOBAL block) {
    if (!fails("GlobalFree") && GlobalFree(block) == nullptr) {
        balance_give(BALANCE_GLOBAL);
    }
}

// clip_text's own allocations, so start-up's and resize's failure paths can
// be exercised.
char *os_alloc_text(uint32_t capacity) {
    if (fails("clip_text_alloc") || capacity == UINT32_MAX) {
        return nullptr;
    }
    char *text = (char *)malloc((size_t)capacity + 1);
    if (text != nullptr) {
        balance_take(BALANCE_HEAP);
    }
    return text;
}

void os_free_text(char *text) {
    if (text != nullptr) {
        free(text);
        balance_give(BALANCE_HEAP);
    }
}

// A received copy of several kinds on its way to the clipboard: its parts
// and the CF_DIB made of its picture (null: none). In the busy clipboard's
// wait it stands as a block of format COPY_FORMAT (no clipboard format is
// 0); `copy_in_wait` tells it from a global block when the wait hands it
// back without its format.
struct ReceivedCopy {
    ContentBundle bundle;
    HGLOBAL text;       // a pulled text's CF_UNICODETEXT (its bundle holds none then), or null
    uint32_t text_size; // that text's UTF-8 bytes
    unsigned char *dib;
    uint32_t dib_size;
    uint32_t from; // the sender, for the status
};
const UINT COPY_FORMAT = 0;
ReceivedCopy *copy_in_wait;
// The CF_UNICODETEXT block of a pulled text on its way to the clipboard (a
// frame's block is not one), or null.
HGLOBAL pulled_text;

ReceivedCopy *new_received_copy() {
    ReceivedCopy *copy = (ReceivedCopy *)calloc(1, sizeof(ReceivedCopy));
    if (copy != nullptr) {
        balance_take(BALANCE_HEAP);
    }
    return copy;
}

void free_received_copy(void *context) {
    ReceivedCopy *copy = (ReceivedCopy *)context;
    if (copy == nullptr) {
        return;
    }
    bundle_free(&copy->bundle);
    if (copy->text != nullptr) {
        os_global_free(copy->text);
    }
    free(copy->dib);
    free(copy);
    balance_give(BALANCE_HEAP);
}

// Frees a block the busy clipboard's wait handed back.
void free_received(RetryBlock block) {
    if (block != nullptr && block == (RetryBlock)pulled_text) {
        pulled_text = nullptr;
    }
    if (block != nullptr && block == (RetryBlock)copy_in_wait) {
        free_received_copy(copy_in_wait);
        copy_in_wait = nullptr;
    } else if (block != nullptr) {
        os_global_free((HGLOBAL)block);
    }
}

// The byte bound of every copy into clip_text: NUM_ClpTextLen as an unsigned
// count, and never more than the buffer holds.
uint32_t copy_bound() {
    uint32_t limit = (uint32_t)NUM_ClpTextLen;
    return limit < clip_text_capacity ? limit : clip_text_capacity;
}

// The secret mark of what the open clipboard holds (see clip/secret.h).
// Read past the fault seam: these calls are no step of the exchange.
SecretMark clipboard_secret_mark() {
    static UINT formats[SECRET_MARK_COUNT];
    for (int m = SECRET_NONE + 1; m < SECRET_MARK_COUNT; m++) {
        if (formats[m] == 0) {
            formats[m] = RegisterClipboardFormatA(secret_mark_name((SecretMark)m));
        }
    }
    int has_history = IsClipboardFormatAvailable(formats[SECRET_NO_HISTORY]);
    HANDLE history = has_history ? GetClipboardData(formats[SECRET_NO_HISTORY]) : nullptr;
    const unsigned char *data =
        history != nullptr ? (const unsigned char *)GlobalLock(history) : nullptr;
    SecretMark mark =
        secret_mark_of(IsClipboardFormatAvailable(formats[SECRET_EXCLUDE_FROM_MONITOR]),
                       IsClipboardFormatAvailable(formats[SECRET_VIEWER_IGNORE]), has_history, data,
                       data != nullptr ? GlobalSize(history) : 0);
    if (data != nullptr) {
        GlobalUnlock(history);
    }
    return mark;
}

// Drawn at once on the shown pane; a hidden one shows nothing of it, and its
// next paint draws the text anyway. Under Wine drawing a long text costs
// milliseconds even on a hidden window, and it runs while the clipboard is
// open and a pull waits for this thread.
void repaint(HWND hwnd) {
    if (!IsWindowVisible(hwnd)) {
        return;
    }
    HDC context = GetDC(hwnd);
    if (context == nullptr) {
        return;
    }
    balance_take(BALANCE_DC);
    TextOutA(context, 0, 0, clip_text, (int)strlen(clip_text));
    if (ReleaseDC(hwnd, context) != 0) {
        balance_give(BALANCE_DC);
    }
}

// The code page of the clipboard's CF_TEXT: Windows makes it from
// CF_UNICODETEXT in the ANSI code page of CF_LOCALE (the input language of
// the program that copied), which need not be this PC's CP_ACP.
UINT clipboard_code_page() {
    UINT code_page = CP_ACP;
    HANDLE data = os_get_clipboard_data(CF_LOCALE);
    const LCID *locale = data != nullptr ? (const LCID *)os_global_lock(data) : nullptr;
    if (locale != nullptr) {
        DWORD number = 0;
        if (GlobalSize(data) >= sizeof(LCID) &&
            GetLocaleInfoA(*locale, LOCALE_IDEFAULTANSICODEPAGE | LOCALE_RETURN_NUMBER,
                           (LPSTR)&number, sizeof number / sizeof(char)) != 0 &&
            number != 0) {
            code_page = number;
        }
        os_global_unlock(data);
    }
    return code_page;
}

// The whole of `units` UTF-16 units as UTF-8, in a block of its own for a
// bundle (a lone surrogate becomes U+FFFD, as for a frame). 0, or -1.
int whole_utf8(const wchar_t *wide, uint32_t units, ContentBundle *bundle) {
    int n = units > 0
                ? WideCharToMultiByte(CP_UTF8, 0, wide, (int)units, nullptr, 0, nullptr, nullptr)
                : 0;
    if (units > 0 && n <= 0) {
        return -1;
    }
    unsigned char *utf8 = (unsigned char *)malloc((size_t)n + 1);
    if (utf8 == nullptr) {
        return -1;
    }
    if (n > 0 &&
        WideCharToMultiByte(CP_UTF8, 0, wide, (int)units, (char *)utf8, n, nullptr, nullptr) != n) {
        free(utf8);
        return -1;
    }
    return bundle_adopt(bundle, CONTENT_TEXT, utf8, (uint32_t)n);
}

// The settings' rules for offers, and whether the listener is open: an
// offer without it would name a port where nothing of ours listens (or
// another program does), so the copy goes as before offers.
ServeRules offer_rules() {
    ServeRules rules = {NUM_ContentLimitKB, NUM_SendFrames, NUM_Sealed, listening_call()};
    return rules;
}

// 1 while a copy's HTML and picture may be offered: offers ride on frames,
// so a classic-only wire stays classic.
int offers_on() {
    ServeRules rules = offer_rules();
    return serve_offers_wanted(&rules);
}

// The width and height a bundle's picture claims (0 x 0 without one).
void picture_size(const ContentBundle *bundle, uint32_t *width, uint32_t *height) {
    *width = *height = 0;
    if (bundle_has(bundle, CONTENT_IMAGE) &&
        image_png_size(bundle->part[CONTENT_IMAGE].data, bundle->part[CONTENT_IMAGE].size, width,
                       height) != 0) {
        *width = *height = 0;
    }
}

// Offers the copy in `bundle` (moved into the served copy) whose classic
// datagram carries `text` (null: none). 1 when it went as an offer; 0 when
// it is to go as before offers (the served copy is forgotten then: the
// sender serves only its newest copy).
int offer_change(const char *text, ContentBundle *bundle, uint32_t frame_text_length) {
    ServeRules rules = offer_rules();
    ServeChoice choice = serve_choice(bundle, frame_text_length, &rules);
    if (choice != SERVE_AS_OFFER) {
        serve_clear();
        if (choice == SERVE_BEYOND_LIMIT) {
            status_report_failure("offer: %lu bytes beyond NUM_ContentLimitKB=%ld, not offered",
                                  (unsigned long)bundle_total(bundle), (long)NUM_ContentLimitKB);
        } else if (choice == SERVE_NO_LISTENER) {
            status_report_failure("offer: TCP port %u is not open, %lu bytes not offered",
                                  (unsigned)((uint32_t)NUM_TcpipPort & 0xFFFFu),
                                  (unsigned long)bundle_total(bundle));
        }
        bundle_free(bundle);
        return 0;
    }
    Offer manifest;
    uint32_t width, height;
    picture_size(bundle, &width, &height);
    char words[FETCH_WORDS_SIZE];
    fetch_kind_words(bundle, bundle->part[CONTENT_TEXT].size, width, height, words);
    if (serve_manifest(bundle, (uint16_t)((uint32_t)NUM_TcpipPort & 0xFFFFu), width, height,
                       &manifest) != 0) {
        debug_log("offer: no manifest, sent as before\n");
        serve_clear();
        bundle_free(bundle);
        return 0;
    }
    uint32_t sequence = frame_next_sequence();
    uint64_t total = bundle_total(bundle);
    serve_set_copy(bundle, frame_sender_id(), sequence, pairing_tag_of(sequence), &manifest,
                   GetTickCount());
    debug_log("offer: seq=%lu, %lu bytes in %lu parts\n", (unsigned long)sequence,
              (unsigned long)total, (unsigned long)manifest.part_count);
    observe("update_clip_board");
    update_clip_board_offer(text, sequence, &manifest);
    status_last_kind(words);
    return 1;
}

// Sends a copy whose classic datagram carries `text` (null: the copy has
// none) and whose frame would carry `utf8`: offered with every part of
// `bundle` (freed or moved), or else as before offers. 1 when something was
// handed to the transport, 0 when the copy had nothing to send that way.
int finish_send(const char *text, const char *utf8, uint32_t utf8_length, ContentBundle *bundle) {
    int has_part = 0;
    for (int kind = CONTENT_TEXT; kind <= CONTENT_IMAGE; kind++) {
        has_part = has_part || bundle_has(bundle, kind);
    }
    if (has_part && offer_change(text, bundle, utf8_length)) {
        return 1;
    }
    bundle_free(bundle);
    serve_clear();
    if (text == nullptr) {
        debug_log("clip_board_changed: a copy without a text is sent only as an offer, not "
                  "sent\n");
        return 0;
    }
    observe("update_clip_board");
    update_clip_board_frames(text, utf8, utf8_length);
    return 1;
}

// A copy whose picture is being made into a PNG, waiting to be sent: its
// classic text (null: none), its frame's text and its other parts.
struct PendingSend {
    char *text;
    char *utf8;
    uint32_t utf8_length;
    ContentBundle bundle;
};

// A copy was handed to the transport: the sent icon shows for
// NUM_IconNotifTime ticks, at once unless the copy went as an offer.
void show_sent() {
    notify_hold = (uint32_t)NUM_IconNotifTime;
    if (serve_has_copy(GetTickCount())) {
        sent_icon_ticks = 2;
    } else {
        sent_icon_ticks = 0;
        tray_set_icon(IDI_SENT);
    }
    ticker_wake();
}

// The tick's part of the sent icon: shows a waiting one unless an answer is
// being sent (and it may wait one more tick), or its hold has run out.
void sent_icon_tick() {
    if (sent_icon_ticks == 0) {
        return;
    }
    LinkProbe link;
    link_probe(&link);
    if (--sent_icon_ticks > 0 && link.serving > 0) {
        return;
    }
    sent_icon_ticks = 0;
    if (notify_hold != 0) {
        tray_set_icon(IDI_SENT);
    }
}

void free_pending_send(void *context) {
    PendingSend *send = (PendingSend *)context;
    if (send == nullptr) {
        return;
    }
    free(send->text);
    free(send->utf8);
    bundle_free(&send->bundle);
    free(send);
    balance_give(BALANCE_HEAP);
}

// The copy's picture is a PNG now (or could not be made one): the copy goes
// as it would have gone at once, with the sent icon. A copy outdated
// meanwhile (a newer change, a received copy written) is not sent.
void picture_encoded(PictureJob *job) {
    PendingSend *send = (PendingSend *)job->context;
    if (job->dropped) {
        debug_log("clip_board_changed: a newer copy came while the picture was made into a PNG: "
                  "not sent\n");
    } else {
        if (job->output != nullptr) {
            debug_log("clip_board_changed: picture of %lu bytes made into a PNG of %lu bytes in "
                      "%lu.%lu ms\n",
                      (unsigned long)job->input_size, (unsigned long)job->output_size,
                      span_ms(job->work_us), span_tenths(job->work_us));
            bundle_adopt(&send->bundle, CONTENT_IMAGE, job->output, job->output_size);
            job->output = nullptr;
        } else {
            debug_log("clip_board_changed: the picture could not be made into a PNG, the copy "
                      "goes without it\n");
        }
        if (finish_send(send->text, send->utf8, send->utf8_length, &send->bundle)) {
            show_sent();
        }
    }
    free_pending_send(send);
    picture_job_free(job);
}

char *copy_of(const char *bytes, size_t length) {
    char *copy = (char *)malloc(length + 1);
    if (copy != nullptr) {
        memcpy(copy, bytes, length);
        copy[length] = '\0';
    }
    return copy;
}

// Hands the copy to a worker that makes `dib` (taken) a PNG; the copy is
// sent when it is done (picture_encoded). 0, or -1 when it could not be
// handed over (`dib` is freed then, the bundle still the caller's).
int send_after_encoding(const char *text, const char *utf8, uint32_t utf8_length,
                        ContentBundle *bundle, unsigned char *dib, uint32_t dib_size) {
    PictureJob *job = picture_job_new();
    PendingSend *send = (PendingSend *)calloc(1, sizeof(PendingSend));
    if (send != nullptr) {
        balance_take(BALANCE_HEAP);
        send->text = text != nullptr ? copy_of(text, strlen(text)) : nullptr;
        send->utf8 = utf8 != nullptr ? copy_of(utf8, utf8_length) : nullptr;
        send->utf8_length = utf8_length;
    }
    if (job == nullptr || send == nullptr || (text != nullptr && send->text == nullptr) ||
        (utf8 != nullptr && send->utf8 == nullptr)) {
        free(dib);
        free_pending_send(send);
        picture_job_free(job);
        return -1;
    }
    bundle_move(&send->bundle, bundle);
    job->work = PICTURE_TO_PNG;
    job->input = dib;
    job->input_size = dib_size;
    job->done = picture_encoded;
    job->discard = free_pending_send;
    job->context = send;
    if (picture_work_start(job) != 0) {
        bundle_move(bundle, &send->bundle);
        free_pending_send(send);
        picture_job_free(job); // frees `dib`
        return -1;
    }
    return 0;
}

// Sends the change whose CF_TEXT held `ansi_bytes` bytes and whose classic
// datagram carries `text` (clip_text; null for a copy without a text): with
// frames on, the clipboard (still open) is asked for CF_UNICODETEXT,
// bounded by its block like CF_TEXT, and its text goes in the frame, or,
// when it does not go whole into one unfragmented datagram, whole in an
// offer. With offers on, the copy's HTML and picture are read too and
// offered beside it; a picture held only as a DIB is made a PNG on a worker
// first, and the copy goes once that is done. Without Unicode text the
// classic datagram goes alone. 1 when something was handed to the
// transport now, 0 when not (nothing to send, or it waits for its PNG).
int send_change(const char *text, size_t ansi_bytes) {
    const char *utf8 = nullptr;
    uint32_t utf8_length = 0;
    ContentBundle bundle = {};
    int more = offers_on() && kinds_open_clipboard_has_more();
    // Sealed mode sends the UTF-8 form alone, whatever NUM_SendFrames says.
    HANDLE data = text != nullptr && (NUM_SendFrames != 0 || NUM_Sealed != 0)
                      ? os_get_clipboard_data(CF_UNICODETEXT)
                      : nullptr;
    const wchar_t *wide = data != nullptr ? (const wchar_t *)os_global_lock(data) : nullptr;
    if (wide != nullptr) {
        uint32_t units = (uint32_t)wcsnlen(wide, GlobalSize(data) / sizeof(wchar_t));
        // Only a cut copy needs its code page.
        UINT code_page = ansi_bytes > strlen(text) ? clipboard_code_page() : CP_ACP;
        if (unicode_frame_text(wide, units, (uint32_t)ansi_bytes, (uint32_t)strlen(text), code_page,
                               &utf8, &utf8_length) != 0) {
            debug_log("clip_board_changed: no UTF-8 form of %lu units\n", (unsigned long)units);
            utf8 = nullptr;
        }
        // With more kinds the whole text comes with them below.
        if (utf8 != nullptr && NUM_ContentLimitKB > 0 && !more &&
            whole_utf8(wide, units, &bundle) != 0) {
            debug_log("clip_board_changed: no whole UTF-8 form of %lu units\n",
                      (unsigned long)units);
        }
        os_global_unlock(data);
    }
    // Whatever this copy holds, it is newer than a picture still being made
    // into a PNG for the copy before.
    picture_work_drop(PICTURE_TO_PNG);
    unsigned char *dib = nullptr;
    uint32_t dib_size = 0;
    uint64_t read_start = precise_us();
    if (more && kinds_read_open_clipboard(&bundle, &dib, &dib_size) != 0) {
        debug_log("clip_board_changed: no memory for the copy's HTML and picture\n");
    }
    if (dib != nullptr) {
        uint64_t read_us = precise_us() - read_start;
        debug_log("clip_board_changed: picture of %lu bytes read in %lu.%lu ms\n",
                  (unsigned long)dib_size, span_ms(read_us), span_tenths(read_us));
        if (send_after_encoding(text, utf8, utf8_length, &bundle, dib, dib_size) == 0) {
            return 0;
        }
        debug_log("clip_board_changed: no worker for the picture, the copy goes without it\n");
    }
    return finish_send(text, utf8, utf8_length, &bundle);
}

// A received copy still waiting for a busy clipboard, or a received picture
// still being decoded, is older than a local change that is being sent to
// the other PCs: it is given up.
void give_up_outdated_text() {
    RetryBlock outdated = recv_wait_outdated_by_send();
    if (outdated != nullptr) {
        debug_log("clip_board_changed: a newer change is sent, the waiting received text is "
                  "given up\n");
        free_received(outdated);
    }
    if (picture_work_pending(PICTURE_TO_DIB)) {
        debug_log("clip_board_changed: a newer change is sent, the received picture is not "
                  "written\n");
        picture_work_drop(PICTURE_TO_DIB);
    }
}

// 1 when the change read now may leave this PC; else why not is logged.
// Read with the clipboard open (its secret mark).
int change_may_leave() {
    SecretMark mark = SECRET_NONE;
    if (reading_joined_text) {
        debug_log("clip_board_changed: the text on the clipboard at start-up is shown, "
                  "not sent\n");
        return 0;
    }
    if (send_holdoff != 0) {
        debug_log("送信待ち時間中 残り=%u\n", (unsigned)send_holdoff);
        return 0;
    }
    if (!secret_may_send(mark = clipboard_secret_mark(), NUM_SendSecrets)) {
        // Shown, not sent, and no sent icon: nothing left this PC.
        debug_log("秘密の印があるので送信しない: %s\n", secret_mark_name(mark));
        return 0;
    }
    return 1;
}

// Sends the change outside the hold-off, then loads it. Dropped before the
// send: the send's message box (if the transport cannot open) may let a
// newer text in. The sent icon means a send was attempted, whatever the
// transport made of it.
void send_if_allowed(const char *text, size_t ansi_bytes) {
    if (change_may_leave()) {
        give_up_outdated_text();
        if (send_change(text, ansi_bytes)) {
            show_sent();
        }
    }
}

// The echo of a pulled text's write, on the clipboard this notification
// opened: shown from the copy (clip/echo.h) and held off like any echo. The
// log's line names the shown text, the first NUM_ClpTextLen bytes; the copy
// itself can be many megabytes. Only within the hold-off: a notification
// after it is read, and judged, as any change. 1 when it was the echo.
int shown_echo(HWND hwnd) {
    if (send_holdoff == 0 || reading_joined_text || clip_text == nullptr) {
        echo_forget();
        return 0;
    }
    uint32_t bound = copy_bound();
    if (!echo_shown(hwnd, clipboard_code_page, bound, clip_text)) {
        return 0;
    }
    clip_text[bound] = '\0';
    debug_log("クリップボードの内容が変更された: %s\n", clip_text);
    debug_log("clip_board_changed: the echo of a pulled copy, shown from the copy\n");
    change_may_leave();
    send_holdoff = (uint32_t)NUM_DontSendTime;
    ticker_wake();
    repaint(hwnd);
    return 1;
}

// What a change notification does with the clipboard: reads its text, shows
// it and sends it outside the hold-off. The clipboard stays open from the
// first step to the last, across the broadcast, and is closed on every path.
// CF_TEXT written by another program need not end within its block, so the
// text is bounded by the block's size. A copy without any text (a picture)
// goes only as an offer, and only with offers on; clip_text keeps the text
// before it. 0 when the clipboard could not be opened (nothing was read),
// else 1.
int read_change(HWND hwnd) {
    int opened = os_open_clipboard(hwnd);
    if (opened && !shown_echo(hwnd)) {
        HANDLE data = os_get_clipboard_data(CF_TEXT);
        const char *text = data != nullptr ? (const char *)os_global_lock(data) : nullptr;
        if (text != nullptr) {
            size_t length = strnlen(text, GlobalSize(data));
            debug_log("クリップボードの内容が変更された: %.*s\n", (int)length, text);
            if (clip_text != nullptr) {
                uint32_t bound = copy_bound();
                size_t n = length < bound ? length : bound;
                memcpy(clip_text, text, n);
                clip_text[n] = '\0';
                clip_text[bound] = '\0';
            }
            send_if_allowed(clip_text != nullptr ? clip_text : "", length);
            os_global_unlock(data);
            send_holdoff = (uint32_t)NUM_DontSendTime;
            ticker_wake();
            if (clip_text != nullptr) {
                repaint(hwnd);
            }
        } else if (data == nullptr && !IsClipboardFormatAvailable(CF_TEXT) && offers_on() &&
                   kinds_open_clipboard_has_more()) {
            debug_log("クリップボードの内容が変更された: (テキストなし)\n");
            send_if_allowed(nullptr, 0);
            send_holdoff = (uint32_t)NUM_DontSendTime;
            ticker_wake();
        }
    }
    if (opened) {
        reading_joined_text = 0;
    }
    os_close_clipboard();
    return opened ? 1 : 0;
}

// Before a write: a pulled text's CF_UNICODETEXT `text` (null: the write is
// none) is what the write's echo will show (clip/echo.h); any other write
// leaves nothing expected.
void expect_echo(HGLOBAL text) {
    const wchar_t *wide = text != nullptr ? (const wchar_t *)GlobalLock(text) : nullptr;
    if (wide == nullptr) {
        echo_forget();
        return;
    }
    uint32_t units = (uint32_t)wcsnlen(wide, GlobalSize(text) / sizeof(wchar_t));
    echo_expect(main_window, wide, units, copy_bound());
    GlobalUnlock(text);
}

// The end of a receipt, on the clipboard this module has just opened:
// empties it, hands `block` of clipboard `format` over, closes it and shows
// the received icon. The block is Windows' after a successful
// SetClipboardData and freed here on every failure.
void write_opened_clipboard(UINT format, HGLOBAL block) {
    if (format == COPY_FORMAT) {
        // Every kind in one write; kinds_write_open_clipboard empties first.
        ReceivedCopy *copy = (ReceivedCopy *)block;
        if (copy == copy_in_wait) {
            copy_in_wait = nullptr;
        }
        uint64_t write_start = precise_us();
        HGLOBAL text = copy->text;
        copy->text = nullptr; // taken by the write, whatever becomes of it
        expect_echo(text);
        if (kinds_write_open_clipboard(&copy->bundle, text, copy->dib, copy->dib_size) != 0) {
            debug_log("ClipBoardRecvCallBackFunc: the copy could not be written whole\n");
            echo_forget();
        }
        free_received_copy(copy);
        os_close_clipboard();
        echo_closed();
        uint64_t write_us = precise_us() - write_start;
        debug_log("ClipBoardRecvCallBackFunc: copy written in %lu.%lu ms\n", span_ms(write_us),
                  span_tenths(write_us));
        notify_hold = (uint32_t)NUM_IconNotifTime;
        sent_icon_ticks = 0;
        tray_set_icon(IDI_RECEIVED);
        ticker_wake();
        return;
    }
    int pulled = format == CF_UNICODETEXT && block == pulled_text;
    pulled_text = nullptr;
    if (!os_empty_clipboard()) {
        debug_log("ClipBoardRecvCallBackFunc: EmptyClipboard failed\n");
        echo_forget();
        os_global_free(block);
        os_close_clipboard();
        return;
    }
    expect_echo(pulled ? block : nullptr);
    if (os_set_clipboard_data(format, block) == nullptr) {
        debug_log("ClipBoardRecvCallBackFunc: SetClipboardData failed\n");
        echo_forget();
        os_global_free(block);
    }
    os_close_clipboard();
    echo_closed();
    notify_hold = (uint32_t)NUM_IconNotifTime;
    sent_icon_ticks = 0;
    tray_set_icon(IDI_RECEIVED);
    ticker_wake();
}

// Puts a received text, `block` of clipboard `format` (filled, unlocked), on
// the clipboard. A text still waiting for the clipboard is older and loses:
// it is freed whatever becomes of this one. When the clipboard is busy, the
// block waits for the following ticks (retry_received_text).
void put_received(UINT format, HGLOBAL block) {
    RetryBlock older = recv_wait_drop();
    if (older != nullptr) {
        debug_log("ClipBoardRecvCallBackFunc: a newer text came, the waiting one is given up\n");
        free_received(older);
    }
    // A local picture still being made into a PNG is older than this copy:
    // sent after it, it would put the other PCs out of step with this one.
    if (picture_work_pending(PICTURE_TO_PNG)) {
        debug_log("ClipBoardRecvCallBackFunc: a copy came, the local picture is not sent\n");
        picture_work_drop(PICTURE_TO_PNG);
    }
    // Loaded before the clipboard is opened: the echo of this write may be
    // handled inside CloseClipboard.
    send_holdoff = receive_holdoff_ticks();
    ticker_wake();
    if (!os_open_clipboard(main_window)) {
        debug_log("ClipBoardRecvCallBackFunc: OpenClipboard failed\n");
        free_received(recv_wait_begin(format, block));
        if (format == COPY_FORMAT) {
            copy_in_wait = (ReceivedCopy *)block;
        }
        return;
    }
    write_opened_clipboard(format, block);
}

// A tick's try of the received text that waits for a busy clipboard. Its
// first hold-off has run down meanwhile, so it is loaded again once the
// clipboard is open, before the write whose echo it holds off.
void retry_received_text() {
    unsigned format;
    RetryBlock waiting;
    if (!recv_wait_take(&format, &waiting)) {
        return;
    }
    HGLOBAL block = (HGLOBAL)waiting;
    if (!os_open_clipboard(main_window)) {
        if (!recv_wait_again(format, waiting)) {
            debug_log("retry_received_text: OpenClipboard failed %u times, text given up\n",
                      (unsigned)recv_wait_tries());
            free_received(waiting);
        }
        return;
    }
    debug_log("retry_received_text: OpenClipboard succeeded at try %u\n",
              (unsigned)recv_wait_tries());
    send_holdoff = receive_holdoff_ticks();
    write_opened_clipboard((UINT)format, block);
}

// A tick's try of the change notification that waits for a busy clipboard:
// the change is handled as if it came now, under this tick's hold-off. It
// was forwarded along the chain when it came.
void retry_change() {
    if (change_wait_take() && !read_change(change_window) && !change_wait_again()) {
        debug_log("retry_change: OpenClipboard failed %u times, change given up\n",
                  (unsigned)change_wait_tries());
    }
}

// The key a request is judged and an answer sealed with: sealed mode's
// group key (null until derived), or none in plain mode.
const unsigned char *offer_key(int *sealed) {
    *sealed = NUM_Sealed != 0;
    return *sealed ? seal_key_for(passphrase) : nullptr;
}

} // namespace

void exchange_set_observer(ExchangeObserver new_observer) {
    observer = new_observer;
}

void exchange_set_clipboard_data_call(ClipboardDataCall call) {
    clipboard_data_call = call != nullptr ? call : GetClipboardData;
}

void exchange_set_listening_call(ListeningCall call) {
    listening_call = call != nullptr ? call : link_listening;
}

int alloc_clip_text() {
    uint32_t capacity = (uint32_t)NUM_ClpTextLen;
    char *text = os_alloc_text(capacity);
    if (text == nullptr) {
        return -1;
    }
    os_free_text(clip_text);
    clip_text = text;
    clip_text_capacity = capacity;
    clip_text[0] = '\0';
    clip_text[capacity] = '\0';
    return 0;
}

// Joining delivers the first WM_DRAWCLIPBOARD before SetClipboardViewer
// returns, so that one is never forwarded: next_viewer is still none then.
void join_viewer_chain(HWND hwnd) {
    reading_joined_text = 1;
    joining = 1;
    next_viewer = SetClipboardViewer(hwnd);
    joining = 0;
}

// next_viewer is deliberately kept: nothing reads it once the window is gone.
// The tick goes with the window, so a text still waiting for a busy
// clipboard is freed here and a waiting change forgotten.
void leave_viewer_chain(HWND hwnd) {
    ChangeClipboardChain(hwnd, next_viewer);
    reading_joined_text = 0;
    echo_forget();
    free_received(recv_wait_drop());
    change_wait_drop();
}

// WM_DRAWCLIPBOARD. A notification that finds the clipboard busy is read
// again on the following ticks; it is forwarded at once either way. A
// waiting one is dropped before the read: this one reads what the clipboard
// holds now, and a newer one that meets a busy clipboard while this read
// runs (inside a message box's loop) keeps its wait.
void clip_board_changed(HWND hwnd, WPARAM wParam, LPARAM lParam) {
    if (!joining) {
        reading_joined_text = 0;
    }
    change_wait_drop();
    if (!read_change(hwnd)) {
        change_window = hwnd;
        change_wait_begin();
        ticker_wake();
    }
    if (next_viewer != nullptr) {
        SendMessageA(next_viewer, WM_DRAWCLIPBOARD, wParam, lParam);
    }
}

// WM_CHANGECBCHAIN: repairs the chain when our successor leaves, else
// passes the news along.
void viewer_chain_changed(WPARAM wParam, LPARAM lParam) {
    if ((HWND)wParam == next_viewer) {
        next_viewer = (HWND)lParam;
    } else if (next_viewer != nullptr) {
        SendMessageA(next_viewer, WM_CHANGECBCHAIN, wParam, lParam);
    }
}

// An accepted datagram's text goes onto the local clipboard. The block is
// released exactly once: freed on every failure, owned by Windows after a
// successful SetClipboardData; while the clipboard is busy it waits, still
// ours. The clipboard is opened with the main window as owner: after
// OpenClipboard(NULL), EmptyClipboard leaves the clipboard without an owner
// and SetClipboardData fails.
void ClipBoardRecvCallBackFunc(const char *pText) {
    debug_log("ClipBoardRecvCallBackFunc: called pText=%s\n", pText);
    size_t n = strlen(pText);
    if (n > (uint32_t)NUM_ClpTextLen) {
        n = (uint32_t)NUM_ClpTextLen;
    }
    HGLOBAL block = os_global_alloc(GMEM_MOVEABLE | GMEM_ZEROINIT, n + 1);
    if (block == nullptr) {
        debug_log("ClipBoardRecvCallBackFunc: GlobalAlloc failed\n");
        return;
    }
    char *copy = (char *)os_global_lock(block);
    if (copy == nullptr) {
        debug_log("ClipBoardRecvCallBackFunc: GlobalLock failed\n");
        os_global_free(block);
        return;
    }
    memcpy(copy, pText, n);
    copy[n] = '\0';
    debug_log("ClipBoardRecvCallBackFunc: pGMemBlkTop=%s\n", copy);
    os_global_unlock(block);
    put_received(CF_TEXT, block);
}

// A taken frame's UTF-8 text goes onto the clipboard as CF_UNICODETEXT, cut
// for this PC's NUM_ClpTextLen at a character boundary. `utf8` lies in the
// receive buffer: it is converted into this module's own buffer first.
void ClipBoardRecvFrameFunc(const char *utf8, uint32_t length) {
    const wchar_t *wide;
    uint32_t units;
    if (unicode_from_frame(utf8, length, (uint32_t)NUM_ClpTextLen, &wide, &units) != 0) {
        debug_log("ClipBoardRecvFrameFunc: no UTF-16 form of %lu bytes\n", (unsigned long)length);
        return;
    }
    debug_log("ClipBoardRecvFrameFunc: called bytes=%lu units=%lu\n", (unsigned long)length,
              (unsigned long)units);
    HGLOBAL block = os_global_alloc(GMEM_MOVEABLE | GMEM_ZEROINIT, (units + 1) * sizeof(wchar_t));
    if (block == nullptr) {
        debug_log("ClipBoardRecvFrameFunc: GlobalAlloc failed\n");
        return;
    }
    wchar_t *copy = (wchar_t *)os_global_lock(block);
    if (copy == nullptr) {
        debug_log("ClipBoardRecvFrameFunc: GlobalLock failed\n");
        os_global_free(block);
        return;
    }
    memcpy(copy, wide, units * sizeof(wchar_t));
    copy[units] = L'\0';
    os_global_unlock(block);
    put_received(CF_UNICODETEXT, block);
}

namespace {

// What this PC's clipboard takes of a copy, and the group's keys. Sealed
// mode without its key fetches nothing: a plain request would carry the
// passphrase field in the clear.
FetchGroup fetch_group() {
    FetchGroup g;
    g.passphrase = passphrase;
    g.key = NUM_Sealed != 0 ? seal_key_for(passphrase) : nullptr;
    g.limit_kb = NUM_Sealed != 0 && g.key == nullptr ? 0 : NUM_ContentLimitKB;
    g.kinds = 1u << CONTENT_TEXT | 1u << CONTENT_HTML | 1u << CONTENT_IMAGE;
    g.port = (uint16_t)((uint32_t)NUM_TcpipPort & 0xFFFFu);
    g.wall_ms = seal_wall_clock_ms();
    return g;
}

// Counts the copy as received, names its kind and size, and writes every
// part of it (and the CF_DIB of its picture) in one write.
void write_received_copy(ReceivedCopy *copy) {
    uint32_t width, height;
    picture_size(&copy->bundle, &width, &height);
    char words[FETCH_WORDS_SIZE];
    fetch_kind_words(&copy->bundle, copy->text_size, width, height, words);
    debug_log("pull: copy of %lu bytes written (テキスト %lu, HTML %lu, 画像 %lu バイト)\n",
              (unsigned long)(bundle_total(&copy->bundle) +
                              (copy->text != nullptr ? copy->text_size : 0)),
              (unsigned long)copy->text_size, (unsigned long)copy->bundle.part[CONTENT_HTML].size,
              (unsigned long)copy->bundle.part[CONTENT_IMAGE].size);
    StatusTime moment = status_time_now();
    status_text_received(copy->from, &moment);
    status_last_kind(words);
    put_received(COPY_FORMAT, (HGLOBAL)copy);
    debug_log("pull: handed to the clipboard\n");
}

// The received picture's CF_DIB is made (or could not be): the copy is
// written, unless a newer copy came meanwhile. A picture that does not
// decode is left out (it would paste as nothing); the rest is written.
void picture_decoded(PictureJob *job) {
    ReceivedCopy *copy = (ReceivedCopy *)job->context;
    if (job->dropped) {
        debug_log("pull: a newer copy came while the picture was decoded: not written\n");
        free_received_copy(copy);
        picture_job_free(job);
        return;
    }
    if (job->output != nullptr) {
        debug_log("pull: picture decoded into a CF_DIB of %lu bytes in %lu.%lu ms\n",
                  (unsigned long)job->output_size, span_ms(job->work_us),
                  span_tenths(job->work_us));
        copy->dib = job->output;
        copy->dib_size = job->output_size;
        job->output = nullptr;
    } else {
        status_report_failure("pull: 画像を復号できない, 画像は書き込まない");
        free(copy->bundle.part[CONTENT_IMAGE].data);
        copy->bundle.part[CONTENT_IMAGE].data = nullptr;
        copy->bundle.part[CONTENT_IMAGE].size = 0;
    }
    picture_job_free(job);
    if (copy->text == nullptr && !bundle_has(&copy->bundle, CONTENT_TEXT) &&
        !bundle_has(&copy->bundle, CONTENT_HTML) && !bundle_has(&copy->bundle, CONTENT_IMAGE)) {
        free_received_copy(copy);
        return;
    }
    write_received_copy(copy);
}

// A pulled copy with HTML or a picture: its picture is judged by its header
// first, decoded to a CF_DIB on a worker, and the copy written when that is
// done; a copy without a picture is written at once. Takes `bundle` and
// `text` (its text's CF_UNICODETEXT, or null).
void write_pulled_copy(ContentBundle *bundle, HGLOBAL text, uint32_t text_size, uint32_t from) {
    ReceivedCopy *copy = new_received_copy();
    if (copy == nullptr) {
        debug_log("pull: no memory for the copy\n");
        bundle_free(bundle);
        if (text != nullptr) {
            os_global_free(text);
        }
        return;
    }
    bundle_move(&copy->bundle, bundle);
    copy->text = text;
    copy->text_size = text != nullptr ? text_size : copy->bundle.part[CONTENT_TEXT].size;
    copy->from = from;
    if (!bundle_has(&copy->bundle, CONTENT_IMAGE)) {
        write_received_copy(copy);
        return;
    }
    const ContentPart &png = copy->bundle.part[CONTENT_IMAGE];
    PictureJob *job = picture_job_new();
    unsigned char *input =
        job != nullptr ? (unsigned char *)malloc(png.size > 0 ? png.size : 1) : nullptr;
    if (input == nullptr) {
        debug_log("pull: no memory to decode the picture\n");
        picture_job_free(job);
        free_received_copy(copy);
        return;
    }
    memcpy(input, png.data, png.size);
    job->work = PICTURE_TO_DIB;
    job->input = input;
    job->input_size = png.size;
    job->max_pixels = IMAGE_PIXELS_MAX;
    job->done = picture_decoded;
    job->discard = free_received_copy;
    job->context = copy;
    if (picture_work_start(job) != 0) {
        status_report_failure("pull: 画像を復号できない (no worker), 書き込まない");
        picture_job_free(job);
        free_received_copy(copy);
    }
}

// A newer copy was taken: the running pull and a picture still being
// decoded for the copy before are dropped.
void newer_copy_taken() {
    link_pull_stop();
    if (picture_work_pending(PICTURE_TO_DIB)) {
        debug_log("exchange_received: a newer copy came, the picture being decoded is not "
                  "written\n");
        picture_work_drop(PICTURE_TO_DIB);
    }
}

void pull_ended(PullResult result);

void start_pull() {
    newer_copy_taken();
    link_pull_start(main_window, pull_ended);
}

// A pull ended: its copy is written in one write, or the classic text it
// kept (if any) is written in its place. A picture whose header is invalid
// or claims more pixels than a clipboard takes is refused before anything
// of it is decoded, and nothing of its copy is written.
void pull_ended(PullResult result) {
    // The worker is done with this pull; a newer one may begin on this
    // thread while its copy is written, so the pull's state is read under
    // the lock and let go before anything touches the clipboard.
    link_pull_lock();
    uint32_t from = pull_address();
    StatusTime moment = status_time_now();
    if (result == PULL_DONE) {
        ContentBundle bundle = {};
        uint32_t width, height;
        // The text's block is taken first: pull_take frees the reader, and
        // with it what its sink still holds.
        HGLOBAL text = (HGLOBAL)kinds_take_pulled_text();
        uint32_t text_size = text != nullptr ? pull_part_size(CONTENT_TEXT) : 0;
        pull_take(&bundle, &width, &height);
        link_pull_unlock();
        uint32_t w = 0, h = 0;
        if (bundle_has(&bundle, CONTENT_IMAGE) &&
            !image_png_writable(bundle.part[CONTENT_IMAGE].data, bundle.part[CONTENT_IMAGE].size,
                                &w, &h)) {
            status_report_failure("pull: 画像のヘッダーが不正か大きすぎる (%lux%lu), 書き込まない",
                                  (unsigned long)w, (unsigned long)h);
            status_pull_failed("画像のヘッダーが不正か大きすぎる");
            bundle_free(&bundle);
            if (text != nullptr) {
                os_global_free(text);
            }
            return;
        }
        fetch_count_pull(1);
        if (bundle_has(&bundle, CONTENT_HTML) || bundle_has(&bundle, CONTENT_IMAGE) ||
            text == nullptr) {
            write_pulled_copy(&bundle, text, text_size, from);
            return;
        }
        debug_log("pull: copy of %lu bytes written\n", (unsigned long)text_size);
        char words[FETCH_WORDS_SIZE];
        fetch_kind_words(&bundle, text_size, width, height, words);
        status_text_received(from, &moment);
        status_last_kind(words);
        bundle_free(&bundle);
        pulled_text = text;
        put_received(CF_UNICODETEXT, text);
        debug_log("pull: handed to the clipboard\n");
        return;
    }
    fetch_count_pull(0);
    status_report_failure("pull: failed (%s)", pull_reason());
    const char *fallback = pull_take_fallback();
    link_pull_unlock();
    if (fallback != nullptr) {
        debug_log("pull: the classic text is written instead\n");
        status_text_received(from, &moment);
        ClipBoardRecvCallBackFunc(fallback);
    }
}

} // namespace

// Which of a copy's datagrams reaches the clipboard (clip/fetch.h,
// clip/pairing.h). A classic datagram without a pairing tag is written at
// once, as a classic receiver writes it; an offer starts a pull.
void exchange_received(const Judged *judged, uint32_t source) {
    uint32_t now = GetTickCount();
    // Each text written counts once in the status, before the write switches
    // the tray icon (whose tooltip names it).
    StatusTime moment = status_time_now();
    if (judged->kind == DATAGRAM_FRAME && judged->frame == FRAME_OFFER) {
        FetchGroup g = fetch_group();
        FetchSkip skip;
        link_pull_lock();
        FetchAction action = fetch_offer(source, &judged->header, &judged->offer, &g, now, &skip);
        link_pull_unlock();
        if (action == FETCH_PULL) {
            start_pull();
        } else if (skip == FETCH_BEYOND_LIMIT) {
            status_report_failure("offer: beyond NUM_ContentLimitKB=%ld, not fetched",
                                  (long)NUM_ContentLimitKB);
        }
        ticker_wake();
        return;
    }
    if (judged->kind == DATAGRAM_FRAME) {
        uint16_t tag = pairing_tag_of(judged->header.sequence);
        link_pull_lock();
        int taken = fetch_frame(source, tag, now);
        link_pull_unlock();
        if (taken) {
            newer_copy_taken();
            status_text_received(source, &moment);
            ClipBoardRecvFrameFunc(judged->text, judged->length);
        } else {
            debug_log("exchange_received: frame tag=%u dropped, its copy was written\n",
                      (unsigned)tag);
        }
        return;
    }
    link_pull_lock();
    int action = fetch_classic(source, judged->pairing_tag, judged->text, now);
    link_pull_unlock();
    switch (action) {
    case PAIRING_WRITE:
        newer_copy_taken();
        status_text_received(source, &moment);
        ClipBoardRecvCallBackFunc(judged->text);
        break;
    case PAIRING_WAIT:
        newer_copy_taken();
        debug_log("exchange_received: tag=%u waits for its frame\n", (unsigned)judged->pairing_tag);
        ticker_wake();
        break;
    case PAIRING_DROP:
        debug_log("exchange_received: tag=%u dropped, its frame was taken\n",
                  (unsigned)judged->pairing_tag);
        break;
    }
}

// The retries come after the count, so a change read now meets this tick's
// hold-off. The received text is tried first: when it lands, its echo
// replaces a waiting change, which would only read that text anyway.
void exchange_tick() {
    sent_icon_tick();
    if (counters_tick() == 1) {
        tray_set_icon(IDI_IDLE);
    }
    retry_received_text();
    retry_change();
    // A classic datagram that waited a tick for its frame or offer is
    // written now, or asked for by its tag.
    FetchGroup g = fetch_group();
    const char *waited = nullptr;
    uint32_t source = 0;
    link_pull_lock();
    FetchAction action = fetch_tick(&g, GetTickCount(), &waited, &source);
    link_pull_unlock();
    switch (action) {
    case FETCH_WRITE_TEXT: {
        debug_log("exchange_tick: no frame came, the classic text is written\n");
        StatusTime moment = status_time_now();
        status_text_received(source, &moment);
        ClipBoardRecvCallBackFunc(waited);
        break;
    }
    case FETCH_PULL:
        start_pull();
        break;
    case FETCH_NONE:
        break;
    }
}

int exchange_offers_open(HWND window) {
    picture_worker_attach(window);
    link_set_key_source(offer_key);
    pull_set_sink(CONTENT_TEXT, kinds_pulled_text_sink());
    uint16_t port = (uint16_t)((uint32_t)NUM_TcpipPort & 0xFFFFu);
    return link_listen(window, offers_on() ? port : 0);
}

int exchange_pending() {
    return counters_pending(current_icon == IDI_IDLE) || retry_pending() || pairing_pending();
}

// The new buffer is had before the old one goes: when it cannot be had the
// old buffer stays, and NUM_ClpTextLen gets the old capacity back, so the
// table, the INI file the dialog writes next, the transport it reopens and
// clip_text all agree.
void resize_clip_text() {
    uint32_t capacity = (uint32_t)NUM_ClpTextLen;
    if (clip_text != nullptr && capacity == clip_text_capacity) {
        return;
    }
    char *text = os_alloc_text(capacity);
    if (text == nullptr) {
        debug_log("resize_clip_text: allocation of %u bytes failed; NUM_ClpTextLen stays %u\n",
                  (unsigned)capacity + 1u, (unsigned)clip_text_capacity);
        setting_store(ROW_ClpTextLen, (int32_t)clip_text_capacity);
        return;
    }
    size_t n = 0;
    if (clip_text != nullptr) {
        n = strlen(clip_text);
        if (n > capacity) {
            n = capacity;
        }
        memcpy(text, clip_text, n);
    }
    text[n] = '\0';
    text[capacity] = '\0';
    os_free_text(clip_text);
    clip_text = text;
    clip_text_capacity = capacity;
}
