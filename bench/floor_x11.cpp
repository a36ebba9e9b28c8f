// The floor of a copy between two X displays: what any clipboard sharer
// must do at least, and nothing more. It hears a new CLIPBOARD owner on its
// display (XFixes), asks it for UTF8_STRING, sends the bytes to its peer in
// one UDP datagram, and on a datagram owns CLIPBOARD with its bytes and
// serves them. No targets list, no hold-off, no timer, no log.
//
//   floor_x11 --port PORT --peer ADDRESS [--list]
//
// With --list it also asks the new owner for TARGETS, in the same flush as
// the text, and sends once both answers are in: the least a sharer that
// looks at the owner's list (for a password manager's hint) must do.
//
// Runs until SIGTERM or SIGINT. The benchmark starts one on each of two
// PCs of the virtual LAN and times it with the same X events as Tavlon; it
// notes the same timestamps as Tavlon (diag/trace.h, TAVLON_TRACE), so that
// the two break down alike.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <string>

#include "diag/trace.h"

namespace {

enum { DATAGRAM_MAX = 65507 };

xcb_connection_t *conn;
xcb_window_t window;
xcb_atom_t clipboard, utf8_string, targets, property, list_property;
bool with_list;
// With --list: what of the copy being read is in.
bool text_in, list_in;
std::string read_text;
uint8_t xfixes_event;
int sock = -1;
struct sockaddr_in peer;
std::string own_text;
unsigned char datagram[DATAGRAM_MAX];

xcb_atom_t intern(const char *name) {
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        conn, xcb_intern_atom(conn, 0, (uint16_t)strlen(name), name), nullptr);
    xcb_atom_t atom = reply != nullptr ? reply->atom : XCB_NONE;
    free(reply);
    return atom;
}

void on_owner(const xcb_xfixes_selection_notify_event_t *ev) {
    if (ev->owner == window || ev->owner == XCB_NONE)
        return;
    trace_mark(TRACE_OWNER_CHANGED);
    xcb_convert_selection(conn, window, clipboard, utf8_string, property, ev->selection_timestamp);
    if (with_list) {
        text_in = list_in = false;
        xcb_convert_selection(conn, window, clipboard, targets, list_property,
                              ev->selection_timestamp);
    }
}

void send_text(const void *data, size_t n) {
    trace_mark(TRACE_TEXT_READ);
    if (n > 0) {
        trace_mark(TRACE_SENDING);
        sendto(sock, data, n, 0, (struct sockaddr *)&peer, sizeof peer);
    }
}

void on_converted(const xcb_selection_notify_event_t *ev) {
    if (ev->property == XCB_NONE)
        return;
    bool list = ev->target == targets;
    xcb_get_property_reply_t *reply =
        xcb_get_property_reply(conn,
                               xcb_get_property(conn, 1, window, list ? list_property : property,
                                                XCB_GET_PROPERTY_TYPE_ANY, 0, DATAGRAM_MAX / 4),
                               nullptr);
    if (reply == nullptr)
        return;
    int n = xcb_get_property_value_length(reply);
    if (!with_list) {
        send_text(xcb_get_property_value(reply), (size_t)(n > 0 ? n : 0));
    } else {
        if (list) {
            list_in = true;
        } else {
            text_in = true;
            read_text.assign((const char *)xcb_get_property_value(reply), (size_t)(n > 0 ? n : 0));
        }
        if (text_in && list_in) {
            text_in = list_in = false;
            send_text(read_text.data(), read_text.size());
        }
    }
    free(reply);
}

void on_request(const xcb_selection_request_event_t *ev) {
    xcb_atom_t prop = ev->property != XCB_NONE ? ev->property : ev->target;
    bool served = true;
    if (ev->target == targets) {
        xcb_atom_t list[] = {targets, utf8_string};
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, ev->requestor, prop, XCB_ATOM_ATOM, 32, 2,
                            list);
    } else if (ev->target == utf8_string) {
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, ev->requestor, prop, utf8_string, 8,
                            (uint32_t)own_text.size(), own_text.data());
    } else {
        served = false;
    }
    xcb_selection_notify_event_t notify;
    memset(&notify, 0, sizeof notify);
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = ev->time;
    notify.requestor = ev->requestor;
    notify.selection = ev->selection;
    notify.target = ev->target;
    notify.property = served ? prop : XCB_NONE;
    xcb_send_event(conn, 0, ev->requestor, XCB_EVENT_MASK_NO_EVENT, (const char *)&notify);
    if (served && ev->target == utf8_string)
        trace_mark(TRACE_SERVED);
}

void on_datagram() {
    ssize_t n = recv(sock, datagram, sizeof datagram, 0);
    if (n <= 0)
        return;
    trace_mark(TRACE_RECEIVED);
    own_text.assign((const char *)datagram, (size_t)n);
    xcb_set_selection_owner(conn, window, clipboard, XCB_CURRENT_TIME);
    xcb_flush(conn);
    trace_mark(TRACE_OWNED);
}

int usage() {
    fprintf(stderr, "usage: floor_x11 --port PORT --peer ADDRESS [--list]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    int port = 0;
    const char *address = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--list") == 0)
            with_list = true;
        else if (i + 1 < argc && strcmp(argv[i], "--port") == 0)
            port = atoi(argv[++i]);
        else if (i + 1 < argc && strcmp(argv[i], "--peer") == 0)
            address = argv[++i];
        else
            return usage();
    }
    if (port <= 0 || port > 65535 || address == nullptr)
        return usage();
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, address, &peer.sin_addr) != 1)
        return usage();

    if (trace_start() != 0)
        fprintf(stderr, "floor_x11: cannot write the trace\n");
    conn = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn)) {
        fprintf(stderr, "floor_x11: cannot open the X display\n");
        return 1;
    }
    const xcb_query_extension_reply_t *fixes = xcb_get_extension_data(conn, &xcb_xfixes_id);
    if (fixes == nullptr || !fixes->present) {
        fprintf(stderr, "floor_x11: no XFIXES\n");
        return 1;
    }
    xfixes_event = fixes->first_event;
    free(xcb_xfixes_query_version_reply(conn, xcb_xfixes_query_version(conn, 5, 0), nullptr));
    clipboard = intern("CLIPBOARD");
    utf8_string = intern("UTF8_STRING");
    targets = intern("TARGETS");
    property = intern("FLOOR_CLIPBOARD");
    list_property = intern("FLOOR_TARGETS");
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    window = xcb_generate_id(conn);
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_xfixes_select_selection_input(conn, window, clipboard,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    xcb_flush(conn);

    sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in any;
    memset(&any, 0, sizeof any);
    any.sin_family = AF_INET;
    any.sin_port = htons((uint16_t)port);
    if (sock < 0 || bind(sock, (struct sockaddr *)&any, sizeof any) != 0) {
        fprintf(stderr, "floor_x11: cannot bind UDP port %d: %s\n", port, strerror(errno));
        return 1;
    }

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int signal_fd = signalfd(-1, &set, SFD_CLOEXEC);
    printf("floor_x11: ready\n");
    fflush(stdout);

    for (;;) {
        xcb_generic_event_t *ev;
        while ((ev = xcb_poll_for_event(conn)) != nullptr) {
            uint8_t type = ev->response_type & 0x7F;
            if (type == xfixes_event + XCB_XFIXES_SELECTION_NOTIFY)
                on_owner((const xcb_xfixes_selection_notify_event_t *)ev);
            else if (type == XCB_SELECTION_NOTIFY)
                on_converted((const xcb_selection_notify_event_t *)ev);
            else if (type == XCB_SELECTION_REQUEST)
                on_request((const xcb_selection_request_event_t *)ev);
            free(ev);
        }
        xcb_flush(conn);
        if (xcb_connection_has_error(conn))
            return 1;
        struct pollfd fds[3] = {
            {xcb_get_file_descriptor(conn), POLLIN, 0}, {sock, POLLIN, 0}, {signal_fd, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0 && errno != EINTR)
            return 1;
        if (fds[2].revents & POLLIN) {
            trace_stop();
            return 0;
        }
        if (fds[1].revents & POLLIN)
            on_datagram();
    }
}
