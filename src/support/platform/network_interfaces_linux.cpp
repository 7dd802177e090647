/*
 * Walks the system's interface list and turns the fitting IPv4 entries into dotted text. The host
 * table lookup has nothing to add here and returns an empty list.
 */
#include "support/platform/network_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace pellora {

std::vector<std::string> system_interface_addresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return addresses;
    }
    for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        const unsigned flags = item->ifa_flags;
        // An entry can come without an address, so the null test must precede the family test.
        if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET ||
            !(flags & IFF_UP) || !(flags & IFF_MULTICAST) || (flags & IFF_LOOPBACK)) {
            continue;
        }
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) != nullptr) {
            addresses.emplace_back(text);
        }
    }
    // The texts are copies, so the list can go.
    freeifaddrs(list);
    return addresses;
}

std::vector<std::string> host_table_addresses(const std::string&) {
    return {};
}

}  // namespace pellora
