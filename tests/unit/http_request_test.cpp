// The scan-event receiver's request handling as bytes in, bytes out: the order of the checks,
// the address filter with its lookups, the body, and what reaches the log; then the receiver
// itself on loopback.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "server/http_server_internal.h"
#include "test_support.h"

namespace pellora {
namespace {

// Longer than the eight characters the log masks let through, so a masked token can be told from
// one written out whole.
const std::string TOKEN = "secret-token-123";
// The same address that `printer.test` has in the fixture's name table, so a host-name entry in
// the filter can match this client.
const std::string CLIENT = "192.0.2.7";

// `headers` must be empty or end in CRLF, since the blank line that closes the head is added
// straight after it. No Content-Length is added here, so a test can leave it out or announce a
// wrong one.
std::string post(const std::string& target, const std::string& headers, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: pc\r\n" + headers + "\r\n" + body;
}
// A request that passes the path, token and length checks, leaving `body` to decide the answer.
// The length counts bytes, not characters, which matters for the Korean box name.
std::string authorized(const std::string& body) {
    return post("/scan_event",
                "Authorization: Bearer " + TOKEN +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
                body);
}

// Status 0 stands for bytes that do not start with an HTTP/1.0 status line, an empty reply
// included, so it cannot be taken for an answer a test expects.
struct Answer {
    int status = 0;
    std::string body;
};

Answer parse(const std::string& reply) {
    std::smatch m;
    // The reply has to say HTTP/1.0 even where the request said HTTP/1.1.
    if (!std::regex_search(reply, m, std::regex(R"(^HTTP/1\.0 (\d{3}) )"))) {
        return {};
    }
    // The first blank line ends the head; what follows is the body, later blank lines included. A
    // reply without one counts as having an empty body.
    const auto end = reply.find("\r\n\r\n");
    return {std::stoi(m[1]), end == std::string::npos ? "" : reply.substr(end + 4)};
}

// Runs requests through `handle_request_bytes` with no socket. Every test gets a new queue,
// address list and name table, and changes `settings` before sending where it needs other
// conditions.
class HttpRequestTest : public ::testing::Test {
  protected:
    HttpRequestTest() {
        settings.queue = queue;
        settings.auth_token = TOKEN;
        settings.allowed = std::make_shared<AllowedAddresses>();
        settings.logger = get_logger("http_server");
        // Name lookups from a table, so that no name service is asked.
        settings.resolve = [this](const std::string& host) {
            // Counted before the table is searched, so a lookup that fails counts as well.
            ++lookups;
            const auto it = names.find(host);
            if (it == names.end()) {
                // An unknown name is reported by throwing, and the filter has to survive that. The
                // text turns up in the log line that `AllowedAddressesAtStart` expects.
                throw std::runtime_error("unknown host " + host);
            }
            return it->second;
        };
    }
    // The peer's address is passed as text beside the bytes, so a test can pose as any client.
    Answer send(const std::string& raw, const std::string& client = CLIENT) {
        return parse(handle_request_bytes(raw, settings, client));
    }

    test::LogCapture logs;
    std::shared_ptr<DownloadRequestQueue> queue = std::make_shared<DownloadRequestQueue>();
    HandlerSettings settings;
    // Read at the time of each lookup, not when the fixture is built, so a test may add names
    // before it sends.
    std::map<std::string, std::string> names = {{"printer.test", "192.0.2.7"},
                                                {"other.test", "198.51.100.1"}};
    int lookups = 0;
};

// Each row is wrong in every check from its own on, so the first failing check answers.
TEST_F(HttpRequestTest, ChecksAnswerInTheirOrder) {
    // An empty `allowed` stands for an empty list, which lets every address through.
    struct Row {
        std::string name;
        std::string allowed;
        std::string request;
        int status;
    };
    // Wrong in path, token and length at once; only the address decides whether the first or the
    // second row's answer comes back.
    const std::string no_auth_no_length = post("/elsewhere", "", "");
    // From row to row one more check is satisfied. The row announcing 65537 bytes sends a single
    // one, so its 413 comes from the announced number and not from what arrived. A length that is
    // no number gives 500, while a length left out gives 411.
    const std::vector<Row> rows = {
        {"address", "198.51.100.1", no_auth_no_length, 403},
        {"path", "192.0.2.7", no_auth_no_length, 404},
        {"auth", "", post("/scan_event", "Content-Length: x\r\n", "{"), 401},
        {"non-numeric length", "",
         post("/scan_event", "Authorization: Bearer " + TOKEN + "\r\nContent-Length: x\r\n", "{"),
         500},
        {"length", "", post("/scan_event", "Authorization: Bearer " + TOKEN + "\r\n", "{"), 411},
        {"too long", "",
         post("/scan_event", "Authorization: Bearer " + TOKEN + "\r\nContent-Length: 65537\r\n",
              "{"),
         413},
        {"json", "", authorized("{"), 400},
        {"boxName", "", authorized("{}"), 400},
        {"queued", "", authorized(R"({"boxName":"a"})"), 200},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new list for each row, because the filter may add addresses to the one it is given. An
        // empty string must become a list with no entries; a list holding one empty entry would
        // switch the filter on.
        settings.allowed = std::make_shared<AllowedAddresses>(
            row.allowed.empty() ? std::vector<std::string>{} : std::vector{row.allowed});
        EXPECT_EQ(send(row.request).status, row.status);
    }
    // Only the last row may leave an entry; a refused request that was queued all the same would
    // show here.
    EXPECT_EQ(queue->size(), 1u);
}

TEST_F(HttpRequestTest, HttpLayerAnswers) {
    struct Row {
        std::string name;
        std::string raw;
        int status;
        std::string body;
    };
    // No row carries a token, so these answers do not depend on it. Size counts before
    // completeness: 9000 filler bytes give 431 with or without the closing blank line, while a
    // short head that never ends gives 400. An unsupported method gives 501 even on the path that
    // POST uses.
    const std::vector<Row> rows = {
        {"GET /", "GET / HTTP/1.0\r\n\r\n", 200, "Up"},
        {"HEAD /", "HEAD / HTTP/1.0\r\n\r\n", 200, ""},
        {"GET other", "GET /x HTTP/1.1\r\n\r\n", 404, "Not Found"},
        {"lower-case method", "get / HTTP/1.0\r\n\r\n", 501, "Not Implemented"},
        {"PUT", "PUT /scan_event HTTP/1.1\r\n\r\n", 501, "Not Implemented"},
        {"no version", "GET /\r\n\r\n", 400, "Bad Request"},
        {"double space", "GET  / HTTP/1.0\r\n\r\n", 400, "Bad Request"},
        {"bare line feeds", "GET / HTTP/1.0\n\n", 400, "Bad Request"},
        {"head never ends", "GET / HTTP/1.0\r\nX: y\r\n", 400, "Bad Request"},
        {"head too large", "GET / HTTP/1.0\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", 431,
         "Request Header Fields Too Large"},
        {"endless head", "GET / HTTP/1.0\r\nX: " + std::string(9000, 'a'), 431,
         "Request Header Fields Too Large"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Answer a = send(row.raw);
        EXPECT_EQ(a.status, row.status);
        EXPECT_EQ(a.body, row.body);
    }
    // A peer that sends nothing gets nothing.
    EXPECT_EQ(handle_request_bytes("", settings, CLIENT), "");
}

// The JSON text with a one-letter box name is 15 bytes long, which is where the lengths in the
// rows come from.
TEST_F(HttpRequestTest, BodyIsTheAnnouncedLength) {
    struct Row {
        std::string name;
        std::string raw;
        int status;
        std::vector<std::string> queued;
    };
    const std::string auth = "Authorization: Bearer " + TOKEN + "\r\n";
    // Of the first row's body only 15 bytes are read, so the trailing text never reaches the JSON
    // parser. With 900 announced and 15 received, the bytes that did come are used. In the third
    // row a length of 2 would leave only `{"`, which is no JSON, so the 200 shows that the first
    // header won. A box name that is an object is queued as its JSON text.
    const std::vector<Row> rows = {
        {"extra bytes ignored",
         post("/scan_event", auth + "Content-Length: 15\r\n", R"({"boxName":"a"}garbage)"),
         200,
         {"a"}},
        {"peer ended early",
         post("/scan_event", auth + "Content-Length: 900\r\n", R"({"boxName":"b"})"),
         200,
         {"b"}},
        {"first Content-Length counts",
         post("/scan_event", auth + "content-length: 15\r\nContent-Length: 2\r\n",
              R"({"boxName":"c"})"),
         200,
         {"c"}},
        {"blanks and sign",
         post("/scan_event", auth + "Content-Length:  +15 \r\n", R"({"boxName":"d"})"),
         200,
         {"d"}},
        {"nested too deep",
         authorized(R"({"boxName":"e","x":)" + std::string(100, '[') + std::string(100, ']') + "}"),
         400,
         {}},
        {"not UTF-8", authorized("{\"boxName\":\"\xff\"}"), 400, {}},
        {"object name", authorized(R"({"boxName":{"a":[1]}})"), 200, {R"({"a":[1]})"}},
        {"Korean name", authorized(R"({"boxName":"스캔"})"), 200, {"스캔"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(send(row.raw).status, row.status);
        std::vector<std::string> queued;
        // Emptying the queue after each row keeps one row's boxes out of the next row's
        // comparison. For a refused row the list has to stay empty.
        while (auto box = queue->try_pop()) {
            queued.push_back(*box);
        }
        EXPECT_EQ(queued, row.queued);
    }
}

TEST_F(HttpRequestTest, AllowedAddressesAtStart) {
    struct Row {
        std::string allowed_ip;
        std::vector<std::string> list;
        std::string log;
    };
    names["192.168.0.10"] = "192.168.0.10";
    const std::vector<Row> rows = {
        {"", {}, ""},
        {"192.168.0.10:8443",
         {"192.168.0.10", "192.168.0.10:8443"},
         "IP Filtering: 192.168.0.10 resolved to 192.168.0.10"},
        {"printer.test", {"printer.test", "192.0.2.7"}, "IP Filtering: printer.test resolved to "},
        {"gone.test:80",
         {"gone.test", "gone.test:80"},
         "Could not resolve allowed_ip 'gone.test': unknown host gone.test"},
        // Several watched devices.
        {"printer.test, 192.168.0.10:8443,printer.test",
         {"printer.test", "192.0.2.7", "192.168.0.10", "192.168.0.10:8443"},
         "IP Filtering: 192.168.0.10 resolved to 192.168.0.10"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.allowed_ip);
        EXPECT_EQ(build_allowed_addresses(row.allowed_ip, settings.resolve, settings.logger),
                  row.list);
        if (!row.log.empty()) {
            EXPECT_TRUE(logs.contains(LogLevel::debug, row.log));
        }
    }
}

// A host-name entry is looked up again for a new address; a match joins the list, so the next
// request from there needs no lookup. Entries that cannot be resolved are passed over.
TEST_F(HttpRequestTest, AddressFilterLearnsResolvedAddresses) {
    // The name that cannot be resolved comes first, so the filter must get past its failure to
    // reach the one that matches.
    settings.allowed =
        std::make_shared<AllowedAddresses>(std::vector<std::string>{"gone.test", "printer.test"});
    EXPECT_EQ(send(authorized(R"({"boxName":"a"})")).status, 200);
    // One failed lookup for `gone.test` and one for `printer.test`, whose address is the client's.
    EXPECT_EQ(lookups, 2);
    EXPECT_EQ(settings.allowed->entries(),
              (std::vector<std::string>{"gone.test", "printer.test", CLIENT}));
    EXPECT_EQ(send(authorized(R"({"boxName":"a"})")).status, 200);
    // Still 2: the learned address is found in the list before `gone.test` is tried again.
    EXPECT_EQ(lookups, 2);

    // A client that matches nothing is refused, and its address is not learned: the warning lists
    // the two names and the one address learned before.
    EXPECT_EQ(send(authorized(R"({"boxName":"a"})"), "203.0.113.9").status, 403);
    EXPECT_TRUE(logs.contains(LogLevel::warn,
                              "Access denied from 203.0.113.9. Allowed IPs: ['gone.test', "
                              "'printer.test', '192.0.2.7']"));
    EXPECT_TRUE(logs.contains(LogLevel::debug,
                              "Response sent: 403 Forbidden | Reason: IP 203.0.113.9 not allowed"));
}

// Each entry carries the address it came from, which routes it to a watched box.
TEST_F(HttpRequestTest, AQueuedNotificationNamesItsSender) {
    EXPECT_EQ(send(authorized(R"({"boxName":"a"})"), "192.0.2.7").status, 200);
    EXPECT_EQ(send(authorized(R"({"boxName":"b"})"), "198.51.100.1").status, 200);
    const auto first = queue->try_pop_request();
    const auto second = queue->try_pop_request();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->box, "a");
    EXPECT_EQ(first->sender, "192.0.2.7");
    EXPECT_EQ(second->box, "b");
    EXPECT_EQ(second->sender, "198.51.100.1");
}

TEST_F(HttpRequestTest, LogLinesOfANotification) {
    // The body holds two kinds of line break: an escaped one inside the box name, which only JSON
    // parsing turns into a line feed, and a real one at its end, which the parser accepts as white
    // space.
    EXPECT_EQ(send(authorized("{\"boxName\":\"a\\nb\"}\n")).status, 200);
    EXPECT_TRUE(
        logs.contains(LogLevel::debug, "Incoming POST request to /scan_event from " + CLIENT));
    EXPECT_TRUE(logs.contains(LogLevel::debug,
                              "Headers: Content-Type=, Authorization='Bearer secret-t...'"));
    // Backslashes are doubled and the real line feed is written as `\n`, so the two kinds stay
    // apart in the log and the record stays on one line.
    EXPECT_TRUE(logs.contains(LogLevel::debug, R"(Raw post data: {"boxName":"a\\nb"}\n)"));
    // The box's line break cannot start a log line of its own.
    EXPECT_TRUE(logs.contains(LogLevel::info, "Received scan event for box: 'a\\x0ab'"));
    EXPECT_TRUE(logs.contains(LogLevel::debug,
                              "Successfully queued scan event for box: 'a\\x0ab'. Queue size: 1"));
    EXPECT_TRUE(logs.contains(LogLevel::debug, "Response sent: 200 OK"));
    // The request line carries the current time, so it is matched by its form. The loop runs over
    // all records because its place among them does not matter.
    bool request_line = false;
    for (const auto& r : logs.records()) {
        request_line |= std::regex_match(
            r.text, std::regex(R"(192\.0\.2\.7 - - \[\d\d/[A-Z][a-z]{2}/\d{4} \d\d:\d\d:\d\d\] )"
                               R"("POST /scan_event HTTP/1\.1" 200 -)"));
    }
    EXPECT_TRUE(request_line);
    // The masked header shows the token's first eight characters; the whole token may not appear
    // in any record.
    EXPECT_EQ(logs.all_text().find(TOKEN), std::string::npos);

    // `auth_token` is still set, so it is the switch alone that lets a request without an
    // Authorization header through.
    settings.enable_auth = false;
    EXPECT_EQ(send(post("/scan_event", "Content-Length: 15\r\n", R"({"boxName":"z"})")).status,
              200);
    EXPECT_TRUE(
        logs.contains(LogLevel::debug, "Authentication is disabled for this server instance."));
}

// What a RefusalLog wrote: the summed-up counts per address ("other addresses" for the
// peers that left the table), refused and answered apart.
struct Summed {
    std::map<std::string, long long> refused, answered;
    int lines = 0;
};
Summed summed_lines(const test::LogCapture& logs) {
    Summed out;
    const std::regex line(R"((\d+) more (requests|status requests) from (.+?) (refused|answered))"
                          R"((?:, (\d+) more status requests answered)?)");
    for (const auto& r : logs.records()) {
        std::smatch m;
        if (!std::regex_match(r.text, m, line)) {
            continue;
        }
        ++out.lines;
        const bool refused = m[4] == "refused";
        (refused ? out.refused : out.answered)[m[3]] += std::stoll(m[1]);
        if (m[5].matched) {
            out.answered[m[3]] += std::stoll(m[5]);
        }
        EXPECT_EQ(r.level, refused ? LogLevel::warn : LogLevel::debug) << r.text;
    }
    return out;
}

class RefusalLogTest : public ::testing::Test {
  protected:
    using Clock = RefusalLog::Clock;
    static constexpr std::chrono::seconds INTERVAL{60};
    // How many of `count` admissions from `peer` at `at` were to be logged in full.
    int admit(const std::string& peer, int count, Clock::time_point at,
              RefusalLog::Kind kind = RefusalLog::Kind::refused, bool allowed = false) {
        int in_full = 0;
        for (int i = 0; i < count; ++i) {
            in_full += refusals.admit(peer, kind, allowed, at) ? 1 : 0;
        }
        return in_full;
    }

    test::LogCapture logs;
    RefusalLog refusals{get_logger("http_server"), INTERVAL};
    const Clock::time_point t0 = Clock::now();
};

// A peer's first refusals of each interval are logged in full, so that a printer with a wrong
// token shows each reason; the rest are summed up when the interval ends, by the timer alone.
TEST_F(RefusalLogTest, FirstRefusalsOfAPeerInFullThenSummedUpEachInterval) {
    EXPECT_EQ(admit("192.0.2.1", 25, t0), LOGGED_IN_FULL_PER_PEER);
    EXPECT_EQ(refusals.next_due(), t0 + INTERVAL);
    // Admissions after the interval's end write nothing themselves.
    EXPECT_EQ(admit("192.0.2.1", 5, t0 + 2 * INTERVAL), 0);
    EXPECT_EQ(summed_lines(logs).lines, 0);
    refusals.flush(t0 + INTERVAL - std::chrono::milliseconds(1));
    EXPECT_EQ(summed_lines(logs).lines, 0);
    refusals.flush(t0 + 2 * INTERVAL);
    EXPECT_EQ(summed_lines(logs).refused["192.0.2.1"], 10);

    // The next interval logs its first ones in full again.
    const auto t1 = t0 + 2 * INTERVAL;
    EXPECT_EQ(admit("192.0.2.1", 21, t1), LOGGED_IN_FULL_PER_PEER);
    refusals.flush(t1 + INTERVAL);
    EXPECT_EQ(summed_lines(logs).refused["192.0.2.1"], 11);
    // Quiet for a whole interval: it leaves the table, and nothing is open any more.
    refusals.flush(t1 + 2 * INTERVAL);
    EXPECT_EQ(refusals.peers(), 0u);
    EXPECT_EQ(refusals.next_due(), Clock::time_point::max());
    EXPECT_EQ(summed_lines(logs).lines, 2);
}

// Status requests (GET, HEAD) are summed up like refusals, in their own count.
TEST_F(RefusalLogTest, StatusRequestsAreSummedUpToo) {
    EXPECT_EQ(admit("192.0.2.2", 30, t0, RefusalLog::Kind::answered), LOGGED_IN_FULL_PER_PEER);
    EXPECT_EQ(admit("192.0.2.2", 3, t0), 0);
    EXPECT_EQ(admit("192.0.2.3", 25, t0, RefusalLog::Kind::answered), LOGGED_IN_FULL_PER_PEER);
    refusals.flush(t0 + INTERVAL);
    Summed s = summed_lines(logs);
    EXPECT_EQ(s.answered["192.0.2.2"], 10);
    EXPECT_EQ(s.refused["192.0.2.2"], 3);
    EXPECT_EQ(s.answered["192.0.2.3"], 5);
    EXPECT_EQ(s.refused.count("192.0.2.3"), 0u);
    EXPECT_EQ(s.lines, 2);
}

// A flood from many addresses: few requests in full, a bounded table, and every request counted
// once, those of peers that left the table under "other addresses". The allowed printer keeps
// its own lines meanwhile.
TEST_F(RefusalLogTest, ManyAddressesAreSummedUpLikeOne) {
    constexpr int PEERS = 5000;
    int in_full = 0;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < PEERS; ++i) {
            in_full += admit("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250), 1,
                             t0 + std::chrono::milliseconds(i));
        }
    }
    EXPECT_EQ(in_full, LOGGED_IN_FULL_PER_INTERVAL);
    EXPECT_EQ(refusals.peers(), MAX_SUMMED_PEERS);
    EXPECT_EQ(admit("192.0.2.9", 25, t0 + std::chrono::seconds(1), RefusalLog::Kind::refused, true),
              LOGGED_IN_FULL_PER_PEER);

    refusals.flush(t0 + INTERVAL);
    Summed s = summed_lines(logs);
    long long counted = 0;
    for (const auto& [from, n] : s.refused) {
        counted += from == "192.0.2.9" ? 0 : n;
    }
    EXPECT_EQ(counted, 3LL * PEERS - LOGGED_IN_FULL_PER_INTERVAL);
    EXPECT_GT(s.refused["other addresses"], 0);
    EXPECT_EQ(s.refused["192.0.2.9"], 25 - LOGGED_IN_FULL_PER_PEER);
    EXPECT_LE(s.lines, static_cast<int>(MAX_SUMMED_PEERS) + 1);

    // The end of a run writes what is open and empties the table.
    admit("10.0.0.1", 1, t0 + INTERVAL);
    refusals.flush(t0 + INTERVAL, true);
    EXPECT_EQ(refusals.peers(), 0u);
    EXPECT_EQ(refusals.next_due(), Clock::time_point::max());
}

// The timer that writes the summaries sleeps while nothing is open: the first admission of an
// interval wakes it.
TEST_F(RefusalLogTest, OpeningAnIntervalWakesTheTimer) {
    int wakes = 0;
    refusals.set_wake([&] { ++wakes; });
    admit("192.0.2.1", 3, t0);
    EXPECT_EQ(wakes, 1);
    refusals.flush(t0 + INTERVAL);
    refusals.flush(t0 + 2 * INTERVAL);  // quiet: nothing is open now
    admit("192.0.2.1", 1, t0 + 2 * INTERVAL);
    EXPECT_EQ(wakes, 2);
}

TEST(HttpMasking, TokenAndAuthorization) {
    struct Row {
        std::string text, token_mask, authorization_mask;
    };
    // `mask_token` shows eight characters, and only of a longer text: `12345678` is hidden whole,
    // `123456789` keeps its first eight. `mask_authorization` shows 15, the seven of `Bearer ` and
    // eight of the token, so a header of exactly 15 is hidden and one of 16 is cut. An empty
    // header stays empty, which tells it from a hidden one.
    for (const Row& r :
         {Row{"", "...", ""}, Row{"a", "...", "..."}, Row{"12345678", "...", "..."},
          Row{"123456789", "12345678...", "..."}, Row{"Bearer 12345678", "Bearer 1...", "..."},
          Row{"Bearer 123456789", "Bearer 1...", "Bearer 12345678..."}}) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(mask_token(r.text), r.token_mask);
        EXPECT_EQ(mask_authorization(r.text), r.authorization_mask);
    }
}

TEST(HttpReply, FormAndDate) {
    // A fixed time in seconds since 1970 is passed in, so the whole reply can be compared byte for
    // byte.
    const auto when = std::chrono::system_clock::from_time_t(784111777);
    EXPECT_EQ(http_date(when), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(format_reply(503, "Queue is full", when),
              "HTTP/1.0 503 Service Unavailable\r\nServer: Pellora\r\nDate: Sun, 06 Nov 1994 "
              "08:49:37 GMT\r\nConnection: close\r\n\r\nQueue is full");
    // Without a text of its own the reply still needs its status line, which is 30 bytes long with
    // its CRLF. The rest is left open here.
    EXPECT_EQ(format_reply(411, std::nullopt, when).substr(0, 30),
              "HTTP/1.0 411 Length Required\r\n");
}

TEST(DownloadRequestQueueTest, LimitAndOrder) {
    DownloadRequestQueue queue;
    // A limit of zero or less admits nothing. The negative one matters because, compared as an
    // unsigned number, it would be huge and let the entry in.
    EXPECT_EQ(queue.try_push("x", 0), std::nullopt);
    EXPECT_EQ(queue.try_push("x", -3), std::nullopt);
    // A push that succeeds returns the size including the new entry; a refused one returns nothing
    // and leaves the queue as it was, which is why `c` comes out only once below.
    EXPECT_EQ(queue.try_push("a", 2), 1u);
    EXPECT_EQ(queue.try_push("b", 2), 2u);
    EXPECT_EQ(queue.try_push("c", 2), std::nullopt);
    // A larger limit of a later caller counts for that caller.
    EXPECT_EQ(queue.try_push("c", 3), 3u);
    EXPECT_EQ(queue.try_pop(), "a");
    EXPECT_EQ(queue.try_pop(), "b");
    EXPECT_EQ(queue.try_pop(), "c");
    EXPECT_EQ(queue.try_pop(), std::nullopt);
    EXPECT_TRUE(queue.empty());
}

// The receiver over loopback with an Asio client, so that the Windows build (under Wine) runs
// its sockets too: the exclusive bind, a restart on the same port and the connection threads.
class HttpReceiverLoopback : public ::testing::Test {
  protected:
    // Runs after the test's own receivers are destroyed but before the fixture's queue goes.
    // Waiting for the count to reach zero keeps connections of one test from running on into the
    // next.
    void TearDown() override {
        EXPECT_TRUE(test::wait_until([] { return open_connections_for_testing() == 0; },
                                     std::chrono::seconds(10)))
            << open_connections_for_testing() << " still open";
    }
    // Port 0 lets the system pick a free port, which `bound_port` then tells. Each receiver has
    // its own stop token, so stopping one leaves the others alone, while all of them share the
    // fixture's queue.
    std::unique_ptr<HTTPScanEventReceiver> receiver(int port) {
        return std::make_unique<HTTPScanEventReceiver>(queue, std::make_shared<StopToken>(), "http",
                                                       "cert.pem", "key.pem", "0.0.0.0", port,
                                                       TOKEN, "", true, 10);
    }
    // Sends `request` and reads until the server closes; each wait at most 5 s. Plain sockets:
    // Asio's headers would find the test support's process.h in place of the system's.
    static std::string exchange(int port, const std::string& request) {
#ifdef _WIN32
        // Winsock must be started before the first socket call; the static makes that happen once
        // per process, however many exchanges follow.
        static const bool started = [] {
            WSADATA data;
            return WSAStartup(MAKEWORD(2, 2), &data) == 0;
        }();
        (void)started;
        using Socket = SOCKET;
        // Windows takes the socket time limits as a number of milliseconds, POSIX systems as a
        // `timeval` of seconds and microseconds. Both say 5 s.
        const DWORD limit = 5000;
        const auto close_socket = [](Socket s) { closesocket(s); };
#else
        using Socket = int;
        const timeval limit{5, 0};
        const auto close_socket = [](Socket s) { ::close(s); };
#endif
        const Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
                     sizeof limit);
        ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit),
                     sizeof limit);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<unsigned short>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string reply;
        // A refused connection or a request sent only in part leaves the reply empty, which
        // `exchange_when_ready` takes as a sign to try again.
        if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(s, request.data(), static_cast<int>(request.size()), 0) ==
                static_cast<int>(request.size())) {
            char buf[4096];
            // Zero means the server has closed, a negative value an error or the time limit;
            // either way the bytes received so far are returned.
            for (int n; (n = static_cast<int>(::recv(s, buf, sizeof buf, 0))) > 0;) {
                reply.append(buf, static_cast<std::size_t>(n));
            }
        }
        close_socket(s);
        return reply;
    }
    // The thread makes its list and log lines before it serves.
    static std::string exchange_when_ready(int port, const std::string& request) {
        std::string reply;
        // Up to 100 tries with 20 ms between them, so about 2 s of pauses when connections are
        // refused at once. The request may be sent more than once, so it should be one that can be
        // repeated, such as GET; a POST could queue its box twice.
        for (int i = 0; i < 100 && reply.empty(); ++i) {
            reply = exchange(port, request);
            if (reply.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        return reply;
    }

    std::shared_ptr<DownloadRequestQueue> queue = std::make_shared<DownloadRequestQueue>();
};

TEST_F(HttpReceiverLoopback, ServesRefusesASecondListenerAndRestarts) {
    auto first = receiver(0);
    first->start();
    // The port is already bound when `start` returns, so its number can be read before the thread
    // serves.
    const int port = first->bound_port();
    ASSERT_GT(port, 0);
    EXPECT_EQ(parse(exchange_when_ready(port, "GET / HTTP/1.0\r\n\r\n")).status, 200);
    // Sent once without retries: the GET before it has shown that the thread is serving.
    const Answer queued = parse(exchange(port, authorized(R"({"boxName":"loop"})")));
    EXPECT_EQ(queued.status, 200);
    EXPECT_EQ(queued.body, "OK");
    EXPECT_EQ(queue->try_pop(), "loop");

    auto second = receiver(port);
    // The taken port is reported by `start` itself, on the caller's thread, and leaves no running
    // thread behind.
    EXPECT_THROW(second->start(), AddressInUseError);
    EXPECT_FALSE(second->is_alive());

    const auto begin = std::chrono::steady_clock::now();
    // The time is taken around `stop` alone, as it must return promptly; the thread's end is then
    // awaited by `join`, with its own limit.
    first->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
    EXPECT_TRUE(first->join(std::chrono::seconds(2)));
    EXPECT_FALSE(first->is_alive());

    // Right after the stop, with the last run's connections just closed.
    auto again = receiver(port);
    // TCP can hold the port's closed connections in TIME_WAIT for a while, and a bind that does
    // not allow for that would fail here.
    ASSERT_NO_THROW(again->start());
    EXPECT_EQ(parse(exchange_when_ready(port, "GET / HTTP/1.0\r\n\r\n")).body, "Up");
}

}  // namespace
}  // namespace pellora
