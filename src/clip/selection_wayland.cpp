// The Wayland clipboard over libwayland-client and data-control.
//
// Order of events that matters:
// - Start: the registry names the seat and the data-control manager
//   (wlroots' zwlr one where offered, else the standard ext one); the device of
//   the seat is made, and one round trip brings the selection as it is. That
//   copy was made before the program ran and is not told, as on X.
// - Hearing a copy: the device announces each offer (data_offer), the
//   offer lists its types (offer events), then the device makes it the
//   selection. A selection that comes while our own source is live is our
//   own copy coming back and is never told: the compositor cancels our
//   source before it tells of anyone else's. Primary-selection offers are let
//   go unread (a text selected with the mouse is no copy).
// - Listing is what the offer told; reading asks the offer for one type it
//   lists (any other is refused at once) into a pipe whose read end joins
//   the epoll set, read as it comes until the source closes its end. A list
//   or read while no read is under way takes the newest copy; the offer
//   read stays alive meanwhile, even when a newer copy came (the exchange
//   reads that one next).
// - Owning: the copy is stored, then a source offering board_offer's types
//   is made the selection (and the primary selection with version 2). Each
//   send event hands over a pipe that is written without blocking from the
//   epoll set; a reader that takes nothing for BOARD_SERVE_TICKS is dropped.
//   cancelled ends a source; transfers under way keep their own data.
// - The compositor gone: reading the connection fails, dispatch returns -1.
#include "clip/selection_wayland.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <wayland-client.h>

#include "clip/ext-data-control-v1-client.h"
#include "clip/wlr-data-control-unstable-v1-client.h"
#include "diag/debug_log.h"
#include "shell/ticker.h"

namespace {

enum {
    ERROR_SIZE = 200,
    MAX_TRANSFERS = 8,
    // An offer lists at most this many types (the rest are not kept).
    MAX_OFFER_TYPES = 64,
    // Ticks a read step may wait: a source that never closes its pipe is
    // dropped after 5 s.
    STEP_TICKS = 50,
    CHUNK = 65536,
};

// What an epoll event stands for: the connection, the read pipe, or the
// transfer of that index (TAG_TRANSFER + i).
enum { TAG_DISPLAY = 0, TAG_READ = 1, TAG_TRANSFER = 2 };

struct Offer {
    zwlr_data_control_offer_v1 *proxy;
    std::vector<std::string> types;
};

struct Transfer {
    int fd; // -1: unused
    std::string data;
    size_t offset;
    int ticks_left;
};

// Both protocols have the same requests, events and arguments in the same
// order, so one set of listeners and the zwlr marshalling serve both; only
// the requests that make objects name the interface of their family.
bool ext_family;
uint32_t manager_version;
char protocol_text[64];

wl_display *display;
wl_registry *registry;
wl_seat *seat;
void *manager; // zwlr_data_control_manager_v1 or ext_data_control_manager_v1
zwlr_data_control_device_v1 *device;
int epoll_fd = -1;
const BoardEvents *events;
char error_text[ERROR_SIZE];
int starting; // the selection told during open is not a copy
int finished; // the device is gone (its seat went away)

std::vector<Offer *> offers; // every offer not yet destroyed
Offer *current;              // the newest copy of another program
Offer *reading;              // the copy listed last

int read_fd = -1;
std::string read_data;

ContentBundle own_copy;
zwlr_data_control_source_v1 *own_source; // live until cancelled
zwlr_data_control_source_v1 *own_primary;
Transfer transfers[MAX_TRANSFERS];

void watch(int fd, uint32_t what, uint64_t tag) {
    epoll_event ev = {};
    ev.events = what;
    ev.data.u64 = tag;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
}

void unwatch(int fd) {
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
}

// ---- offers -----------------------------------------------------------------

void offer_type(void *data, zwlr_data_control_offer_v1 *, const char *mime_type) {
    Offer *offer = (Offer *)data;
    if (offer->types.size() < MAX_OFFER_TYPES)
        offer->types.push_back(mime_type);
}

const zwlr_data_control_offer_v1_listener OFFER_LISTENER = {offer_type};

void destroy_offer(Offer *offer) {
    if (offer == nullptr)
        return;
    for (size_t i = 0; i < offers.size(); i++) {
        if (offers[i] == offer) {
            offers.erase(offers.begin() + (long)i);
            break;
        }
    }
    zwlr_data_control_offer_v1_destroy(offer->proxy);
    delete offer;
}

// An offer no longer the newest: destroyed unless it is being read.
void let_go(Offer *offer) {
    if (offer != nullptr && offer != reading)
        destroy_offer(offer);
}

Offer *offer_of(zwlr_data_control_offer_v1 *proxy) {
    return proxy != nullptr ? (Offer *)zwlr_data_control_offer_v1_get_user_data(proxy) : nullptr;
}

// ---- the device -------------------------------------------------------------

void device_data_offer(void *, zwlr_data_control_device_v1 *, zwlr_data_control_offer_v1 *id) {
    Offer *offer = new Offer;
    offer->proxy = id;
    offers.push_back(offer);
    zwlr_data_control_offer_v1_add_listener(id, &OFFER_LISTENER, offer);
}

void device_selection(void *, zwlr_data_control_device_v1 *, zwlr_data_control_offer_v1 *id) {
    Offer *offer = offer_of(id);
    if (own_source != nullptr) {
        // Our own copy: nothing to read.
        let_go(offer);
        let_go(current);
        current = nullptr;
        return;
    }
    let_go(current);
    current = offer;
    if (offer != nullptr && !starting)
        events->copied();
}

void device_finished(void *, zwlr_data_control_device_v1 *) {
    finished = 1;
}

void device_primary_selection(void *, zwlr_data_control_device_v1 *,
                              zwlr_data_control_offer_v1 *id) {
    let_go(offer_of(id));
}

const zwlr_data_control_device_v1_listener DEVICE_LISTENER = {
    device_data_offer, device_selection, device_finished, device_primary_selection};

// ---- serving ----------------------------------------------------------------

void end_transfer(int i) {
    Transfer &t = transfers[i];
    unwatch(t.fd);
    close(t.fd);
    t.fd = -1;
    t.data.clear();
    t.data.shrink_to_fit();
}

// Writes what the pipe takes now; ends the transfer when all is written or
// the reader went away.
void write_transfer(int i) {
    Transfer &t = transfers[i];
    while (t.offset < t.data.size()) {
        ssize_t n = write(t.fd, t.data.data() + t.offset, t.data.size() - t.offset);
        if (n > 0) {
            t.offset += (size_t)n;
            t.ticks_left = BOARD_SERVE_TICKS;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        break; // EPIPE: the reader closed its end
    }
    end_transfer(i);
}

void source_send(void *, zwlr_data_control_source_v1 *, const char *mime_type, int32_t fd) {
    std::string data;
    const char *encoding = nullptr;
    int slot = -1;
    for (int i = 0; i < MAX_TRANSFERS && slot < 0; i++) {
        if (transfers[i].fd < 0)
            slot = i;
    }
    if (slot < 0 || board_serve(&own_copy, mime_type, &data, &encoding) != 0) {
        debug_log("selection: %s を渡せない\n", mime_type);
        close(fd);
        return;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    Transfer &t = transfers[slot];
    t.fd = fd;
    t.data.swap(data);
    t.offset = 0;
    t.ticks_left = BOARD_SERVE_TICKS;
    watch(fd, EPOLLOUT, TAG_TRANSFER + (uint64_t)slot);
    write_transfer(slot);
    if (t.fd >= 0)
        ticker_wake();
}

void source_cancelled(void *, zwlr_data_control_source_v1 *source) {
    if (source == own_source)
        own_source = nullptr;
    if (source == own_primary)
        own_primary = nullptr;
    zwlr_data_control_source_v1_destroy(source);
}

const zwlr_data_control_source_v1_listener SOURCE_LISTENER = {source_send, source_cancelled};

zwlr_data_control_source_v1 *make_source() {
    zwlr_data_control_source_v1 *source;
    if (ext_family)
        source = (zwlr_data_control_source_v1 *)ext_data_control_manager_v1_create_data_source(
            (ext_data_control_manager_v1 *)manager);
    else
        source = zwlr_data_control_manager_v1_create_data_source(
            (zwlr_data_control_manager_v1 *)manager);
    zwlr_data_control_source_v1_add_listener(source, &SOURCE_LISTENER, nullptr);
    const char *types[BOARD_OFFER_MAX];
    int n = board_offer(&own_copy, types);
    for (int i = 0; i < n; i++)
        zwlr_data_control_source_v1_offer(source, types[i]);
    return source;
}

// ---- reading ----------------------------------------------------------------

void close_read() {
    if (read_fd >= 0) {
        unwatch(read_fd);
        close(read_fd);
    }
    read_fd = -1;
    read_data.clear();
}

// Takes what the pipe holds; at its end the data is told. Up to one byte
// beyond the read limit is kept (board.h: it tells the exchange the source
// had more); the rest is read and let go, so the source can finish.
void read_ready() {
    char buffer[CHUNK];
    size_t keep = board_read_limit() + 1;
    for (;;) {
        ssize_t n = read(read_fd, buffer, sizeof buffer);
        if (n > 0) {
            size_t room = read_data.size() < keep ? keep - read_data.size() : 0;
            read_data.append(buffer, (size_t)n < room ? (size_t)n : room);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        std::string data;
        data.swap(read_data);
        close_read();
        if (n == 0)
            events->read((const unsigned char *)data.data(), data.size());
        else
            events->read(nullptr, 0);
        return;
    }
}

// ---- the registry -----------------------------------------------------------

// wlroots' protocol where offered, the standard one where it is the only
// one (the choice README tells users), whichever the registry names first.
void registry_global(void *, wl_registry *, uint32_t name, const char *interface,
                     uint32_t version) {
    if (strcmp(interface, wl_seat_interface.name) == 0 && seat == nullptr) {
        seat = (wl_seat *)wl_registry_bind(registry, name, &wl_seat_interface, 1);
    } else if (strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0 &&
               (manager == nullptr || ext_family)) {
        if (manager != nullptr)
            ext_data_control_manager_v1_destroy((ext_data_control_manager_v1 *)manager);
        ext_family = false;
        manager_version = version < 2 ? version : 2;
        manager = wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface,
                                   manager_version);
    } else if (strcmp(interface, ext_data_control_manager_v1_interface.name) == 0 &&
               manager == nullptr) {
        ext_family = true;
        manager_version = 1;
        manager = wl_registry_bind(registry, name, &ext_data_control_manager_v1_interface, 1);
    }
}

void registry_global_remove(void *, wl_registry *, uint32_t) {}

const wl_registry_listener REGISTRY_LISTENER = {registry_global, registry_global_remove};

// ---- the backend ------------------------------------------------------------

bool has_primary() {
    return ext_family || manager_version >= 2;
}

void disconnect() {
    close_read();
    for (int i = 0; i < MAX_TRANSFERS; i++) {
        if (transfers[i].fd >= 0)
            end_transfer(i);
    }
    while (!offers.empty())
        destroy_offer(offers.back());
    current = reading = nullptr;
    // Every proxy goes before the connection (libwayland frees none itself).
    if (own_source != nullptr)
        zwlr_data_control_source_v1_destroy(own_source);
    if (own_primary != nullptr)
        zwlr_data_control_source_v1_destroy(own_primary);
    if (device != nullptr)
        zwlr_data_control_device_v1_destroy(device);
    if (manager != nullptr && ext_family)
        ext_data_control_manager_v1_destroy((ext_data_control_manager_v1 *)manager);
    else if (manager != nullptr)
        zwlr_data_control_manager_v1_destroy((zwlr_data_control_manager_v1 *)manager);
    if (seat != nullptr)
        wl_seat_destroy(seat);
    if (registry != nullptr)
        wl_registry_destroy(registry);
    if (display != nullptr)
        wl_display_disconnect(display);
    display = nullptr;
    registry = nullptr;
    seat = nullptr;
    manager = nullptr;
    device = nullptr;
    own_source = own_primary = nullptr;
    if (epoll_fd >= 0)
        close(epoll_fd);
    epoll_fd = -1;
}

int fail(const char *text) {
    snprintf(error_text, sizeof error_text, "%s", text);
    disconnect();
    return -1;
}

int wayland_open(const BoardEvents *board_events) {
    events = board_events;
    for (Transfer &t : transfers)
        t.fd = -1;
    display = wl_display_connect(nullptr);
    if (display == nullptr)
        return fail("cannot connect to the Wayland compositor");
    registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &REGISTRY_LISTENER, nullptr);
    if (wl_display_roundtrip(display) < 0)
        return fail("the Wayland connection broke at start-up");
    if (manager == nullptr)
        return fail("the Wayland compositor offers no data-control protocol");
    if (seat == nullptr)
        return fail("the Wayland compositor has no seat");
    snprintf(protocol_text, sizeof protocol_text, "%s %u",
             ext_family ? ext_data_control_manager_v1_interface.name
                        : zwlr_data_control_manager_v1_interface.name,
             (unsigned)manager_version);
    if (ext_family)
        device = (zwlr_data_control_device_v1 *)ext_data_control_manager_v1_get_data_device(
            (ext_data_control_manager_v1 *)manager, seat);
    else
        device = zwlr_data_control_manager_v1_get_data_device(
            (zwlr_data_control_manager_v1 *)manager, seat);
    zwlr_data_control_device_v1_add_listener(device, &DEVICE_LISTENER, nullptr);
    starting = 1;
    int ok = wl_display_roundtrip(display);
    starting = 0;
    if (ok < 0 || finished)
        return fail("the Wayland connection broke at start-up");
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0)
        return fail("cannot make an epoll set");
    watch(wl_display_get_fd(display), EPOLLIN, TAG_DISPLAY);
    return 0;
}

const char *wayland_error() {
    return error_text;
}

int wayland_fd() {
    return epoll_fd;
}

int wayland_dispatch() {
    if (display == nullptr || finished)
        return -1;
    if (wl_display_dispatch_pending(display) < 0)
        return -1;
    epoll_event ready[MAX_TRANSFERS + 2];
    int n = epoll_wait(epoll_fd, ready, MAX_TRANSFERS + 2, 0);
    for (int i = 0; i < n; i++) {
        uint64_t tag = ready[i].data.u64;
        if (tag == TAG_DISPLAY) {
            if (wl_display_prepare_read(display) == 0 && wl_display_read_events(display) < 0)
                return -1;
            if (wl_display_dispatch_pending(display) < 0)
                return -1;
        } else if (tag == TAG_READ) {
            if (read_fd >= 0)
                read_ready();
        } else if (tag - TAG_TRANSFER < MAX_TRANSFERS) {
            int slot = (int)(tag - TAG_TRANSFER);
            if (transfers[slot].fd >= 0)
                write_transfer(slot);
        }
    }
    if (wl_display_flush(display) < 0 && errno != EAGAIN)
        return -1;
    return finished ? -1 : 0;
}

// A list or a read while no read is under way is of the newest copy; the
// offer read before is let go then.
void take_newest_copy() {
    if (read_fd >= 0 || reading == current)
        return;
    Offer *old = reading;
    reading = current;
    let_go(old);
}

void wayland_list() {
    take_newest_copy();
    if (reading == nullptr) {
        events->listed(nullptr, 0);
        return;
    }
    const char *types[MAX_OFFER_TYPES];
    int count = 0;
    for (const std::string &type : reading->types)
        types[count++] = type.c_str();
    events->listed(types, count);
}

bool listed(const Offer *offer, const char *type) {
    for (const std::string &t : offer->types) {
        if (t == type)
            return true;
    }
    return false;
}

void wayland_read(const char *type) {
    take_newest_copy();
    close_read();
    // A type the offer does not list is refused here: its source would
    // only be asked for something it never offered.
    int fds[2];
    if (reading == nullptr || !listed(reading, type) || pipe2(fds, O_CLOEXEC) != 0) {
        events->read(nullptr, 0);
        return;
    }
    // Only our end is non-blocking: the source's end shares its flags, and
    // a source may well write as if its pipe blocked.
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    zwlr_data_control_offer_v1_receive(reading->proxy, type, fds[1]);
    wl_display_flush(display);
    close(fds[1]);
    read_fd = fds[0];
    watch(read_fd, EPOLLIN, TAG_READ);
}

void wayland_drop_step() {
    close_read();
}

void wayland_own(const ContentBundle *copy) {
    if (board_keep(&own_copy, copy) != 0)
        debug_log("selection: no memory for the copy\n");
    // The older source, if any, is cancelled by the compositor.
    own_source = make_source();
    zwlr_data_control_device_v1_set_selection(device, own_source);
    if (has_primary()) {
        own_primary = make_source();
        zwlr_data_control_device_v1_set_primary_selection(device, own_primary);
    }
    wl_display_flush(display);
}

int wayland_pending() {
    for (const Transfer &t : transfers) {
        if (t.fd >= 0)
            return 1;
    }
    return 0;
}

void wayland_tick() {
    for (int i = 0; i < MAX_TRANSFERS; i++) {
        if (transfers[i].fd >= 0 && --transfers[i].ticks_left <= 0) {
            debug_log("selection: 貼り付け先が読まないので打ち切る\n");
            end_transfer(i);
        }
    }
}

void wayland_close() {
    disconnect();
    bundle_free(&own_copy);
}

} // namespace

const BoardBackend board_wayland = {
    "wayland",            // name
    "Wayland compositor", // desktop
    STEP_TICKS,           // step_ticks
    1,                    // lists_whole
    wayland_open,         // open
    wayland_error,        // error
    wayland_fd,           // fd
    wayland_dispatch,     // dispatch
    wayland_list,         // list
    wayland_read,         // read
    wayland_drop_step,    // drop_step
    wayland_own,          // own
    wayland_pending,      // pending
    wayland_tick,         // tick
    wayland_close,        // close
};

const char *wayland_protocol() {
    return protocol_text;
}
