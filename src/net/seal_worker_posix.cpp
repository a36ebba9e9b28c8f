// Key derivations off the event loop: one detached thread per derivation
// (they are rare: one per start in sealed mode). The thread owns its job
// until it writes the job's pointer into the pipe; from then on only the
// loop's thread touches it. A pointer is smaller than PIPE_BUF, so each
// write arrives whole and the loop never reads half a pointer.
#include "net/seal_worker_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "diag/debug_log.h"
#include "net/seal_key.h"

namespace {

int pipe_fds[2] = {-1, -1};

void *derive(void *argument) {
    SealKeyJob *job = (SealKeyJob *)argument;
    seal_key_derive(job);
    ssize_t written;
    do {
        written = write(pipe_fds[1], &job, sizeof job);
    } while (written < 0 && errno == EINTR);
    return nullptr;
}

int spawn(SealKeyJob *job) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return -1;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int result = pthread_create(&thread, &attributes, derive, job);
    pthread_attr_destroy(&attributes);
    return result == 0 ? 0 : -1;
}

} // namespace

int seal_worker_start() {
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        debug_log("seal_worker_start: no pipe, the key is derived in the loop\n");
        return -1;
    }
    // Only the reading end is non-blocking: a worker's write never fails.
    fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    seal_key_set_spawner(spawn);
    return 0;
}

int seal_worker_fd() {
    return pipe_fds[0];
}

void seal_worker_readable() {
    SealKeyJob *job;
    while (read(pipe_fds[0], &job, sizeof job) == (ssize_t)sizeof job)
        seal_key_finished(job);
}
