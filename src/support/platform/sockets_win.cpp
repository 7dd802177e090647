#include "support/platform/sockets.h"

#include <winsock2.h>

namespace pellora {

int make_listener_exclusive(std::uintptr_t socket) {
    BOOL one = TRUE;
    if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&one), sizeof one) != 0) {
        return ::WSAGetLastError();
    }
    return 0;
}

bool means_port_taken(int error_number) {
    return error_number == WSAEADDRINUSE || error_number == WSAEACCES;
}

// Leaves the socket as it is, so callers need no platform check.
void share_port_with_others(std::uintptr_t) {}

bool has_bytes_waiting(std::uintptr_t socket) {
    u_long waiting = 0;
    return ioctlsocket(static_cast<SOCKET>(socket), FIONREAD, &waiting) == 0 && waiting > 0;
}

}  // namespace pellora
