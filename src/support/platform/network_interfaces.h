#pragma once

#include <string>
#include <vector>

namespace pellora {

// The IPv4 addresses of this computer's interfaces that are up and can do multicast, loopback
// left out, in the system's order. Empty when the list cannot be read.
std::vector<std::string> system_interface_addresses();

}  // namespace pellora
