// Start-up, event loop and shutdown of the Linux program `tavlon`.
//
// The order matters as in the Windows program: the settings first (the log
// switch and every size depend on them), then the instance lock (a second
// instance ends before it touches the display or the port), the display,
// and the transport last, so that nothing is received before a received
// text can be put on the clipboard.
//
// One thread, one poll: the X connection, the UDP socket, the address watch,
// the tick's timerfd, a signalfd for SIGTERM, SIGINT and SIGHUP (which end
// the loop cleanly), the status socket and the pipe of the key derivation. The timerfd is armed
// only while a tick has work (ticker_wake), so an idle program sleeps in poll with no timeout at
// all.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "app/control_posix.h"
#include "content/copy_status.h"
#include "content/serve.h"
#include "content/sockets_posix.h"
#include "clip/board.h"
#include "clip/exchange_posix.h"
#include "clip/selection_wayland.h"
#include "clip/selection_x11.h"
#include "config/settings.h"
#include "diag/debug_log.h"
#include "diag/trace.h"
#include "net/frame.h"
#include "net/reach.h"
#include "net/reach_posix.h"
#include "net/seal_worker_posix.h"
#include "net/status.h"
#include "net/transport_posix.h"
#include "shell/tick_work.h"
#include "shell/ticker.h"

namespace {

const char PROGRAM[] = "tavlon";

enum { EXIT_OK = 0, EXIT_FAILURE_ = 1, EXIT_USAGE = 2 };

const char HELP[] =
    "Usage: tavlon [OPTION]...\n"
    "Keeps the text clipboard of this desktop (Wayland or X11) in step with the\n"
    "other PCs of the LAN that run Tavlon (Windows or Linux).\n"
    "\n"
    "  --config FILE  read the settings from FILE instead of\n"
    "                 $XDG_CONFIG_HOME/tavlon/Tavlon.ini\n"
    "  --backend wayland|x11\n"
    "                 use this clipboard; by default Wayland's (data-control)\n"
    "                 when WAYLAND_DISPLAY is set and the compositor offers it,\n"
    "                 else X11's through DISPLAY\n"
    "  --status       print what the running instance has seen, and exit\n"
    "  --help         print this help, and exit\n"
    "  --version      print the version, and exit\n"
    "\n"
    "The settings are those of the Windows program, in section [Tavlon Settings]:\n"
    "NUM_TcpipPort, STR_PassWord, NUM_ClpTextLen, NUM_DontSendTime, NUM_DebugLog...\n"
    "With NUM_DebugLog=1 the log goes to $XDG_STATE_HOME/tavlon/log.txt.\n"
    "SIGTERM or SIGINT ends the program.\n"
    "\n"
    "Exit status: 0 on success (also when another instance already runs),\n"
    "1 on failure, 2 for a wrong command line.\n";

struct Options {
    const char *config;
    const char *backend; // "wayland", "x11" or null: chosen at start
    int status;
};

void say(const char *format, const char *a = "", const char *b = "") {
    fprintf(stderr, "%s: ", PROGRAM);
    fprintf(stderr, format, a, b);
    fputc('\n', stderr);
}

// 0 to go on, else the exit code (+1) of an option that ends the program.
int parse(int argc, char **argv, Options *options) {
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (strcmp(arg, "--help") == 0) {
            fputs(HELP, stdout);
            return EXIT_OK + 1;
        }
        if (strcmp(arg, "--version") == 0) {
            printf("%s %s\n", PROGRAM, TAVLON_VERSION);
            return EXIT_OK + 1;
        }
        if (strcmp(arg, "--status") == 0) {
            options->status = 1;
        } else if (strcmp(arg, "--config") == 0) {
            if (i + 1 >= argc) {
                say("option '--config' needs a file name");
                fprintf(stderr, "Try '%s --help'.\n", PROGRAM);
                return EXIT_USAGE + 1;
            }
            options->config = argv[++i];
        } else if (strncmp(arg, "--config=", 9) == 0) {
            options->config = arg + 9;
        } else if (strcmp(arg, "--backend") == 0 || strncmp(arg, "--backend=", 10) == 0) {
            const char *name = arg[9] == '=' ? arg + 10 : i + 1 < argc ? argv[++i] : "";
            if (strcmp(name, "wayland") != 0 && strcmp(name, "x11") != 0) {
                say("option '--backend' takes wayland or x11");
                fprintf(stderr, "Try '%s --help'.\n", PROGRAM);
                return EXIT_USAGE + 1;
            }
            options->backend = name;
        } else {
            say("unknown option '%s'", arg);
            fprintf(stderr, "Try '%s --help'.\n", PROGRAM);
            return EXIT_USAGE + 1;
        }
    }
    return 0;
}

// $VAR when it is an absolute path, else $HOME/fallback (XDG base directories).
std::string xdg_dir(const char *var, const char *fallback) {
    const char *value = getenv(var);
    if (value != nullptr && value[0] == '/')
        return value;
    const char *home = getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/" + fallback;
}

// The directory for the lock and the status socket: $XDG_RUNTIME_DIR/tavlon,
// or, where the session has no runtime directory, one of our own in /tmp.
std::string runtime_dir() {
    const char *value = getenv("XDG_RUNTIME_DIR");
    if (value != nullptr && value[0] == '/')
        return std::string(value) + "/tavlon";
    return "/tmp/tavlon-" + std::to_string((unsigned)getuid());
}

// mkdir -p with mode 0700 for the parts it makes; 0 or -1.
int make_dirs(const std::string &path) {
    for (size_t at = 1; at <= path.size(); at++) {
        if (at == path.size() || path[at] == '/') {
            std::string part = path.substr(0, at);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
                return -1;
        }
    }
    return 0;
}

// A file that exists but cannot be read gives the defaults, and one line
// says so; a missing default file is a first start and says nothing.
void check_readable(const char *path, bool named) {
    struct stat info;
    if (stat(path, &info) != 0) {
        if (named || errno != ENOENT)
            say("cannot read %s: %s; using the defaults", path, strerror(errno));
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        say("cannot read %s: %s; using the defaults", path, "not a regular file");
        return;
    }
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        say("cannot read %s: %s; using the defaults", path, strerror(errno));
        return;
    }
    fclose(file);
}

// 64 random bits for the sender id; the clock and the process id where the
// kernel has none to give (a restart still gets another id).
uint64_t random_bits() {
    uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) == (ssize_t)sizeof bits)
        return bits;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (uint64_t)now.tv_nsec << 32 ^ (uint64_t)now.tv_sec ^ (uint64_t)getpid() << 16;
}

// The status report of `--status`: what the Windows program's status window
// shows, the interfaces as they are now.
size_t status_text(char *out, size_t capacity) {
    reach_follow();
    StatusTime now = status_time_now();
    size_t n = status_format(out, capacity, &now, "\n");
    if (n < capacity)
        n += copy_status_format(out + n, capacity - n, "\n");
    const BoardBackend *board = exchange_board();
    if (board != nullptr && n < capacity) {
        bool wayland = board == &board_wayland;
        const char *value = getenv(wayland ? "WAYLAND_DISPLAY" : "DISPLAY");
        int more = snprintf(out + n, capacity - n, "\nクリップボード: %s (%s%s%s=%s)\n",
                            board->name, wayland ? wayland_protocol() : "", wayland ? ", " : "",
                            wayland ? "WAYLAND_DISPLAY" : "DISPLAY", value != nullptr ? value : "");
        if (more > 0)
            n += (size_t)more < capacity - n ? (size_t)more : capacity - n - 1;
    }
    return n;
}

const char *env_or_empty(const char *name) {
    const char *value = getenv(name);
    return value != nullptr ? value : "";
}

// Opens the clipboard backend: the forced one, else Wayland's where
// WAYLAND_DISPLAY is set and its compositor offers data-control, else X11's.
// Every failure says one line; null when none could be opened.
const BoardBackend *open_board(const char *forced) {
    bool wayland_set = env_or_empty("WAYLAND_DISPLAY")[0] != '\0';
    bool display_set = env_or_empty("DISPLAY")[0] != '\0';
    if (forced == nullptr && !wayland_set && !display_set) {
        say("no desktop to watch: neither WAYLAND_DISPLAY nor DISPLAY is set");
        return nullptr;
    }
    bool x11_forced = forced != nullptr && strcmp(forced, "x11") == 0;
    if (!x11_forced && (forced != nullptr || wayland_set)) {
        if (exchange_open(&board_wayland) == 0)
            return &board_wayland;
        if (forced != nullptr || !display_set) {
            fprintf(stderr, "%s: %s (WAYLAND_DISPLAY=%s%s)\n", PROGRAM, board_wayland.error(),
                    env_or_empty("WAYLAND_DISPLAY"), forced != nullptr ? "" : ", no DISPLAY");
            return nullptr;
        }
        // GNOME, say: its X clipboard through XWayland is the one left.
        fprintf(stderr, "%s: %s; using X11 through XWayland (DISPLAY=%s)\n", PROGRAM,
                board_wayland.error(), env_or_empty("DISPLAY"));
    }
    if (exchange_open(&board_x11) == 0)
        return &board_x11;
    say("%s (DISPLAY=%s)", board_x11.error(), env_or_empty("DISPLAY"));
    return nullptr;
}

// What may keep the tick running (shell/tick_work.h).
const TickPendingQuery TICK_QUERIES[] = {exchange_pending};

void tick_proc() {
    exchange_tick();
    if (!tick_work_left(TICK_QUERIES, (int)(sizeof TICK_QUERIES / sizeof TICK_QUERIES[0])))
        ticker_pause();
}

int signal_descriptor() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        return -1;
    return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

enum Slot {
    SLOT_BOARD,
    SLOT_SOCKET,
    SLOT_WATCH,
    SLOT_TICK,
    SLOT_SIGNAL,
    SLOT_CONTROL,
    SLOT_SEAL,
    SLOT_REPEAT,
    SLOT_COUNT
};

// Runs until a signal ends it (0) or the display is lost (-1).
int run_loop(const BoardBackend *board, int signal_fd) {
    // The fixed descriptors, then those of content/sockets_posix.h.
    struct pollfd fds[SLOT_COUNT + CONTENT_POLL_MAX];
    for (;;) {
        if (board->dispatch() != 0)
            return -1;
        fds[SLOT_BOARD].fd = board->fd();
        fds[SLOT_SOCKET].fd = transport_fd();
        fds[SLOT_WATCH].fd = reach_watch_fd();
        fds[SLOT_TICK].fd = ticker_fd();
        fds[SLOT_SIGNAL].fd = signal_fd;
        fds[SLOT_CONTROL].fd = control_fd();
        fds[SLOT_SEAL].fd = seal_worker_fd();
        fds[SLOT_REPEAT].fd = transport_repeat_fd();
        for (struct pollfd &p : fds) {
            p.events = POLLIN;
            p.revents = 0;
        }
        int content = content_poll_fill(fds + SLOT_COUNT, CONTENT_POLL_MAX);
        if (poll(fds, (nfds_t)(SLOT_COUNT + content), -1) < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (fds[SLOT_SIGNAL].revents & POLLIN) {
            struct signalfd_siginfo info;
            if (read(signal_fd, &info, sizeof info) == (ssize_t)sizeof info) {
                debug_log("tavlon: signal %u, ending\n", (unsigned)info.ssi_signo);
                return 0;
            }
        }
        if (fds[SLOT_BOARD].revents & (POLLERR | POLLHUP))
            return -1;
        if (fds[SLOT_BOARD].revents & POLLIN && board->dispatch() != 0)
            return -1;
        if (fds[SLOT_SOCKET].revents & POLLIN)
            transport_readable();
        if (fds[SLOT_WATCH].revents & POLLIN)
            reach_watch_readable();
        if (fds[SLOT_TICK].revents & POLLIN)
            ticker_expired();
        if (fds[SLOT_CONTROL].revents & POLLIN)
            control_readable();
        if (fds[SLOT_SEAL].revents & POLLIN)
            seal_worker_readable();
        if (fds[SLOT_REPEAT].revents & POLLIN)
            transport_repeat_expired();
        content_poll_handle(fds + SLOT_COUNT, content);
    }
}

} // namespace

int main(int argc, char **argv) {
    Options options = {nullptr, nullptr, 0};
    int done = parse(argc, argv, &options);
    if (done != 0)
        return done - 1;

    std::string control = runtime_dir();
    if (options.status) {
        if (control_query(control.c_str()) != 0) {
            say("no running instance answers (%s)", control_error());
            return EXIT_FAILURE_;
        }
        return EXIT_OK;
    }

    std::string ini = options.config != nullptr
                          ? std::string(options.config)
                          : xdg_dir("XDG_CONFIG_HOME", ".config") + "/tavlon/Tavlon.ini";
    check_readable(ini.c_str(), options.config != nullptr);
    if (settings_set_ini_file(ini.c_str()) != 0) {
        say("the settings path %s is too long; using the defaults", ini.c_str());
        settings_set_ini_file("/nonexistent/Tavlon.ini");
    }
    read_settings();

    std::string state = xdg_dir("XDG_STATE_HOME", ".local/state") + "/tavlon";
    debug_log_set_file((state + "/log.txt").c_str());
    debug_log_enable(NUM_DebugLog);
    if (NUM_DebugLog != 0) {
        if (make_dirs(state) != 0)
            say("cannot make %s: %s", state.c_str(), strerror(errno));
        debug_log_reset();
    }

    // The benchmarks' timestamps (diag/trace.h); nothing when unset.
    if (trace_start() != 0)
        say("cannot write the trace to %s: %s", getenv("TAVLON_TRACE"), strerror(errno));

    signal(SIGPIPE, SIG_IGN);
    int signal_fd = signal_descriptor();
    if (signal_fd < 0) {
        say("cannot watch for signals: %s", strerror(errno));
        return EXIT_FAILURE_;
    }

    if (make_dirs(control) != 0) {
        say("cannot make %s: %s", control.c_str(), strerror(errno));
        return EXIT_FAILURE_;
    }
    int lock = control_open(control.c_str(), status_text);
    if (lock == 1) {
        say("already running (see %s --status)", PROGRAM);
        return EXIT_OK;
    }
    if (lock != 0) {
        say("%s", control_error());
        return EXIT_FAILURE_;
    }

    const BoardBackend *board = open_board(options.backend);
    if (board == nullptr) {
        control_close();
        return EXIT_FAILURE_;
    }
    debug_log("tavlon: clipboard %s\n", board->name);
    if (ticker_start(tick_proc) != 0) {
        say("cannot make a timer: %s", strerror(errno));
        control_close();
        return EXIT_FAILURE_;
    }
    frame_sender_start(random_bits());
    seal_worker_start();
    init_transport(ClipBoardRecvCallBackFunc);
    if (open_transport() != 0) {
        char port[16];
        snprintf(port, sizeof port, "%u", (unsigned)((uint32_t)NUM_TcpipPort & 0xFFFFu));
        say("cannot open UDP port %s: %s", port, transport_error());
        control_close();
        return EXIT_FAILURE_;
    }
    // Content beyond one datagram: read up to the limit, served over TCP on
    // the same port while offers are on (a classic-only wire opens no TCP
    // port). Without the listening socket nothing is offered.
    ServeRules rules = {NUM_ContentLimitKB, NUM_SendFrames, NUM_Sealed, 0};
    if (NUM_ContentLimitKB > 0)
        board_set_read_limit((size_t)NUM_ContentLimitKB * 1024u);
    if (serve_offers_wanted(&rules) &&
        content_listen((uint16_t)((uint32_t)NUM_TcpipPort & 0xFFFFu)) != 0)
        say("cannot open TCP port for content: %s; long texts and pictures are not offered",
            content_error());
    debug_log("tavlon: ready\n");

    int result = run_loop(board, signal_fd);
    trace_stop();

    content_close();
    l_close_transport();
    ticker_stop();
    board->close();
    control_close();
    close(signal_fd);
    if (result != 0) {
        say("lost the connection to the %s", board->desktop);
        return EXIT_FAILURE_;
    }
    return EXIT_OK;
}
