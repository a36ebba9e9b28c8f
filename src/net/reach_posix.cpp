// The system side of reach on Linux: getifaddrs for the listing, and an
// rtnetlink socket that the kernel writes to whenever an IPv4 address or a
// link changes. The event loop polls that socket, so an idle program is
// never woken by it; a change raises a flag, and the next send or receive
// lists again (reach_follow) before it goes on.
#include "net/reach.h"
#include "net/reach_posix.h"

#include <errno.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "diag/debug_log.h"

namespace {

enum { NETLINK_BUFFER_SIZE = 8192 };

ReachInterface listing[REACH_MAX_INTERFACES];
int listing_count;
int watch_fd = -1;
int change_pending;

void log_targets() {
    for (int i = 0; i < reach_target_count(); i++) {
        uint32_t target = reach_target(i);
        const unsigned char *b = (const unsigned char *)&target;
        const ReachInterface *entry = reach_target_interface(i);
        debug_log("reach_refresh: send to %u.%u.%u.%u (%s)\n", b[0], b[1], b[2], b[3],
                  entry != nullptr ? entry->name : "no interface");
    }
}

} // namespace

// An interface counts as up when it is up and has its carrier (IFF_RUNNING),
// as Windows' operational state says.
int reach_refresh() {
    listing_count = 0;
    ReachSource source = REACH_GETIFADDRS;
    struct ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) {
        if (reach_source() != REACH_NOT_LISTED)
            debug_log("reach_refresh: getifaddrs failed: %s\n", strerror(errno));
        source = REACH_NOT_LISTED;
    }
    for (struct ifaddrs *a = all; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET ||
            listing_count >= REACH_MAX_INTERFACES)
            continue;
        uint32_t address = ((const struct sockaddr_in *)a->ifa_addr)->sin_addr.s_addr;
        if (address == 0)
            continue;
        ReachInterface *entry = &listing[listing_count++];
        memset(entry, 0, sizeof *entry);
        snprintf(entry->name, sizeof entry->name, "%s", a->ifa_name);
        entry->address = address;
        entry->mask = a->ifa_netmask != nullptr
                          ? ((const struct sockaddr_in *)a->ifa_netmask)->sin_addr.s_addr
                          : 0xFFFFFFFFu;
        entry->up = (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING);
        entry->loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    }
    if (all != nullptr)
        freeifaddrs(all);
    int changed = reach_set_interfaces(listing, listing_count, source);
    if (changed)
        log_targets();
    return changed;
}

int reach_watch() {
    if (watch_fd >= 0)
        return 0;
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    struct sockaddr_nl local;
    memset(&local, 0, sizeof local);
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
    if (bind(fd, (struct sockaddr *)&local, sizeof local) != 0) {
        debug_log("reach_watch: no address watch: %s\n", strerror(errno));
        close(fd);
        return -1;
    }
    watch_fd = fd;
    return 0;
}

int reach_watching() {
    return watch_fd >= 0;
}

int reach_change_pending() {
    int pending = change_pending;
    change_pending = 0;
    return pending;
}

int reach_follow() {
    if (reach_watching() && !reach_change_pending())
        return 0;
    return reach_refresh();
}

int reach_watch_fd() {
    return watch_fd;
}

// A socket whose queue overflowed (ENOBUFS) lost news: that is a change too.
void reach_watch_readable() {
    char buffer[NETLINK_BUFFER_SIZE];
    for (;;) {
        ssize_t n = recv(watch_fd, buffer, sizeof buffer, 0);
        if (n > 0 || (n < 0 && errno == ENOBUFS)) {
            change_pending = 1;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
}
