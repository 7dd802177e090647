/*
 * Fetches SNMP values over UDP: builds a BER request, sends it and turns the bindings of the reply
 * into text. snmp_get() and snmp_get_next() both go through _snmp_request(), which resolves the
 * address and then, for one protocol version after the other, builds the message, exchanges it and
 * parses the answer. The encoders report failure as an empty byte vector and the parser as
 * nullopt; _snmp_request() turns both, and exceptions, into nullopt. Calls block the calling
 * thread, which looks for its stop request at the start and during receive waits, and they keep no
 * socket between them.
 */
#include "discovery/snmp_utils.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <limits>

#include <boost/asio.hpp>

#include "support/stop_token.h"
#include "support/utils.h"

namespace pellora {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using SteadyClock = std::chrono::steady_clock;

// The largest length that the two length bytes after 0x82 can hold.
constexpr std::size_t MAX_ENCODABLE_LENGTH = 0xFFFF;
// Size of the receive buffer in exchange(); bytes of a reply beyond it never reach the parser.
constexpr std::size_t MAX_DATAGRAM = 4096;
// How often a receive wait looks at the thread's stop request.
constexpr std::chrono::milliseconds STOP_POLL{50};
// A time limit beyond any real use; keeps the conversion to clock ticks in range.
constexpr double MAX_TIMEOUT_SECONDS = 86400.0;

// BER tag bytes. SEQUENCE is 0x30 because its number 0x10 carries the constructed bit 0x20: its
// content is made of further tagged fields.
constexpr std::uint8_t TAG_INTEGER = 0x02;
constexpr std::uint8_t TAG_OCTET_STRING = 0x04;
constexpr std::uint8_t TAG_NULL = 0x05;
constexpr std::uint8_t TAG_OID = 0x06;
constexpr std::uint8_t TAG_SEQUENCE = 0x30;

// Request ID 0x12345678 (the same in every request; replies are not matched against it), error
// status 0, error index 0.
constexpr std::array<std::uint8_t, 12> PDU_HEADER = {
    TAG_INTEGER, 0x04, 0x12, 0x34, 0x56, 0x78, TAG_INTEGER, 0x01, 0x00, TAG_INTEGER, 0x01, 0x00};

// Appends tag, length and content; false when the length has no encoding here.
bool append_tlv(SnmpBytes& out, std::uint8_t tag, std::span<const std::uint8_t> content) {
    // Worked out before anything is appended, so a failure leaves `out` as it was. An empty result
    // can only mean failure, since even a length of 0 encodes to one byte.
    const SnmpBytes length = encode_length(content.size());
    if (length.empty()) {
        return false;
    }
    out.push_back(tag);
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), content.begin(), content.end());
    return true;
}

// Base-128 digits, most significant first, all but the last with the top bit set.
void append_base128(SnmpBytes& out, std::uint64_t value) {
    // Ten digits of seven bits cover 70 bits, enough for any 64-bit value; nine would cover only
    // 63.
    std::array<std::uint8_t, 10> digits{};
    std::size_t n = 0;
    // Collects the digits lowest first. Running the body once before the test gives the value 0
    // its single byte 0x00.
    do {
        digits[n++] = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    // Writes them back highest first. For 311 (2 * 128 + 55) the digits are 0x37, 0x02 and the
    // output is 0x82 0x37.
    while (n > 1) {
        out.push_back(static_cast<std::uint8_t>(digits[--n] | 0x80));
    }
    out.push_back(digits[0]);
}

// Decimal text of a big-endian number given as digits in `base`. Values of any size: a device's
// INTEGER or OID arc is not bounded by what fits in 64 bits.
std::string to_decimal(std::span<const std::uint8_t> digits, std::uint32_t base) {
    std::uint64_t small = 0;
    bool fits = true;
    for (const std::uint8_t d : digits) {
        // Tests before multiplying, because unsigned arithmetic would wrap silently. On overflow
        // the partial value is dropped and the slow path below starts again from the first digit.
        if (small > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
            fits = false;
            break;
        }
        small = small * base + d;
    }
    // No digits at all also end here, as "0".
    if (fits) {
        return std::to_string(small);
    }
    // Little-endian limbs of nine decimal digits each.
    constexpr std::uint32_t LIMB = 1000000000;
    // Starts with one zero limb, so limbs.back() exists below. 2^64 ends up as {709551616,
    // 446744073, 18}, lowest limb first.
    std::vector<std::uint32_t> limbs{0};
    for (const std::uint8_t d : digits) {
        // Multiplies the whole number by `base` and adds the digit: the digit enters as the carry
        // into the lowest limb, and what overflows a limb moves to the next. The product needs 64
        // bits, as a limb times 256 does not fit in 32.
        std::uint64_t carry = d;
        for (auto& limb : limbs) {
            const std::uint64_t v = std::uint64_t{limb} * base + carry;
            limb = static_cast<std::uint32_t>(v % LIMB);
            carry = v / LIMB;
        }
        // What is left over after the highest limb becomes new limbs; without this the number
        // would lose its leading digits.
        while (carry != 0) {
            limbs.push_back(static_cast<std::uint32_t>(carry % LIMB));
            carry /= LIMB;
        }
    }
    // The highest limb is printed without padding, so the text has no leading zeros.
    std::string text = std::to_string(limbs.back());
    for (auto it = limbs.rbegin() + 1; it != limbs.rend(); ++it) {
        const std::string part = std::to_string(*it);
        // Lower limbs need their full nine digits: a limb of 5 stands for "000000005", and without
        // the zeros the digits above it would shift.
        text.append(9 - part.size(), '0');
        text += part;
    }
    return text;
}

std::string octet_string_text(std::span<const std::uint8_t> bytes) {
    // Unicode white space too: devices pad location texts with no-break spaces.
    return std::string(trim(utf8_lossy(bytes)));
}

// Chooses the text form by tag. Types without a case of their own give only the tag, not the
// content: 0x41 becomes "Type(0x41)".
std::string value_text(std::uint8_t tag, std::span<const std::uint8_t> bytes) {
    switch (tag) {
        case TAG_OCTET_STRING:
            return octet_string_text(bytes);
        case TAG_INTEGER:
            // Unsigned on purpose: counters and status codes are read as the device sent them.
            return to_decimal(bytes, 256);
        case TAG_OID:
            return decode_oid(bytes);
        case TAG_NULL:
            return "None";
        default: {
            static constexpr char HEX[] = "0123456789abcdef";
            std::string text = "Type(0x";
            // The high digit is written only when it is not zero, so tag 0x0A gives "Type(0xa)".
            if (tag >= 0x10) {
                text += HEX[tag >> 4];
            }
            text += HEX[tag & 0x0F];
            return text + ")";
        }
    }
}

// A position in an untrusted reply; every read is checked against its end.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

    std::size_t pos() const { return pos_; }
    // Uses >= rather than ==, because skip_length_and_contents() may leave the position beyond the
    // end.
    bool at_end() const { return pos_ >= data_.size(); }

    // Consumes the byte when it is `tag`.
    bool expect(std::uint8_t tag) {
        if (at_end() || data_[pos_] != tag) {
            return false;
        }
        ++pos_;
        return true;
    }

    bool read_byte(std::uint8_t& b) {
        if (at_end()) {
            return false;
        }
        b = data_[pos_++];
        return true;
    }

    bool read_length(std::size_t& length) {
        // Decodes at the current position without moving it; the position advances only on
        // success, by the size of the length field and not of the content.
        const auto [value, used] = _decode_len(data_, pos_);
        if (used == 0) {
            return false;
        }
        length = value;
        pos_ += used;
        return true;
    }

    // The next `length` bytes; false when the reply ends before them.
    bool read_bytes(std::size_t length, std::span<const std::uint8_t>& bytes) {
        // The first test guards the subtraction: with the position past the end, data_.size() -
        // pos_ would wrap to a huge number and let the read through. Comparing with the bytes left
        // also avoids overflow in pos_ + length.
        if (pos_ > data_.size() || length > data_.size() - pos_) {
            return false;
        }
        // A view into the reply, not a copy, so it must not outlive the buffer given to the
        // constructor.
        bytes = data_.subspan(pos_, length);
        pos_ += length;
        return true;
    }

    // Skips a length and the contents it announces; a later read notices if they ran past the
    // end.
    bool skip_length_and_contents() {
        std::size_t length = 0;
        if (!read_length(length)) {
            return false;
        }
        pos_ += length;
        return true;
    }

  private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// Turns an address or host name into IPv4, the only family exchange() opens a socket for. Literals
// are tried first, so they need no name lookup; nullopt stands for an empty name, an IPv6 literal
// or a failed lookup.
std::optional<asio::ip::address_v4> resolve_v4(const std::string& ip, std::uint16_t port) {
    if (ip.empty()) {
        return std::nullopt;
    }
    boost::system::error_code ec;
    const auto literal = asio::ip::make_address_v4(ip, ec);
    if (!ec) {
        return literal;
    }
    asio::ip::make_address(ip, ec);
    if (!ec) {
        return std::nullopt;  // an IPv6 literal has no IPv4 form
    }
    asio::io_context io;
    udp::resolver resolver(io);
    const auto results =
        resolver.resolve(udp::v4(), ip, std::to_string(port), udp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
        return std::nullopt;
    }
    // When a name has several IPv4 addresses, the first one is used and the others are not tried.
    return results.begin()->endpoint().address().to_v4();
}

// How one attempt ended: no_reply lets _snmp_request() go on to the next version, stopped ends the
// whole request.
enum class Exchange { reply, no_reply, stopped };

// Sends `message` from a fresh socket and waits up to `limit` for a datagram from `agent`;
// datagrams from other senders are dropped without extending the wait.
Exchange exchange(const udp::endpoint& agent, const SnmpBytes& message, SteadyClock::duration limit,
                  SnmpBytes& reply) {
    asio::io_context io;
    udp::socket socket(io);
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (ec) {
        return Exchange::no_reply;
    }
    socket.send_to(asio::buffer(message), agent, 0, ec);
    if (ec) {
        return Exchange::no_reply;
    }
    // Fixed once, outside the loop; computing it per datagram would let a stream of foreign
    // datagrams prolong the wait.
    const auto deadline = SteadyClock::now() + limit;
    std::array<std::uint8_t, MAX_DATAGRAM> buffer{};
    for (;;) {
        bool done = false;
        boost::system::error_code received_ec;
        std::size_t received = 0;
        udp::endpoint sender;
        // One receive is pending per turn of the outer loop. The handler writes to locals of this
        // turn through references, so the turn may not end before the handler has run.
        socket.async_receive_from(asio::buffer(buffer), sender,
                                  [&](const boost::system::error_code& e, std::size_t n) {
                                      done = true;
                                      received_ec = e;
                                      received = n;
                                  });
        Exchange outcome = Exchange::no_reply;
        while (!done) {
            if (stop_requested_on_this_thread()) {
                outcome = Exchange::stopped;
                break;
            }
            const auto now = SteadyClock::now();
            if (now >= deadline) {
                break;
            }
            // An io_context that ran out of work stays stopped, and run_for() would then return at
            // once; that is its state after a foreign datagram was handled.
            io.restart();
            // Waits in slices so that a stop request is noticed: with 120 ms left the waits are
            // about 50, 50 and 20 ms.
            io.run_for(std::min<SteadyClock::duration>(deadline - now, STOP_POLL));
        }
        if (!done) {
            // Closing cancels the receive; its handler must run before the locals it refers to go.
            socket.close(ec);
            io.restart();
            io.run();
            return outcome;
        }
        if (received_ec) {
            return Exchange::no_reply;
        }
        // Compares only the address, not the port, so a reply sent from another port of the agent
        // is accepted too.
        if (sender.address() == agent.address()) {
            reply.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(received));
            return Exchange::reply;
        }
    }
}

// Converts seconds to clock ticks, capped so that even an infinite limit converts. With a limit of
// zero exchange() still sends the request, but gives up before its first receive wait.
SteadyClock::duration time_limit(double timeout) {
    // NaN and negative limits mean no wait at all.
    const double seconds = timeout > 0 ? std::min(timeout, MAX_TIMEOUT_SECONDS) : 0.0;
    return std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(seconds));
}

}  // namespace

// Contents as encode_oid_string() would produce them: 0x2B is 43, which is 40 * 1 + 3, so the
// sysName bytes read ".1.3.6.1.2.1.1.5.0". The map is built on first use, once even if several
// threads ask together, and the reference stays valid until program exit.
const std::map<std::string, SnmpBytes>& snmp_oids() {
    static const std::map<std::string, SnmpBytes> OIDS = {
        {"sysDescr", {0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x01, 0x00}},
        {"sysName", {0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x05, 0x00}},
        {"sysLocation", {0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x06, 0x00}},
    };
    return OIDS;
}

// Uses the shortest form that fits: 100 becomes 64, 200 becomes 81 C8 and 300 becomes 82 01 2C
// (hex).
SnmpBytes encode_length(std::size_t l) {
    if (l < 0x80) {
        return {static_cast<std::uint8_t>(l)};
    }
    if (l < 0x100) {
        return {0x81, static_cast<std::uint8_t>(l)};
    }
    if (l <= MAX_ENCODABLE_LENGTH) {
        return {0x82, static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(l & 0xFF)};
    }
    return {};
}

// Works in two passes: the text is first split into 64-bit arcs, then the arcs are encoded, so bad
// text is rejected before any byte is produced.
SnmpBytes encode_oid_string(std::string_view oid_str) {
    if (!oid_str.empty() && oid_str.front() == '.') {
        oid_str.remove_prefix(1);
    }
    std::vector<std::uint64_t> arcs;
    std::size_t start = 0;
    for (;;) {
        // find() gives npos after the last dot; min() turns that into the text's end, which also
        // ends the loop below.
        const std::size_t dot = std::min(oid_str.find('.', start), oid_str.size());
        const std::string_view part = oid_str.substr(start, dot - start);
        // Catches empty text, doubled dots and a trailing dot, as in "1.3.".
        if (part.empty()) {
            return {};
        }
        std::uint64_t arc = 0;
        for (const char c : part) {
            if (c < '0' || c > '9') {
                return {};
            }
            const auto digit = static_cast<std::uint64_t>(c - '0');
            if (arc > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                return {};
            }
            arc = arc * 10 + digit;
        }
        arcs.push_back(arc);
        if (dot == oid_str.size()) {
            break;
        }
        start = dot + 1;
    }
    SnmpBytes out;
    // A lone arc is written as one raw byte: "43" gives 0x2B, the same byte as "1.3".
    if (arcs.size() < 2) {
        if (arcs[0] > 0xFF) {
            return {};
        }
        out.push_back(static_cast<std::uint8_t>(arcs[0]));
        return out;
    }
    // Checks the product, then the sum, so the expression 40 * arcs[0] + arcs[1] cannot wrap when
    // it is encoded.
    if (arcs[0] > std::numeric_limits<std::uint64_t>::max() / 40 ||
        arcs[1] > std::numeric_limits<std::uint64_t>::max() - 40 * arcs[0]) {
        return {};
    }
    // One byte for every ordinary OID; base-128 beyond, as BER has it.
    append_base128(out, 40 * arcs[0] + arcs[1]);
    for (std::size_t i = 2; i < arcs.size(); ++i) {
        append_base128(out, arcs[i]);
    }
    return out;
}

std::string decode_oid(std::span<const std::uint8_t> oid_bytes) {
    if (oid_bytes.empty()) {
        return "";
    }
    std::string text =
        "." + std::to_string(oid_bytes[0] / 40) + "." + std::to_string(oid_bytes[0] % 40);
    // Collects the seven-bit digits of one arc until a byte without the top bit ends it: 0x82 0x37
    // collects 2 and 55, giving 2 * 128 + 55 = 311.
    std::vector<std::uint8_t> digits;
    for (std::size_t i = 1; i < oid_bytes.size(); ++i) {
        digits.push_back(oid_bytes[i] & 0x7F);
        if ((oid_bytes[i] & 0x80) == 0) {
            text += "." + to_decimal(digits, 128);
            digits.clear();
        }
    }
    return text;
}

// The second value tells failure from a real length of zero: read_length() fails only when it is
// 0.
std::pair<std::size_t, std::size_t> _decode_len(std::span<const std::uint8_t> data,
                                                std::size_t idx) {
    if (idx >= data.size()) {
        return {0, 0};
    }
    const std::uint8_t first = data[idx];
    if (first < 0x80) {
        return {first, 1};
    }
    if (first == 0x81) {
        if (data.size() - idx < 2) {
            return {0, 0};
        }
        return {data[idx + 1], 2};
    }
    if (first == 0x82) {
        if (data.size() - idx < 3) {
            return {0, 0};
        }
        // High byte first: 82 01 2C gives 0x012C = 300, with 3 bytes used.
        return {std::size_t{data[idx + 1]} << 8 | data[idx + 2], 3};
    }
    return {0, 1};
}

// Builds from the inside out, because a BER field starts with the length of its finished content.
// For a GET of sysName with community "public": the binding content is 12 bytes, the binding 14,
// the list 16, the PDU content 12 + 16 = 28, the PDU 30, the body 3 + 8 + 30 = 41 and the message
// 43.
SnmpBytes build_snmp_request(const std::vector<SnmpOid>& oids, std::uint8_t pdu_tag,
                             std::uint8_t version, std::string_view community) {
    SnmpBytes bindings;
    for (const SnmpOid& oid : oids) {
        SnmpBytes content;
        if (const auto* bytes = std::get_if<SnmpBytes>(&oid)) {
            // Ready bytes are taken as given; the check for empty content applies only to text.
            content = *bytes;
        } else {
            const auto& text = std::get<std::string>(oid);
            const auto& names = snmp_oids();
            const auto named = names.find(text);
            // Symbolic names come first; anything else must be dotted text.
            content = named != names.end() ? named->second : encode_oid_string(text);
            if (content.empty()) {
                return {};
            }
        }
        SnmpBytes binding;
        if (!append_tlv(binding, TAG_OID, content)) {
            return {};
        }
        // A request has no value to give, so NULL (tag 0x05, length 0) fills the value's place.
        binding.insert(binding.end(), {TAG_NULL, 0x00});
        if (!append_tlv(bindings, TAG_SEQUENCE, binding)) {
            return {};
        }
    }
    SnmpBytes pdu(PDU_HEADER.begin(), PDU_HEADER.end());
    if (!append_tlv(pdu, TAG_SEQUENCE, bindings)) {
        return {};
    }
    SnmpBytes body = {TAG_INTEGER, 0x01, version};
    const std::span<const std::uint8_t> community_bytes(
        reinterpret_cast<const std::uint8_t*>(community.data()), community.size());
    if (!append_tlv(body, TAG_OCTET_STRING, community_bytes) || !append_tlv(body, pdu_tag, pdu)) {
        return {};
    }
    SnmpBytes message;
    if (!append_tlv(message, TAG_SEQUENCE, body)) {
        return {};
    }
    return message;
}

// Walks the reply front to back: outer sequence, version, community, PDU, its integers, then the
// binding list. Version and community are stepped over by length without being compared with the
// request.
std::optional<std::vector<SnmpResult>> parse_snmp_response(std::span<const std::uint8_t> reply) {
    Reader r(reply);
    std::size_t length = 0;
    if (!r.expect(TAG_SEQUENCE) || !r.read_length(length)) {
        return std::nullopt;
    }
    if (!r.expect(TAG_INTEGER) || !r.skip_length_and_contents()) {
        return std::nullopt;
    }
    if (!r.expect(TAG_OCTET_STRING) || !r.skip_length_and_contents()) {
        return std::nullopt;
    }
    if (!r.expect(SNMP_GET_RESPONSE) || !r.read_length(length)) {
        return std::nullopt;
    }
    // Request ID, error status and error index: none is looked at, and a reply may lack some.
    for (int i = 0; i < 3 && r.expect(TAG_INTEGER); ++i) {
        if (!r.skip_length_and_contents()) {
            return std::nullopt;
        }
    }
    std::size_t list_length = 0;
    if (!r.expect(TAG_SEQUENCE) || !r.read_length(list_length)) {
        return std::nullopt;
    }
    // The end the list claims. The loop also tests the real end of the data, as a cut datagram can
    // announce more than it holds.
    const std::size_t list_end = r.pos() + list_length;
    std::vector<SnmpResult> results;
    while (r.pos() < list_end && !r.at_end()) {
        std::size_t oid_length = 0;
        std::size_t value_length = 0;
        std::uint8_t value_tag = 0;
        std::span<const std::uint8_t> oid;
        std::span<const std::uint8_t> value;
        // The order of the calls is the layout of a binding, and each call moves the reader; ||
        // stops at the first failure. The binding's own length is read only to get past it, the
        // OID and value bring their own.
        if (!r.expect(TAG_SEQUENCE) || !r.read_length(length) || !r.expect(TAG_OID) ||
            !r.read_length(oid_length) || !r.read_bytes(oid_length, oid) ||
            !r.read_byte(value_tag) || !r.read_length(value_length) ||
            !r.read_bytes(value_length, value)) {
            break;
        }
        results.emplace_back(decode_oid(oid), value_text(value_tag, value));
    }
    // A list that is returned thus has at least one entry, which lets snmp_get() and
    // snmp_get_next() call front() without a test.
    if (results.empty()) {
        return std::nullopt;
    }
    return results;
}

std::optional<std::vector<SnmpResult>> _snmp_request(const std::string& ip,
                                                     const std::vector<SnmpOid>& oids,
                                                     std::uint8_t pdu_tag,
                                                     const std::string& community,
                                                     std::uint16_t port, double timeout) {
    try {
        // Checked before resolving, so a thread that is already stopped starts no name lookup.
        if (stop_requested_on_this_thread()) {
            return std::nullopt;
        }
        const auto address = resolve_v4(ip, port);
        if (!address) {
            return std::nullopt;
        }
        const udp::endpoint agent(*address, port);
        const SteadyClock::duration limit = time_limit(timeout);
        // Printers answer v1 more often than v2c; v2c-only agents drop a v1 request silently.
        for (const std::uint8_t version : {std::uint8_t{0}, std::uint8_t{1}}) {
            // Rebuilt per attempt because the version byte sits inside the message; the rest is
            // the same.
            const SnmpBytes message = build_snmp_request(oids, pdu_tag, version, community);
            // The version has no influence on whether the request can be built, so a second
            // attempt would be pointless.
            if (message.empty()) {
                return std::nullopt;
            }
            SnmpBytes reply;
            const Exchange outcome = exchange(agent, message, limit, reply);
            if (outcome == Exchange::stopped) {
                return std::nullopt;
            }
            if (outcome == Exchange::reply) {
                // A reply that cannot be parsed counts like silence and the next version is tried.
                // With a 2 s limit, a silent device takes about 4 s in all, besides any name
                // lookup.
                if (auto results = parse_snmp_response(reply)) {
                    return results;
                }
            }
        }
    } catch (const std::exception&) {
        // Nothing here is worth an error towards the caller: no result is the answer.
    }
    return std::nullopt;
}

std::optional<std::string> snmp_get(const std::string& ip, const SnmpOid& oid,
                                    const std::string& community, std::uint16_t port,
                                    double timeout) {
    auto results = _snmp_request(ip, {oid}, SNMP_GET, community, port, timeout);
    if (!results) {
        return std::nullopt;
    }
    // Moves the text out of the local result; the OID that came with it is dropped.
    return std::move(results->front().second);
}

std::optional<SnmpResult> snmp_get_next(const std::string& ip, const SnmpOid& oid,
                                        const std::string& community, std::uint16_t port,
                                        double timeout) {
    auto results = _snmp_request(ip, {oid}, SNMP_GET_NEXT, community, port, timeout);
    if (!results) {
        return std::nullopt;
    }
    // Keeps the OID as well, since with GETNEXT it is the device that names the object the value
    // belongs to.
    return std::move(results->front());
}

}  // namespace pellora
