// The benchmarks' X-event instrument in C: a copy taken on one display, the
// new owner seen on another, the text read back there. It does what the
// python instrument of tools/xsel.py does (ClipboardOwner and OwnerWatch),
// event for event, but answers as a compiled X program does: every request
// that waits is answered, then the answers go out in one flush (as Xlib's
// event loop flushes when its queue runs dry), and no interpreter sits
// between an event and its answer. So the figures are those of the programs
// timed, not of python-xlib; every program of a run meets the same one.
//
//   instrument_x11 --from DISPLAY --to DISPLAY [--wait-ms N]
//
// Reads commands on stdin, one a line; answers on stdout:
//   copy TEXT   takes CLIPBOARD on --from with TEXT (UTF-8) and waits until
//               converting CLIPBOARD on --to gives TEXT back, or N ms
//               (default 3000) have passed; then prints
//               "copied T0 SEEN BACK RETRIES": nanoseconds of CLOCK_MONOTONIC
//               of the ownership request on its way, of the owner change on
//               --to that brought TEXT, and of TEXT read back (SEEN and
//               BACK 0 when it did not come), and the conversions asked again
//   quit        ends (so does the end of stdin)
// Between copies it keeps answering for the copy it owns.
//
// Runs in the root network namespace: it opens no network socket, only the
// displays' socket files in /tmp/.X11-unix.
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <string>

namespace {

// As tools/xsel.py's OwnerWatch: a conversion unanswered this long is asked
// again (Wine sometimes never answers one), and a refused one after this.
const uint64_t CONVERT_PATIENCE_NS = 100000000;
const uint64_t RETRY_DELAY_NS = 10000000;

uint64_t now_ns() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

xcb_atom_t intern(xcb_connection_t *c, const char *name) {
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), nullptr);
    xcb_atom_t atom = reply != nullptr ? reply->atom : XCB_NONE;
    free(reply);
    return atom;
}

xcb_window_t make_window(xcb_connection_t *c, xcb_window_t *root) {
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    if (root != nullptr)
        *root = screen->root;
    return w;
}

// ---- the owner on --from -------------------------------------------------------

xcb_connection_t *from;
xcb_window_t owner_window;
xcb_atom_t a_clipboard, a_targets, a_utf8, a_text, a_string;
std::string owned_text;

void take(const std::string &text) {
    owned_text = text;
    xcb_set_selection_owner(from, owner_window, a_clipboard, XCB_CURRENT_TIME);
    xcb_flush(from);
}

std::string latin1_of(const std::string &utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size(); i++) {
        unsigned char c = (unsigned char)utf8[i];
        if (c < 0x80) {
            out += (char)c;
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
            out += (char)(((c & 0x03) << 6) | ((unsigned char)utf8[++i] & 0x3F));
        } else {
            out += '?';
            while (i + 1 < utf8.size() && ((unsigned char)utf8[i + 1] & 0xC0) == 0x80)
                i++;
        }
    }
    return out;
}

// The same answers as xsel.ClipboardOwner: its four targets, and a refusal
// for any other.
void answer(const xcb_selection_request_event_t *ev) {
    xcb_atom_t prop = ev->property != XCB_NONE ? ev->property : ev->target;
    if (ev->target == a_targets) {
        xcb_atom_t list[] = {a_targets, a_utf8, a_text, a_string};
        xcb_change_property(from, XCB_PROP_MODE_REPLACE, ev->requestor, prop, XCB_ATOM_ATOM, 32, 4,
                            list);
    } else if (ev->target == a_utf8 || ev->target == a_text) {
        xcb_change_property(from, XCB_PROP_MODE_REPLACE, ev->requestor, prop, a_utf8, 8,
                            (uint32_t)owned_text.size(), owned_text.data());
    } else if (ev->target == a_string) {
        std::string latin1 = latin1_of(owned_text);
        xcb_change_property(from, XCB_PROP_MODE_REPLACE, ev->requestor, prop, XCB_ATOM_STRING, 8,
                            (uint32_t)latin1.size(), latin1.data());
    } else {
        prop = XCB_NONE;
    }
    xcb_selection_notify_event_t notify;
    memset(&notify, 0, sizeof notify);
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = ev->time;
    notify.requestor = ev->requestor;
    notify.selection = ev->selection;
    notify.target = ev->target;
    notify.property = prop;
    xcb_send_event(from, 0, ev->requestor, XCB_EVENT_MASK_NO_EVENT, (const char *)&notify);
}

void serve_owner() {
    xcb_generic_event_t *ev;
    while ((ev = xcb_poll_for_event(from)) != nullptr) {
        if ((ev->response_type & 0x7F) == XCB_SELECTION_REQUEST)
            answer((const xcb_selection_request_event_t *)ev);
        free(ev);
    }
    xcb_flush(from);
}

// ---- the watch on --to -----------------------------------------------------------

xcb_connection_t *to;
xcb_window_t watch_window;
xcb_atom_t w_clipboard, w_utf8, w_prop;
uint8_t owner_notify;

struct Watch {
    int expecting;
    std::string expected;
    uint64_t last_change; // the latest owner change
    uint64_t converting;  // when the pending conversion was asked (0: none)
    int again;            // an owner change came while converting
    uint64_t retry_at;    // when to ask again after a refusal (0: not)
    uint64_t arrived;     // the change that brought the text
    uint64_t confirmed;   // the text read back
    int retries;
} watch;

void convert(uint64_t now) {
    watch.converting = now;
    xcb_convert_selection(to, watch_window, w_clipboard, w_utf8, w_prop, XCB_CURRENT_TIME);
    xcb_flush(to);
}

void on_converted(const xcb_selection_notify_event_t *ev, uint64_t now) {
    watch.converting = 0;
    bool same = false;
    if (ev->property != XCB_NONE) {
        xcb_get_property_reply_t *reply = xcb_get_property_reply(
            to,
            xcb_get_property(to, 0, watch_window, w_prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 20),
            nullptr);
        if (reply != nullptr) {
            int n = xcb_get_property_value_length(reply);
            same = reply->format == 8 && (size_t)n == watch.expected.size() &&
                   memcmp(xcb_get_property_value(reply), watch.expected.data(), (size_t)n) == 0;
        }
        free(reply);
    }
    if (same) {
        watch.arrived = watch.last_change;
        watch.confirmed = now;
    } else if (watch.again) {
        watch.again = 0;
        convert(now);
    } else if (watch.last_change != 0) {
        watch.retry_at = now + RETRY_DELAY_NS;
    }
}

void serve_watch() {
    xcb_generic_event_t *ev;
    while ((ev = xcb_poll_for_event(to)) != nullptr) {
        uint64_t now = now_ns();
        uint8_t type = ev->response_type & 0x7F;
        bool waiting = watch.expecting && watch.arrived == 0;
        if (type == owner_notify && waiting) {
            watch.last_change = now;
            if (watch.converting != 0)
                watch.again = 1;
            else
                convert(now);
        } else if (type == XCB_SELECTION_NOTIFY && watch.converting != 0 && waiting) {
            on_converted((const xcb_selection_notify_event_t *)ev, now);
        }
        free(ev);
    }
    xcb_flush(to);
}

void poll_watch(uint64_t now) {
    if (!watch.expecting || watch.arrived != 0)
        return;
    if ((watch.converting != 0 && now - watch.converting > CONVERT_PATIENCE_NS) ||
        (watch.retry_at != 0 && now >= watch.retry_at)) {
        watch.retries++;
        watch.retry_at = 0;
        convert(now);
    }
}

// ---- commands --------------------------------------------------------------------

std::string input;
uint64_t copy_t0, copy_deadline;

void report() {
    printf("copied %llu %llu %llu %d\n", (unsigned long long)copy_t0,
           (unsigned long long)watch.arrived, (unsigned long long)watch.confirmed, watch.retries);
    fflush(stdout);
    watch.expecting = 0;
}

// Handles the whole lines read so far; false on "quit".
bool commands(uint64_t wait_ns) {
    size_t end;
    while ((end = input.find('\n')) != std::string::npos) {
        std::string line = input.substr(0, end);
        input.erase(0, end + 1);
        if (line == "quit")
            return false;
        if (line.compare(0, 5, "copy ") == 0) {
            watch = Watch();
            watch.expecting = 1;
            watch.expected = line.substr(5);
            take(watch.expected);
            copy_t0 = now_ns();
            copy_deadline = copy_t0 + wait_ns;
        }
    }
    return true;
}

xcb_connection_t *open_display(const char *name) {
    xcb_connection_t *c = xcb_connect(name, nullptr);
    if (xcb_connection_has_error(c)) {
        fprintf(stderr, "instrument_x11: cannot open the X display %s\n", name);
        exit(1);
    }
    return c;
}

int usage() {
    fprintf(stderr, "usage: instrument_x11 --from DISPLAY --to DISPLAY [--wait-ms N]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    const char *from_name = nullptr, *to_name = nullptr;
    long wait_ms = 3000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--from") == 0)
            from_name = argv[i + 1];
        else if (strcmp(argv[i], "--to") == 0)
            to_name = argv[i + 1];
        else if (strcmp(argv[i], "--wait-ms") == 0)
            wait_ms = atol(argv[i + 1]);
        else
            return usage();
    }
    if (from_name == nullptr || to_name == nullptr || wait_ms <= 0)
        return usage();

    from = open_display(from_name);
    owner_window = make_window(from, nullptr);
    a_clipboard = intern(from, "CLIPBOARD");
    a_targets = intern(from, "TARGETS");
    a_utf8 = intern(from, "UTF8_STRING");
    a_text = intern(from, "TEXT");
    a_string = intern(from, "STRING");
    xcb_flush(from);

    to = open_display(to_name);
    const xcb_query_extension_reply_t *fixes = xcb_get_extension_data(to, &xcb_xfixes_id);
    if (fixes == nullptr || !fixes->present) {
        fprintf(stderr, "instrument_x11: display %s has no XFIXES\n", to_name);
        return 1;
    }
    owner_notify = (uint8_t)(fixes->first_event + XCB_XFIXES_SELECTION_NOTIFY);
    free(xcb_xfixes_query_version_reply(to, xcb_xfixes_query_version(to, 5, 0), nullptr));
    xcb_window_t root;
    watch_window = make_window(to, &root);
    w_clipboard = intern(to, "CLIPBOARD");
    w_utf8 = intern(to, "UTF8_STRING");
    w_prop = intern(to, "TAVLON_BENCH_PASTE");
    xcb_xfixes_select_selection_input(to, root, w_clipboard,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    xcb_flush(to);
    printf("ready\n");
    fflush(stdout);

    uint64_t wait_ns = (uint64_t)wait_ms * 1000000u;
    for (;;) {
        serve_owner();
        serve_watch();
        uint64_t now = now_ns();
        poll_watch(now);
        if (watch.expecting && (watch.confirmed != 0 || now >= copy_deadline))
            report();
        if (xcb_connection_has_error(from) || xcb_connection_has_error(to)) {
            fprintf(stderr, "instrument_x11: an X connection broke\n");
            return 1;
        }
        // While a copy waits, the retries' moments bound the sleep.
        int timeout = -1;
        if (watch.expecting) {
            uint64_t next = copy_deadline;
            if (watch.converting != 0 && watch.converting + CONVERT_PATIENCE_NS < next)
                next = watch.converting + CONVERT_PATIENCE_NS;
            if (watch.retry_at != 0 && watch.retry_at < next)
                next = watch.retry_at;
            timeout = next > now ? (int)((next - now) / 1000000u) + 1 : 0;
        }
        struct pollfd fds[3] = {{xcb_get_file_descriptor(from), POLLIN, 0},
                                {xcb_get_file_descriptor(to), POLLIN, 0},
                                {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 3, timeout) < 0 && errno != EINTR)
            return 1;
        if (fds[2].revents & (POLLIN | POLLHUP)) {
            char buffer[4096];
            ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0)
                return 0;
            input.append(buffer, (size_t)n);
            if (!commands(wait_ns))
                return 0;
        }
    }
}
