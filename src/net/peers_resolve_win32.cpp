// The peers' resolver on Win32: one worker thread that looks the names up,
// so the window's thread never waits on DNS.
//
// getaddrinfo lives in ws2_32 (the program itself speaks Winsock 1.1 through
// wsock32), so it is bound at its first use (diag/late_dll.h), with
// freeaddrinfo: the two or neither. Where they are missing,
// gethostbyname stands in, whose answer Winsock keeps per thread.
//
// The thread waits on an auto-reset event until a request comes; it then
// resolves the request's names, publishes the answers and waits for the
// time that peers_resolve_wait_ms gives for them (or the next request), and
// resolves again. Names and answers cross under one critical section; the
// lookups run outside it. A round overtaken by a newer request is thrown
// away: its names may be gone from the list.
#include "net/peers.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "diag/fault.h"
#include "diag/late_dll.h"

namespace {

typedef int(WSAAPI *GetAddrInfoCall)(const char *, const char *, const struct addrinfo *,
                                     struct addrinfo **);
typedef void(WSAAPI *FreeAddrInfoCall)(struct addrinfo *);

enum { GET_ADDRINFO, FREE_ADDRINFO, ADDRINFO_CALLS };
const char *const ADDRINFO_NAMES[ADDRINFO_CALLS] = {"getaddrinfo", "freeaddrinfo"};
LateEntry addrinfo_entries[ADDRINFO_CALLS];
// No seam of its own: "no_getaddrinfo" stands for a system without them.
LateDll addrinfo_dll = {"ws2_32.dll", nullptr, ADDRINFO_NAMES, ADDRINFO_CALLS, addrinfo_entries, 0};

CRITICAL_SECTION lock;
HANDLE wake;
bool started;

char names[PEERS_MAX][PEER_NAME_SIZE];
int name_count;
uint32_t request_serial;

PeerResolution answers[PEERS_MAX];
int answer_count;
bool answers_new;

const char *error_name(int err) {
    switch (err) {
    case WSAHOST_NOT_FOUND:
        return "WSAHOST_NOT_FOUND";
    case WSATRY_AGAIN:
        return "WSATRY_AGAIN";
    case WSANO_RECOVERY:
        return "WSANO_RECOVERY";
    case WSANO_DATA:
        return "WSANO_DATA";
    case WSANOTINITIALISED:
        return "WSANOTINITIALISED";
    default:
        return "";
    }
}

int fail(int err, char *error_text, size_t size) {
    snprintf(error_text, size, "%s", error_name(err));
    return err;
}

int system_lookup(const char *name, uint32_t *address, char *error_text, size_t size) {
    int err;
    if (fault_hit("getaddrinfo", &err)) {
        return fail(err, error_text, size);
    }
    GetAddrInfoCall get = nullptr;
    FreeAddrInfoCall release = nullptr;
    if (late_dll_bind(&addrinfo_dll) == 0 && !fault_hit("no_getaddrinfo", &err)) {
        get = (GetAddrInfoCall)addrinfo_entries[GET_ADDRINFO];
        release = (FreeAddrInfoCall)addrinfo_entries[FREE_ADDRINFO];
    }
    if (get == nullptr || release == nullptr) {
        struct hostent *entry = gethostbyname(name);
        if (entry == nullptr) {
            return fail(WSAGetLastError(), error_text, size);
        }
        if (entry->h_addrtype != AF_INET || entry->h_addr_list[0] == nullptr) {
            return fail(WSANO_DATA, error_text, size);
        }
        memcpy(address, entry->h_addr_list[0], sizeof *address);
        error_text[0] = '\0';
        return 0;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *list = nullptr;
    err = get(name, nullptr, &hints, &list);
    if (err != 0) {
        return fail(err, error_text, size);
    }
    int result = fail(WSANO_DATA, error_text, size);
    for (const struct addrinfo *a = list; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr != nullptr) {
            *address = ((const struct sockaddr_in *)a->ai_addr)->sin_addr.s_addr;
            error_text[0] = '\0';
            result = 0;
            break;
        }
    }
    release(list);
    return result;
}

PeerLookup lookup = system_lookup;

DWORD WINAPI resolve_on_worker(LPVOID) {
    for (;;) {
        EnterCriticalSection(&lock);
        uint32_t serial = request_serial;
        int count = name_count;
        char mine[PEERS_MAX][PEER_NAME_SIZE];
        memcpy(mine, names, sizeof mine);
        PeerLookup look = lookup;
        LeaveCriticalSection(&lock);
        if (count == 0) {
            WaitForSingleObject(wake, INFINITE);
            continue;
        }

        PeerResolution results[PEERS_MAX];
        memset(results, 0, sizeof results);
        for (int i = 0; i < count; i++) {
            memcpy(results[i].name, mine[i], PEER_NAME_SIZE);
            results[i].error =
                look(mine[i], &results[i].address, results[i].error_text, PEER_ERROR_SIZE);
        }

        EnterCriticalSection(&lock);
        bool current = serial == request_serial;
        if (current) {
            memcpy(answers, results, sizeof answers);
            answer_count = count;
            answers_new = true;
        }
        LeaveCriticalSection(&lock);
        if (current) {
            // A request in the meantime has set the event: the wait ends at once.
            WaitForSingleObject(wake, peers_resolve_wait_ms(results, count));
        }
    }
}

} // namespace

void peers_resolver_request(const char (*request)[PEER_NAME_SIZE], int count) {
    if (count > PEERS_MAX) {
        count = PEERS_MAX;
    }
    // Requests come from the window's thread alone, so the first one may
    // make what the worker shares.
    if (!started && count == 0) {
        return;
    }
    if (!started) {
        InitializeCriticalSection(&lock);
        wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        int err;
        HANDLE thread = wake != nullptr && !fault_hit("resolver_thread", &err)
                            ? CreateThread(nullptr, 0, resolve_on_worker, nullptr, 0, nullptr)
                            : nullptr;
        if (thread == nullptr) {
            // No thread: names stay unresolved; addresses still work.
            DeleteCriticalSection(&lock);
            if (wake != nullptr) {
                CloseHandle(wake);
                wake = nullptr;
            }
            return;
        }
        CloseHandle(thread);
        started = true;
    }
    EnterCriticalSection(&lock);
    if (count > 0) {
        memcpy(names, request, (size_t)count * PEER_NAME_SIZE);
    }
    name_count = count;
    request_serial++;
    answers_new = false;
    LeaveCriticalSection(&lock);
    SetEvent(wake);
}

int peers_resolver_take(PeerResolution *out) {
    if (!started) {
        return -1;
    }
    EnterCriticalSection(&lock);
    int count = -1;
    if (answers_new) {
        count = answer_count;
        memcpy(out, answers, (size_t)count * sizeof answers[0]);
        answers_new = false;
    }
    LeaveCriticalSection(&lock);
    return count;
}

void peers_resolver_set_lookup(PeerLookup replacement) {
    PeerLookup chosen = replacement != nullptr ? replacement : system_lookup;
    if (!started) {
        lookup = chosen;
        return;
    }
    EnterCriticalSection(&lock);
    lookup = chosen;
    LeaveCriticalSection(&lock);
}
