// Winsock 2's WSAIoctl, bound late for the transport and the address watch.
// Opens no socket.
#include "net/winsock_late.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "diag/fault.h"

namespace {

// A test that makes "LoadLibrary" fail (for COM, WIC or CNG) leaves the
// sockets' ioctl bound, and what is bound is ws2_32's own WSAIoctl.
TEST(WinsockLate, TheIoctlIsWs2sOwnWhateverLoadLibraryDoes) {
    fault_reset();
    ASSERT_EQ(0, fault_arm("LoadLibrary", 1, ERROR_MOD_NOT_FOUND, -1));
    LateEntry bound = winsock_ioctl();
    EXPECT_EQ(0, fault_calls("LoadLibrary"));
    fault_reset();
    HMODULE ws2 = GetModuleHandleA("ws2_32.dll");
    ASSERT_NE(nullptr, ws2) << "bound from ws2_32.dll, which stays loaded";
    EXPECT_EQ((void *)GetProcAddress(ws2, "WSAIoctl"), (void *)bound);
    EXPECT_EQ(bound, winsock_ioctl()) << "the same entry at every call";
}

} // namespace
