// windows.h (through winsock2.h) must come before iphlpapi.h; the blank line keeps the
// formatter from sorting them.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>

#include "support/platform/network_interfaces.h"

namespace pellora {

std::vector<std::string> system_interface_addresses() {
    std::vector<std::string> addresses;
    constexpr ULONG FLAGS =
        GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // Both input and output: on overflow the call stores the size it needs here, and the next
    // round resizes the buffer to it.
    ULONG size = 16384;
    std::vector<unsigned char> buffer;
    ULONG status = ERROR_BUFFER_OVERFLOW;
    // The list can grow between the size query and the call; a few rounds settle it.
    for (int attempt = 0; attempt < 4 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        status = GetAdaptersAddresses(
            AF_INET, FLAGS, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    // Also taken when the fourth round still overflows; the list is then empty rather than
    // partial.
    if (status != NO_ERROR) {
        return addresses;
    }
    // The entries and the addresses they point to all lie inside the buffer, so it must stay alive
    // and unresized during the walk.
    for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
         adapter != nullptr; adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp || (adapter->Flags & IP_ADAPTER_NO_MULTICAST) ||
            adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) {
            continue;
        }
        // One adapter may carry several addresses, and each becomes an entry of its own.
        for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
             unicast = unicast->Next) {
            const sockaddr* address = unicast->Address.lpSockaddr;
            if (address == nullptr || address->sa_family != AF_INET) {
                continue;
            }
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
            char text[INET_ADDRSTRLEN] = {};
            if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) != nullptr) {
                addresses.emplace_back(text);
            }
        }
    }
    return addresses;
}

std::vector<std::string> host_table_addresses(const std::string& host) {
    std::vector<std::string> addresses;
    // The entry belongs to Winsock and a later lookup on the same thread may overwrite it, so the
    // addresses are copied out at once. Winsock must already be started; a failed lookup gives
    // null and thus an empty list.
    if (const hostent* entry = gethostbyname(host.c_str());
        entry != nullptr && entry->h_addrtype == AF_INET && entry->h_length == 4) {
        for (char** item = entry->h_addr_list; *item != nullptr; ++item) {
            // Read as unsigned, since a byte of 0xC0 has to print as 192 and not as -64. The bytes
            // are in network order, so the first one is the leftmost number.
            const auto* b = reinterpret_cast<const unsigned char*>(*item);
            addresses.push_back(std::to_string(b[0]) + "." + std::to_string(b[1]) + "." +
                                std::to_string(b[2]) + "." + std::to_string(b[3]));
        }
    }
    return addresses;
}

}  // namespace pellora
