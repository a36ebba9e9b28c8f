// The X11 CLIPBOARD selection over xcb and XFixes.
//
// Order of events that matters:
// - Hearing a copy: XFixes sends SelectionNotify(SetSelectionOwner) to our
//   window whenever CLIPBOARD gets an owner. An owner that is our own window
//   is our own ownership coming back: it only tells the ownership's server
//   time (for TIMESTAMP) and is never told as a copy.
// - Listing and reading (each when the exchange asks, one list and one read
//   under way at once): ConvertSelection of TARGETS, or of one type, each
//   into a property of its own with the copy's timestamp; what the exchange
//   asks at once goes out in one flush. The owner answers each with
//   SelectionNotify, in any order (the notice's target says which), then
//   that property is read and deleted in one request, whose reply is told
//   when it comes in: two answers that come together cost one round trip,
//   and a later one never waits behind the first's reply. A notice for a
//   target not asked for is not ours to read. A property of type
//   INCR starts an incremental transfer: that deletion asks the owner for
//   the first chunk, each PropertyNotify(NewValue) brings one, each read
//   deletes it (asking for the next), and a chunk of length zero ends it.
//   Our window selects PropertyChange from its creation, so no chunk's
//   notice can come before we listen. A refused conversion is told as such:
//   under Wine it is the X form of a busy clipboard, and the exchange
//   decides on a retry.
// - Owning: the copy is stored first, then SetSelectionOwner; a program
//   that converts the moment XFixes tells it of the new owner already finds
//   the text. Each SelectionRequest is answered from what is stored then.
//   Data above the INCR chunk goes out incrementally: the requestor's
//   window gets PropertyChange selected, the property is set to INCR with
//   the size, and each deletion by the requestor (PropertyNotify Delete)
//   brings the next chunk, then one of length zero. Each transfer keeps its
//   own copy of the data, so a new copy received meanwhile does not change a
//   transfer under way; a copy is read up to the read limit of board.h, and
//   what an owner has beyond it is read and dropped (its transfer must
//   still end).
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
#include <xcb/xcbext.h> // xcb_poll_for_reply
#include <xcb/xfixes.h>

#include <string>

#include "diag/debug_log.h"
#include "diag/trace.h"
#include "shell/ticker.h"

namespace {

enum {
    // Data above this goes out in INCR chunks of this size (or of what the
    // server's largest request takes, when that is less).
    INCR_CHUNK = 65536,
    // Ticks a step of a read may wait for the owner.
    STEP_TICKS = 20,
    MAX_TRANSFERS = 8,
    ERROR_SIZE = 160,
};

enum AtomId {
    A_CLIPBOARD,
    A_TARGETS,
    A_TIMESTAMP,
    A_INCR,
    A_PROPERTY,
    A_TARGETS_PROPERTY,
    ATOM_COUNT
};

const char *const ATOM_NAMES[ATOM_COUNT] = {
    "CLIPBOARD", "TARGETS", "TIMESTAMP", "INCR", "TAVLON_CLIPBOARD", "TAVLON_TARGETS",
};

// What the read the exchange asked for waits for.
enum Step { STEP_NONE, STEP_DATA, STEP_INCR };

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
size_t incr_chunk = INCR_CHUNK;
xcb_atom_t atoms[ATOM_COUNT];
xcb_atom_t type_atoms[BOARD_TYPE_COUNT]; // of BOARD_TYPES
uint8_t xfixes_event;
const BoardEvents *events;
char error_text[ERROR_SIZE];

int listing; // TARGETS asked for, not answered
Step step = STEP_NONE;
xcb_atom_t step_target;         // the target read
xcb_timestamp_t read_time;      // the copy being read
xcb_timestamp_t last_copy_time; // the newest copy heard
std::string read_data;

// A property read asked for, its reply not yet told.
struct PropertyRead {
    enum Kind { LIST, DATA } kind;
    xcb_get_property_cookie_t cookie;
    size_t room; // DATA: the bytes read_data takes of it
};
// In the order asked: at most one list and one data read.
PropertyRead property_reads[2];
int property_read_count;

ContentBundle own_copy;
int owning;
xcb_timestamp_t own_time;

Transfer transfers[MAX_TRANSFERS];

// The atom of a type name of BOARD_TYPES (XCB_NONE for another name).
xcb_atom_t atom_of(const char *type) {
    for (int i = 0; i < BOARD_TYPE_COUNT; i++) {
        if (strcmp(BOARD_TYPES[i], type) == 0)
            return type_atoms[i];
    }
    return XCB_NONE;
}

const char *name_of(xcb_atom_t atom) {
    for (int i = 0; i < BOARD_TYPE_COUNT; i++) {
        if (type_atoms[i] == atom)
            return BOARD_TYPES[i];
    }
    return nullptr;
}

// Goes out with the next flush (the end of dispatch or tick), together with
// whatever else the exchange asks meanwhile.
void convert(xcb_atom_t target, xcb_atom_t property) {
    xcb_convert_selection(conn, window, atoms[A_CLIPBOARD], target, property, read_time);
}

// The bytes read_data may still take: up to one byte beyond the read limit
// (board.h: that byte tells the exchange the owner had more).
size_t data_room() {
    size_t keep = board_read_limit() + 1;
    return read_data.size() < keep ? keep - read_data.size() : 0;
}

// Asks to read and delete our data property, `room` bytes of it.
xcb_get_property_cookie_t ask_data(size_t room) {
    // Asked for a word more than the room: what lies beyond is dropped.
    uint32_t words = (uint32_t)(room / 4 + 1);
    return xcb_get_property(conn, 1, window, atoms[A_PROPERTY], XCB_GET_PROPERTY_TYPE_ANY, 0,
                            words);
}

// Appends at most `room` bytes of our data property's `reply` (null when it
// failed) to read_data. Returns the property's type (XCB_NONE when there is
// none) and its length in bytes through `length`.
xcb_atom_t keep_data(xcb_get_property_reply_t *reply, size_t room, uint32_t *length) {
    *length = 0;
    if (reply == nullptr)
        return XCB_NONE;
    xcb_atom_t type = reply->type;
    int n = xcb_get_property_value_length(reply);
    if (n > 0)
        *length = (uint32_t)n;
    if (n > 0 && reply->format == 8)
        read_data.append((const char *)xcb_get_property_value(reply),
                         (size_t)n < room ? (size_t)n : room);
    if (reply->bytes_after != 0) {
        // The server keeps a property not read to its end: it is deleted
        // here, so that an INCR owner sends its next chunk.
        *length += reply->bytes_after;
        xcb_delete_property(conn, window, atoms[A_PROPERTY]);
    }
    return type;
}

// Reads an INCR chunk at once (its owner waits for the deletion).
xcb_atom_t take_data(uint32_t *length) {
    size_t room = data_room();
    xcb_get_property_reply_t *reply = xcb_get_property_reply(conn, ask_data(room), nullptr);
    xcb_atom_t type = keep_data(reply, room, length);
    free(reply);
    return type;
}

void tell_read(bool have_data) {
    step = STEP_NONE;
    step_target = XCB_NONE;
    if (have_data)
        events->read((const unsigned char *)read_data.data(), read_data.size());
    else
        events->read(nullptr, 0);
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
    trace_mark(TRACE_OWNER_CHANGED);
    last_copy_time = ev->selection_timestamp;
    events->copied();
}

// The owner's list (TARGETS) as the names of those we know; count -1 when
// `reply` (null: it failed) is no list of atoms.
void tell_list(xcb_get_property_reply_t *reply) {
    listing = 0;
    if (reply == nullptr || reply->format != 32 || reply->type != XCB_ATOM_ATOM) {
        events->listed(nullptr, -1);
        return;
    }
    const char *names[BOARD_TYPE_COUNT];
    int count = 0;
    const xcb_atom_t *list = (const xcb_atom_t *)xcb_get_property_value(reply);
    int n = xcb_get_property_value_length(reply) / 4;
    for (int i = 0; i < n && count < BOARD_TYPE_COUNT; i++) {
        const char *name = name_of(list[i]);
        bool seen = false;
        for (int j = 0; j < count && !seen; j++)
            seen = names[j] == name;
        if (name != nullptr && !seen)
            names[count++] = name;
    }
    events->listed(names, count);
}

// The data property's first reply: the data, or the start of an INCR
// transfer.
void tell_data(xcb_get_property_reply_t *reply, size_t room) {
    uint32_t length;
    xcb_atom_t type = keep_data(reply, room, &length);
    if (type == atoms[A_INCR]) {
        // The read deleted the property, which asked the owner for the
        // first chunk.
        read_data.clear();
        step = STEP_INCR;
        events->alive();
        return;
    }
    tell_read(type != XCB_NONE);
}

void await_reply(PropertyRead::Kind kind, xcb_get_property_cookie_t cookie, size_t room) {
    PropertyRead &r = property_reads[property_read_count++];
    r.kind = kind;
    r.cookie = cookie;
    r.room = room;
}

bool read_asked(PropertyRead::Kind kind) {
    for (int i = 0; i < property_read_count; i++) {
        if (property_reads[i].kind == kind)
            return true;
    }
    return false;
}

// The oldest property read, when its reply is in: told as the list or the
// data. False when none is in.
bool answer_read() {
    if (property_read_count == 0)
        return false;
    void *answer = nullptr;
    xcb_generic_error_t *error = nullptr;
    if (!xcb_poll_for_reply(conn, property_reads[0].cookie.sequence, &answer, &error))
        return false;
    free(error);
    PropertyRead r = property_reads[0];
    property_read_count--;
    memmove(property_reads, property_reads + 1, property_read_count * sizeof property_reads[0]);
    xcb_get_property_reply_t *reply = (xcb_get_property_reply_t *)answer;
    if (r.kind == PropertyRead::LIST)
        tell_list(reply);
    else
        tell_data(reply, r.room);
    free(reply);
    return true;
}

// Forgets the reads of `kind` (all: every read) asked for: their replies
// are not told.
void drop_reads(int all, PropertyRead::Kind kind) {
    int kept = 0;
    for (int i = 0; i < property_read_count; i++) {
        if (all || property_reads[i].kind == kind)
            xcb_discard_reply(conn, property_reads[i].cookie.sequence);
        else
            property_reads[kept++] = property_reads[i];
    }
    property_read_count = kept;
}

// A conversion answered. Its property is read without waiting: the reply
// is told once it is in (answer_read), so that the two answers of a copy
// (its list and its text) are read in the same round trip when they come
// together, and the one that comes later is not held up behind the first's.
void on_converted(const xcb_selection_notify_event_t *ev) {
    if (ev->requestor != window || ev->selection != atoms[A_CLIPBOARD])
        return;
    if (listing && ev->target == atoms[A_TARGETS]) {
        if (read_asked(PropertyRead::LIST))
            return;
        if (ev->property == XCB_NONE) {
            listing = 0;
            events->listed(nullptr, -1);
            return;
        }
        await_reply(PropertyRead::LIST,
                    xcb_get_property(conn, 1, window, atoms[A_TARGETS_PROPERTY],
                                     XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
                    0);
        return;
    }
    if (step != STEP_DATA || ev->target != step_target || read_asked(PropertyRead::DATA))
        return;
    if (ev->property == XCB_NONE) {
        // The owner has no such data (a picture, say), or not yet.
        tell_read(false);
        return;
    }
    size_t room = data_room();
    await_reply(PropertyRead::DATA, ask_data(room), room);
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
    size_t n = left < incr_chunk ? left : incr_chunk;
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, t->requestor, t->property, t->type, 8,
                        (uint32_t)n, t->data.data() + t->offset);
    t->offset += n;
    t->ticks_left = BOARD_SERVE_TICKS;
    if (n == 0)
        end_transfer(t);
}

void on_property(const xcb_property_notify_event_t *ev) {
    if (ev->window == window) {
        if (ev->atom == atoms[A_PROPERTY] && ev->state == XCB_PROPERTY_NEW_VALUE &&
            step == STEP_INCR) {
            uint32_t length;
            take_data(&length);
            if (length == 0)
                tell_read(true);
            else
                events->alive();
        }
        return;
    }
    if (ev->state != XCB_PROPERTY_DELETE)
        return;
    Transfer *t = find_transfer(ev->window, ev->atom);
    if (t != nullptr)
        continue_transfer(t);
}

// Sets the requested property: at once for small data, as INCR for large
// (the transfer takes `data` over). False when the transfer table is full.
bool put_data(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, std::string &data) {
    if (data.size() <= incr_chunk) {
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
    t->data.swap(data);
    t->offset = 0;
    t->ticks_left = BOARD_SERVE_TICKS;
    uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(conn, requestor, XCB_CW_EVENT_MASK, &mask);
    uint32_t size = (uint32_t)t->data.size();
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, requestor, property, atoms[A_INCR], 32, 1,
                        &size);
    ticker_wake();
    return true;
}

bool serve(const xcb_selection_request_event_t *ev, xcb_atom_t property) {
    if (!owning || ev->selection != atoms[A_CLIPBOARD])
        return false;
    xcb_atom_t target = ev->target;
    if (target == atoms[A_TARGETS]) {
        const char *offered[BOARD_OFFER_MAX];
        int n = board_offer(&own_copy, offered);
        xcb_atom_t list[BOARD_OFFER_MAX + 2] = {atoms[A_TARGETS], atoms[A_TIMESTAMP]};
        for (int i = 0; i < n; i++)
            list[i + 2] = atom_of(offered[i]);
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, ev->requestor, property, XCB_ATOM_ATOM, 32,
                            (uint32_t)n + 2, list);
        return true;
    }
    if (target == atoms[A_TIMESTAMP]) {
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, ev->requestor, property, XCB_ATOM_INTEGER,
                            32, 1, &own_time);
        return true;
    }
    const char *type = name_of(target);
    std::string data;
    const char *encoding = nullptr;
    if (type == nullptr || board_serve(&own_copy, type, &data, &encoding) != 0)
        return false;
    return put_data(ev->requestor, property, atom_of(encoding), data);
}

void on_request(const xcb_selection_request_event_t *ev) {
    // Obsolete requestors name no property: the target is used for it.
    xcb_atom_t property = ev->property != XCB_NONE ? ev->property : ev->target;
    bool served = serve(ev, property);
    xcb_selection_notify_event_t notify;
    memset(&notify, 0, sizeof notify);
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = ev->time;
    notify.requestor = ev->requestor;
    notify.selection = ev->selection;
    notify.target = ev->target;
    notify.property = served ? property : XCB_NONE;
    xcb_send_event(conn, 0, ev->requestor, XCB_EVENT_MASK_NO_EVENT, (const char *)&notify);
    if (served && ev->target != atoms[A_TARGETS] && ev->target != atoms[A_TIMESTAMP])
        trace_mark(TRACE_SERVED);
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

// xcb queues replies apart from events: an event the server sent after a
// read's reply (its sequence number is that read's or later, such as the
// first INCR chunk's notice) must find that reply told, so the replies due
// are told first. Frees `ev`.
void handle_in_order(xcb_generic_event_t *ev) {
    while (property_read_count > 0 &&
           (int32_t)(ev->full_sequence - property_reads[0].cookie.sequence) >= 0 && answer_read()) {
    }
    handle(ev);
    free(ev);
}

int fail(const char *text) {
    snprintf(error_text, sizeof error_text, "%s", text);
    if (conn != nullptr) {
        xcb_disconnect(conn);
        conn = nullptr;
    }
    return -1;
}

// Interns `count` names into `out` in one round trip; false when one fails.
bool intern(const char *const *names, int count, xcb_atom_t *out) {
    xcb_intern_atom_cookie_t cookies[ATOM_COUNT + BOARD_TYPE_COUNT];
    for (int i = 0; i < count; i++)
        cookies[i] = xcb_intern_atom(conn, 0, (uint16_t)strlen(names[i]), names[i]);
    bool ok = true;
    for (int i = 0; i < count; i++) {
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(conn, cookies[i], nullptr);
        out[i] = reply != nullptr ? reply->atom : XCB_NONE;
        free(reply);
        ok = ok && out[i] != XCB_NONE;
    }
    return ok;
}

int x11_open(const BoardEvents *board_events) {
    events = board_events;
    int screen_number = 0;
    conn = xcb_connect(nullptr, &screen_number);
    if (conn == nullptr || xcb_connection_has_error(conn))
        return fail("cannot open the X display");
    const xcb_query_extension_reply_t *fixes = xcb_get_extension_data(conn, &xcb_xfixes_id);
    if (fixes == nullptr || !fixes->present)
        return fail("the X display has no XFIXES extension");
    xfixes_event = fixes->first_event;
    // A chunk and its ChangeProperty request must fit the server's largest
    // request (in four-byte units, header included).
    size_t max_request = (size_t)xcb_get_maximum_request_length(conn) * 4;
    if (max_request > 1024 && max_request - 1024 < INCR_CHUNK)
        incr_chunk = max_request - 1024;
    // XFixes answers nothing before its version was asked.
    free(xcb_xfixes_query_version_reply(conn, xcb_xfixes_query_version(conn, 5, 0), nullptr));

    if (!intern(ATOM_NAMES, ATOM_COUNT, atoms) ||
        !intern(BOARD_TYPES, BOARD_TYPE_COUNT, type_atoms))
        return fail("cannot intern the clipboard atoms");

    const xcb_setup_t *setup = xcb_get_setup(conn);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && screens.rem > 0; i++)
        xcb_screen_next(&screens);
    if (screens.rem == 0)
        return fail("the X display has no screen");
    xcb_window_t root = screens.data->root;

    window = xcb_generate_id(conn);
    uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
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

const char *x11_error() {
    return error_text;
}

int x11_fd() {
    return conn != nullptr ? xcb_get_file_descriptor(conn) : -1;
}

int x11_dispatch() {
    if (conn == nullptr)
        return -1;
    for (;;) {
        xcb_generic_event_t *ev;
        while ((ev = xcb_poll_for_event(conn)) != nullptr)
            handle_in_order(ev);
        if (answer_read())
            continue;
        // Looking for a reply may have read events from the connection:
        // they wait in the queue, not on the descriptor.
        ev = xcb_poll_for_queued_event(conn);
        if (ev == nullptr)
            break;
        handle_in_order(ev);
    }
    xcb_flush(conn);
    return xcb_connection_has_error(conn) ? -1 : 0;
}

// A list or a read while nothing of the copy is under way is of the newest
// copy heard.
void take_newest_copy() {
    if (!listing && step == STEP_NONE)
        read_time = last_copy_time;
}

// The exchange asks for a new copy's text, then its list: the list sends
// both at once, before the exchange's bookkeeping that follows.
void x11_list() {
    take_newest_copy();
    drop_reads(0, PropertyRead::LIST);
    listing = 1;
    convert(atoms[A_TARGETS], atoms[A_TARGETS_PROPERTY]);
    xcb_flush(conn);
}

void x11_read(const char *type) {
    take_newest_copy();
    xcb_atom_t target = atom_of(type);
    if (target == XCB_NONE) {
        tell_read(false);
        return;
    }
    drop_reads(0, PropertyRead::DATA);
    step = STEP_DATA;
    step_target = target;
    read_data.clear();
    convert(target, atoms[A_PROPERTY]);
}

void x11_drop_step() {
    drop_reads(1, PropertyRead::LIST);
    listing = 0;
    step = STEP_NONE;
    step_target = XCB_NONE;
    read_data.clear();
}

void x11_own(const ContentBundle *copy) {
    if (board_keep(&own_copy, copy) != 0)
        debug_log("selection: no memory for the copy\n");
    owning = 1;
    xcb_set_selection_owner(conn, window, atoms[A_CLIPBOARD], XCB_CURRENT_TIME);
    xcb_flush(conn);
    trace_mark(TRACE_OWNED);
}

int x11_pending() {
    for (const Transfer &t : transfers) {
        if (t.used)
            return 1;
    }
    return 0;
}

void x11_tick() {
    for (Transfer &t : transfers) {
        if (t.used && --t.ticks_left <= 0)
            end_transfer(&t);
    }
    xcb_flush(conn);
}

void x11_close() {
    if (conn != nullptr)
        xcb_disconnect(conn);
    conn = nullptr;
    bundle_free(&own_copy);
}

} // namespace

const BoardBackend board_x11 = {
    "x11",         // name
    "X display",   // desktop
    STEP_TICKS,    // step_ticks
    0,             // lists_whole
    x11_open,      // open
    x11_error,     // error
    x11_fd,        // fd
    x11_dispatch,  // dispatch
    x11_list,      // list
    x11_read,      // read
    x11_drop_step, // drop_step
    x11_own,       // own
    x11_pending,   // pending
    x11_tick,      // tick
    x11_close,     // close
};
