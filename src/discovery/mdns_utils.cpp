/*
 * Finds printers by sending multicast DNS questions and turning the answers into candidates with
 * an address, a name and properties. scan_for_printers runs search_on_interface for one local
 * address after another, folds each result into one map and hands that map to build_candidates.
 * Within a search, each datagram goes through parse_mdns_response and handle_mdns_datagram, and
 * the instance names that come back are sent out again as new questions, so details arrive in a
 * second round. The device map and the set of names already asked live only for one interface's
 * search, so the same instance can be asked again on the next interface.
 */
#include "discovery/mdns_utils.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <tuple>

#include <boost/asio.hpp>

#include "support/logging_config.h"
#include "support/platform/network_interfaces.h"
#include "support/platform/sockets.h"
#include "support/stop_token.h"
#include "support/utils.h"

namespace pellora {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr const char* MDNS_GROUP = "224.0.0.251";
constexpr unsigned short MDNS_PORT = 5353;
// The smallest datagram worth parsing; it is also the offset of the first question.
constexpr std::size_t HEADER_SIZE = 12;
constexpr std::size_t RECORD_FIXED_SIZE = 10;  // type, class, TTL, data length
// Following a sixth pointer in one name is refused, which ends that name with the labels gathered
// so far.
constexpr int MAX_POINTER_JUMPS = 5;
// A longer datagram is cut to this size; parsing then keeps the records that lie wholly before the
// cut.
constexpr std::size_t RECEIVE_BUFFER_SIZE = 2048;
constexpr double INTERFACE_SEARCH_SECONDS = 1.5;
// The longest single wait for a datagram, and so roughly how late a stop request or the end of the
// search time is noticed when the network is silent.
constexpr std::chrono::milliseconds RECEIVE_WAIT{500};
constexpr std::uint16_t TYPE_A = 1;
constexpr std::uint16_t TYPE_PTR = 12;
constexpr std::uint16_t TYPE_TXT = 16;
constexpr std::uint16_t TYPE_SRV = 33;
constexpr std::uint16_t TYPE_ANY = 255;

constexpr std::array<const char*, 4> SERVICE_TYPES = {
    "_ipp._tcp.local", "_ipps._tcp.local", "_printer._tcp.local", "_pdl-datastream._tcp.local"};
// The service types with a leading dot, cut off the end of a PTR target to leave the instance
// name. A type added to the questions needs its ending here too, or its names depend on the looser
// "._" rule in build_candidates.
constexpr std::array<const char*, 4> INSTANCE_ENDINGS = {
    "._ipp._tcp.local", "._ipps._tcp.local", "._printer._tcp.local", "._pdl-datastream._tcp.local"};

Logger logger() {
    return get_logger("mdns_utils");
}

bool starts_with_loopback(std::string_view address) {
    return address.starts_with("127.");
}

// Reads a big-endian number, the byte order of DNS: bytes 0x14 0xE9 give 5353. There is no bounds
// check, so the caller must have made sure that at + 1 is inside the data.
std::uint16_t read_u16(std::span<const std::uint8_t> data, std::size_t at) {
    return static_cast<std::uint16_t>((data[at] << 8) | data[at + 1]);
}

// Each byte is widened to an unsigned 32-bit value before shifting; as a plain int, a top byte of
// 128 or more would run into the sign bit. The caller must guarantee four readable bytes.
std::uint32_t read_u32(std::span<const std::uint8_t> data, std::size_t at) {
    return (std::uint32_t{data[at]} << 24) | (std::uint32_t{data[at + 1]} << 16) |
           (std::uint32_t{data[at + 2]} << 8) | std::uint32_t{data[at + 3]};
}

std::string without_trailing_dots(std::string_view text) {
    while (!text.empty() && text.back() == '.') {
        text.remove_suffix(1);
    }
    return std::string(text);
}

// Returns null both for an absent key and for a key sent without "=", whose value is a bool, so
// callers get real text or nothing. The pointer refers into the map and lasts only as long as that
// entry.
const std::string* text_property(const TxtMap& properties, const std::string& key) {
    const auto it = properties.find(key);
    if (it == properties.end()) {
        return nullptr;
    }
    return std::get_if<std::string>(&it->second);
}

// Copies exactly four bytes, so callers check the record's length first.
std::string address_text(const std::uint8_t* bytes) {
    asio::ip::address_v4::bytes_type octets{};
    std::memcpy(octets.data(), bytes, octets.size());
    return asio::ip::address_v4(octets).to_string();
}

// The IPv4 addresses this computer's host name resolves to, in the order given.
std::vector<std::string> host_name_addresses() {
    std::vector<std::string> addresses;
    boost::system::error_code ec;
    const std::string host = asio::ip::host_name(ec);
    if (ec) {
        // Without a host name there is nothing to look up, and the empty list leaves the work to
        // the system's interface list.
        return addresses;
    }
    asio::io_context io;
    udp::resolver resolver(io);
    const auto results =
        resolver.resolve(udp::v4(), host, "", asio::ip::resolver_base::flags(), ec);
    // A failed lookup is not the end: the host table is still consulted below.
    if (!ec) {
        for (const auto& entry : results) {
            addresses.push_back(entry.endpoint().address().to_string());
        }
    }
    for (std::string& address : host_table_addresses(host)) {
        addresses.push_back(std::move(address));
    }
    return addresses;
}

// Fills in the fields that belong to the record's type. The caller must have checked that offset +
// length lies within the data, because subspan does not check it.
DnsRecord parse_record_data(std::span<const std::uint8_t> data, std::size_t offset,
                            DnsRecord record, std::uint16_t length) {
    const auto rdata = data.subspan(offset, length);
    switch (record.type) {
        case TYPE_A:
            if (length == 4) {
                record.type_name = "A";
                record.address = address_text(rdata.data());
            }
            break;
        case TYPE_PTR:
            record.type_name = "PTR";
            // The name is read from the whole datagram, not from the record's own bytes, because a
            // compression pointer counts from the start of the message.
            record.ptr = parse_dns_name(data, offset).first;
            break;
        case TYPE_TXT:
            record.type_name = "TXT";
            record.txt = parse_txt_record(rdata, length);
            break;
        case TYPE_SRV:
            // SRV data starts with priority, weight and port, two bytes each, so the port is at 4
            // and the target name at 6. Shorter data leaves type_name empty, and build_candidates
            // then passes the record over.
            if (length >= 6) {
                record.type_name = "SRV";
                record.port = read_u16(data, offset + 4);
                record.target = parse_dns_name(data, offset + 6).first;
            }
            break;
        default:
            record.type_name = "TYPE" + std::to_string(record.type);
            break;
    }
    return record;
}

void send_query(udp::socket& socket, const udp::endpoint& group, std::string_view name,
                std::uint16_t qtype, boost::system::error_code& ec) {
    const std::vector<std::uint8_t> query = create_mdns_query(name, qtype);
    socket.send_to(asio::buffer(query), group, 0, ec);
}

}  // namespace

std::vector<std::string> local_address_list(const std::vector<std::string>& addresses) {
    std::vector<std::string> list;
    for (const std::string& address : addresses) {
        if (!starts_with_loopback(address) &&
            std::find(list.begin(), list.end(), address) == list.end()) {
            list.push_back(address);
        }
    }
    if (list.empty()) {
        list.emplace_back("0.0.0.0");
    }
    return list;
}

std::vector<std::string> get_network_interfaces() {
    std::vector<std::string> addresses;
    try {
        // The two sources are guarded separately, so a failure of one still leaves the addresses
        // of the other.
        addresses = host_name_addresses();
    } catch (const std::exception& e) {
        logger()->debug("Looking up this computer's host name failed: {}", e.what());
    }
    // The host name alone often misses interfaces (Debian maps it to 127.0.1.1, so only the
    // default interface would be searched): the system's own interface list fills the gaps.
    try {
        const std::vector<std::string> system = system_interface_addresses();
        addresses.insert(addresses.end(), system.begin(), system.end());
    } catch (const std::exception& e) {
        logger()->debug("Listing the network interfaces failed: {}", e.what());
    }
    return local_address_list(addresses);
}

// Writes the name as length-prefixed pieces: "_ipp._tcp.local" becomes 4 _ipp 4 _tcp 5 local 0,
// which is 17 bytes. With the 12-byte header and 4 bytes of type and class, the query is 33 bytes
// long.
std::vector<std::uint8_t> create_mdns_query(std::string_view service_type, std::uint16_t qtype) {
    // The header: the single 1 is the low byte of the question count, everything else is zero.
    std::vector<std::uint8_t> query = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = service_type.find('.', start);
        // For the last piece dot is npos, which substr takes as "up to the end".
        const std::string_view piece =
            service_type.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (piece.size() > 255) {
            throw std::length_error("DNS label longer than 255 bytes");
        }
        query.push_back(static_cast<std::uint8_t>(piece.size()));
        query.insert(query.end(), piece.begin(), piece.end());
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    query.push_back(0);
    query.push_back(static_cast<std::uint8_t>(qtype >> 8));
    query.push_back(static_cast<std::uint8_t>(qtype & 0xFF));
    query.push_back(0);  // class IN, unicast-response bit clear
    query.push_back(1);
    return query;
}

// Walks the labels with one read position that pointers may move elsewhere, while after_pointer
// remembers where the record itself goes on. The result can lie one past the end of the data when
// a pointer's second byte is cut off, so callers compare it with the size before subtracting.
std::pair<std::string, std::size_t> parse_dns_name(std::span<const std::uint8_t> data,
                                                   std::size_t offset) {
    std::string name;
    bool first_label = true;
    std::size_t at = offset;
    std::size_t after_pointer = 0;
    bool jumped = false;
    int jumps = 0;
    while (at < data.size()) {
        const std::uint8_t b = data[at];
        // The two top bits set mark a pointer, and the other 14 bits are its target: 0xC0 0x0C
        // leads to offset 12, the first byte after the header.
        if (b >= 192) {
            // Only the first pointer fixes the return offset: the record continues two bytes after
            // it, however far later jumps lead.
            if (!jumped) {
                after_pointer = at + 2;
                jumped = true;
            }
            // A bounded number of jumps is what keeps a pointer loop from hanging the search.
            if (++jumps > MAX_POINTER_JUMPS) {
                break;
            }
            if (at + 1 >= data.size()) {
                break;
            }
            at = (static_cast<std::size_t>(b & 63) << 8) | data[at + 1];
            continue;
        }
        // The closing zero byte is stepped over, so that for a name without pointers the returned
        // offset is where the next field starts.
        if (b == 0) {
            ++at;
            break;
        }
        ++at;
        // Comparing with the bytes left, rather than adding b to the position, cannot overflow; at
        // is never beyond the size here.
        if (b > data.size() - at) {
            break;
        }
        if (!first_label) {
            name += '.';
        }
        name += utf8_lossy(data.subspan(at, b));
        first_label = false;
        at += b;
    }
    return {std::move(name), jumped ? after_pointer : at};
}

TxtMap parse_txt_record(std::span<const std::uint8_t> data, std::size_t length) {
    TxtMap map;
    // The smaller of the two bounds is used, so a length larger than the data cannot lead to reads
    // beyond it.
    const std::size_t end = std::min(length, data.size());
    std::size_t at = 0;
    while (at < end) {
        const std::size_t size = data[at];
        // An empty string ends the reading, so the single zero byte that stands for "no
        // properties" gives an empty map.
        if (size == 0) {
            break;
        }
        ++at;
        if (size > data.size() - at) {
            break;
        }
        std::string entry = utf8_lossy(data.subspan(at, size));
        at += size;
        // Only the first "=" separates: "note=a=b" is stored as key "note" with the text "a=b".
        const std::size_t equals = entry.find('=');
        if (equals == std::string::npos) {
            map.insert_or_assign(std::move(entry), TxtValue{true});
        } else {
            map.insert_or_assign(entry.substr(0, equals), TxtValue{entry.substr(equals + 1)});
        }
    }
    return map;
}

// Steps over the questions, then reads records until the counts are used up or the data runs out.
// The counts come from the packet and are never trusted for size: each step checks what is left
// first.
std::optional<DnsMessage> parse_mdns_response(std::span<const std::uint8_t> data) {
    if (data.size() < HEADER_SIZE) {
        return std::nullopt;
    }
    try {
        DnsMessage message;
        message.header.id = read_u16(data, 0);
        message.header.flags = read_u16(data, 2);
        message.header.questions = read_u16(data, 4);
        // Answer, authority and additional records share one layout and follow each other, so they
        // are read as a single run.
        const std::size_t record_count =
            std::size_t{read_u16(data, 6)} + read_u16(data, 8) + read_u16(data, 10);
        std::size_t offset = HEADER_SIZE;
        for (std::size_t i = 0; i < message.header.questions; ++i) {
            if (offset >= data.size()) {
                break;
            }
            // The offset may now lie beyond the end; the checks at the top of both loops catch
            // that.
            offset = parse_dns_name(data, offset).second + 4;  // type and class
        }
        for (std::size_t i = 0; i < record_count; ++i) {
            // The first test guards the second: with an offset past the end, the unsigned
            // subtraction would wrap to a huge number and pass.
            if (offset >= data.size() || data.size() - offset < RECORD_FIXED_SIZE) {
                break;
            }
            DnsRecord record;
            std::tie(record.name, offset) = parse_dns_name(data, offset);
            // Checked again because the name has used up an unknown number of bytes, possibly
            // passing the end by one.
            if (offset > data.size() || data.size() - offset < RECORD_FIXED_SIZE) {
                break;
            }
            record.type = read_u16(data, offset);
            record.rclass = read_u16(data, offset + 2);
            record.ttl = read_u32(data, offset + 4);
            const std::uint16_t length = read_u16(data, offset + 8);
            offset += RECORD_FIXED_SIZE;
            // This is what parse_record_data relies on. A record whose data is cut off is dropped,
            // while those before it stay.
            if (length > data.size() - offset) {
                break;
            }
            message.records.push_back(parse_record_data(data, offset, std::move(record), length));
            // The next record starts where this one's data ends, whatever its decoder read.
            offset += length;
        }
        return message;
    } catch (const std::exception& e) {
        logger()->debug("Could not parse an mDNS message: {}", e.what());
        return std::nullopt;
    }
}

std::vector<std::string> handle_mdns_datagram(DeviceMap& devices, std::set<std::string>& queried,
                                              const std::string& sender,
                                              std::span<const std::uint8_t> datagram) {
    std::vector<std::string> to_query;
    if (starts_with_loopback(sender)) {
        return to_query;
    }
    // Every sender gets an entry, so our own looped-back queries are recognised as local later.
    auto entry = devices.try_emplace(sender).first;
    // Parsing comes after the entry is made, so a sender of unreadable data is kept, but with no
    // services, and build_candidates leaves it out.
    std::optional<DnsMessage> message = parse_mdns_response(datagram);
    if (!message) {
        return to_query;
    }
    // Values of this map type are read-only through an ordinary iterator access; value() gives the
    // one that can be changed.
    DeviceEntry& device = entry.value();
    device.responses.push_back(std::move(*message));
    for (const DnsRecord& record : device.responses.back().records) {
        if (record.type_name != "PTR") {
            continue;
        }
        // Both spellings are needed: "_ipps._tcp" does not contain "_ipp._tcp", because of the "s"
        // before the dot.
        if (record.name.find("_ipp._tcp") != std::string::npos ||
            record.name.find("_ipps._tcp") != std::string::npos) {
            device.services.insert("IPP");
        } else if (record.name.find("_printer._tcp") != std::string::npos) {
            device.services.insert("Printer");
        } else if (record.name.find("_pdl-datastream._tcp") != std::string::npos) {
            device.services.insert("PDL");
        }
        // The PTR answer names the instance only; its SRV and TXT records come from asking it.
        if (queried.insert(record.ptr).second) {
            to_query.push_back(record.ptr);
        }
    }
    return to_query;
}

// Sends the service questions once, then alternates between waiting for a datagram and asking for
// the instances it named, until time is up. The limit is tested between waits, so the search can
// run over by about one RECEIVE_WAIT.
DeviceMap search_on_interface(const std::string& interface_ip, double timeout) {
    // Declared outside the try block so that whatever was collected before an error is still
    // returned.
    DeviceMap devices;
    asio::io_context io;
    udp::socket socket(io);
    try {
        const auto interface_address = asio::ip::make_address_v4(interface_ip);
        const auto group_address = asio::ip::make_address_v4(MDNS_GROUP);
        const udp::endpoint group(group_address, MDNS_PORT);

        socket.open(udp::v4());
        // Port sharing must be set before bind; otherwise the bind fails when another program
        // already holds the mDNS port.
        socket.set_option(udp::socket::reuse_address(true));
        // Lets the search share the port with a system responder that set it too.
        share_port_with_others(static_cast<std::uintptr_t>(socket.native_handle()));
        socket.bind(udp::endpoint(asio::ip::address_v4::any(), MDNS_PORT));
        // Joining and sending are tied to the interface separately: the first decides where group
        // traffic is received, the second where the questions leave. Without the second, the
        // system's default interface would carry them.
        socket.set_option(asio::ip::multicast::join_group(group_address, interface_address));
        socket.set_option(asio::ip::multicast::outbound_interface(interface_address));
        socket.set_option(asio::ip::multicast::hops(2));

        boost::system::error_code ec;
        // The result in ec is not looked at: a question that could not be sent does not prevent
        // the others, nor the listening.
        for (const char* service : SERVICE_TYPES) {
            send_query(socket, group, service, TYPE_PTR, ec);  // best-effort
        }

        std::set<std::string> queried;
        std::array<std::uint8_t, RECEIVE_BUFFER_SIZE> buffer{};
        const auto started = std::chrono::steady_clock::now();
        const std::chrono::duration<double> limit(timeout);
        while (std::chrono::steady_clock::now() - started < limit) {
            if (stop_requested_on_this_thread()) {
                break;
            }
            udp::endpoint sender;
            boost::system::error_code receive_ec;
            std::size_t received = 0;
            bool done = false;
            // The handler writes to locals of this pass by reference, so the receive must have
            // finished before the pass ends, which the cancel branch below ensures.
            socket.async_receive_from(asio::buffer(buffer), sender,
                                      [&](const boost::system::error_code& e, std::size_t n) {
                                          receive_ec = e;
                                          received = n;
                                          done = true;
                                      });
            // An io_context that ran out of work stays stopped, and run_for would return at once
            // without this restart.
            io.restart();
            io.run_for(RECEIVE_WAIT);
            if (!done) {
                socket.cancel(ec);
                io.restart();
                io.run();  // until the cancelled receive has completed
            }
            // Windows reports a datagram longer than the buffer as an error; it is cut, as on
            // other systems.
            if (receive_ec && receive_ec != asio::error::message_size) {
                continue;
            }
            // Guards one datagram at a time, so that a failure in handling it does not end the
            // search on this interface.
            try {
                const std::string address = sender.address().to_string();
                const auto names =
                    handle_mdns_datagram(devices, queried, address,
                                         std::span<const std::uint8_t>(buffer.data(), received));
                for (const std::string& name : names) {
                    boost::system::error_code send_ec;
                    try {
                        // Building the question throws when a piece of the received name is too
                        // long for its length byte; only that name is skipped then.
                        send_query(socket, group, name, TYPE_ANY, send_ec);
                    } catch (const std::exception& e) {
                        logger()->error("Failed to send active query: {}", e.what());
                        continue;
                    }
                    if (send_ec) {
                        logger()->error("Failed to send active query: {}", send_ec.message());
                    }
                }
            } catch (const std::exception& e) {
                logger()->debug("Could not handle an mDNS datagram: {}", e.what());
            }
        }
    } catch (const std::exception& e) {
        logger()->debug("mDNS search on {} stopped: {}", interface_ip, e.what());
    }
    boost::system::error_code ec;
    socket.close(ec);
    return devices;
}

// A printer heard on two interfaces thus ends up as one entry. Responses are moved rather than
// copied, which leaves the source entries hollow, so the source is cleared at the end.
void merge_device_maps(DeviceMap& into, DeviceMap&& from) {
    for (auto it = from.begin(); it != from.end(); ++it) {
        auto [known, inserted] = into.try_emplace(it->first);
        DeviceEntry& target = known.value();
        DeviceEntry& source = it.value();
        // try_emplace has only created an empty entry for a new address, so the whole source entry
        // can be moved into it.
        if (inserted) {
            target = std::move(source);
            continue;
        }
        target.services.insert(source.services.begin(), source.services.end());
        target.responses.insert(target.responses.end(),
                                std::make_move_iterator(source.responses.begin()),
                                std::make_move_iterator(source.responses.end()));
    }
    from.clear();
}

// Goes through all the records of a device once, gathering host name, properties and instance
// name, and then fills the gaps from the properties. The result keeps the order of the map.
std::vector<PrinterCandidate> build_candidates(const DeviceMap& merged,
                                               const std::vector<std::string>& local_ips) {
    std::vector<PrinterCandidate> candidates;
    for (const auto& [ip, device] : merged) {
        // This computer hears its own questions too, and may itself offer printers; its addresses
        // are skipped even when they have services. An entry without services belongs to some
        // other kind of mDNS device.
        if (std::find(local_ips.begin(), local_ips.end(), ip) != local_ips.end() ||
            device.services.empty()) {
            continue;
        }
        PrinterCandidate candidate;
        candidate.ip = ip;
        std::string instance;
        for (const DnsMessage& message : device.responses) {
            for (const DnsRecord& record : message.records) {
                if (record.type_name == "SRV" && !record.target.empty()) {
                    std::string host = without_trailing_dots(record.target);
                    // The shortest SRV target wins, and the earlier one on a tie: "printer.local"
                    // replaces "printer-0123.local", whatever order they came in.
                    if (!host.empty() &&
                        (candidate.hostname.empty() || host.size() < candidate.hostname.size())) {
                        candidate.hostname = std::move(host);
                    }
                } else if (record.type_name == "TXT") {
                    for (const auto& [key, value] : record.txt) {
                        // Properties of all TXT records share one map, so for a repeated key the
                        // value received last stays.
                        candidate.properties.insert_or_assign(key, value);
                    }
                } else if (record.type_name == "PTR" && !record.ptr.empty()) {
                    const std::string_view target = record.ptr;
                    bool known_ending = false;
                    for (const char* ending : INSTANCE_ENDINGS) {
                        // "Office._ipp._tcp.local" gives "Office". A later target with a known
                        // ending replaces the earlier name.
                        if (target.ends_with(ending)) {
                            instance = target.substr(0, target.size() - std::strlen(ending));
                            known_ending = true;
                            break;
                        }
                    }
                    // For other service types the text before the first "._" serves as a name, but
                    // only while there is none, so it never displaces a name found through a known
                    // ending.
                    if (!known_ending && instance.empty()) {
                        if (const std::size_t mark = target.find("._");
                            mark != std::string_view::npos) {
                            instance = target.substr(0, mark);
                        }
                    }
                }
            }
        }
        if (candidate.hostname.empty()) {
            if (const std::string* url = text_property(candidate.properties, "adminurl")) {
                if (const std::size_t scheme = url->find("://"); scheme != std::string::npos) {
                    const std::string_view rest = std::string_view(*url).substr(scheme + 3);
                    candidate.hostname = without_trailing_dots(rest.substr(0, rest.find('/')));
                }
            }
        }
        // Both pointers refer into candidate.properties, so they must not be used after the
        // candidate is moved into the list.
        const std::string* ty = text_property(candidate.properties, "ty");
        const std::string* product = text_property(candidate.properties, "product");
        std::string product_name;
        if (product != nullptr) {
            // Removes every parenthesis, not just an enclosing pair: "(Model 100)" becomes "Model
            // 100".
            std::copy_if(product->begin(), product->end(), std::back_inserter(product_name),
                         [](char c) { return c != '(' && c != ')'; });
        }
        // The order of preference is instance name, "ty", "product" and finally a name made from
        // the address, so a candidate always has a name.
        if (!instance.empty()) {
            candidate.name = instance;
        } else if (ty != nullptr && !ty->empty()) {
            candidate.name = *ty;
        } else if (!product_name.empty()) {
            candidate.name = product_name;
        } else {
            candidate.name = "Printer " + ip;
        }
        candidates.push_back(std::move(candidate));
    }
    return candidates;
}

std::vector<PrinterCandidate> scan_for_printers(double /*timeout*/) {
    try {
        const std::vector<std::string> interfaces = get_network_interfaces();
        logger()->debug("Searching for printers with mDNS on {}", join(interfaces, ", "));
        DeviceMap merged;
        for (const std::string& interface_ip : interfaces) {
            // A stop skips the remaining interfaces, but what has been heard so far is still
            // turned into candidates.
            if (stop_requested_on_this_thread()) {
                break;
            }
            merge_device_maps(merged, search_on_interface(interface_ip, INTERFACE_SEARCH_SECONDS));
        }
        // The searched addresses double as the list of local ones to leave out.
        std::vector<PrinterCandidate> candidates = build_candidates(merged, interfaces);
        logger()->debug("mDNS found {} printer candidate(s) among {} device(s)", candidates.size(),
                        merged.size());
        return candidates;
    } catch (const std::exception& e) {
        logger()->debug("mDNS printer search failed: {}", e.what());
        return {};
    }
}

}  // namespace pellora
