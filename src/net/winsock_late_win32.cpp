#include "net/winsock_late.h"

namespace {

const char *const IOCTL_NAMES[] = {"WSAIoctl"};
LateEntry ioctl_entry[1];
// No seam of its own: the callers have theirs ("reach_watch",
// "SIO_UDP_CONNRESET").
LateDll ws2 = {"ws2_32.dll", nullptr, IOCTL_NAMES, 1, ioctl_entry, 0};

} // namespace

LateEntry winsock_ioctl() {
    return late_dll_entry(&ws2, 0);
}
