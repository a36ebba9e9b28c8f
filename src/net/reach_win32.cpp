// The system side of reach on Windows: listing the IPv4 interfaces, and a
// small thread that waits for address changes.
//
// Listing: GetAdaptersAddresses first (it knows whether an interface is up),
// GetAdaptersInfo when that fails. Wine 8 fails the former with 13 when
// GAA_FLAG_INCLUDE_PREFIX is asked and the default route has no gateway,
// and Windows XP gives no on-link prefix length without that flag, so the
// flag stays and the older call stands in. Both are bound at their first use
// (diag/late_dll.h).
//
// Watching: NotifyAddrChange is a stub under Wine 8 (it never signals);
// SIO_ADDRESS_LIST_CHANGE, overlapped on a socket of its own (never bound,
// nothing is sent on it), signals its event on Windows and Wine alike.
// Nobody waits on the event: the next send, receive or status refresh on
// the GUI thread looks at it (reach_change_pending) and lists again before
// it goes on, so an idle program is never woken by the watch, and no thread
// is kept for it (under Wine each thread holds about 1 MiB resident). The
// request is made on the GUI thread, which lives as long as the program: a
// thread's pending requests end with it.
#include "net/reach.h"

#include <winsock2.h>
#include <iphlpapi.h>
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "diag/balance.h"
#include "diag/debug_log.h"
#include "diag/fault.h"
#include "diag/late_dll.h"
#include "net/winsock_late.h"

namespace {

#ifndef SIO_ADDRESS_LIST_CHANGE
#define SIO_ADDRESS_LIST_CHANGE 0x28000017
#endif

enum {
    LIST_BUFFER_SIZE = 16 * 1024,
    LIST_TRIES = 3,
    GAA_FLAGS = GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                GAA_FLAG_SKIP_DNS_SERVER
};

typedef ULONG(WINAPI *GetAdaptersAddressesCall)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);
typedef DWORD(WINAPI *GetAdaptersInfoCall)(PIP_ADAPTER_INFO, PULONG);
typedef int(WINAPI *WSAIoctlCall)(SOCKET, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD,
                                  LPWSAOVERLAPPED, LPWSAOVERLAPPED_COMPLETION_ROUTINE);

ReachInterface listing[REACH_MAX_INTERFACES];
int listing_count;

volatile LONG change_pending;
int listed; // reach_refresh has run
volatile LONG watch_armed;
int watch_tried; // reach_watch has run
WSAIoctlCall watch_ioctl;
SOCKET watch_socket = INVALID_SOCKET;
HANDLE watch_event;
WSAOVERLAPPED watch_overlapped;

// The two listings, each bound on its own: a system may have the older one
// only.
const char *const ADDRESSES_NAMES[] = {"GetAdaptersAddresses"};
const char *const INFO_NAMES[] = {"GetAdaptersInfo"};
LateEntry addresses_entry[1];
LateEntry info_entry[1];
LateDll addresses_dll = {"iphlpapi.dll", nullptr, ADDRESSES_NAMES, 1, addresses_entry, 0};
LateDll info_dll = {"iphlpapi.dll", nullptr, INFO_NAMES, 1, info_entry, 0};

// A heap block for a listing, grown as the call asks; null when none.
void *list_buffer(ULONG size) {
    void *block = HeapAlloc(GetProcessHeap(), 0, size);
    if (block != nullptr) {
        balance_take(BALANCE_HEAP);
    }
    return block;
}

void list_free(void *block) {
    if (block != nullptr) {
        HeapFree(GetProcessHeap(), 0, block);
        balance_give(BALANCE_HEAP);
    }
}

void add_entry(const char *name, uint32_t address, uint32_t mask, int up, int loopback) {
    if (listing_count >= REACH_MAX_INTERFACES || address == 0) {
        return;
    }
    ReachInterface *entry = &listing[listing_count++];
    memset(entry, 0, sizeof *entry);
    snprintf(entry->name, sizeof entry->name, "%s", name);
    entry->address = address;
    entry->mask = mask;
    entry->up = up;
    entry->loopback = loopback;
}

uint32_t mask_of_length(unsigned length) {
    uint32_t host = length == 0 ? 0 : length >= 32 ? 0xFFFFFFFFu : ~0u << (32 - length);
    return htonl(host);
}

// The on-link prefix of a unicast address: its own field where the record
// has it (Vista on), else the longest listed prefix that holds the address.
unsigned prefix_length_of(const IP_ADAPTER_ADDRESSES *adapter, const IP_ADAPTER_UNICAST_ADDRESS *u,
                          uint32_t address) {
    if (u->Length >= sizeof(IP_ADAPTER_UNICAST_ADDRESS_LH)) {
        return ((const IP_ADAPTER_UNICAST_ADDRESS_LH *)u)->OnLinkPrefixLength;
    }
    unsigned best = 32;
    int found = 0;
    for (const IP_ADAPTER_PREFIX *p = adapter->FirstPrefix; p != nullptr; p = p->Next) {
        const struct sockaddr_in *net = (const struct sockaddr_in *)p->Address.lpSockaddr;
        if (net == nullptr || net->sin_family != AF_INET || p->PrefixLength > 32) {
            continue;
        }
        uint32_t mask = mask_of_length(p->PrefixLength);
        if ((address & mask) == (net->sin_addr.s_addr & mask) && p->PrefixLength > 0 &&
            (!found || p->PrefixLength > best)) {
            best = p->PrefixLength;
            found = 1;
        }
    }
    return best;
}

// 0 when listed, else the call's error.
ULONG list_adapters_addresses() {
    int err;
    if (fault_hit("GetAdaptersAddresses", &err)) {
        return (ULONG)err;
    }
    GetAdaptersAddressesCall call = (GetAdaptersAddressesCall)late_dll_entry(&addresses_dll, 0);
    if (call == nullptr) {
        return ERROR_PROC_NOT_FOUND;
    }
    ULONG size = LIST_BUFFER_SIZE;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    IP_ADAPTER_ADDRESSES *list = nullptr;
    for (int i = 0; i < LIST_TRIES && result == ERROR_BUFFER_OVERFLOW; i++) {
        list_free(list);
        list = (IP_ADAPTER_ADDRESSES *)list_buffer(size);
        if (list == nullptr) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        result = call(AF_INET, GAA_FLAGS, nullptr, list, &size);
    }
    if (result == NO_ERROR) {
        for (IP_ADAPTER_ADDRESSES *a = list; a != nullptr; a = a->Next) {
            char name[REACH_NAME_SIZE];
            if (a->FriendlyName == nullptr ||
                WideCharToMultiByte(CP_ACP, 0, a->FriendlyName, -1, name, sizeof name, nullptr,
                                    nullptr) == 0) {
                snprintf(name, sizeof name, "%s", a->AdapterName != nullptr ? a->AdapterName : "");
            }
            for (IP_ADAPTER_UNICAST_ADDRESS *u = a->FirstUnicastAddress; u != nullptr;
                 u = u->Next) {
                const struct sockaddr_in *in = (const struct sockaddr_in *)u->Address.lpSockaddr;
                if (in == nullptr || in->sin_family != AF_INET) {
                    continue;
                }
                uint32_t address = in->sin_addr.s_addr;
                add_entry(name, address, mask_of_length(prefix_length_of(a, u, address)),
                          a->OperStatus == IfOperStatusUp, a->IfType == IF_TYPE_SOFTWARE_LOOPBACK);
            }
        }
    }
    list_free(list);
    return result;
}

ULONG list_adapters_info() {
    int err;
    if (fault_hit("GetAdaptersInfo", &err)) {
        return (ULONG)err;
    }
    GetAdaptersInfoCall call = (GetAdaptersInfoCall)late_dll_entry(&info_dll, 0);
    if (call == nullptr) {
        return ERROR_PROC_NOT_FOUND;
    }
    ULONG size = LIST_BUFFER_SIZE;
    DWORD result = ERROR_BUFFER_OVERFLOW;
    IP_ADAPTER_INFO *list = nullptr;
    for (int i = 0; i < LIST_TRIES && result == ERROR_BUFFER_OVERFLOW; i++) {
        list_free(list);
        list = (IP_ADAPTER_INFO *)list_buffer(size);
        if (list == nullptr) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        result = call(list, &size);
    }
    if (result == NO_ERROR) {
        // No state here: a disconnected adapter shows as 0.0.0.0, which
        // add_entry leaves out.
        for (IP_ADAPTER_INFO *a = list; a != nullptr; a = a->Next) {
            for (IP_ADDR_STRING *s = &a->IpAddressList; s != nullptr; s = s->Next) {
                add_entry(a->Description, inet_addr(s->IpAddress.String),
                          inet_addr(s->IpMask.String), 1, a->Type == MIB_IF_TYPE_LOOPBACK);
            }
        }
    }
    list_free(list);
    return result;
}

void log_targets() {
    for (int i = 0; i < reach_target_count(); i++) {
        uint32_t target = reach_target(i);
        const unsigned char *b = (const unsigned char *)&target;
        const ReachInterface *entry = reach_target_interface(i);
        debug_log("reach_refresh: send to %u.%u.%u.%u (%s)\n", b[0], b[1], b[2], b[3],
                  entry != nullptr ? entry->name : "no interface");
    }
}

// Asks for the next change; 1 when the request is pending (or already
// done), 0 when the system refused it.
int arm_watch(WSAIoctlCall ioctl, SOCKET s, WSAOVERLAPPED *overlapped, HANDLE event) {
    memset(overlapped, 0, sizeof *overlapped);
    ResetEvent(event);
    overlapped->hEvent = event;
    DWORD bytes = 0;
    return ioctl(s, SIO_ADDRESS_LIST_CHANGE, nullptr, 0, nullptr, 0, &bytes, overlapped, nullptr) !=
               SOCKET_ERROR ||
           WSAGetLastError() == WSA_IO_PENDING;
}

// Watching ended: every send and receive lists first from now on. The
// socket closed ends a request still pending before its event goes.
void end_watch() {
    InterlockedExchange(&watch_armed, 0);
    InterlockedExchange(&change_pending, 1);
    if (watch_socket != INVALID_SOCKET) {
        closesocket(watch_socket);
        watch_socket = INVALID_SOCKET;
        balance_give(BALANCE_SOCKET);
    }
    if (watch_event != nullptr) {
        CloseHandle(watch_event);
        watch_event = nullptr;
        balance_give(BALANCE_HANDLE);
    }
}

} // namespace

int reach_refresh() {
    listed = 1;
    listing_count = 0;
    ReachSource source = REACH_ADAPTERS_ADDRESSES;
    ULONG err = list_adapters_addresses();
    if (err != NO_ERROR) {
        listing_count = 0;
        ULONG info_err = list_adapters_info();
        source = REACH_ADAPTERS_INFO;
        if (info_err != NO_ERROR) {
            listing_count = 0;
            source = REACH_NOT_LISTED;
        }
        if (reach_source() != source) {
            debug_log("reach_refresh: GetAdaptersAddresses failed (%lu)\n", (unsigned long)err);
            if (source == REACH_NOT_LISTED) {
                debug_log("reach_refresh: GetAdaptersInfo failed (%lu)\n", (unsigned long)info_err);
            }
        }
    }
    int changed = reach_set_interfaces(listing, listing_count, source);
    if (changed) {
        log_targets();
    }
    return changed;
}

int reach_watch() {
    if (watch_tried) {
        return reach_watching() ? 0 : -1;
    }
    int err;
    watch_ioctl = (WSAIoctlCall)winsock_ioctl();
    if (fault_hit("reach_watch", &err) || watch_ioctl == nullptr) {
        return -1;
    }
    watch_tried = 1;
    watch_socket = socket(AF_INET, SOCK_DGRAM, 0);
    if (watch_socket != INVALID_SOCKET) {
        balance_take(BALANCE_SOCKET);
    }
    watch_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (watch_event != nullptr) {
        balance_take(BALANCE_HANDLE);
    }
    if (watch_socket == INVALID_SOCKET || watch_event == nullptr ||
        !arm_watch(watch_ioctl, watch_socket, &watch_overlapped, watch_event)) {
        end_watch();
        return -1;
    }
    // A change before the first listing is that listing's: reach_follow
    // always lists the first time.
    InterlockedExchange(&watch_armed, 1);
    return 0;
}

int reach_watching() {
    return watch_armed != 0;
}

// The next request is made before the change is reported: a change that
// comes while the caller lists is then reported again, never lost between
// two requests.
int reach_change_pending() {
    if (watch_armed && WaitForSingleObject(watch_event, 0) == WAIT_OBJECT_0) {
        if (!arm_watch(watch_ioctl, watch_socket, &watch_overlapped, watch_event)) {
            end_watch();
        }
        InterlockedExchange(&change_pending, 1);
    }
    return InterlockedExchange(&change_pending, 0) != 0;
}

// The first call always lists: the watch only reports changes after it was
// armed, and it may be armed before anything was listed.
int reach_follow() {
    if (listed && reach_watching() && !reach_change_pending()) {
        return 0;
    }
    return reach_refresh();
}
