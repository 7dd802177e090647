// The mDNS encoder and parser against hand-built datagrams, the per-datagram bookkeeping of the
// search loop, and the rules that turn what was heard into printer candidates. No network.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/mdns_utils.h"

namespace pellora {
namespace {

// A tiny DNS message builder so each case reads as the packet it stands for.
using Bytes = std::vector<std::uint8_t>;

// Takes the left side by value and appends the right side to that copy, so neither operand of the
// caller changes. Chains such as owner + u16(type) + data therefore come out in wire order, left
// to right.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Copies the characters as they are, with no length byte and no terminator, so every caller has to
// add its own prefix.
Bytes raw(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// High byte first, as DNS sends its numbers: 631 is 0x0277 and becomes 02 77.
Bytes u16(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF)};
}

// Built from two u16 halves, upper half first, so a TTL of 4500 (0x1194) becomes 00 00 11 94.
Bytes u32(std::uint32_t v) {
    return u16(static_cast<std::uint16_t>(v >> 16)) + u16(static_cast<std::uint16_t>(v & 0xFFFF));
}

// Length-prefixed labels of a dotted name, without the terminating zero.
Bytes label_run(std::string_view dotted) {
    // Leaving out the zero lets a caller finish the name with pointer() or cut it short on
    // purpose. Pieces must stay below 64 bytes, because a length byte with its two top bits set
    // marks a compression pointer.
    Bytes out;
    while (!dotted.empty()) {
        const std::size_t dot = dotted.find('.');
        // Without a further dot, find returns npos, and substr(0, npos) takes all that is left as
        // the last label.
        const std::string_view piece = dotted.substr(0, dot);
        out = out + Bytes{static_cast<std::uint8_t>(piece.size())} + raw(piece);
        // After a trailing dot the rest is empty and the loop ends, so "a." gives one label here.
        // create_mdns_query differs: it is expected to add an empty label for that dot.
        dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
    }
    return out;
}

// The zero byte is the empty root label that ends an uncompressed name. "_ipp._tcp.local" takes 5
// + 5 + 6 + 1 = 17 bytes, a size printer_answer counts on.
Bytes name(std::string_view dotted) {
    return label_run(dotted) + Bytes{0};
}

// A compression pointer is two bytes: two set bits, then a 14-bit offset counted from the start of
// the message. Offset 300 (0x12C) becomes C1 2C. Offsets must stay below 0x4000 or they would run
// into the marker bits.
Bytes pointer(std::uint16_t to) {
    return {static_cast<std::uint8_t>(0xC0 | (to >> 8)), static_cast<std::uint8_t>(to & 0xFF)};
}

// Always 12 bytes: id, flags, then the counts of questions, answers, authority and additional
// records. Id and authority count stay 0. The default flags 0x8400 mark an authoritative response;
// a query passes 0. The counts are not checked against what follows, so a test can announce more
// than it sends.
Bytes header(std::uint16_t questions, std::uint16_t answers, std::uint16_t additional = 0,
             std::uint16_t flags = 0x8400) {
    return u16(0) + u16(flags) + u16(questions) + u16(answers) + u16(0) + u16(additional);
}

// Ten fixed bytes lie between owner and data: type 2, class 2, TTL 4, length 2. The length is
// taken from the data itself, so it always matches. The default class 0x8001 is IN (1) with the
// mDNS cache-flush bit on top.
Bytes record(const Bytes& owner, std::uint16_t type, const Bytes& data,
             std::uint16_t rclass = 0x8001, std::uint32_t ttl = 120) {
    return owner + u16(type) + u16(rclass) + u32(ttl) +
           u16(static_cast<std::uint16_t>(data.size())) + data;
}

// Each string gets one length byte, so it may hold at most 255 bytes; "Color" becomes 05 followed
// by its five letters. An empty string would write a zero byte, which parse_txt_record takes as
// the end.
Bytes txt(std::initializer_list<std::string_view> strings) {
    Bytes out;
    for (std::string_view s : strings) {
        out = out + Bytes{static_cast<std::uint8_t>(s.size())} + raw(s);
    }
    return out;
}

// Priority and weight are both 0. The target starts 6 bytes into the data, an offset
// printer_answer needs when it points back at the host name.
Bytes srv(std::uint16_t port, const Bytes& target) {
    return u16(0) + u16(0) + u16(port) + target;
}

// It has no dot, so label_run writes it as a single label of 32 bytes. The parentheses are there
// to show that a name taken from a PTR keeps them.
constexpr std::string_view INSTANCE = "HP LaserJet MFP M428fdw (1A2B3C)";

// A printer's answer to "_ipp._tcp.local" the way devices send it: PTR in the answer section,
// SRV, TXT and A in the additional section, every repeated name compressed. `ends` receives the
// offset just after each record.
Bytes printer_answer(std::vector<std::size_t>* ends = nullptr) {
    // One answer and three additional records. The counts must agree with the four records
    // appended below, and the steps must keep their order, because each pointer refers to an
    // offset already written.
    Bytes msg = header(0, 1, 3);
    // The owner name of the PTR follows the header directly, so this is 12. That makes local_at
    // 22, and instance_at 12 + 17 + 10 = 39: past the 17-byte owner name and the ten fixed bytes
    // of the record.
    const std::uint16_t service_at = static_cast<std::uint16_t>(msg.size());
    const std::uint16_t local_at = service_at + 10;  // "_ipp" and "_tcp" labels skipped
    const std::uint16_t instance_at = service_at + 17 + 10;
    msg = msg +
          record(name("_ipp._tcp.local"), 12, label_run(INSTANCE) + pointer(service_at), 1, 4500);
    // 12 + 17 + 10 + 35 = 74, where the 35 bytes of data are the 33-byte instance label and a
    // two-byte pointer.
    const std::size_t ends_ptr = msg.size();
    // Worked out before the SRV record is appended: its pointer owner takes 2 bytes, the fixed
    // fields 10, and priority, weight and port 6. With the PTR ending at 74, the host name lies at
    // 92.
    const std::uint16_t host_at = static_cast<std::uint16_t>(msg.size() + 2 + 10 + 6);
    msg = msg +
          record(pointer(instance_at), 33, srv(631, label_run("NPI1A2B3C") + pointer(local_at)));
    const std::size_t ends_srv = msg.size();
    msg = msg + record(pointer(instance_at), 16,
                       txt({"txtvers=1", "ty=HP LaserJet MFP M428fdw", "Color",
                            "adminurl=http://NPI1A2B3C.local./hp/device/info"}),
                       0x8001, 4500);
    const std::size_t ends_txt = msg.size();
    // The owner is a pointer into the data of the SRV record, so reading this name means following
    // a second pointer from there to "local".
    msg = msg + record(pointer(host_at), 1, Bytes{192, 168, 1, 50});
    if (ends != nullptr) {
        *ends = {ends_ptr, ends_srv, ends_txt, msg.size()};
    }
    return msg;
}

TEST(MdnsQuery, EncodesNamesByteForByte) {
    // Id 0, flags 0 and a question count of 1. It is the same for every case, so the table holds
    // only the question part: the name, its zero byte, the type and class 1 (IN).
    const Bytes head = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    struct Case {
        std::string_view name;
        std::uint16_t qtype;
        Bytes question;
    };
    const Case cases[] = {
        {"_ipp._tcp.local", 12,
         Bytes{4} + raw("_ipp") + Bytes{4} + raw("_tcp") + Bytes{5} + raw("local") +
             Bytes{0, 0, 12, 0, 1}},
        {"HP LaserJet (1A2B3C)._ipp._tcp.local", 255,
         Bytes{20} + raw("HP LaserJet (1A2B3C)") + Bytes{4} + raw("_ipp") + Bytes{4} + raw("_tcp") +
             Bytes{5} + raw("local") + Bytes{0, 0, 255, 0, 1}},
        // the length byte counts UTF-8 bytes, not characters
        {"B\xC3\xBCro.local", 255,
         Bytes{5} + raw("B\xC3\xBCro") + Bytes{5} + raw("local") + Bytes{0, 0, 255, 0, 1}},
        // names are dotted texts, so a dot inside an instance name splits it
        {"Dr. Who._ipp", 255,
         Bytes{2} + raw("Dr") + Bytes{4} + raw(" Who") + Bytes{4} + raw("_ipp") +
             Bytes{0, 0, 255, 0, 1}},
        // every "." splits, so empty pieces give empty labels
        {"a..b.", 12, Bytes{1, 'a', 0, 1, 'b', 0, 0, 0, 12, 0, 1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(create_mdns_query(c.name, c.qtype), head + c.question) << c.name;
    }
    // Leaving out the type asks for PTR records (12).
    EXPECT_EQ(create_mdns_query("_ipp._tcp.local"), create_mdns_query("_ipp._tcp.local", 12));
    // A label of 256 bytes cannot be stated in a one-byte length, so the encoder has to throw
    // instead of sending a wrapped length of 0.
    EXPECT_THROW(create_mdns_query(std::string(256, 'x')), std::length_error);
}

// parse_dns_name returns the text and the offset where reading goes on. That offset is fixed at
// the first pointer, whatever the jumps do later. Damage never fails the call: the labels read so
// far are kept.
TEST(MdnsName, FollowsPointersAndStopsAtDamage) {
    struct Case {
        const char* what;
        Bytes data;
        std::size_t offset;
        std::string name;
        std::size_t end;
    };
    // offsets 0-6 "local", 7-10 "prn" then a pointer to "local" at 11
    const Bytes prn_local = name("local") + label_run("prn") + pointer(0);
    // "end" fills offsets 0 to 4 and the pointers sit at 5, 7, 9, 11, 13 and 15. From 5 the path
    // is 7, 9, 11, 13, 0, exactly five jumps. From 15 it first goes to 5, so reaching "end" would
    // take a sixth.
    const Bytes chain =
        name("end") + pointer(7) + pointer(9) + pointer(11) + pointer(13) + pointer(0) + pointer(5);
    // The loop case yields six "a": one before any jump and one after each of the five. The end
    // may lie past the data: with the pointer's first byte at offset 2 of 3 bytes it is still 4,
    // so it needs a bounds check before use. In the UTF-8 case FF, the unfinished E2 82 and the
    // surrogate start ED A0 vanish, while C3 BC stays. That expected text is split so that "b" is
    // not read as part of the hex escape.
    const Case cases[] = {
        {"plain name", name("prn.local"), 0, "prn.local", 11},
        {"labels then a pointer: end is after the pointer", prn_local, 7, "prn.local", 13},
        {"further pointers do not move the end", prn_local + pointer(7), 13, "prn.local", 15},
        {"five jumps are followed", chain, 5, "end", 7},
        {"a sixth jump is cut", chain, 15, "", 17},
        {"a pointer loop is cut after 5 jumps", label_run("a") + pointer(0), 0, "a.a.a.a.a.a", 4},
        {"a pointer to itself", pointer(0), 0, "", 2},
        {"pointer's second byte outside the data", label_run("a") + Bytes{0xC0}, 0, "a", 4},
        {"pointer past the data", label_run("a") + pointer(300), 0, "a", 4},
        {"label running past the end", label_run("a") + Bytes{5, 'b', 'c'}, 0, "a", 3},
        {"no terminating zero", label_run("prn"), 0, "prn", 4},
        {"offset past the data", name("a"), 10, "", 10},
        {"invalid UTF-8 dropped, valid kept",
         Bytes{9, 'a', 0xFF, 0xC3, 0xBC, 0xE2, 0x82, 'b', 0xED, 0xA0, 0}, 0,
         "a\xC3\xBC"
         "b",
         11},
    };
    for (const Case& c : cases) {
        const auto [parsed, end] = parse_dns_name(c.data, c.offset);
        EXPECT_EQ(parsed, c.name) << c.what;
        EXPECT_EQ(end, c.end) << c.what;
    }
}

// The map holds text for "key=value" and true for a bare key, so "k=" (empty text) and "Color"
// (true) stay distinct.
TEST(MdnsTxt, ParsesKeysValuesAndStops) {
    struct Case {
        const char* what;
        Bytes data;
        std::size_t length;
        TxtMap expected;
    };
    // Pairs the data with its full size, for the cases where the length is not what is being
    // tested.
    const auto all = [](const Bytes& b) { return std::pair{b, b.size()}; };
    // In the fifth input the last string claims 5 bytes but only 3 follow, so it is dropped whole.
    // In the sixth, "a=1" takes 4 bytes with its length byte, so a length of 4 ends just before
    // "b=2", although those bytes are present.
    const std::pair<Bytes, std::size_t> inputs[] = {
        all(txt({"txtvers=1", "Color", "rp=ipp/print"})),
        all(txt({"url=http://x/?a=b", "=v", "k="})),
        all(txt({"k=1", "k=2", "Fax", "Fax=F"})),
        all(txt({"a=1"}) + Bytes{0} + txt({"b=2"})),
        all(txt({"a=1"}) + Bytes{5, 'b', '=', '2'}),
        {txt({"a=1", "b=2"}), 4},
        all(Bytes{4, 'k', 0xFF, '=', 'v'}),
        all(Bytes{}),
    };
    const Case cases[] = {
        {"key=value and a bare key",
         inputs[0].first,
         inputs[0].second,
         {{"txtvers", "1"}, {"Color", true}, {"rp", "ipp/print"}}},
        {"split at the first =",
         inputs[1].first,
         inputs[1].second,
         {{"url", "http://x/?a=b"}, {"", "v"}, {"k", ""}}},
        {"a later key overwrites", inputs[2].first, inputs[2].second, {{"k", "2"}, {"Fax", "F"}}},
        {"zero length byte stops", inputs[3].first, inputs[3].second, {{"a", "1"}}},
        {"string past the data stops", inputs[4].first, inputs[4].second, {{"a", "1"}}},
        {"only below the given length", inputs[5].first, inputs[5].second, {{"a", "1"}}},
        {"invalid UTF-8 dropped", inputs[6].first, inputs[6].second, {{"k", "v"}}},
        {"empty", inputs[7].first, inputs[7].second, {}},
    };
    for (const Case& c : cases) {
        // Data and length are passed separately: a string has to fit within both.
        EXPECT_EQ(parse_txt_record(c.data, c.length), c.expected) << c.what;
    }
}

TEST(MdnsResponse, ReadsAPrinterAnswerWithCompression) {
    const Bytes msg = printer_answer();
    const auto parsed = parse_mdns_response(msg);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->header.flags, 0x8400);
    EXPECT_EQ(parsed->header.questions, 0);
    // One answer plus three additional records: the parser puts the sections into one list in wire
    // order, which the fixed indexes below rely on.
    ASSERT_EQ(parsed->records.size(), 4u);
    const std::string instance = std::string(INSTANCE) + "._ipp._tcp.local";

    const DnsRecord& ptr = parsed->records[0];
    EXPECT_EQ(ptr.name, "_ipp._tcp.local");
    EXPECT_EQ(ptr.type_name, "PTR");
    // The PTR was built with class 1, without the cache-flush bit, since many devices share the
    // owner name "_ipp._tcp.local".
    EXPECT_EQ(ptr.rclass, 1);
    EXPECT_EQ(ptr.ttl, 4500u);
    EXPECT_EQ(ptr.ptr, instance);

    const DnsRecord& srv_record = parsed->records[1];
    EXPECT_EQ(srv_record.name, instance);
    EXPECT_EQ(srv_record.type, 33);
    EXPECT_EQ(srv_record.type_name, "SRV");
    EXPECT_EQ(srv_record.rclass, 0x8001);  // cache-flush bit kept
    EXPECT_EQ(srv_record.port, 631);
    // Stored as the label "NPI1A2B3C" and a pointer to offset 22. It comes out whole only if the
    // parser resolves names against the full message and not just the record's own data.
    EXPECT_EQ(srv_record.target, "NPI1A2B3C.local");

    const DnsRecord& txt_record = parsed->records[2];
    EXPECT_EQ(txt_record.type_name, "TXT");
    const TxtMap expected_txt = {{"txtvers", "1"},
                                 {"ty", "HP LaserJet MFP M428fdw"},
                                 {"Color", true},
                                 {"adminurl", "http://NPI1A2B3C.local./hp/device/info"}};
    EXPECT_EQ(txt_record.txt, expected_txt);

    const DnsRecord& a = parsed->records[3];
    // Two pointers deep: the owner points to offset 92 inside the SRV data, and the name there
    // points on to "local" at 22.
    EXPECT_EQ(a.name, "NPI1A2B3C.local");
    EXPECT_EQ(a.type_name, "A");
    EXPECT_EQ(a.address, "192.168.1.50");
}

// Cut anywhere, a datagram keeps exactly the records that end before the cut.
TEST(MdnsResponse, ACutDatagramKeepsTheRecordsBeforeTheCut) {
    std::vector<std::size_t> ends;
    const Bytes msg = printer_answer(&ends);
    // The upper bound is included, so the last round parses the uncut message and expects all four
    // records.
    for (std::size_t cut = 0; cut <= msg.size(); ++cut) {
        const auto parsed = parse_mdns_response(std::span(msg.data(), cut));
        // Below the 12 header bytes there is no message at all. From 12 on the result exists, even
        // with an empty record list.
        if (cut < 12) {
            EXPECT_FALSE(parsed) << cut;
            continue;
        }
        ASSERT_TRUE(parsed) << cut;
        // A record counts once its end lies at or before the cut. The PTR ends at 74, so a cut at
        // 73 expects no records and a cut at 74 expects one.
        const auto whole = static_cast<std::size_t>(
            std::count_if(ends.begin(), ends.end(), [&](std::size_t end) { return end <= cut; }));
        EXPECT_EQ(parsed->records.size(), whole) << cut;
    }
}

TEST(MdnsResponse, DecodesRecordsByTypeAndLength) {
    struct Case {
        const char* what;
        std::uint16_t type;
        Bytes data;
        std::string type_name;
        std::string field;  // address, ptr or SRV target
        std::uint16_t port;
    };
    // Data of the wrong size leaves type_name and the fields empty, while an unknown type gets
    // "TYPE" and its number. The six-byte SRV ends the datagram, so its target would start outside
    // the data and stays empty, yet its port 02 77 is still read as 631.
    const Case cases[] = {
        {"A", 1, {10, 0, 0, 7}, "A", "10.0.0.7", 0},
        {"A too short", 1, {10, 0, 0}, "", "", 0},
        {"A too long", 1, {10, 0, 0, 7, 1}, "", "", 0},
        {"SRV shorter than 6", 33, {0, 0, 0, 0, 2}, "", "", 0},
        {"SRV of exactly 6 (target outside the data)", 33, {0, 0, 0, 0, 2, 0x77}, "SRV", "", 631},
        {"PTR", 12, name("x._ipp._tcp.local"), "PTR", "x._ipp._tcp.local", 0},
        {"AAAA", 28, Bytes(16, 0), "TYPE28", "", 0},
        {"NSEC", 47, pointer(12) + Bytes{0, 1, 0x40}, "TYPE47", "", 0},
    };
    for (const Case& c : cases) {
        const Bytes msg = header(0, 1) + record(name("n.local"), c.type, c.data);
        const auto parsed = parse_mdns_response(msg);
        ASSERT_TRUE(parsed) << c.what;
        // Even a record whose data cannot be decoded stays in the list with its name and type.
        ASSERT_EQ(parsed->records.size(), 1u) << c.what;
        const DnsRecord& r = parsed->records[0];
        EXPECT_EQ(r.name, "n.local") << c.what;
        EXPECT_EQ(r.type, c.type) << c.what;
        EXPECT_EQ(r.type_name, c.type_name) << c.what;
        // At most one of the three is expected to be filled, so joining them checks the right
        // field and also shows up text that landed in another one.
        EXPECT_EQ(r.address + r.ptr + r.target, c.field) << c.what;
        EXPECT_EQ(r.port, c.port) << c.what;
    }
}

TEST(MdnsResponse, SkipsQuestionsAndContinuesAfterEachRecordsData) {
    // A query carrying a known answer, then a PTR whose data has bytes after the name: the
    // next record starts after the declared data length, not where the name ended.
    const Bytes msg = header(1, 2, 0, 0) + name("_ipp._tcp.local") + u16(12) + u16(1) +
                      record(pointer(12), 12, name("a._ipp._tcp.local") + Bytes{0xEE, 0xEE}) +
                      record(pointer(12), 1, Bytes{10, 0, 0, 9});
    const auto parsed = parse_mdns_response(msg);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->header.questions, 1);
    ASSERT_EQ(parsed->records.size(), 2u);
    // The two EE bytes after the name belong to the declared data. Going on from the end of the
    // name would take them for the next owner and lose the A record.
    EXPECT_EQ(parsed->records[0].ptr, "a._ipp._tcp.local");
    EXPECT_EQ(parsed->records[1].name, "_ipp._tcp.local");
    EXPECT_EQ(parsed->records[1].address, "10.0.0.9");

    // More questions announced than the datagram holds: no records, no failure.
    const auto short_query = parse_mdns_response(header(5, 3) + name("a.local") + u16(12));
    // The header announces five questions, but the only one present stops after its type, without
    // a class. Reading ends there, and the three announced answers are never looked for.
    ASSERT_TRUE(short_query);
    EXPECT_TRUE(short_query->records.empty());
}

// Holds the two things the search loop keeps between datagrams: the devices heard and the instance
// names already asked for. Each test gets a new fixture, so both start empty, but they carry over
// between handle() calls within a test.
class MdnsDatagram : public ::testing::Test {
  protected:
    // Returns the instance names to query next; a name comes back only when it is not yet in
    // queried.
    std::vector<std::string> handle(const std::string& sender, const Bytes& datagram) {
        return handle_mdns_datagram(devices, queried, sender, datagram);
    }

    DeviceMap devices;
    std::set<std::string> queried;
};

TEST_F(MdnsDatagram, IgnoresLoopbackAndRecordsEveryOtherSender) {
    EXPECT_TRUE(handle("127.0.0.1", printer_answer()).empty());
    EXPECT_TRUE(handle("127.0.1.1", printer_answer()).empty());
    EXPECT_TRUE(devices.empty());
    // A loopback datagram must not mark its instance as asked, or the same printer heard later
    // from its real address would never be queried.
    EXPECT_TRUE(queried.empty());

    // Another host's plain query: an entry with its message but without services.
    EXPECT_TRUE(handle("192.168.1.20", create_mdns_query("_ipp._tcp.local")).empty());
    // Garbage: an entry without responses.
    EXPECT_TRUE(handle("192.168.1.21", Bytes{1, 2, 3}).empty());
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices.begin()->first, "192.168.1.20");
    EXPECT_TRUE(devices.at("192.168.1.20").services.empty());
    // The query itself parses as a message, one without records, and is stored like any other.
    EXPECT_EQ(devices.at("192.168.1.20").responses.size(), 1u);
    // Three bytes are too short for a header, so nothing is stored, but the sender still gets its
    // entry.
    EXPECT_TRUE(devices.at("192.168.1.21").responses.empty());
}

TEST_F(MdnsDatagram, NamesServicesFromPtrOwners) {
    const std::pair<std::string, std::set<std::string>> cases[] = {
        {"_ipp._tcp.local", {"IPP"}},
        {"_ipps._tcp.local", {"IPP"}},
        {"_universal._sub._ipp._tcp.local", {"IPP"}},
        {"_printer._tcp.local", {"Printer"}},
        {"_pdl-datastream._tcp.local", {"PDL"}},
        {"_http._tcp.local", {}},
        {"_services._dns-sd._udp.local", {}},
    };
    // Every case gets its own sender, because services add up per address and an earlier case
    // would show through in a later one.
    int host = 1;
    for (const auto& [owner, services] : cases) {
        const std::string sender = "10.0.0." + std::to_string(host++);
        // Putting the sender into the target makes each instance name new, so queried does not
        // hold it back. The dots of the address split it into several labels, and the parser joins
        // them into the same text again.
        const std::string target = "dev" + sender + "." + owner;
        const auto names = handle(sender, header(0, 1) + record(name(owner), 12, name(target)));
        EXPECT_EQ(devices.at(sender).services, services) << owner;
        // any PTR target is asked for, whatever the service
        EXPECT_EQ(names, std::vector<std::string>{target}) << owner;
    }
    // Services add up over datagrams.
    handle("10.0.0.1", header(0, 1) + record(name("_printer._tcp.local"), 12, name("p.local")));
    EXPECT_EQ(devices.at("10.0.0.1").services, (std::set<std::string>{"IPP", "Printer"}));
}

TEST_F(MdnsDatagram, AsksEachInstanceOnlyOnce) {
    const std::string instance = std::string(INSTANCE) + "._ipp._tcp.local";
    EXPECT_EQ(handle("192.168.1.50", printer_answer()), std::vector<std::string>{instance});
    // The second datagram changes nothing in queried, so there is nothing left to ask.
    EXPECT_TRUE(handle("192.168.1.50", printer_answer()).empty());
    // The same instance heard from a second address (another interface) is not asked again.
    EXPECT_TRUE(handle("192.168.2.50", printer_answer()).empty());
    // Only the questions are held back; the repeated answer is still stored under its sender.
    EXPECT_EQ(devices.at("192.168.1.50").responses.size(), 2u);

    const Bytes two = header(0, 3) +
                      record(name("_ipp._tcp.local"), 12, name("b._ipp._tcp.local")) +
                      record(name("_ipp._tcp.local"), 12, name("c._ipp._tcp.local")) +
                      record(name("_ipp._tcp.local"), 12, name("b._ipp._tcp.local"));
    // The repeat of b inside one datagram is dropped as well, and the names keep the order in
    // which they were heard.
    EXPECT_EQ(handle("192.168.1.51", two),
              (std::vector<std::string>{"b._ipp._tcp.local", "c._ipp._tcp.local"}));
}

// Builds a record as the parser would deliver it, so the candidate rules can be tested without any
// packet.
DnsRecord ptr_record(const std::string& target) {
    DnsRecord r;
    r.name = "_ipp._tcp.local";
    r.type = 12;
    r.type_name = "PTR";
    r.ptr = target;
    return r;
}

// The owner name is left unset, here and in txt_record, so the expected candidates do not depend
// on it.
DnsRecord srv_record(const std::string& target) {
    DnsRecord r;
    r.type = 33;
    r.type_name = "SRV";
    r.target = target;
    r.port = 631;
    return r;
}

DnsRecord txt_record(TxtMap txt) {
    DnsRecord r;
    r.type = 16;
    r.type_name = "TXT";
    r.txt = std::move(txt);
    return r;
}

// The default service matters: build_candidates skips a device without services, so a case about
// names would otherwise yield nothing. All records go into a single response with an empty header.
DeviceEntry device(std::vector<DnsRecord> records, std::set<std::string> services = {"IPP"}) {
    DeviceEntry entry;
    entry.services = std::move(services);
    entry.responses.push_back(DnsMessage{{}, std::move(records)});
    return entry;
}

TEST(MdnsCandidates, NamesDevicesFromTheirRecords) {
    struct Case {
        const char* what;
        std::vector<DnsRecord> records;
        std::string name;
        std::string hostname;
    };
    const std::string hp = std::string(INSTANCE);
    // For the name, the last PTR with a known printing ending wins, else the first PTR containing
    // "._". Without either, ty comes before product, and the address is the last resort. For the
    // hostname, the shortest non-empty SRV target wins, then the host in adminurl. An empty target
    // must be passed over, or it would always be the shortest. Parentheses are removed from
    // product but kept in a PTR instance.
    const Case cases[] = {
        {"instance from the PTR ending, parentheses kept",
         {ptr_record(hp + "._ipp._tcp.local")},
         hp,
         ""},
        {"ipps ending", {ptr_record("A._ipps._tcp.local")}, "A", ""},
        {"printer ending", {ptr_record("A._printer._tcp.local")}, "A", ""},
        {"pdl-datastream ending", {ptr_record("A._pdl-datastream._tcp.local")}, "A", ""},
        {"instance with a dot", {ptr_record("Dr. Who._ipp._tcp.local")}, "Dr. Who", ""},
        {"the last PTR with a known ending wins",
         {ptr_record("A._ipp._tcp.local"), ptr_record("B._printer._tcp.local")},
         "B",
         ""},
        {"otherwise the first PTR with ._",
         {ptr_record("Foo._http._tcp.local"), ptr_record("Bar._scanner._tcp.local")},
         "Foo",
         ""},
        {"a known ending beats an earlier ._",
         {ptr_record("Foo._http._tcp.local"), ptr_record("Bar._ipp._tcp.local")},
         "Bar",
         ""},
        {"a later ._ does not replace a known ending",
         {ptr_record("Bar._ipp._tcp.local"), ptr_record("Foo._http._tcp.local")},
         "Bar",
         ""},
        {"ty without an instance",
         {ptr_record("nothing-here"), txt_record({{"ty", "HP Color LaserJet"}})},
         "HP Color LaserJet",
         ""},
        {"ty before product", {txt_record({{"product", "(HP X)"}, {"ty", "HP Y"}})}, "HP Y", ""},
        {"product without parentheses",
         {txt_record({{"product", "(HP LaserJet Pro (M404))"}})},
         "HP LaserJet Pro M404",
         ""},
        {"a bare ty is no name", {txt_record({{"ty", true}})}, "Printer 192.168.1.50", ""},
        {"no name at all", {}, "Printer 192.168.1.50", ""},
        {"shortest SRV target, trailing dot removed",
         {srv_record("NPI1A2B3C.local."), srv_record("prn.local.")},
         "Printer 192.168.1.50",
         "prn.local"},
        {"equal length keeps the first",
         {srv_record("aaa.local"), srv_record("bbb.local"), srv_record("")},
         "Printer 192.168.1.50",
         "aaa.local"},
        {"adminurl host, trailing dot removed",
         {txt_record({{"adminurl", "http://NPI1A2B3C.local./hp/device/info"}})},
         "Printer 192.168.1.50",
         "NPI1A2B3C.local"},
        {"adminurl host keeps its port",
         {txt_record({{"adminurl", "https://prn.local:8443/webApps"}})},
         "Printer 192.168.1.50",
         "prn.local:8443"},
        {"adminurl without a path",
         {txt_record({{"adminurl", "http://prn.local"}})},
         "Printer 192.168.1.50",
         "prn.local"},
        {"adminurl without a scheme",
         {txt_record({{"adminurl", "prn.local/x"}})},
         "Printer 192.168.1.50",
         ""},
        {"SRV before adminurl",
         {txt_record({{"adminurl", "http://a.local/"}}), srv_record("longer-name.local")},
         "Printer 192.168.1.50",
         "longer-name.local"},
    };
    for (const Case& c : cases) {
        DeviceMap devices;
        devices.emplace("192.168.1.50", device(c.records));
        // The local address differs from the device's, so the device is not dropped as our own.
        const auto candidates = build_candidates(devices, {"192.168.1.10"});
        // Ends the test here on a wrong count, since the lines below index the first element.
        ASSERT_EQ(candidates.size(), 1u) << c.what;
        EXPECT_EQ(candidates[0].ip, "192.168.1.50") << c.what;
        EXPECT_EQ(candidates[0].name, c.name) << c.what;
        EXPECT_EQ(candidates[0].hostname, c.hostname) << c.what;
    }
}

TEST(MdnsCandidates, MergesTxtRecordsLaterKeysWinning) {
    DeviceMap devices;
    // Both TXT records carry ty, so the second value replaces the first, while Color from the
    // first and rp from the second are both kept.
    devices.emplace("10.0.0.5", device({txt_record({{"ty", "Old"}, {"Color", true}}),
                                        txt_record({{"ty", "New"}, {"rp", "ipp/print"}})}));
    const auto candidates = build_candidates(devices, {});
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].name, "New");
    const TxtMap expected = {{"ty", "New"}, {"Color", true}, {"rp", "ipp/print"}};
    EXPECT_EQ(candidates[0].properties, expected);
}

TEST(MdnsCandidates, SkipsLocalAddressesAndDevicesWithoutServices) {
    DeviceMap devices;
    devices.emplace("192.168.1.10", device({ptr_record("Me._ipp._tcp.local")}));  // our own echo
    devices.emplace("192.168.1.20", device({srv_record("pc.local")}, {}));        // only asked
    devices.emplace("192.168.1.30", device({ptr_record("P._ipp._tcp.local")}));
    devices.emplace("192.168.1.5", device({}, {"PDL"}));
    const auto candidates = build_candidates(devices, {"10.0.0.1", "192.168.1.10"});
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].ip, "192.168.1.30");
    EXPECT_EQ(candidates[0].name, "P");
    // A service alone makes a candidate; this device has no records at all.
    EXPECT_EQ(candidates[1].ip, "192.168.1.5");
}

// A printer heard on two interfaces is listed once, with what both heard, at its first place.
TEST(MdnsCandidates, ADeviceSeenOnTwoInterfacesIsMergedOnce) {
    DeviceMap first;
    first.emplace("192.168.1.50", device({ptr_record("A._ipp._tcp.local")}, {"IPP"}));
    first.emplace("192.168.1.60", device({ptr_record("B._ipp._tcp.local")}, {"IPP"}));
    DeviceMap second;
    second.emplace("10.0.0.7", device({ptr_record("C._pdl-datastream._tcp.local")}, {"PDL"}));
    // The same address as in the first map, but with another service and record, so the checks can
    // tell merging from replacing.
    second.emplace("192.168.1.50", device({srv_record("a.local")}, {"Printer"}));

    DeviceMap merged;
    merge_device_maps(merged, std::move(first));
    merge_device_maps(merged, std::move(second));
    ASSERT_EQ(merged.size(), 3u);
    const DeviceEntry& a = merged.at("192.168.1.50");
    EXPECT_EQ(a.services, (std::set<std::string>{"IPP", "Printer"}));
    // Responses are appended in merge order, the first interface's before the second's. Order
    // matters because later TXT keys and later PTR endings win.
    ASSERT_EQ(a.responses.size(), 2u);
    EXPECT_EQ(a.responses[1].records[0].target, "a.local");

    const auto candidates = build_candidates(merged, {"192.168.1.10", "10.0.0.1"});
    ASSERT_EQ(candidates.size(), 3u);
    EXPECT_EQ(candidates[0].ip, "192.168.1.50");
    EXPECT_EQ(candidates[0].name, "A");
    // The name comes from the first interface's PTR and the hostname from the second's SRV, so the
    // candidate draws on both.
    EXPECT_EQ(candidates[0].hostname, "a.local");
    EXPECT_EQ(candidates[1].ip, "192.168.1.60");
    EXPECT_EQ(candidates[2].ip, "10.0.0.7");
}

TEST(MdnsInterfaces, LookupResultsFirstThenSystemListLoopbackDropped) {
    using List = std::vector<std::string>;
    const std::pair<List, List> cases[] = {
        {{}, {"0.0.0.0"}},
        {{"127.0.1.1", "127.0.0.1"}, {"0.0.0.0"}},  // Debian's host name entry only
        {{"127.0.1.1", "192.168.1.10", "10.0.0.5", "192.168.1.10"}, {"192.168.1.10", "10.0.0.5"}},
        {{"10.0.0.5", "192.168.1.10", "10.0.0.5", "172.16.0.2"},
         {"10.0.0.5", "192.168.1.10", "172.16.0.2"}},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(local_address_list(input), expected);
    }
    // The result depends on the machine running the test, so only properties that must hold
    // anywhere are checked.
    const List real = get_network_interfaces();
    ASSERT_FALSE(real.empty());
    for (const std::string& address : real) {
        EXPECT_FALSE(address.starts_with("127.")) << address;
    }
}

// A search that cannot even set up its socket ends at once with nothing, without throwing.
TEST(MdnsSearch, AnUnusableInterfaceGivesAnEmptyResult) {
    // The text is no IPv4 address, so the case behaves the same on every machine. An exception
    // escaping the call would fail the test.
    EXPECT_TRUE(search_on_interface("not-an-address", 0.3).empty());
}

}  // namespace
}  // namespace pellora
