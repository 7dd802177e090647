#pragma once

// Printer discovery over multicast DNS: a small DNS encoder and parser of its own, the search
// loop on one interface and the merge of what every interface heard into printer candidates.
// Everything here is best-effort: nothing is thrown to the caller, an empty list is normal.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tsl/ordered_map.h>

namespace pellora {

// A TXT value: the text after the first "=", or true for a string without "=".
using TxtValue = std::variant<std::string, bool>;
using TxtMap = std::map<std::string, TxtValue>;

struct DnsHeader {
    std::uint16_t id = 0, flags = 0, questions = 0;
};

struct DnsRecord {
    std::string name;  // owner name, dotted, no trailing dot
    std::uint16_t type = 0;
    std::uint16_t rclass = 0;  // as received, cache-flush bit included
    std::uint32_t ttl = 0;
    // "A", "PTR", "TXT", "SRV", "TYPE<n>"; empty for an A or SRV record too short for its fields
    std::string type_name;
    std::string address;  // A
    std::string ptr;      // PTR
    TxtMap txt;           // TXT
    std::string target;   // SRV
    std::uint16_t port = 0;
};

struct DnsMessage {
    DnsHeader header;
    std::vector<DnsRecord> records;  // answer, authority and additional sections, in packet order
};

struct DeviceEntry {
    std::set<std::string> services;  // "IPP", "Printer", "PDL"
    std::vector<DnsMessage> responses;
};

// Device address -> entry, in order of first sighting.
using DeviceMap = tsl::ordered_map<std::string, DeviceEntry>;

struct PrinterCandidate {
    std::string name, ip, hostname;
    TxtMap properties;
};

// This computer's IPv4 addresses to search on (loopback left out), or the single address
// "0.0.0.0" (the default interface) when there is none.
std::vector<std::string> get_network_interfaces();

// `addresses` in order without those starting with "127." and without repeats; "0.0.0.0" when
// nothing is left. Host-name lookup results come first, the system's interface list after them.
std::vector<std::string> local_address_list(const std::vector<std::string>& addresses);

// A one-question query (ID 0, class IN, multicast answer) for `service_type`; qtype 12 (PTR)
// for service types, 255 (ANY) for service instances. The name is split at every ".".
// Throws std::length_error for a piece longer than 255 bytes, which no length byte can count.
std::vector<std::uint8_t> create_mdns_query(std::string_view service_type,
                                            std::uint16_t qtype = 12);

// The dotted name at `offset` (compression pointers followed, at most 5 jumps) and the offset
// just after it in its record. A damaged name keeps the labels read so far; never fails.
std::pair<std::string, std::size_t> parse_dns_name(std::span<const std::uint8_t> data,
                                                   std::size_t offset);

// The length-prefixed strings of TXT data, below `length`; a later key overwrites an earlier one.
TxtMap parse_txt_record(std::span<const std::uint8_t> data, std::size_t length);

// The datagram's header and records, keeping the records read before any damage. Nothing for
// fewer than 12 bytes and for a failure (logged at debug).
std::optional<DnsMessage> parse_mdns_response(std::span<const std::uint8_t> data);

// Folds one received datagram from `sender` into `devices`: senders on 127.* are ignored, any
// other sender gets an entry (even for an unreadable datagram), a parsed message is kept and its
// PTR records name the services. Returns the PTR targets not in `queried` yet (now added), which
// the caller asks for with ANY.
std::vector<std::string> handle_mdns_datagram(DeviceMap& devices, std::set<std::string>& queried,
                                              const std::string& sender,
                                              std::span<const std::uint8_t> datagram);

// Asks the printing service types on the interface with address `interface_ip` ("0.0.0.0": the
// default interface) and collects the answers for `timeout` seconds, or until this thread's
// stop token is set. Empty when the socket cannot be set up.
DeviceMap search_on_interface(const std::string& interface_ip, double timeout = 1.5);

// Adds `from` to `into`: a new device is appended, a known one keeps its place and entry, takes
// the union of the services and the new responses after its own.
void merge_device_maps(DeviceMap& into, DeviceMap&& from);

// The devices that answered for a printing service type, local addresses left out, named from
// their records.
std::vector<PrinterCandidate> build_candidates(const DeviceMap& merged,
                                               const std::vector<std::string>& local_ips);

// Searches every local interface in turn (1.5 s each; `timeout` is not used) and returns the
// printer candidates in order of first sighting.
std::vector<PrinterCandidate> scan_for_printers(double timeout = 2.0);

}  // namespace pellora
