// mDNS datagrams from anyone on the local network: the message, name and TXT parsers, the
// search loop's bookkeeping and the candidate rules must neither crash nor hang on any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <stdexcept>
#include <string>

#include "discovery/mdns_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);

    // A name read from inside the data always moves the offset forward.
    for (const std::size_t offset : {std::size_t{0}, std::size_t{12}, size / 2}) {
        const auto [name, end] = pellora::parse_dns_name(bytes, offset);
        if (offset < size && end <= offset) {
            std::abort();
        }
    }
    (void)pellora::parse_txt_record(bytes, size);

    pellora::DeviceMap devices;
    std::set<std::string> queried;
    const auto names = pellora::handle_mdns_datagram(devices, queried, "192.168.1.50", bytes);
    // What the search loop would send next must be a well-formed one-question query.
    for (const std::string& name : names) {
        try {
            const auto query = pellora::create_mdns_query(name, 255);
            const auto parsed = pellora::parse_mdns_response(query);
            if (!parsed || parsed->header.questions != 1 || !parsed->records.empty()) {
                std::abort();
            }
        } catch (const std::length_error&) {
        }
    }
    pellora::DeviceMap merged;
    pellora::merge_device_maps(merged, std::move(devices));
    (void)pellora::build_candidates(merged, {"192.168.1.10"});
    return 0;
}
