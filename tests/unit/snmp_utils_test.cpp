// The SNMP client: request bytes, the BER pieces, the reply reader on good, foreign and cut
// replies, and the request/reply exchange against small fake agents on loopback.
#include "discovery/snmp_utils.h"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "support/stop_token.h"

namespace pellora {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Results = std::vector<SnmpResult>;

// "30 29 02" -> bytes.
SnmpBytes hex(std::string_view text) {
    // A digit waits in high until its partner comes, and -1 means none is waiting. "30 29" reads
    // 3, then 0, and pushes 0x30; the space changes nothing, and 2 and 9 give 0x29.
    SnmpBytes out;
    int high = -1;
    for (const char c : text) {
        int v = -1;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else {
            // Skipped characters leave high alone, so separators may stand anywhere, even between
            // the two digits of a byte. A last digit without a partner is dropped silently.
            continue;
        }
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

SnmpBytes text_bytes(std::string_view text) {
    // Each char is converted to an unsigned byte, so "\xC2" becomes 0xC2 even where char is
    // signed.
    return SnmpBytes(text.begin(), text.end());
}

SnmpBytes cat(std::initializer_list<SnmpBytes> parts) {
    SnmpBytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

SnmpBytes tlv(std::uint8_t tag, const SnmpBytes& content) {
    // Content must stay within 65535 bytes: for more, encode_length gives no bytes, and the
    // element would be a tag followed directly by its content.
    return cat({{tag}, encode_length(content.size()), content});
}

// The first byte packs the first two arcs as 40 * 1 + 3 = 43 = 0x2B; the other arcs here are below
// 128 and take one byte each, so this is 1.3.6.1.2.1.1.1.0.
const SnmpBytes SYS_DESCR = hex("2B 06 01 02 01 01 01 00");
const SnmpBytes SYS_NAME = hex("2B 06 01 02 01 01 05 00");
const SnmpBytes SYS_LOCATION = hex("2B 06 01 02 01 01 06 00");

// The request every v1 GET of sysName with the community "public" must be.
const SnmpBytes V1_GET_SYS_NAME = hex(
    "30 29 02 01 00 04 06 70 75 62 6C 69 63 A0 1C 02 04 12 34 56 78 02 01 00 02 01 00 30 0E 30 0C"
    " 06 08 2B 06 01 02 01 01 05 00 05 00");

SnmpBytes binding(const SnmpBytes& oid, std::uint8_t tag, const SnmpBytes& value) {
    // A binding is a SEQUENCE (0x30) holding the OID (0x06) and then the value under whatever tag
    // the test picks.
    return tlv(0x30, cat({tlv(0x06, oid), tlv(tag, value)}));
}

SnmpBytes string_binding(const SnmpBytes& oid, std::string_view text) {
    return binding(oid, 0x04, text_bytes(text));
}

// The parts of a reply that tests vary; the defaults make a good v1 GetResponse. Version 0 on the
// wire is v1 and 1 is v2c. Tests name the field they change, so the member names are part of the
// calls.
struct ReplyShape {
    std::uint8_t pdu_tag = SNMP_GET_RESPONSE;
    std::uint8_t version = 0;
    std::uint8_t error_status = 0;
};

SnmpBytes response(const std::vector<SnmpBytes>& bindings, ReplyShape shape = {}) {
    SnmpBytes list;
    for (const auto& b : bindings) {
        list.insert(list.end(), b.begin(), b.end());
    }
    // The same request ID, 12 34 56 78, stands in V1_GET_SYS_NAME. With the status and index
    // INTEGERs of three bytes each, the binding list starts 12 bytes into the PDU.
    const SnmpBytes pdu = cat({hex("02 04 12 34 56 78"),
                               {0x02, 0x01, shape.error_status},
                               hex("02 01 00"),
                               tlv(0x30, list)});
    return tlv(0x30, cat({{0x02, 0x01, shape.version},
                          tlv(0x04, text_bytes("public")),
                          tlv(shape.pdu_tag, pdu)}));
}

// The steady clock keeps the time limits below independent of changes to the system time.
double seconds_since(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// ---------------------------------------------------------------------------------------------
// Encoding

TEST(SnmpEncoding, RequestDatagrams) {
    // The lengths nest: two bindings of 14 bytes make a list of 28 (1C), the PDU holds 6 + 3 + 3 +
    // 30 = 42 (2A), and the message 3 + 8 + 44 = 55 (37).
    const SnmpBytes v2c_get_next_two =
        hex("30 37 02 01 01 04 06 70 75 62 6C 69 63 A1 2A 02 04 12 34 56 78 02 01 00 02 01 00 30 1C"
            " 30 0C 06 08 2B 06 01 02 01 01 01 00 05 00 30 0C 06 08 2B 06 01 02 01 01 06 00 05 00");
    const std::string long_community(300, 'c');
    // The community length 300 is 0x012C and needs the two-byte long form. The message holds 3 +
    // 304 + 30 = 337 = 0x0151 bytes. The PDU does not depend on the community, so it is taken from
    // the short request, where it starts at byte 13.
    const SnmpBytes long_community_request =
        cat({hex("30 82 01 51 02 01 00 04 82 01 2C"), text_bytes(long_community),
             SnmpBytes(V1_GET_SYS_NAME.begin() + 13, V1_GET_SYS_NAME.end())});
    struct Case {
        const char* name;
        std::vector<SnmpOid> oids;
        std::uint8_t pdu_tag;
        std::uint8_t version;
        std::string community;
        SnmpBytes expected;
    };
    // The first four rows spell the same OID in the forms a caller may use, and all must give
    // identical bytes.
    const Case cases[] = {
        {"symbolic name", {"sysName"}, SNMP_GET, 0, "public", V1_GET_SYS_NAME},
        {"dotted text", {"1.3.6.1.2.1.1.5.0"}, SNMP_GET, 0, "public", V1_GET_SYS_NAME},
        {"dotted text, leading dot",
         {".1.3.6.1.2.1.1.5.0"},
         SNMP_GET,
         0,
         "public",
         V1_GET_SYS_NAME},
        {"ready bytes", {SYS_NAME}, SNMP_GET, 0, "public", V1_GET_SYS_NAME},
        {"v2c GETNEXT of two OIDs",
         {"sysDescr", SYS_LOCATION},
         SNMP_GET_NEXT,
         1,
         "public",
         v2c_get_next_two},
        {"community over 255 bytes",
         {"sysName"},
         SNMP_GET,
         0,
         long_community,
         long_community_request},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_snmp_request(c.oids, c.pdu_tag, c.version, c.community), c.expected)
            << c.name;
    }
}

TEST(SnmpEncoding, RequestsThatCannotBeBuilt) {
    struct Case {
        const char* name;
        std::vector<SnmpOid> oids;
        std::string community;
    };
    // In the first row sysName alone would be fine: one bad OID refuses the whole request instead
    // of being left out. The 70000-byte rows exceed the 65535 that encode_length can write.
    const Case cases[] = {
        {"OID text that is no OID", {"sysName", "1.3.x"}, "public"},
        {"unknown symbolic name", {"sysContact"}, "public"},
        {"community over 65535 bytes", {"sysName"}, std::string(70000, 'c')},
        {"OID over 65535 bytes", {SnmpBytes(70000, 0x01)}, "public"},
    };
    for (const auto& c : cases) {
        // Empty bytes are the builder's only sign of failure here, and the exchange below must
        // turn them into nullopt.
        EXPECT_TRUE(build_snmp_request(c.oids, SNMP_GET, 0, c.community).empty()) << c.name;
        // Nothing is sent: an address where nobody answers would cost two time-outs.
        const auto start = SteadyClock::now();
        EXPECT_EQ(_snmp_request("127.0.0.1", c.oids, SNMP_GET, c.community, 9, 0.3), std::nullopt)
            << c.name;
        // A single time-out already lasts 0.3 s, so staying below that shows that not even one was
        // waited for.
        EXPECT_LT(seconds_since(start), 0.3) << c.name;
    }
}

TEST(SnmpEncoding, OidText) {
    // Arcs are written in base 128 with the top bit set on all but the last byte: 2435 = 19 * 128
    // + 3 gives 93 03. For 2.999 the first two arcs join to 80 + 999 = 1079 = 8 * 128 + 55, hence
    // 88 37. Empty bytes mean the text was refused, as for the last row, whose arc is above 64
    // bits.
    const std::pair<std::string, SnmpBytes> cases[] = {
        {"1.3.6.1.2.1.1.5.0", SYS_NAME},
        {"1.3.2435", hex("2B 93 03")},
        {".1.3.6.1.4.1.11.2.3.9.4.2.1.1.3.11.0",
         hex("2B 06 01 04 01 0B 02 03 09 04 02 01 01 03 0B 00")},
        {"1.3.127.128.16383.16384", hex("2B 7F 81 00 FF 7F 81 80 00")},
        {"1", hex("01")},
        {"2.999", hex("88 37")},  // a first sub-identifier above 127 takes base-128 digits
        // Not OIDs:
        {"", {}},
        {".", {}},
        {"1..3", {}},
        {"1.3.", {}},
        {"1.3.a", {}},
        {"1.-3", {}},
        {"256", {}},
        {"1.3.99999999999999999999", {}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(encode_oid_string(text), expected) << text;
    }
}

TEST(SnmpEncoding, OidBytes) {
    // Decoded text begins with a dot, unlike most of the texts encoded above. An arc whose last
    // byte still has the top bit set is unfinished and left out, while the complete arcs before it
    // are kept. The 2^64 row needs more than a 64-bit integer: its leading digit 2 stands for 2 *
    // 128^9.
    const std::pair<SnmpBytes, std::string> cases[] = {
        {SYS_NAME, ".1.3.6.1.2.1.1.5.0"},
        {{}, ""},
        {hex("2B 93 03"), ".1.3.2435"},
        {hex("2B 06 01 04 01 0B 02 03 09 04 02 01 01 03 0B 00"),
         ".1.3.6.1.4.1.11.2.3.9.4.2.1.1.3.11.0"},
        {hex("2B 06 81"), ".1.3.6"},  // the last arc is cut off
        {hex("2B 82 80 80 80 80 80 80 80 80 00"), ".1.3.18446744073709551616"},  // 2^64
    };
    for (const auto& [bytes, expected] : cases) {
        // The expected text labels a failure, since the raw bytes would be hard to read.
        EXPECT_EQ(decode_oid(bytes), expected) << expected;
    }
}

TEST(SnmpEncoding, Lengths) {
    // The values sit on both sides of each change of form: one byte up to 127, 81 and a byte up to
    // 255, 82 and two bytes up to 65535. Above that the empty result means the length cannot be
    // written.
    const std::pair<std::size_t, SnmpBytes> cases[] = {
        {0, hex("00")},         {127, hex("7F")},         {128, hex("81 80")}, {255, hex("81 FF")},
        {256, hex("82 01 00")}, {65535, hex("82 FF FF")}, {65536, {}},
    };
    for (const auto& [length, expected] : cases) {
        EXPECT_EQ(encode_length(length), expected) << length;
    }
}

TEST(SnmpDecodeLen, Table) {
    // The result is a pair of the length and the bytes it took up. Used 0 means that there was
    // nothing to read or the long form was cut; used 1 with value 0 is the answer to a first byte
    // of a form that is not supported.
    struct Case {
        const char* bytes;
        std::size_t idx;
        std::size_t value;
        std::size_t used;
    };
    const Case cases[] = {
        {"05", 0, 5, 1},          {"7F", 0, 127, 1},       {"81 80", 0, 128, 2},
        {"81 FF", 0, 255, 2},     {"82 01 00", 0, 256, 3}, {"82 FF FF", 0, 65535, 3},
        {"30 0E 30", 1, 14, 1},   {"", 0, 0, 0},           {"05", 1, 0, 0},
        {"05", 7, 0, 0},          {"81", 0, 0, 0},  // cut long form
        {"82 01", 0, 0, 0},                         // cut long form
        {"80", 0, 0, 1},                            // indefinite form
        {"83 01 00 00", 0, 0, 1}, {"FF", 0, 0, 1},
    };
    for (const auto& c : cases) {
        const SnmpBytes data = hex(c.bytes);
        // Both numbers are compared, since a value of 0 alone would not tell a real zero length
        // from a failure.
        EXPECT_EQ(_decode_len(data, c.idx), std::make_pair(c.value, c.used))
            << "[" << c.bytes << "] at " << c.idx;
    }
}

// ---------------------------------------------------------------------------------------------
// Reading replies

TEST(SnmpParse, ValueTexts) {
    struct Case {
        const char* name;
        std::uint8_t tag;
        SnmpBytes value;
        std::string expected;
    };
    // The broken UTF-8 row has a byte that is never valid, a surrogate, an overlong form, a code
    // point above U+10FFFF and a sequence cut short. Its literal is split because a hex escape
    // takes in every hex digit after it: "\xFFb" would not be FF followed by b. The 200-character
    // row also pushes the enclosing lengths over 127, into the long form.
    const Case cases[] = {
        {"string trimmed", 0x04, text_bytes("  Room 12 "), "Room 12"},
        {"Unicode spaces trimmed", 0x04, text_bytes("\xC2\xA0\tLobby 3\r\n\xE3\x80\x80"),
         "Lobby 3"},
        {"inner spaces kept", 0x04, text_bytes("a  b"), "a  b"},
        {"empty string", 0x04, {}, ""},
        {"multi-byte characters kept", 0x04, text_bytes("Caf\xC3\xA9 \xF0\x9F\x96\xA8"),
         "Caf\xC3\xA9 \xF0\x9F\x96\xA8"},
        {"broken UTF-8 dropped", 0x04,
         text_bytes("a\xFF"
                    "b\xED\xA0\x80"
                    "c\xC0\xAF"
                    "d\xF4\x90\x80\x80"
                    "e\xE2\x82"),
         "abcde"},
        {"long string", 0x04, text_bytes(std::string(200, 'x')), std::string(200, 'x')},
        {"INTEGER FF is unsigned", 0x02, hex("FF"), "255"},
        {"INTEGER two bytes", 0x02, hex("01 00"), "256"},
        {"INTEGER no bytes", 0x02, {}, "0"},
        {"INTEGER above 64 bits", 0x02, hex("01 00 00 00 00 00 00 00 00"), "18446744073709551616"},
        {"OBJECT IDENTIFIER", 0x06, hex("2B 06 01 04 01 0B"), ".1.3.6.1.4.1.11"},
        {"NULL", 0x05, {}, "None"},
        {"TimeTicks", 0x43, hex("00 00 01 00"), "Type(0x43)"},
        {"noSuchObject", 0x80, {}, "Type(0x80)"},
        {"BOOLEAN", 0x01, hex("FF"), "Type(0x1)"},
    };
    for (const auto& c : cases) {
        // Each value travels in a complete reply, so the row passes through the same reading path
        // as a datagram does.
        const auto results = parse_snmp_response(response({binding(SYS_NAME, c.tag, c.value)}));
        // The extra parentheses are needed: the macro would otherwise split its arguments at the
        // commas inside the braces.
        EXPECT_EQ(results, (Results{{".1.3.6.1.2.1.1.5.0", c.expected}})) << c.name;
    }
}

TEST(SnmpParse, Replies) {
    const SnmpBytes name = string_binding(SYS_NAME, "printer-1");
    const SnmpBytes location = string_binding(SYS_LOCATION, "Room 12");
    const Results both = {{".1.3.6.1.2.1.1.5.0", "printer-1"}, {".1.3.6.1.2.1.1.6.0", "Room 12"}};
    const Results first = {both[0]};
    const SnmpBytes good = response({name, location});
    // The same reply with one part changed at `at`.
    const auto changed = [&](std::size_t at, std::uint8_t byte) {
        // Working on a copy keeps good intact for the rows that follow.
        SnmpBytes b = good;
        b.at(at) = byte;
        return b;
    };
    // 30 LL 02 01 00 04 06 "public" A2 LL ...: the PDU tag sits at 13.
    constexpr std::size_t PDU_AT = 13;
    // An expected nullopt means the whole reply is refused; a shorter list means that reading
    // stopped at a bad binding and kept those before it.
    struct Case {
        const char* name;
        SnmpBytes reply;
        std::optional<Results> expected;
    };
    // The rows that change bytes 0, 2 and 5 break the tags of the message, the version and the
    // community in turn. A reply with an error status is still read, and one without any binding
    // counts as no reply.
    const Case cases[] = {
        {"two bindings", good, both},
        {"error status ignored", response({binding(SYS_NAME, 0x05, {})}, {.error_status = 2}),
         Results{{".1.3.6.1.2.1.1.5.0", "None"}}},
        {"v2c reply", response({name}, {.version = 1}), first},
        {"request ID only",
         tlv(0x30, cat({hex("02 01 00"), tlv(0x04, text_bytes("public")),
                        tlv(0xA2, cat({hex("02 04 12 34 56 78"), tlv(0x30, name)}))})),
         first},
        {"captured from net-snmp",
         hex("30 3b 02 01 00 04 06 70 75 62 6c 69 63 a2 2e 02 04 12 34 56 78 02 01 00 02 01 00 30"
             " 20 30 1e 06 08 2b 06 01 02 01 01 05 00 04 12 70 65 6c 6c 6f 72 61 2d 74 65 73 74 2d"
             " 61 67 65 6e 74"),
         Results{{".1.3.6.1.2.1.1.5.0", "pellora-test-agent"}}},
        {"list length covers the first binding only",
         [&] {
             SnmpBytes b = good;
             // The byte just before the bindings is the list's length. With bindings of 23 and 21
             // bytes in a 73-byte reply it sits at 73 - 21 - 23 - 1 = 28, and goes from 44 to 23.
             // The outer lengths stay, so the second binding is still in the message but outside
             // the list.
             b.at(b.size() - name.size() - location.size() - 1) =
                 static_cast<std::uint8_t>(name.size());
             return b;
         }(),
         first},
        {"second binding not a SEQUENCE", response({name, hex("31 00")}), first},
        {"second binding without an OID", response({name, hex("30 04 04 02 61 62")}), first},
        {"Report PDU", changed(PDU_AT, 0xA8), std::nullopt},
        {"GetRequest PDU", changed(PDU_AT, SNMP_GET), std::nullopt},
        {"not a SEQUENCE", changed(0, 0x31), std::nullopt},
        {"no version", changed(2, 0x04), std::nullopt},
        {"no community", changed(5, 0x02), std::nullopt},
        {"no bindings", response({}), std::nullopt},
        {"empty datagram", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_snmp_response(c.reply), c.expected) << c.name;
    }
}

TEST(SnmpParse, CutReplies) {
    const SnmpBytes name = string_binding(SYS_NAME, "printer-1");
    const SnmpBytes full = response({name, string_binding(SYS_LOCATION, "Room 12")});
    // Message, version, community, PDU, three INTEGERs and the list header, all short form.
    constexpr std::size_t BINDINGS_AT = 29;
    // Checks the fixed offset first, so that a change to the reply's layout fails here and not as
    // a puzzling result in the loop.
    ASSERT_EQ(SnmpBytes(full.begin() + BINDINGS_AT, full.begin() + BINDINGS_AT + name.size()),
              name);
    const std::size_t first_ends = BINDINGS_AT + name.size();
    const Results first = {{".1.3.6.1.2.1.1.5.0", "printer-1"}};
    for (std::size_t cut = 0; cut < full.size(); ++cut) {
        // An exact-size copy, so that a read past the cut is a real out-of-range read.
        const auto reply = std::make_unique<std::uint8_t[]>(cut + 1);
        std::copy(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut), reply.get());
        const auto results = parse_snmp_response({reply.get(), cut});
        // The first binding fills bytes 29 to 51, so cuts 0 to 51 give nothing and cuts 52 to 72
        // give just that binding, although the outer lengths then promise more bytes than there
        // are.
        if (cut < first_ends) {
            EXPECT_EQ(results, std::nullopt) << "cut at " << cut;
        } else {
            EXPECT_EQ(results, first) << "cut at " << cut;
        }
    }
    EXPECT_EQ(parse_snmp_response(full)->size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Exchanges with fake agents on loopback

// A UDP agent on 127.0.0.1 that hands every datagram to `on_request`, on its own thread, until
// it is destroyed or LIFETIME passes, so a test never hangs on it.
class FakeAgent {
  public:
    static constexpr auto LIFETIME = 10s;
    // (request, sender, send a datagram from the agent to the sender)
    using Handler = std::function<void(const SnmpBytes&, const udp::endpoint&,
                                       const std::function<void(const SnmpBytes&)>&)>;

    // Port 0 lets the system choose a free port, which port() then reports, so agents do not
    // collide. Without a handler the agent records requests but never answers.
    explicit FakeAgent(Handler on_request = {})
        : on_request_(std::move(on_request)),
          socket_(io_, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
          port_(socket_.local_endpoint().port()),
          thread_([this] { run(); }) {}
    ~FakeAgent() {
        // The flag has to be set before the join, or the join would last until LIFETIME runs out.
        // The agent's thread looks at it between waits of 20 ms.
        stopping_ = true;
        thread_.join();
    }
    // The thread holds this, so a copied or moved agent would leave it working on another object.
    FakeAgent(const FakeAgent&) = delete;
    FakeAgent& operator=(const FakeAgent&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<SnmpBytes> requests() const {
        // The agent's thread may be appending at this moment, so the caller gets a copy made under
        // the lock, not a reference.
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::optional<udp::endpoint> last_client() const {
        std::lock_guard lock(mutex_);
        return last_client_;
    }

  private:
    void run() {
        const auto end = SteadyClock::now() + LIFETIME;
        std::array<std::uint8_t, 4096> buffer{};
        while (!stopping_ && SteadyClock::now() < end) {
            bool done = false;
            std::size_t n = 0;
            boost::system::error_code ec;
            udp::endpoint client;
            // An asynchronous receive, because a blocking one would not notice stopping_ and would
            // hold up the destructor when no datagram comes.
            socket_.async_receive_from(asio::buffer(buffer), client,
                                       [&](const boost::system::error_code& e, std::size_t k) {
                                           done = true;
                                           ec = e;
                                           n = k;
                                       });
            while (!done && !stopping_ && SteadyClock::now() < end) {
                // Once the context has run out of work it stays stopped and run_for would return
                // at once; restart makes it usable for the next receive.
                io_.restart();
                io_.run_for(20ms);
            }
            if (!done) {
                // Closing cancels the pending receive, but its handler still has to run, and it
                // writes to done, ec and n on this stack frame. The run below lets it finish
                // before the function returns.
                socket_.close(ec);
                io_.restart();
                io_.run();
                return;
            }
            if (ec) {
                continue;  // e.g. an ICMP error reported by Windows for an earlier reply
            }
            const SnmpBytes request(buffer.begin(),
                                    buffer.begin() + static_cast<std::ptrdiff_t>(n));
            {
                // The request is recorded before the handler answers, so a client that has its
                // reply will find the request in requests(). The lock is released before the
                // handler runs, so the handler may take its time without blocking readers.
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
                last_client_ = client;
            }
            if (on_request_) {
                // The sender refers to client on this stack frame, so a handler may use it only
                // during the call. It runs on the agent's thread, as the handler does.
                on_request_(request, client, [&](const SnmpBytes& reply) {
                    boost::system::error_code ignored;
                    socket_.send_to(asio::buffer(reply), client, 0, ignored);
                });
            }
        }
    }

    Handler on_request_;
    asio::io_context io_;
    udp::socket socket_;
    std::uint16_t port_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<SnmpBytes> requests_;
    std::optional<udp::endpoint> last_client_;
    // Declared last so that it starts after every member run() uses has been constructed.
    std::thread thread_;
};

// The version byte of a request with a short community.
std::uint8_t version_of(const SnmpBytes& request) {
    // A message below 128 bytes starts 30 LL 02 01 VV, which puts the version at index 4; a longer
    // one has more length bytes and moves it.
    return request.at(4);
}

// A socket on another loopback address, to send datagrams that do not come from the agent.
struct Intruder {
    // Must come before socket, which is constructed from it.
    asio::io_context io;
    udp::socket socket{io};
    // Stays false when the address cannot be bound or is not seen as distinct; tests have to look
    // at it and skip, since send() reports no errors.
    bool bound = false;

    Intruder() {
        boost::system::error_code ec;
        socket.open(udp::v4(), ec);
        if (!ec) {
            socket.bind({asio::ip::make_address_v4("127.0.0.2"), 0}, ec);
        }
        bound = !ec && receiver_sees_own_address();
    }
    // Wine binds 127.0.0.2 but reports the datagrams as coming from 127.0.0.1, which would make
    // the intruder indistinguishable from the agent.
    bool receiver_sees_own_address() {
        boost::system::error_code ec;
        udp::socket probe(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
        socket.send_to(asio::buffer("x", 1), probe.local_endpoint(), 0, ec);
        // Waits up to 100 * 10 ms, about a second, for the datagram to arrive.
        for (int i = 0; i < 100 && !ec && probe.available(ec) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Without a datagram the receive below would block with no time limit, so the probe gives
        // up here.
        if (ec || probe.available(ec) == 0) {
            return false;
        }
        char byte = 0;
        udp::endpoint from;
        probe.receive_from(asio::buffer(&byte, 1), from, 0, ec);
        return !ec && from.address() == asio::ip::make_address_v4("127.0.0.2");
    }
    void send(const SnmpBytes& bytes, const udp::endpoint& to) {
        boost::system::error_code ignored;
        socket.send_to(asio::buffer(bytes), to, 0, ignored);
    }
};

TEST(SnmpExchange, AgentAnsweringV1) {
    FakeAgent agent([](const SnmpBytes& request, const udp::endpoint&, const auto& send) {
        // With the community "public" the PDU tag is at byte 13, as in the replies above.
        if (request.at(13) == SNMP_GET_NEXT) {
            send(response({string_binding(SYS_LOCATION, " Room 12 ")}));
        } else {
            send(response(
                {string_binding(SYS_NAME, "printer-1"), string_binding(SYS_DESCR, "HP LaserJet")}));
        }
    });
    const auto start = SteadyClock::now();
    EXPECT_EQ(snmp_get("127.0.0.1", "sysName", "public", agent.port(), 2.0), "printer-1");
    // Well below the 2 s time-out, so the answer was taken when it came and no wait ran out.
    EXPECT_LT(seconds_since(start), 1.0);
    ASSERT_EQ(agent.requests().size(), 1u);
    EXPECT_EQ(agent.requests()[0], V1_GET_SYS_NAME);

    // All bindings of the reply come back in its order, even the one that was not asked for;
    // snmp_get above returned the text of the first.
    EXPECT_EQ(
        _snmp_request("127.0.0.1", {"sysName"}, SNMP_GET, "public", agent.port(), 2.0),
        (Results{{".1.3.6.1.2.1.1.5.0", "printer-1"}, {".1.3.6.1.2.1.1.1.0", "HP LaserJet"}}));
    EXPECT_EQ(snmp_get_next("127.0.0.1", "sysName", "public", agent.port(), 2.0),
              (SnmpResult{".1.3.6.1.2.1.1.6.0", "Room 12"}));
    // A host name is looked up as IPv4.
    EXPECT_EQ(snmp_get("localhost", SYS_NAME, "public", agent.port(), 2.0), "printer-1");
}

TEST(SnmpExchange, V2cOnlyAgentCostsOneTimeout) {
    FakeAgent agent([](const SnmpBytes& request, const udp::endpoint&, const auto& send) {
        if (version_of(request) == 1) {
            send(response({string_binding(SYS_NAME, "v2c-printer")}, {.version = 1}));
        }
    });
    const auto start = SteadyClock::now();
    EXPECT_EQ(snmp_get("127.0.0.1", "sysName", "public", agent.port(), 0.3), "v2c-printer");
    const double elapsed = seconds_since(start);
    // The agent ignores the v1 request, which costs one full time-out of 0.3 s before v2c is
    // asked. The bound is a little lower to allow for timer rounding, and the upper one leaves
    // room for a slow machine.
    EXPECT_GE(elapsed, 0.29);
    EXPECT_LT(elapsed, 1.5);
    const auto requests = agent.requests();
    // Exactly one request per version: v1 is not repeated before moving on.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(version_of(requests[0]), 0);
    EXPECT_EQ(version_of(requests[1]), 1);
}

TEST(SnmpExchange, UnusableReplyMovesOnWithoutWaiting) {
    // A v1 reply that is not a GetResponse (a Report) is dropped and v2c is asked at once.
    FakeAgent agent([](const SnmpBytes& request, const udp::endpoint&, const auto& send) {
        if (version_of(request) == 0) {
            send(response({string_binding(SYS_NAME, "report")}, {.pdu_tag = 0xA8}));
        } else {
            send(response({string_binding(SYS_NAME, "v2c-printer")}, {.version = 1}));
        }
    });
    const auto start = SteadyClock::now();
    EXPECT_EQ(snmp_get("127.0.0.1", "sysName", "public", agent.port(), 2.0), "v2c-printer");
    // Less than the 2 s time-out, so the refused v1 reply ended its wait early.
    EXPECT_LT(seconds_since(start), 1.5);
    EXPECT_EQ(agent.requests().size(), 2u);
}

TEST(SnmpExchange, NoAnswerCostsTwoTimeouts) {
    {
        FakeAgent silent;
        const auto start = SteadyClock::now();
        EXPECT_EQ(snmp_get("127.0.0.1", "sysName", "public", silent.port(), 0.3), std::nullopt);
        const double elapsed = seconds_since(start);
        // Two waits of 0.3 s, one for each version, less a small allowance for timer rounding.
        EXPECT_GE(elapsed, 0.59);
        EXPECT_LT(elapsed, 1.8);
        EXPECT_EQ(silent.requests().size(), 2u);
    }
    // Nobody on the port at all (Windows may report that at once instead of timing out).
    std::uint16_t closed_port = 0;
    {
        // This agent lives only long enough to obtain a port number; its end closes the socket and
        // leaves the port without a listener.
        FakeAgent gone;
        closed_port = gone.port();
    }
    const auto start = SteadyClock::now();
    EXPECT_EQ(snmp_get("127.0.0.1", "sysName", "public", closed_port, 0.3), std::nullopt);
    EXPECT_LT(seconds_since(start), 1.8);
}

TEST(SnmpExchange, ForeignDatagramBeforeTheReplyIsDropped) {
    Intruder intruder;
    if (!intruder.bound) {
        GTEST_SKIP() << "no distinct sender at 127.0.0.2 here (Wine reports it as 127.0.0.1)";
    }
    FakeAgent agent([&](const SnmpBytes&, const udp::endpoint& client, const auto& send) {
        // Loopback delivers in order: the foreign datagram is queued first.
        intruder.send(response({string_binding(SYS_NAME, "intruder")}), client);
        send(response({string_binding(SYS_NAME, "printer-1")}));
    });
    EXPECT_EQ(snmp_get("127.0.0.1", "sysName", "public", agent.port(), 2.0), "printer-1");
    // One request shows that the foreign datagram was passed over within the same wait. Had it
    // counted as an unusable reply, v2c would have been asked as well.
    EXPECT_EQ(agent.requests().size(), 1u);
}

TEST(SnmpExchange, ForeignDatagramsDoNotExtendTheWait) {
    Intruder intruder;
    if (!intruder.bound) {
        GTEST_SKIP() << "no distinct sender at 127.0.0.2 here (Wine reports it as 127.0.0.1)";
    }
    FakeAgent silent;
    std::atomic<bool> done{false};
    // A stream of foreign datagrams to whichever socket asked last; a fresh time limit per
    // datagram would keep the client waiting for as long as the stream runs.
    std::thread stream([&] {
        // The stream ends by itself after 4 s, so a client that did wait for its end would fail
        // the time check below and not hang the test.
        const auto end = SteadyClock::now() + 4s;
        while (!done && SteadyClock::now() < end) {
            // Read anew each round, because the client may ask v2c from another port than v1.
            // Until the first request there is nobody to send to.
            if (const auto client = silent.last_client()) {
                intruder.send(response({string_binding(SYS_NAME, "intruder")}), *client);
            }
            // Ten times shorter than the 0.3 s limit, so a limit restarted by each datagram would
            // not run out while the stream lasts.
            std::this_thread::sleep_for(30ms);
        }
    });
    const auto start = SteadyClock::now();
    EXPECT_EQ(snmp_get("127.0.0.1", "sysName", "public", silent.port(), 0.3), std::nullopt);
    // Two time-outs take about 0.6 s; waiting out the stream would take about 4 s. The bound lies
    // between the two.
    EXPECT_LT(seconds_since(start), 2.5);
    // The thread uses done, silent and intruder by reference and must be joined before they go.
    // The checks above are therefore EXPECTs: an ASSERT would return early and destroy a thread
    // that is still joinable, which ends the program.
    done = true;
    stream.join();
}

TEST(SnmpExchange, StopRequestEndsTheWait) {
    FakeAgent silent;
    auto token = std::make_shared<StopToken>();
    {
        // snmp_get takes no token as an argument; this scope is what ties the calls inside it to
        // the token.
        StopScope scope(token);
        std::thread stopper([&] {
            // The delay lets the first request go out, so the stop arrives in the middle of a
            // wait.
            std::this_thread::sleep_for(100ms);
            token->request_stop();
        });
        const auto start = SteadyClock::now();
        EXPECT_EQ(snmp_get("127.0.0.1", "sysName", "public", silent.port(), 2.0), std::nullopt);
        // The stop after 0.1 s has to end the 2 s wait for v1 and also prevent the v2c attempt.
        EXPECT_LT(seconds_since(start), 1.0);
        // Joined before the second call, so the stop has certainly been requested by then.
        stopper.join();
        // Already stopped: nothing is sent at all.
        EXPECT_EQ(snmp_get("127.0.0.1", "sysName", "public", silent.port(), 2.0), std::nullopt);
    }
    // What is asserted is that nothing more comes: a short wait for a datagram in flight.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(silent.requests().size(), 1u);  // the v1 request of the first call only
}

TEST(SnmpExchange, AddressesWithoutIPv4) {
    // Neither an empty address nor an IPv6 one gives an IPv4 target, so the call must fail before
    // it waits for even one time-out of 0.3 s.
    for (const char* ip : {"", "::1"}) {
        const auto start = SteadyClock::now();
        EXPECT_EQ(snmp_get(ip, "sysName", "public", 161, 0.3), std::nullopt) << ip;
        EXPECT_LT(seconds_since(start), 0.3) << ip;
    }
}

}  // namespace
}  // namespace pellora
