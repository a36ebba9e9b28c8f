// A stand-in Wayland compositor for the tests: a seat with no input devices
// and the data-control protocols (the standard ext one, wlroots' zwlr one,
// or both, in the order the command line names them), which keeps a
// clipboard selection and a primary selection as a compositor does. It has
// no outputs, no surfaces and no wl_data_device: it is there so that the
// Linux program's data-control client meets a compositor whose protocol the
// test chooses, and so that a test plays the user's programs through it.
//
//   data_control_compositor [--socket NAME] [--ext] [--wlr VERSION] ...
//
// With neither protocol named it offers the seat alone, as a compositor
// without data-control (GNOME's) does. It listens at $XDG_RUNTIME_DIR/NAME (wayland-1 by default),
// says "ready" on standard output, then takes one command a line on standard input and answers each
// with one line (SEL is clipboard or primary, bytes in hex):
//   copy SEL [TYPE HEX]...  a user's program copies these types ("ok")
//   clear SEL               the owner goes away ("ok")
//   types SEL               "types T1 T2 ..." of the selection, or "none"
//   paste SEL TYPE          a user's program pastes: "data HEX", "none" when
//                           nothing is selected or the type is not held,
//                           "timeout" when the owner has not closed its pipe
//                           within 5 s
//   sets                    "sets C P": how often clients set each selection
//   clients                 "clients N": how many clients connected so far
//   finish                  every device is told finished (its seat gone)
// The end of standard input, SIGTERM or SIGINT end it.
//
// Order of events that matters (as the protocol asks, and as wlroots does):
// - A device is told the selection as it is the moment it is made.
// - A new selection: the source it replaces is told cancelled first; then
//   every device gets data_offer with a new offer, one offer event per type,
//   and then selection (or primary_selection) with that offer; an empty
//   selection is told as selection with no offer.
// - An offer belongs to the selection it was made for: once that selection
//   is replaced, receive on it only closes the descriptor.
// - receive on a client's selection is passed to its source as send with
//   the same descriptor; the compositor's copy of it is closed at once.
// - A source is set at most once (used_source) and takes no offer after it
//   was set (invalid_offer); a source destroyed while selected empties the
//   selection.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <wayland-server.h>

#include "ext-data-control-v1-server.h"
#include "wlr-data-control-unstable-v1-server.h"

// The two families have the same requests, events and arguments in the same
// order: one set of handlers serves both.
static_assert(EXT_DATA_CONTROL_DEVICE_V1_DATA_OFFER == ZWLR_DATA_CONTROL_DEVICE_V1_DATA_OFFER &&
                  EXT_DATA_CONTROL_DEVICE_V1_SELECTION == ZWLR_DATA_CONTROL_DEVICE_V1_SELECTION &&
                  EXT_DATA_CONTROL_DEVICE_V1_FINISHED == ZWLR_DATA_CONTROL_DEVICE_V1_FINISHED &&
                  EXT_DATA_CONTROL_DEVICE_V1_PRIMARY_SELECTION ==
                      ZWLR_DATA_CONTROL_DEVICE_V1_PRIMARY_SELECTION &&
                  EXT_DATA_CONTROL_SOURCE_V1_SEND == ZWLR_DATA_CONTROL_SOURCE_V1_SEND &&
                  EXT_DATA_CONTROL_SOURCE_V1_CANCELLED == ZWLR_DATA_CONTROL_SOURCE_V1_CANCELLED &&
                  EXT_DATA_CONTROL_OFFER_V1_OFFER == ZWLR_DATA_CONTROL_OFFER_V1_OFFER,
              "the data-control families differ");

namespace {

enum { CLIPBOARD = 0, PRIMARY = 1, SELECTIONS = 2 };
enum {
    PASTE_TIMEOUT_MS = 5000,
    WRITE_TIMEOUT_MS = 10000,
    SEAT_VERSION = 7,
    CHUNK = 65536,
};
const char *const SELECTION_NAMES[SELECTIONS] = {"clipboard", "primary"};

struct Family {
    const char *name;
    const wl_interface *manager, *device, *source, *offer;
    const void *manager_impl, *device_impl, *source_impl, *offer_impl;
    bool primary_from_start; // false: only from version 2 on
};

struct Source {
    wl_resource *resource;
    std::vector<std::string> types;
    bool used;
    int selected; // CLIPBOARD, PRIMARY, or -1
};

struct Selection {
    Source *source; // a client's, or null
    bool user;      // a user's copy held here (types and bytes in held)
    std::vector<std::pair<std::string, std::string>> held;
    unsigned generation;
    unsigned client_sets;
};

struct Device {
    wl_resource *resource;
    const Family *family;
    bool primary;
    bool finished;
};

struct Offer {
    int which;
    unsigned generation;
};

// A user's copy written into a client's pipe.
struct Write {
    int fd;
    std::string data;
    size_t done;
    wl_event_source *ready, *timer;
};

// A user's paste read from a client's pipe: one at a time.
struct Paste {
    int fd;
    std::string data;
    wl_event_source *ready, *timer;
};

wl_display *display;
wl_event_loop *loop;
Selection selections[SELECTIONS];
std::vector<Device *> devices;
std::vector<wl_client *> dying; // clients whose resources are being torn down
Paste paste = {-1, std::string(), nullptr, nullptr};
std::vector<Write *> writes; // those waiting for their pipe
std::string input;
unsigned clients_seen;

void say(const char *line) {
    fprintf(stdout, "%s\n", line);
    fflush(stdout);
}

// One line on standard error (the PC's log) for each thing worth a look.
__attribute__((format(printf, 1, 2))) void note(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "data_control_compositor: ");
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
}

std::string hex_of(const std::string &bytes) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += DIGITS[c >> 4];
        out += DIGITS[c & 15];
    }
    return out;
}

int digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// 0 with the bytes of `hex` in `out`, -1 when it is no even run of digits.
int bytes_of(const std::string &hex, std::string *out) {
    out->clear();
    if (hex.size() % 2 != 0)
        return -1;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return -1;
        *out += (char)(hi << 4 | lo);
    }
    return 0;
}

bool is_dying(wl_client *client) {
    return std::find(dying.begin(), dying.end(), client) != dying.end();
}

bool held(const Selection &s) {
    return s.source != nullptr || s.user;
}

std::vector<std::string> types_of(const Selection &s) {
    if (s.source != nullptr)
        return s.source->types;
    std::vector<std::string> types;
    for (const auto &kv : s.held)
        types.push_back(kv.first);
    return types;
}

// ---- telling devices ----------------------------------------------------------

void offer_destroyed(wl_resource *resource) {
    delete (Offer *)wl_resource_get_user_data(resource);
}

void announce(Device *d, int which) {
    if (d->finished || (which == PRIMARY && !d->primary))
        return;
    wl_client *client = wl_resource_get_client(d->resource);
    if (is_dying(client))
        return;
    const Selection &s = selections[which];
    wl_resource *offer = nullptr;
    if (held(s)) {
        offer =
            wl_resource_create(client, d->family->offer, wl_resource_get_version(d->resource), 0);
        if (offer == nullptr) {
            wl_client_post_no_memory(client);
            return;
        }
        wl_resource_set_implementation(offer, d->family->offer_impl, new Offer{which, s.generation},
                                       offer_destroyed);
        wl_resource_post_event(d->resource, EXT_DATA_CONTROL_DEVICE_V1_DATA_OFFER, offer);
        for (const std::string &type : types_of(s))
            wl_resource_post_event(offer, EXT_DATA_CONTROL_OFFER_V1_OFFER, type.c_str());
    }
    wl_resource_post_event(d->resource,
                           which == CLIPBOARD ? EXT_DATA_CONTROL_DEVICE_V1_SELECTION
                                              : EXT_DATA_CONTROL_DEVICE_V1_PRIMARY_SELECTION,
                           offer);
}

// Makes `source` (a client's), or the user's copy `copy`, or nothing the
// selection `which`; the source it replaces is cancelled first.
void change(int which, Source *source, bool user,
            const std::vector<std::pair<std::string, std::string>> &copy) {
    Selection &s = selections[which];
    Source *old = s.source;
    s.source = nullptr;
    if (old != nullptr && old != source) {
        old->selected = -1;
        if (!is_dying(wl_resource_get_client(old->resource)))
            wl_resource_post_event(old->resource, EXT_DATA_CONTROL_SOURCE_V1_CANCELLED);
    }
    s.source = source;
    if (source != nullptr)
        source->selected = which;
    s.user = user;
    s.held = user ? copy : std::vector<std::pair<std::string, std::string>>();
    s.generation++;
    note("%s: %s", SELECTION_NAMES[which],
         source != nullptr ? "set by a client"
         : user            ? "copied by the user"
                           : "emptied");
    for (Device *d : std::vector<Device *>(devices))
        announce(d, which);
}

// ---- writing a user's copy to a client ----------------------------------------

void end_write(Write *w) {
    writes.erase(std::remove(writes.begin(), writes.end(), w), writes.end());
    if (w->ready != nullptr)
        wl_event_source_remove(w->ready);
    if (w->timer != nullptr)
        wl_event_source_remove(w->timer);
    close(w->fd);
    delete w;
}

// 1 while more is to be written later.
int write_some(Write *w) {
    while (w->done < w->data.size()) {
        ssize_t n = write(w->fd, w->data.data() + w->done, w->data.size() - w->done);
        if (n > 0) {
            w->done += (size_t)n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return n < 0 && errno == EAGAIN;
        }
    }
    return 0;
}

int write_ready(int, uint32_t, void *data) {
    Write *w = (Write *)data;
    if (!write_some(w))
        end_write(w);
    return 0;
}

int write_timeout(void *data) {
    note("a client stopped reading a paste; dropped");
    end_write((Write *)data);
    return 0;
}

void start_write(int fd, const std::string &data) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    Write *w = new Write{fd, data, 0, nullptr, nullptr};
    if (!write_some(w)) {
        end_write(w);
        return;
    }
    writes.push_back(w);
    w->ready = wl_event_loop_add_fd(loop, fd, WL_EVENT_WRITABLE, write_ready, w);
    w->timer = wl_event_loop_add_timer(loop, write_timeout, w);
    wl_event_source_timer_update(w->timer, WRITE_TIMEOUT_MS);
}

// ---- sources ----------------------------------------------------------------------

void source_offer(wl_client *, wl_resource *resource, const char *mime_type) {
    Source *s = (Source *)wl_resource_get_user_data(resource);
    if (s->used) {
        wl_resource_post_error(resource, EXT_DATA_CONTROL_SOURCE_V1_ERROR_INVALID_OFFER,
                               "offer after the source was set");
        return;
    }
    s->types.push_back(mime_type);
}

void destroy_request(wl_client *, wl_resource *resource) {
    wl_resource_destroy(resource);
}

void source_destroyed(wl_resource *resource) {
    Source *s = (Source *)wl_resource_get_user_data(resource);
    if (s->selected >= 0) {
        int which = s->selected;
        selections[which].source = nullptr;
        s->selected = -1;
        change(which, nullptr, false, {});
    }
    delete s;
}

const struct ext_data_control_source_v1_interface EXT_SOURCE = {source_offer, destroy_request};
const struct zwlr_data_control_source_v1_interface WLR_SOURCE = {source_offer, destroy_request};

// ---- offers -----------------------------------------------------------------------

void offer_receive(wl_client *, wl_resource *resource, const char *mime_type, int32_t fd) {
    const Offer *o = (const Offer *)wl_resource_get_user_data(resource);
    const Selection &s = selections[o->which];
    if (o->generation != s.generation || !held(s)) {
        close(fd);
        return;
    }
    if (s.source != nullptr) {
        // libwayland sends a duplicate; ours is closed here.
        wl_resource_post_event(s.source->resource, EXT_DATA_CONTROL_SOURCE_V1_SEND, mime_type, fd);
        close(fd);
        return;
    }
    for (const auto &kv : s.held) {
        if (kv.first == mime_type) {
            start_write(fd, kv.second);
            return;
        }
    }
    close(fd);
}

const struct ext_data_control_offer_v1_interface EXT_OFFER = {offer_receive, destroy_request};
const struct zwlr_data_control_offer_v1_interface WLR_OFFER = {offer_receive, destroy_request};

// ---- devices ----------------------------------------------------------------------

void set_either(wl_resource *resource, wl_resource *source_resource, int which) {
    Device *d = (Device *)wl_resource_get_user_data(resource);
    if (d->finished)
        return;
    Source *source =
        source_resource != nullptr ? (Source *)wl_resource_get_user_data(source_resource) : nullptr;
    if (source != nullptr && source->used) {
        wl_resource_post_error(resource, EXT_DATA_CONTROL_DEVICE_V1_ERROR_USED_SOURCE,
                               "the source was set before");
        return;
    }
    if (source != nullptr)
        source->used = true;
    selections[which].client_sets++;
    change(which, source, false, {});
}

void device_set_selection(wl_client *, wl_resource *resource, wl_resource *source) {
    set_either(resource, source, CLIPBOARD);
}

void device_set_primary_selection(wl_client *, wl_resource *resource, wl_resource *source) {
    set_either(resource, source, PRIMARY);
}

void device_destroyed(wl_resource *resource) {
    Device *d = (Device *)wl_resource_get_user_data(resource);
    devices.erase(std::remove(devices.begin(), devices.end(), d), devices.end());
    delete d;
}

const struct ext_data_control_device_v1_interface EXT_DEVICE = {
    device_set_selection, destroy_request, device_set_primary_selection};
const struct zwlr_data_control_device_v1_interface WLR_DEVICE = {
    device_set_selection, destroy_request, device_set_primary_selection};

// ---- managers ---------------------------------------------------------------------

void manager_create_data_source(wl_client *client, wl_resource *resource, uint32_t id) {
    const Family *f = (const Family *)wl_resource_get_user_data(resource);
    wl_resource *r = wl_resource_create(client, f->source, wl_resource_get_version(resource), id);
    if (r == nullptr) {
        wl_client_post_no_memory(client);
        return;
    }
    wl_resource_set_implementation(r, f->source_impl, new Source{r, {}, false, -1},
                                   source_destroyed);
}

void manager_get_data_device(wl_client *client, wl_resource *resource, uint32_t id, wl_resource *) {
    const Family *f = (const Family *)wl_resource_get_user_data(resource);
    int version = wl_resource_get_version(resource);
    wl_resource *r = wl_resource_create(client, f->device, version, id);
    if (r == nullptr) {
        wl_client_post_no_memory(client);
        return;
    }
    Device *d = new Device{r, f, f->primary_from_start || version >= 2, false};
    wl_resource_set_implementation(r, f->device_impl, d, device_destroyed);
    devices.push_back(d);
    announce(d, CLIPBOARD);
    announce(d, PRIMARY);
}

const struct ext_data_control_manager_v1_interface EXT_MANAGER = {
    manager_create_data_source, manager_get_data_device, destroy_request};
const struct zwlr_data_control_manager_v1_interface WLR_MANAGER = {
    manager_create_data_source, manager_get_data_device, destroy_request};

const Family EXT = {"ext",
                    &ext_data_control_manager_v1_interface,
                    &ext_data_control_device_v1_interface,
                    &ext_data_control_source_v1_interface,
                    &ext_data_control_offer_v1_interface,
                    &EXT_MANAGER,
                    &EXT_DEVICE,
                    &EXT_SOURCE,
                    &EXT_OFFER,
                    true};
const Family WLR = {"wlr",
                    &zwlr_data_control_manager_v1_interface,
                    &zwlr_data_control_device_v1_interface,
                    &zwlr_data_control_source_v1_interface,
                    &zwlr_data_control_offer_v1_interface,
                    &WLR_MANAGER,
                    &WLR_DEVICE,
                    &WLR_SOURCE,
                    &WLR_OFFER,
                    false};

void bind_manager(wl_client *client, void *data, uint32_t version, uint32_t id) {
    const Family *f = (const Family *)data;
    wl_resource *r = wl_resource_create(client, f->manager, (int)version, id);
    if (r == nullptr) {
        wl_client_post_no_memory(client);
        return;
    }
    wl_resource_set_implementation(r, f->manager_impl, (void *)f, nullptr);
}

// ---- the seat: no pointer, keyboard or touch --------------------------------------

void seat_no_device(wl_client *, wl_resource *resource, uint32_t) {
    wl_resource_post_error(resource, WL_SEAT_ERROR_MISSING_CAPABILITY,
                           "this seat has no input devices");
}

const struct wl_seat_interface SEAT = {seat_no_device, seat_no_device, seat_no_device,
                                       destroy_request};

void bind_seat(wl_client *client, void *, uint32_t version, uint32_t id) {
    wl_resource *r = wl_resource_create(client, &wl_seat_interface, (int)version, id);
    if (r == nullptr) {
        wl_client_post_no_memory(client);
        return;
    }
    wl_resource_set_implementation(r, &SEAT, nullptr, nullptr);
    wl_seat_send_capabilities(r, 0);
    if (version >= WL_SEAT_NAME_SINCE_VERSION)
        wl_seat_send_name(r, "seat0");
}

void client_destroyed(wl_listener *listener, void *data) {
    dying.push_back((wl_client *)data);
    // The client's resources go after this; it is forgotten once they have
    // (the next client may reuse the address only after its free).
    wl_event_loop_add_idle(
        loop,
        [](void *gone) {
            dying.erase(std::remove(dying.begin(), dying.end(), (wl_client *)gone), dying.end());
        },
        data);
    wl_list_remove(&listener->link);
    delete listener;
}

void client_created(wl_listener *, void *data) {
    clients_seen++;
    wl_listener *gone = new wl_listener;
    gone->notify = client_destroyed;
    wl_client_add_destroy_listener((wl_client *)data, gone);
}

wl_listener client_created_listener = {{nullptr, nullptr}, client_created};

// ---- the test's commands ----------------------------------------------------------

void run_commands();

void end_paste(const std::string &answer) {
    if (paste.ready != nullptr)
        wl_event_source_remove(paste.ready);
    if (paste.timer != nullptr)
        wl_event_source_remove(paste.timer);
    close(paste.fd);
    paste.fd = -1;
    paste.ready = paste.timer = nullptr;
    paste.data.clear();
    say(answer.c_str());
    run_commands();
}

int paste_ready(int, uint32_t, void *) {
    char buffer[CHUNK];
    for (;;) {
        ssize_t n = read(paste.fd, buffer, sizeof buffer);
        if (n > 0) {
            paste.data.append(buffer, (size_t)n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            return 0;
        } else {
            end_paste(n == 0 ? "data " + hex_of(paste.data) : std::string("none"));
            return 0;
        }
    }
}

int paste_timeout(void *) {
    end_paste("timeout");
    return 0;
}

int selection_named(const std::string &name) {
    for (int i = 0; i < SELECTIONS; i++) {
        if (name == SELECTION_NAMES[i])
            return i;
    }
    return -1;
}

void start_paste(int which, const std::string &type) {
    const Selection &s = selections[which];
    if (!held(s)) {
        say("none");
        return;
    }
    if (s.source == nullptr) {
        for (const auto &kv : s.held) {
            if (kv.first == type) {
                say(("data " + hex_of(kv.second)).c_str());
                return;
            }
        }
        say("none");
        return;
    }
    const std::vector<std::string> &types = s.source->types;
    int fds[2];
    if (std::find(types.begin(), types.end(), type) == types.end() || pipe2(fds, O_CLOEXEC) != 0) {
        say("none");
        return;
    }
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    wl_resource_post_event(s.source->resource, EXT_DATA_CONTROL_SOURCE_V1_SEND, type.c_str(),
                           fds[1]);
    close(fds[1]);
    paste.fd = fds[0];
    paste.ready = wl_event_loop_add_fd(loop, paste.fd, WL_EVENT_READABLE, paste_ready, nullptr);
    paste.timer = wl_event_loop_add_timer(loop, paste_timeout, nullptr);
    wl_event_source_timer_update(paste.timer, PASTE_TIMEOUT_MS);
}

void command(const std::string &line) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        size_t end = line.find(' ', at);
        if (end == std::string::npos)
            end = line.size();
        if (end > at)
            words.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    const std::string verb = words.empty() ? std::string() : words[0];
    int which = words.size() > 1 ? selection_named(words[1]) : -1;
    if (verb == "copy" && which >= 0 && words.size() % 2 == 0) {
        std::vector<std::pair<std::string, std::string>> copy;
        for (size_t i = 2; i + 1 < words.size(); i += 2) {
            std::string bytes;
            if (bytes_of(words[i + 1], &bytes) != 0) {
                say("error: not hex");
                return;
            }
            copy.emplace_back(words[i], bytes);
        }
        change(which, nullptr, true, copy);
        say("ok");
    } else if (verb == "clear" && which >= 0 && words.size() == 2) {
        change(which, nullptr, false, {});
        say("ok");
    } else if (verb == "types" && which >= 0 && words.size() == 2) {
        if (!held(selections[which])) {
            say("none");
            return;
        }
        std::string answer = "types";
        for (const std::string &type : types_of(selections[which]))
            answer += " " + type;
        say(answer.c_str());
    } else if (verb == "paste" && which >= 0 && words.size() == 3) {
        start_paste(which, words[2]);
    } else if (verb == "sets" && words.size() == 1) {
        char answer[64];
        snprintf(answer, sizeof answer, "sets %u %u", selections[CLIPBOARD].client_sets,
                 selections[PRIMARY].client_sets);
        say(answer);
    } else if (verb == "clients" && words.size() == 1) {
        char answer[64];
        snprintf(answer, sizeof answer, "clients %u", clients_seen);
        say(answer);
    } else if (verb == "finish" && words.size() == 1) {
        for (Device *d : devices) {
            if (!d->finished)
                wl_resource_post_event(d->resource, EXT_DATA_CONTROL_DEVICE_V1_FINISHED);
            d->finished = true;
        }
        say("ok");
    } else {
        say("error: unknown command");
    }
}

// Commands wait while a paste is under way: each answer is one line, in
// the order asked.
void run_commands() {
    while (paste.fd < 0) {
        size_t end = input.find('\n');
        if (end == std::string::npos)
            return;
        std::string line = input.substr(0, end);
        input.erase(0, end + 1);
        command(line);
    }
}

int stdin_ready(int fd, uint32_t, void *) {
    char buffer[CHUNK];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            input.append(buffer, (size_t)n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            break;
        } else {
            wl_display_terminate(display);
            return 0;
        }
    }
    run_commands();
    return 0;
}

int on_signal(int, void *) {
    wl_display_terminate(display);
    return 0;
}

int usage() {
    fprintf(stderr, "usage: data_control_compositor [--socket NAME] [--ext] [--wlr 1|2]...\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    const char *socket_name = "wayland-1";
    std::vector<std::pair<const Family *, int>> globals;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
            socket_name = argv[++i];
        } else if (strcmp(argv[i], "--ext") == 0) {
            globals.emplace_back(&EXT, 1);
        } else if (strcmp(argv[i], "--wlr") == 0 && i + 1 < argc) {
            int version = atoi(argv[++i]);
            if (version < 1 || version > 2)
                return usage();
            globals.emplace_back(&WLR, version);
        } else {
            return usage();
        }
    }
    signal(SIGPIPE, SIG_IGN);
    display = wl_display_create();
    if (display == nullptr) {
        fprintf(stderr, "data_control_compositor: cannot make a display\n");
        return 1;
    }
    loop = wl_display_get_event_loop(display);
    wl_display_add_client_created_listener(display, &client_created_listener);
    int seat_version = std::min((int)SEAT_VERSION, wl_seat_interface.version);
    wl_global_create(display, &wl_seat_interface, seat_version, nullptr, bind_seat);
    for (const auto &g : globals)
        wl_global_create(display, g.first->manager, g.second, (void *)g.first, bind_manager);
    if (wl_display_add_socket(display, socket_name) != 0) {
        fprintf(stderr, "data_control_compositor: cannot listen at %s: %s\n", socket_name,
                strerror(errno));
        wl_display_destroy(display);
        return 1;
    }
    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    wl_event_source *own_sources[] = {
        wl_event_loop_add_fd(loop, 0, WL_EVENT_READABLE, stdin_ready, nullptr),
        wl_event_loop_add_signal(loop, SIGTERM, on_signal, nullptr),
        wl_event_loop_add_signal(loop, SIGINT, on_signal, nullptr)};
    say("ready");
    wl_display_run(display);
    // The loop frees no source itself.
    while (!writes.empty())
        end_write(writes.back());
    if (paste.fd >= 0) {
        wl_event_source_remove(paste.ready);
        wl_event_source_remove(paste.timer);
        close(paste.fd);
    }
    for (wl_event_source *source : own_sources)
        wl_event_source_remove(source);
    wl_display_destroy_clients(display);
    wl_display_destroy(display);
    return 0;
}
