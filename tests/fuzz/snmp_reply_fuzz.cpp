// SNMP replies from any host that answers on the network: the reply reader, the length and OID
// decoders must neither crash nor read outside the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "discovery/snmp_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);

    if (const auto results = pellora::parse_snmp_response(bytes)) {
        if (results->empty()) {
            std::abort();  // "no bindings" is nullopt, never an empty list
        }
    }

    for (const std::size_t idx : {std::size_t{0}, std::size_t{1}, size / 2, size}) {
        const auto [value, used] = pellora::_decode_len(bytes, idx);
        if (used > 3 || value > 0xFFFF || (used > 0 && idx + used > size)) {
            std::abort();
        }
    }

    const std::string oid = pellora::decode_oid(bytes);
    if (size > 0 && (oid.empty() || oid.front() != '.')) {
        std::abort();
    }

    // The input as the OID of a request whose PDU is turned into a GetResponse: the reader must
    // give back exactly that one binding with its NULL value.
    const pellora::SnmpBytes request = pellora::build_snmp_request(
        {pellora::SnmpBytes(data, data + size)}, pellora::SNMP_GET, 0, "public");
    if (!request.empty()) {
        pellora::SnmpBytes reply = request;
        const std::size_t pdu_at = 1 + pellora::_decode_len(reply, 1).second + 3 + 8;
        reply.at(pdu_at) = pellora::SNMP_GET_RESPONSE;
        const auto results = pellora::parse_snmp_response(reply);
        if (!results || results->size() != 1 || results->front().first != oid ||
            results->front().second != "None") {
            std::abort();
        }
    }

    (void)pellora::encode_oid_string(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
