// Winsock 2's WSAIoctl, which the sockets of Winsock 1.1 (wsock32, what the
// program speaks) take their ioctls beyond FIONBIO through: bound from
// ws2_32.dll at its first use (diag/late_dll.h), for the transport's
// SIO_UDP_CONNRESET and the address watch's SIO_ADDRESS_LIST_CHANGE.
#pragma once

#include "diag/late_dll.h"

// The bound WSAIoctl (the caller casts it to the system's type), or null
// when ws2_32.dll or its WSAIoctl cannot be had; asked again at each call
// until it is bound.
LateEntry winsock_ioctl();
