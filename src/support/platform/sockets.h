#pragma once
// Socket options whose meaning differs by system; sockets are given by their native handle.
#include <cstdint>

namespace pellora {

// Before bind: a second listener on the port is refused, while a restart may still bind at
// once. Windows lets SO_REUSEADDR take over a port in use, so there the exclusive option is
// set; POSIX refuses a second listener anyway and SO_REUSEADDR only lets the restart bind
// while the last run's closed connections wait out TIME_WAIT.
// Returns 0, or the system's error number.
int make_listener_exclusive(std::uintptr_t socket);

// Whether a bind or listen error means the port is taken: in use, or on Windows held with
// SO_EXCLUSIVEADDRUSE or reserved by the system (WSAEACCES).
bool means_port_taken(int error_number);

// Lets a UDP socket share its port with a system responder that allows it (SO_REUSEPORT where
// the system has it; nothing on Windows).
void share_port_with_others(std::uintptr_t socket);

// Whether bytes from the peer wait unread on a connected socket (false on any error, a closed
// socket included): a peer that has sent them is not silent, even before its reader ran.
bool has_bytes_waiting(std::uintptr_t socket);

}  // namespace pellora
