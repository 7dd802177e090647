#pragma once
// A minimal SNMP v1/v2c client: GetRequest and GetNextRequest built in BER by hand, sent over
// UDP first as SNMPv1 and then as SNMPv2c, and the variable bindings read out of the first
// usable GetResponse. No MIB and no SNMP library; every failure ends in "no result".

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pellora {

using SnmpBytes = std::vector<std::uint8_t>;
// An OID given as dotted text ("1.3.6.1.2.1.1.5.0", leading "." allowed), a symbolic name
// ("sysDescr", "sysName", "sysLocation"), or ready BER content bytes (without tag and length).
using SnmpOid = std::variant<std::string, SnmpBytes>;
// (OID as dotted text with a leading ".", value as text).
using SnmpResult = std::pair<std::string, std::string>;

constexpr std::uint8_t SNMP_GET = 0xA0, SNMP_GET_NEXT = 0xA1, SNMP_GET_RESPONSE = 0xA2;

// Symbolic names accepted in place of an OID (MIB-II system group), mapped to BER contents.
const std::map<std::string, SnmpBytes>& snmp_oids();

// BER length bytes; empty for a length above 65535, which this client never encodes.
SnmpBytes encode_length(std::size_t l);

// Dotted OID text to BER content bytes; empty when the text is not a dotted list of decimal
// arcs (or a single arc above 255, which has no raw-byte form).
SnmpBytes encode_oid_string(std::string_view oid_str);

// BER content bytes to dotted text with a leading "."; empty text for no bytes. An arc whose
// last base-128 digit is missing (a cut datagram) is left out.
std::string decode_oid(std::span<const std::uint8_t> oid_bytes);

// The BER length at `idx`: (value, bytes the length field took). (0, 0) when `idx` is past the
// end or the long form is cut short; (0, 1) for the indefinite form and lengths over two bytes.
std::pair<std::size_t, std::size_t> _decode_len(std::span<const std::uint8_t> data,
                                                std::size_t idx);

// The request datagram for one version byte (0 = v1, 1 = v2c); empty when it cannot be built
// (an OID text that is not an OID, or a part longer than 65535 bytes).
SnmpBytes build_snmp_request(const std::vector<SnmpOid>& oids, std::uint8_t pdu_tag,
                             std::uint8_t version, std::string_view community);

// The variable bindings of a GetResponse, or nullopt when the reply is not one or holds none.
// Reading stops at the first binding that is malformed or cut short; those before it are kept.
std::optional<std::vector<SnmpResult>> parse_snmp_response(std::span<const std::uint8_t> reply);

// Sends the request as SNMPv1, then as SNMPv2c, each attempt waiting up to `timeout` seconds for
// a usable reply from `ip` (an IPv4 address or a host name resolved to one). Gives up early when
// this thread's stop scope is stopped. Never throws.
std::optional<std::vector<SnmpResult>> _snmp_request(
    const std::string& ip, const std::vector<SnmpOid>& oids, std::uint8_t pdu_tag,
    const std::string& community = "public", std::uint16_t port = 161, double timeout = 2.0);

// The value text of the first binding of a GET.
std::optional<std::string> snmp_get(const std::string& ip, const SnmpOid& oid,
                                    const std::string& community = "public",
                                    std::uint16_t port = 161, double timeout = 2.0);

// The first binding of a GETNEXT: the next OID and its value.
std::optional<SnmpResult> snmp_get_next(const std::string& ip, const SnmpOid& oid,
                                        const std::string& community = "public",
                                        std::uint16_t port = 161, double timeout = 2.0);

}  // namespace pellora
