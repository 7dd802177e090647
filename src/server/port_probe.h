#pragma once
// Whether the scan-notification receiver could listen on its port now.
#include <string>

namespace pellora {

struct PortProbe {
    bool free = false;
    bool taken = false;   // another listener has it (as opposed to any other failure)
    std::string problem;  // the system's words when not free
};

// Binds and listens on 0.0.0.0:port as the receiver does (exclusively), then lets go at once.
PortProbe probe_notification_port(int port);

}  // namespace pellora
