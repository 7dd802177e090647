#include "support/platform/sockets.h"

#include <cerrno>

#include <sys/ioctl.h>
#include <sys/socket.h>

namespace pellora {

int make_listener_exclusive(std::uintptr_t socket) {
    int one = 1;
    if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        return errno;
    }
    return 0;
}

bool means_port_taken(int error_number) {
    return error_number == EADDRINUSE;
}

// The option counts only when set before bind; a refusal by the system is ignored.
void share_port_with_others(std::uintptr_t socket) {
#ifdef SO_REUSEPORT
    int one = 1;
    (void)::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
#else
    (void)socket;
#endif
}

bool has_bytes_waiting(std::uintptr_t socket) {
    int waiting = 0;
    return ::ioctl(static_cast<int>(socket), FIONREAD, &waiting) == 0 && waiting > 0;
}

}  // namespace pellora
