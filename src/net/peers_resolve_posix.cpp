// The peers' resolver on POSIX: one thread that looks the names up with
// getaddrinfo, so the event loop never waits on DNS.
//
// The thread sleeps on a condition variable until a request comes; it then
// resolves the request's names, publishes the answers and sleeps for the
// wait that peers_resolve_wait_ms gives for them (or until the next
// request), and resolves again. Names and answers cross under one mutex; the
// lookups run outside it. A round overtaken by a newer request is thrown
// away: its names may be gone from the list.
#include "net/peers.h"

#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

namespace {

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t wake;
bool started;

char names[PEERS_MAX][PEER_NAME_SIZE];
int name_count;
uint32_t request_serial;

PeerResolution answers[PEERS_MAX];
int answer_count;
bool answers_new;

int system_lookup(const char *name, uint32_t *address, char *error_text, size_t size) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *list = nullptr;
    int err = getaddrinfo(name, nullptr, &hints, &list);
    if (err != 0) {
        snprintf(error_text, size, "%s", gai_strerror(err));
        return err;
    }
    int result = EAI_NODATA;
    snprintf(error_text, size, "no IPv4 address");
    for (const struct addrinfo *a = list; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr != nullptr) {
            *address = ((const struct sockaddr_in *)a->ai_addr)->sin_addr.s_addr;
            error_text[0] = '\0';
            result = 0;
            break;
        }
    }
    freeaddrinfo(list);
    return result;
}

PeerLookup lookup = system_lookup;

void wait_for(struct timespec *until) {
    if (until == nullptr) {
        pthread_cond_wait(&wake, &lock);
    } else {
        pthread_cond_timedwait(&wake, &lock, until);
    }
}

void *resolve_on_worker(void *) {
    pthread_mutex_lock(&lock);
    for (;;) {
        while (name_count == 0) {
            wait_for(nullptr);
        }
        uint32_t serial = request_serial;
        int count = name_count;
        char mine[PEERS_MAX][PEER_NAME_SIZE];
        memcpy(mine, names, sizeof mine);
        PeerLookup look = lookup;
        pthread_mutex_unlock(&lock);

        PeerResolution results[PEERS_MAX];
        memset(results, 0, sizeof results);
        for (int i = 0; i < count; i++) {
            memcpy(results[i].name, mine[i], PEER_NAME_SIZE);
            results[i].error =
                look(mine[i], &results[i].address, results[i].error_text, PEER_ERROR_SIZE);
        }
        uint32_t wait_ms = peers_resolve_wait_ms(results, count);

        pthread_mutex_lock(&lock);
        if (serial != request_serial) {
            continue;
        }
        memcpy(answers, results, sizeof answers);
        answer_count = count;
        answers_new = true;
        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += wait_ms / 1000;
        until.tv_nsec += (long)(wait_ms % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000L;
        }
        while (serial == request_serial) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec > until.tv_sec ||
                (now.tv_sec == until.tv_sec && now.tv_nsec >= until.tv_nsec)) {
                break;
            }
            wait_for(&until);
        }
    }
    return nullptr;
}

// Started at the first request that has names; the wait's clock is the
// monotonic one, which a change of the wall clock does not move.
bool start_worker() {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&wake, &attributes);
    pthread_condattr_destroy(&attributes);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, resolve_on_worker, nullptr) != 0) {
        return false;
    }
    pthread_detach(thread);
    return true;
}

} // namespace

void peers_resolver_request(const char (*request)[PEER_NAME_SIZE], int count) {
    if (count > PEERS_MAX) {
        count = PEERS_MAX;
    }
    pthread_mutex_lock(&lock);
    if (count > 0) {
        memcpy(names, request, (size_t)count * PEER_NAME_SIZE);
    }
    name_count = count;
    request_serial++;
    answers_new = false;
    if (!started && count > 0) {
        started = start_worker();
    }
    if (started) {
        pthread_cond_signal(&wake);
    }
    pthread_mutex_unlock(&lock);
}

int peers_resolver_take(PeerResolution *out) {
    pthread_mutex_lock(&lock);
    int count = -1;
    if (answers_new) {
        count = answer_count;
        memcpy(out, answers, (size_t)count * sizeof answers[0]);
        answers_new = false;
    }
    pthread_mutex_unlock(&lock);
    return count;
}

void peers_resolver_set_lookup(PeerLookup replacement) {
    pthread_mutex_lock(&lock);
    lookup = replacement != nullptr ? replacement : system_lookup;
    pthread_mutex_unlock(&lock);
}
