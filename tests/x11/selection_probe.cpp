// A test host for a clipboard backend alone (clip/board.h), without the
// exchange and without any socket: the X11 one on the display of $DISPLAY,
// or with --wayland first the Wayland one of $WAYLAND_DISPLAY:
//   selection_probe read TYPE FILE [LIMIT]   waits for a copy by another
//       program, lists its targets (into FILE.targets, one a line), reads
//       TYPE into FILE (at most LIMIT bytes, 16 MB unless given, plus the
//       one byte that tells more was there), and ends: 0, or 3 when the
//       owner refused TYPE.
//   selection_probe own [--text F] [--html F] [--png F]   owns CLIPBOARD
//       with those files as one copy and serves it until another program
//       takes the clipboard (0).
// Each prints "ready" on stdout once it listens or owns.
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "clip/board.h"
#include "clip/selection_wayland.h"
#include "clip/selection_x11.h"
#include "shell/ticker.h"

namespace {

const BoardBackend *board = &board_x11;
const char *read_type;
std::string out_file;
int result = -1; // the exit code once the read ended
int copies_heard;

void on_copied() {
    copies_heard++;
    if (read_type != nullptr && copies_heard == 1)
        board->list();
}

void on_listed(const char *const *types, int count) {
    FILE *f = fopen((out_file + ".targets").c_str(), "w");
    for (int i = 0; f != nullptr && i < count; i++)
        fprintf(f, "%s\n", types[i]);
    if (f != nullptr)
        fclose(f);
    board->read(read_type);
}

void on_read(const unsigned char *data, size_t size) {
    if (data == nullptr) {
        result = 3;
        return;
    }
    FILE *f = fopen(out_file.c_str(), "wb");
    result = f != nullptr && fwrite(data, 1, size, f) == size && fclose(f) == 0 ? 0 : 1;
}

void on_alive() {}

const BoardEvents EVENTS = {on_copied, on_listed, on_read, on_alive};

void tick() {
    board->tick();
    if (!board->pending())
        ticker_pause();
}

int read_file(const char *path, ContentBundle *bundle, int kind) {
    FILE *f = fopen(path, "rb");
    if (f == nullptr)
        return -1;
    std::string data;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        data.append(buffer, n);
    fclose(f);
    return bundle_set(bundle, kind, data.data(), (uint32_t)data.size());
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[1], "--wayland") == 0) {
        board = &board_wayland;
        argc--;
        argv++;
    }
    bool reading = argc >= 4 && strcmp(argv[1], "read") == 0;
    if (!reading && !(argc >= 2 && strcmp(argv[1], "own") == 0)) {
        fprintf(stderr, "usage: selection_probe [--wayland] read TYPE FILE [LIMIT] | own "
                        "[--text F] [--html F] [--png F]\n");
        return 2;
    }
    ContentBundle copy;
    memset(&copy, 0, sizeof copy);
    if (reading) {
        read_type = argv[2];
        out_file = argv[3];
        // The program's default limit unless one is given: 16 MB.
        board_set_read_limit(argc > 4 ? (size_t)strtoul(argv[4], nullptr, 10) : (size_t)16 << 20);
    } else {
        for (int i = 2; i + 1 < argc; i += 2) {
            int kind = strcmp(argv[i], "--text") == 0   ? CONTENT_TEXT
                       : strcmp(argv[i], "--html") == 0 ? CONTENT_HTML
                       : strcmp(argv[i], "--png") == 0  ? CONTENT_IMAGE
                                                        : 0;
            if (kind == 0 || read_file(argv[i + 1], &copy, kind) != 0) {
                fprintf(stderr, "selection_probe: bad argument %s %s\n", argv[i], argv[i + 1]);
                return 2;
            }
        }
    }
    if (board->open(&EVENTS) != 0) {
        fprintf(stderr, "selection_probe: %s\n", board->error());
        return 1;
    }
    if (ticker_start(tick) != 0)
        return 1;
    if (!reading) {
        board->own(&copy);
        bundle_free(&copy);
    }
    board->dispatch();
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        if (board->dispatch() != 0)
            return 1;
        if (reading && result >= 0)
            return result;
        // Owning: the first copy by another program ends the run once every
        // transfer under way is finished.
        if (!reading && copies_heard > 0 && !board->pending())
            return 0;
        struct pollfd fds[2] = {{board->fd(), POLLIN, 0}, {ticker_fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            return 1;
        if (fds[1].revents & POLLIN)
            ticker_expired();
    }
}
