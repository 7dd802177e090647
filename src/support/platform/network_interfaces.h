#pragma once

#include <string>
#include <vector>

namespace pellora {

// The IPv4 addresses of this computer's interfaces that are up and can do multicast, loopback
// left out, in the system's order. Empty when the list cannot be read.
std::vector<std::string> system_interface_addresses();

// The IPv4 addresses the system's own host table lists for `host` beyond what a name lookup
// gives: on Windows every adapter's address under the computer's name; nothing elsewhere.
std::vector<std::string> host_table_addresses(const std::string& host);

}  // namespace pellora
