// The control point: "lock" (flock, held for the program's life; the
// kernel drops it when the process ends, however it ends) and "status"
// (a unix stream socket). The socket is made only while the lock is held,
// so a stale socket file left by a killed instance is simply replaced.
#include "app/control_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

enum { REPORT_SIZE = 16384, ERROR_SIZE = 200, ANSWERS_PER_WAKE = 8 };

int lock_fd = -1;
int listen_fd = -1;
ControlReport report_writer;
char socket_path[CONTROL_PATH_SIZE];
char error_text[ERROR_SIZE];

int path_in(const char *dir, const char *name, char *out) {
    int n = snprintf(out, CONTROL_PATH_SIZE, "%s/%s", dir, name);
    return n > 0 && n < CONTROL_PATH_SIZE ? 0 : -1;
}

int fail(const char *what) {
    snprintf(error_text, sizeof error_text, "%s: %s", what, strerror(errno));
    return -1;
}

} // namespace

int control_open(const char *dir, ControlReport report) {
    char lock_path[CONTROL_PATH_SIZE];
    if (path_in(dir, "lock", lock_path) != 0 || path_in(dir, "status", socket_path) != 0) {
        errno = ENAMETOOLONG;
        return fail(dir);
    }
    lock_fd = open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0)
        return fail(lock_path);
    if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(lock_fd);
        lock_fd = -1;
        if (err == EWOULDBLOCK)
            return 1;
        errno = err;
        return fail(lock_path);
    }
    report_writer = report;
    if (report == nullptr)
        return 0;
    unlink(socket_path);
    listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd < 0)
        return fail("socket");
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, socket_path, strlen(socket_path) + 1);
    if (bind(listen_fd, (struct sockaddr *)&address, sizeof address) != 0 ||
        listen(listen_fd, 4) != 0) {
        fail(socket_path);
        close(listen_fd);
        listen_fd = -1;
        return -1;
    }
    return 0;
}

int control_fd() {
    return listen_fd;
}

// A client that does not read gets what fits in the socket's buffer (the
// write is non-blocking): the loop never waits for it.
void control_readable() {
    for (int i = 0; i < ANSWERS_PER_WAKE; i++) {
        int client = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0)
            return;
        static char report[REPORT_SIZE];
        size_t n = report_writer(report, sizeof report);
        ssize_t written = send(client, report, n, MSG_NOSIGNAL);
        (void)written;
        close(client);
    }
}

void control_close() {
    if (listen_fd >= 0) {
        close(listen_fd);
        unlink(socket_path);
    }
    listen_fd = -1;
    if (lock_fd >= 0)
        close(lock_fd);
    lock_fd = -1;
}

int control_query(const char *dir) {
    char path[CONTROL_PATH_SIZE];
    if (path_in(dir, "status", path) != 0) {
        errno = ENAMETOOLONG;
        return fail(dir);
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail("socket");
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path, strlen(path) + 1);
    if (connect(fd, (struct sockaddr *)&address, sizeof address) != 0) {
        fail(path);
        close(fd);
        return -1;
    }
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        fwrite(buffer, 1, (size_t)n, stdout);
    close(fd);
    fflush(stdout);
    return 0;
}

const char *control_error() {
    return error_text;
}
