// The X11 CLIPBOARD selection over xcb and XFixes.
//
// Order of events that matters:
// - Hearing a copy: XFixes sends SelectionNotify(SetSelectionOwner) to our
//   window whenever CLIPBOARD gets an owner. An owner that is our own window
//   is our own selection_own coming back: it only tells the ownership's
//   server time (for TIMESTAMP) and is never read.
// - Reading: first ConvertSelection(TARGETS), then, when the list holds
//   the password manager's hint target, that hint (clip/secret.h says what
//   its data means), then ConvertSelection(UTF8_STRING); each into our
//   property with the notice's timestamp. The owner answers each with
//   SelectionNotify, then the property is read and deleted in one request.
//   An owner that refuses TARGETS or the hint, or lets either wait past
//   its deadline, is read for UTF8_STRING all the same (no mark); a
//   notice for a target other than the one asked for is not ours to read. A property of type INCR
//   starts an incremental transfer: that deletion asks the owner for the
//   first chunk, each PropertyNotify(NewValue) brings one, each read deletes
//   it (asking for the next), and a chunk of length zero ends it. Our window
//   selects PropertyChange from its creation, so no chunk's notice can come
//   before we listen.
// - One read at a time: a copy heard while a read runs marks it stale; its
//   result is dropped and the newest owner is read when it ends. A read
//   whose owner never answers is given up by the tick after READ_TICKS.
// - A refused conversion is the X form of a busy clipboard: an owner under
//   Wine takes the selection a moment before its data is there. The change
//   is read again on the following ticks as clip/retry.h decides, and a new
//   copy heard meanwhile replaces it.
// - Owning: the text is stored first, then SetSelectionOwner; a program
//   that converts the moment XFixes tells it of the new owner already finds
//   the text. Each SelectionRequest is answered from what is stored then.
//   A text above INCR_CHUNK bytes goes out incrementally: the requestor's
//   window gets PropertyChange selected, the property is set to INCR with
//   the size, and each deletion by the requestor (PropertyNotify Delete)
//   brings the next chunk, then one of length zero. Each transfer keeps its
//   own copy of the text, so a new text received meanwhile does not change a
//   transfer under way.
// - SelectionClear: another program took CLIPBOARD; requests after it are
//   refused, transfers already under way are finished.
// - An X error naming a requestor's window (it went away mid-transfer) ends
//   that transfer.
#include "clip/selection_x11.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <string>

#include "clip/retry.h"
#include "diag/debug_log.h"
#include "shell/ticker.h"

namespace {

enum {
    // Texts above this go out in INCR chunks of this size.
    INCR_CHUNK = 16384,
    // A copy is read up to this many bytes (the largest datagram's text,
    // four UTF-8 bytes a character at worst, with room to spare).
    READ_LIMIT = 262144,
    // Ticks a read or a transfer may wait for its peer before it is dropped.
    READ_TICKS = 20,
    TRANSFER_TICKS = 50,
    MAX_TRANSFERS = 8,
    ERROR_SIZE = 160,
};

enum AtomId {
    A_CLIPBOARD,
    A_TARGETS,
    A_TIMESTAMP,
    A_UTF8_STRING,
    A_TEXT,
    A_TEXT_PLAIN_UTF8,
    A_INCR,
    A_PROPERTY,
    A_PASSWORD_HINT,
    ATOM_COUNT
};

const char *const ATOM_NAMES[ATOM_COUNT] = {
    "CLIPBOARD",
    "TARGETS",
    "TIMESTAMP",
    "UTF8_STRING",
    "TEXT",
    "text/plain;charset=utf-8",
    "INCR",
    "TAVLON_CLIPBOARD",
    "x-kde-passwordManagerHint",
};

// A read's steps: the owner's TARGETS, its hint (only when listed), its
// text.
enum ReadState { READ_IDLE, READ_TARGETS, READ_HINT, READ_CONVERTING, READ_INCR };

struct Transfer {
    int used;
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    std::string data;
    size_t offset;
    int ticks_left;
};

xcb_connection_t *conn;
xcb_window_t window;
xcb_atom_t atoms[ATOM_COUNT];
uint8_t xfixes_event;
SelectionCopied copied_callback;
char error_text[ERROR_SIZE];

ReadState read_state = READ_IDLE;
int read_stale; // a newer copy was heard while reading
int read_retry; // this read is a retry of a refused one
int read_ticks_left;
SecretMark read_mark;      // of the copy being read, from its hint
xcb_timestamp_t read_time; // the copy being read
xcb_timestamp_t last_copy_time;
std::string read_data;

std::string own_text;
int owning;
xcb_timestamp_t own_time;

Transfer transfers[MAX_TRANSFERS];

// Asks the owner of the copy heard at `time` for `target`; the step's
// deadline starts over.
void convert(ReadState step, xcb_atom_t target, xcb_timestamp_t time) {
    read_state = step;
    read_ticks_left = READ_TICKS;
    xcb_convert_selection(conn, window, atoms[A_CLIPBOARD], target, atoms[A_PROPERTY], time);
    ticker_wake();
}

void start_read(xcb_timestamp_t time) {
    read_stale = 0;
    read_retry = 0;
    read_mark = SECRET_NONE;
    read_time = time;
    read_data.clear();
    convert(READ_TARGETS, atoms[A_TARGETS], time);
}

// The text step, after the owner's targets and hint (or their refusal).
void read_text() {
    convert(READ_CONVERTING, atoms[A_UTF8_STRING], read_time);
}

// The target a read step asked for.
xcb_atom_t step_target() {
    return read_state == READ_TARGETS ? atoms[A_TARGETS]
           : read_state == READ_HINT  ? atoms[A_PASSWORD_HINT]
                                      : atoms[A_UTF8_STRING];
}

// Ends the read; hands the text over unless a newer copy came meanwhile,
// in which case that one is read.
void finish_read(bool have_text) {
    read_state = READ_IDLE;
    if (read_stale) {
        start_read(last_copy_time);
        return;
    }
    if (have_text && copied_callback != nullptr) {
        // The converter stops at the first zero byte; a text with one ends there.
        copied_callback(read_data.c_str(), strnlen(read_data.c_str(), read_data.size()), read_mark);
    }
    read_data.clear();
}

// Reads and deletes our property; appends its bytes to read_data up to
// READ_LIMIT. Returns the property's type (XCB_NONE when there is none) and
// its length in bytes through `length`.
xcb_atom_t take_property(uint32_t *length) {
    xcb_get_property_cookie_t cookie = xcb_get_property(
        conn, 1, window, atoms[A_PROPERTY], XCB_GET_PROPERTY_TYPE_ANY, 0, READ_LIMIT / 4 + 1);
    xcb_get_property_reply_t *reply = xcb_get_property_reply(conn, cookie, nullptr);
    *length = 0;
    if (reply == nullptr)
        return XCB_NONE;
    xcb_atom_t type = reply->type;
    int n = xcb_get_property_value_length(reply);
    if (n > 0 && reply->format == 8) {
        *length = (uint32_t)n;
        size_t room = read_data.size() < READ_LIMIT ? READ_LIMIT - read_data.size() : 0;
        read_data.append((const char *)xcb_get_property_value(reply),
                         (size_t)n < room ? (size_t)n : room);
    } else if (n > 0) {
        *length = (uint32_t)n;
    }
    free(reply);
    return type;
}

void on_owner_change(const xcb_xfixes_selection_notify_event_t *ev) {
    if (ev->selection != atoms[A_CLIPBOARD])
        return;
    if (ev->owner == window) {
        own_time = ev->selection_timestamp;
        return;
    }
    if (ev->owner == XCB_NONE)
        return;
    last_copy_time = ev->selection_timestamp;
    // A newer copy: a refused one waiting for its retry is done with.
    change_wait_drop();
    if (read_state != READ_IDLE) {
        read_stale = 1;
        return;
    }
    start_read(ev->selection_timestamp);
}

// Reads and deletes our property whole (a target list or a hint; never
// INCR); null when there is none. The caller frees the reply.
xcb_get_property_reply_t *take_small_property() {
    xcb_get_property_cookie_t cookie = xcb_get_property(
        conn, 1, window, atoms[A_PROPERTY], XCB_GET_PROPERTY_TYPE_ANY, 0, READ_LIMIT / 4 + 1);
    return xcb_get_property_reply(conn, cookie, nullptr);
}

// The owner's TARGETS came (or was refused): its hint when it lists one,
// else its text.
void on_targets(const xcb_selection_notify_event_t *ev) {
    bool has_hint = false;
    xcb_get_property_reply_t *reply = ev->property != XCB_NONE ? take_small_property() : nullptr;
    if (reply != nullptr && reply->format == 32 && reply->type == XCB_ATOM_ATOM) {
        const xcb_atom_t *list = (const xcb_atom_t *)xcb_get_property_value(reply);
        int n = xcb_get_property_value_length(reply) / 4;
        for (int i = 0; i < n && !has_hint; i++)
            has_hint = list[i] == atoms[A_PASSWORD_HINT];
    }
    free(reply);
    if (has_hint)
        convert(READ_HINT, atoms[A_PASSWORD_HINT], read_time);
    else
        read_text();
}

void on_hint(const xcb_selection_notify_event_t *ev) {
    xcb_get_property_reply_t *reply = ev->property != XCB_NONE ? take_small_property() : nullptr;
    if (reply != nullptr && reply->format == 8 && reply->type != atoms[A_INCR]) {
        read_mark = secret_mark_of_hint((const unsigned char *)xcb_get_property_value(reply),
                                        (size_t)xcb_get_property_value_length(reply));
    }
    free(reply);
    read_text();
}

void on_converted(const xcb_selection_notify_event_t *ev) {
    if (ev->requestor != window || ev->selection != atoms[A_CLIPBOARD] || read_state == READ_IDLE ||
        read_state == READ_INCR || ev->target != step_target())
        return;
    if (read_state == READ_TARGETS) {
        on_targets(ev);
        return;
    }
    if (read_state == READ_HINT) {
        on_hint(ev);
        return;
    }
    if (ev->property == XCB_NONE) {
        // The owner has no UTF-8 text (a picture, say), or not yet.
        bool retry = read_retry;
        finish_read(false);
        if (read_state != READ_IDLE)
            return; // a newer copy is being read
        if (!retry) {
            change_wait_begin();
            ticker_wake();
        } else if (change_wait_again()) {
            ticker_wake();
        } else {
            debug_log("selection: 変換を断られた (%u回), 読むのをやめる\n",
                      (unsigned)change_wait_tries());
        }
        return;
    }
    uint32_t length;
    xcb_atom_t type = take_property(&length);
    if (type == atoms[A_INCR]) {
        // The deletion above asked the owner for the first chunk.
        read_data.clear();
        read_state = READ_INCR;
        read_ticks_left = READ_TICKS;
        return;
    }
    finish_read(type != XCB_NONE);
}

Transfer *find_transfer(xcb_window_t requestor, xcb_atom_t property) {
    for (Transfer &t : transfers) {
        if (t.used && t.requestor == requestor && (property == XCB_NONE || t.property == property))
            return &t;
    }
    return nullptr;
}

void end_transfer(Transfer *t) {
    uint32_t no_events = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(conn, t->requestor, XCB_CW_EVENT_MASK, &no_events);
    t->used = 0;
    t->data.clear();
    t->data.shrink_to_fit();
}

// The requestor deleted the last chunk: the next one, or the empty one
// that ends the transfer.
void continue_transfer(Transfer *t) {
    size_t left = t->data.size() - t->offset;
    size_t n = left < (size_t)INCR_CHUNK ? left : (size_t)INCR_CHUNK;
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, t->requestor, t->property, t->type, 8,
                        (uint32_t)n, t->data.data() + t->offset);
    t->offset += n;
    t->ticks_left = TRANSFER_TICKS;
    if (n == 0)
        end_transfer(t);
}

void on_property(const xcb_property_notify_event_t *ev) {
    if (ev->window == window) {
        if (ev->atom == atoms[A_PROPERTY] && ev->state == XCB_PROPERTY_NEW_VALUE &&
            read_state == READ_INCR) {
            uint32_t length;
            take_property(&length);
            read_ticks_left = READ_TICKS;
            if (length == 0)
                finish_read(true);
        }
        return;
    }
    if (ev->state != XCB_PROPERTY_DELETE)
        return;
    Transfer *t = find_transfer(ev->window, ev->atom);
    if (t != nullptr)
        continue_transfer(t);
}

// Latin-1 for STRING: a character beyond U+00FF becomes "?".
std::string latin1_of(const std::string &utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = (unsigned char)utf8[i];
        size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (i + len > utf8.size())
            len = utf8.size() - i;
        if (len == 1) {
            out.push_back(c < 0x80 ? (char)c : '?');
        } else if (len == 2 && c <= 0xC3) {
            out.push_back((char)(((c & 0x1F) << 6) | ((unsigned char)utf8[i + 1] & 0x3F)));
        } else {
            out.push_back('?');
        }
        i += len;
    }
    return out;
}

// Sets the requested property: at once for a small text, as INCR for a
// large one. False when the transfer table is full.
bool put_text(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type,
              const std::string &data) {
    if (data.size() <= INCR_CHUNK) {
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                            (uint32_t)data.size(), data.data());
        return true;
    }
    // A requestor asking again for the same property starts over.
    Transfer *t = find_transfer(requestor, property);
    for (int i = 0; t == nullptr && i < MAX_TRANSFERS; i++) {
        if (!transfers[i].used)
            t = &transfers[i];
    }
    if (t == nullptr)
        return false;
    t->used = 1;
    t->requestor = requestor;
    t->property = property;
    t->type = type;
    t->data = data;
    t->offset = 0;
    t->ticks_left = TRANSFER_TICKS;
    uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(conn, requestor, XCB_CW_EVENT_MASK, &events);
    uint32_t size = (uint32_t)data.size();
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, requestor, property, atoms[A_INCR], 32, 1,
                        &size);
    ticker_wake();
    return true;
}

void on_request(const xcb_selection_request_event_t *ev) {
    // Obsolete requestors name no property: the target is used for it.
    xcb_atom_t property = ev->property != XCB_NONE ? ev->property : ev->target;
    bool served = false;
    if (owning && ev->selection == atoms[A_CLIPBOARD]) {
        xcb_atom_t target = ev->target;
        if (target == atoms[A_TARGETS]) {
            xcb_atom_t list[] = {atoms[A_TARGETS], atoms[A_TIMESTAMP], atoms[A_UTF8_STRING],
                                 XCB_ATOM_STRING,  atoms[A_TEXT],      atoms[A_TEXT_PLAIN_UTF8]};
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, ev->requestor, property, XCB_ATOM_ATOM,
                                32, sizeof list / sizeof list[0], list);
            served = true;
        } else if (target == atoms[A_TIMESTAMP]) {
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, ev->requestor, property,
                                XCB_ATOM_INTEGER, 32, 1, &own_time);
            served = true;
        } else if (target == atoms[A_UTF8_STRING] || target == atoms[A_TEXT_PLAIN_UTF8]) {
            served = put_text(ev->requestor, property, target, own_text);
        } else if (target == atoms[A_TEXT]) {
            // TEXT lets the owner choose the encoding; UTF-8 loses nothing.
            served = put_text(ev->requestor, property, atoms[A_UTF8_STRING], own_text);
        } else if (target == XCB_ATOM_STRING) {
            served = put_text(ev->requestor, property, XCB_ATOM_STRING, latin1_of(own_text));
        }
    }
    xcb_selection_notify_event_t notify;
    memset(&notify, 0, sizeof notify);
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = ev->time;
    notify.requestor = ev->requestor;
    notify.selection = ev->selection;
    notify.target = ev->target;
    notify.property = served ? property : XCB_NONE;
    xcb_send_event(conn, 0, ev->requestor, XCB_EVENT_MASK_NO_EVENT, (const char *)&notify);
}

void on_error(const xcb_generic_error_t *error) {
    // A requestor's window that went away (BadWindow) ends its transfer.
    for (Transfer &t : transfers) {
        if (t.used && t.requestor == error->resource_id) {
            t.used = 0;
            t.data.clear();
        }
    }
}

void handle(xcb_generic_event_t *ev) {
    uint8_t type = ev->response_type & 0x7F;
    if (type == 0) {
        on_error((const xcb_generic_error_t *)ev);
    } else if (type == xfixes_event + XCB_XFIXES_SELECTION_NOTIFY) {
        on_owner_change((const xcb_xfixes_selection_notify_event_t *)ev);
    } else if (type == XCB_SELECTION_NOTIFY) {
        on_converted((const xcb_selection_notify_event_t *)ev);
    } else if (type == XCB_SELECTION_REQUEST) {
        on_request((const xcb_selection_request_event_t *)ev);
    } else if (type == XCB_SELECTION_CLEAR) {
        const xcb_selection_clear_event_t *clear = (const xcb_selection_clear_event_t *)ev;
        if (clear->selection == atoms[A_CLIPBOARD]) {
            owning = 0;
            debug_log("selection: CLIPBOARDの所有を失った\n");
        }
    } else if (type == XCB_PROPERTY_NOTIFY) {
        on_property((const xcb_property_notify_event_t *)ev);
    }
}

int fail(const char *text) {
    snprintf(error_text, sizeof error_text, "%s", text);
    if (conn != nullptr) {
        xcb_disconnect(conn);
        conn = nullptr;
    }
    return -1;
}

} // namespace

int selection_open(const char *display_name, SelectionCopied on_copied) {
    copied_callback = on_copied;
    int screen_number = 0;
    conn = xcb_connect(display_name, &screen_number);
    if (conn == nullptr || xcb_connection_has_error(conn))
        return fail("cannot open the X display");
    const xcb_query_extension_reply_t *fixes = xcb_get_extension_data(conn, &xcb_xfixes_id);
    if (fixes == nullptr || !fixes->present)
        return fail("the X display has no XFIXES extension");
    xfixes_event = fixes->first_event;
    // XFixes answers nothing before its version was asked.
    free(xcb_xfixes_query_version_reply(conn, xcb_xfixes_query_version(conn, 5, 0), nullptr));

    xcb_intern_atom_cookie_t cookies[ATOM_COUNT];
    for (int i = 0; i < ATOM_COUNT; i++)
        cookies[i] = xcb_intern_atom(conn, 0, (uint16_t)strlen(ATOM_NAMES[i]), ATOM_NAMES[i]);
    for (int i = 0; i < ATOM_COUNT; i++) {
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(conn, cookies[i], nullptr);
        atoms[i] = reply != nullptr ? reply->atom : XCB_NONE;
        free(reply);
        if (atoms[i] == XCB_NONE)
            return fail("cannot intern the clipboard atoms");
    }

    const xcb_setup_t *setup = xcb_get_setup(conn);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && screens.rem > 0; i++)
        xcb_screen_next(&screens);
    if (screens.rem == 0)
        return fail("the X display has no screen");
    xcb_window_t root = screens.data->root;

    window = xcb_generate_id(conn);
    uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                      &events);
    static const char NAME[] = "Tavlon";
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        sizeof NAME - 1, NAME);
    xcb_xfixes_select_selection_input(conn, window, atoms[A_CLIPBOARD],
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    xcb_flush(conn);
    if (xcb_connection_has_error(conn))
        return fail("the X connection broke at start-up");
    return 0;
}

int selection_fd() {
    return conn != nullptr ? xcb_get_file_descriptor(conn) : -1;
}

int selection_dispatch() {
    if (conn == nullptr)
        return -1;
    xcb_generic_event_t *ev;
    while ((ev = xcb_poll_for_event(conn)) != nullptr) {
        handle(ev);
        free(ev);
    }
    xcb_flush(conn);
    return xcb_connection_has_error(conn) ? -1 : 0;
}

void selection_own(const char *text, size_t length) {
    own_text.assign(text, length);
    owning = 1;
    xcb_set_selection_owner(conn, window, atoms[A_CLIPBOARD], XCB_CURRENT_TIME);
    xcb_flush(conn);
}

int selection_pending() {
    if (read_state != READ_IDLE || retry_pending())
        return 1;
    for (const Transfer &t : transfers) {
        if (t.used)
            return 1;
    }
    return 0;
}

void selection_tick() {
    if (read_state == READ_IDLE && change_wait_take()) {
        start_read(last_copy_time);
        read_retry = 1;
    }
    if (read_state != READ_IDLE && --read_ticks_left <= 0) {
        if (read_state == READ_TARGETS || read_state == READ_HINT) {
            // Some owners answer only the text: it is read without a mark.
            debug_log("selection: TARGETSかヒントに応答がない, テキストを読む\n");
            read_text();
        } else {
            debug_log("selection: クリップボードの所有者が応答しない\n");
            finish_read(false);
        }
    }
    for (Transfer &t : transfers) {
        if (t.used && --t.ticks_left <= 0)
            end_transfer(&t);
    }
    xcb_flush(conn);
}

int selection_owned() {
    return owning;
}

const char *selection_error() {
    return error_text;
}

void selection_close() {
    if (conn != nullptr)
        xcb_disconnect(conn);
    conn = nullptr;
}
