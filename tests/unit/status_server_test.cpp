// The status listener: `status_listen`'s addresses, its answers as bytes in and bytes out, its
// bounds on loopback, and the receiver's counts it reports.
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "config/listen_address.h"
#include "loopback.h"
#include "server/http_server_internal.h"
#include "server/status_server.h"
#include "session/service_health.h"
#include "test_support.h"

namespace pellora {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Each row goes through parse_listen_address. An accepted text must give the host with its
// brackets stripped and the port as a number, while a refused one must give no address and leave a
// problem text holding the row's fragment. Only fragments are compared, so the wording around them
// can change without touching the table.
TEST(StatusListen, TakesLiteralAddressesWithAPortAndSaysWhatIsWrongElse) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: refused
        int port;
        const char* problem_has;
    };
    // The rows sit on both sides of each limit. Ports 1 and 65535 pass where 0 and 65536 fail;
    // eight IPv6 groups pass where seven or nine fail unless "::" fills the gap. Brackets are
    // required because in "::1:9155" the last colon could belong to the address as well as to the
    // port.
    const std::vector<Case> cases = {
        {"127.0.0.1:9155", "127.0.0.1", 9155, ""},
        {"0.0.0.0:1", "0.0.0.0", 1, ""},
        {"[::1]:9155", "::1", 9155, ""},
        {"[2001:db8::7:1]:65535", "2001:db8::7:1", 65535, ""},
        {"[::ffff:127.0.0.1]:80", "::ffff:127.0.0.1", 80, ""},
        {"[1:2:3:4:5:6:7:8]:80", "1:2:3:4:5:6:7:8", 80, ""},
        {"127.0.0.1", nullptr, 0, "has no port"},
        {"127.0.0.1:", nullptr, 0, "is not from 1 to 65535"},
        {"127.0.0.1:0", nullptr, 0, "is not from 1 to 65535"},
        {"127.0.0.1:65536", nullptr, 0, "is not from 1 to 65535"},
        {"127.0.0.1:9155x", nullptr, 0, "is not from 1 to 65535"},
        {"127.0.0.1:-1", nullptr, 0, "is not from 1 to 65535"},
        {"localhost:9155", nullptr, 0, "no host names"},
        {"256.0.0.1:9155", nullptr, 0, "is not an IP address"},
        {"127.0.0.01:9155", nullptr, 0, "is not an IP address"},
        {"1.2.3:9155", nullptr, 0, "is not an IP address"},
        {" 127.0.0.1:9155", nullptr, 0, "is not an IP address"},
        {"::1:9155", nullptr, 0, "goes in brackets"},
        {"[::1]", nullptr, 0, "is not an IP address and a port"},
        {"[::1]9155", nullptr, 0, "is not an IP address and a port"},
        {"[::1::2]:9155", nullptr, 0, "is not an IPv6 address"},
        {"[1:2:3:4:5:6:7:8:9]:80", nullptr, 0, "is not an IPv6 address"},
        {"[1:2:3:4:5:6:7]:80", nullptr, 0, "is not an IPv6 address"},
        {"[12345::]:80", nullptr, 0, "is not an IPv6 address"},
        {"[fe80::1%eth0]:80", nullptr, 0, "is not an IPv6 address"},
        {"[127.0.0.1]:80", nullptr, 0, "is not an IPv6 address"},
    };
    for (const Case& c : cases) {
        // Declared inside the loop so that a message left by one row cannot satisfy the check of
        // the next.
        std::string problem;
        const auto address = parse_listen_address(c.text, problem);
        if (c.host) {
            // Must be an ASSERT: the lines below dereference the address.
            ASSERT_TRUE(address) << c.text << ": " << problem;
            EXPECT_EQ(address->host, c.host) << c.text;
            EXPECT_EQ(address->port, c.port) << c.text;
            // What the parser takes, the listener can bind by.
            boost::system::error_code ec;
            (void)asio::ip::make_address(address->host, ec);
            EXPECT_FALSE(ec) << c.text;
        } else {
            EXPECT_FALSE(address) << c.text;
            EXPECT_NE(problem.find(c.problem_has), std::string::npos) << c.text << ": " << problem;
        }
    }
    // An empty setting is valid and has no problem to report, although it names no address. A port
    // alone, as in "9155", is refused.
    EXPECT_EQ(status_listen_problem(""), std::nullopt);
    EXPECT_EQ(status_listen_problem("[::1]:9155"), std::nullopt);
    EXPECT_NE(status_listen_problem("9155"), std::nullopt);
}

// Canned pages with different statuses, types and bodies, so a reply shows which page produced it.
// The health page answers 503 to prove that a page's own status reaches the peer. The metrics body
// "m 1\n" is 4 bytes long, which is where the Content-Length of 4 expected below comes from.
StatusPages fixed_pages() {
    StatusPages pages;
    pages.health = [] {
        return StatusReply{503, "application/json", "{\"status\":\"failing\"}\n"};
    };
    pages.metrics = [] { return StatusReply{200, "text/plain; version=0.0.4", "m 1\n"}; };
    return pages;
}

// A status of 0 means the reply did not begin with an HTTP/1.1 status line, as with an empty reply
// from a connection closed without an answer.
struct Parsed {
    int status = 0;
    std::string head;
    std::string body;
};

Parsed parse_reply(const std::string& reply) {
    Parsed p;
    // "HTTP/1.1 " takes 9 characters, so the status code stands at positions 9 to 11. The size
    // check makes sure all three digits are there before they are cut out.
    if (reply.rfind("HTTP/1.1 ", 0) == 0 && reply.size() > 12) {
        p.status = std::stoi(reply.substr(9, 3));
    }
    const auto end = reply.find("\r\n\r\n");
    // The head keeps the line end of its last header (end + 2), so a search for "Connection:
    // close\r\n" also matches when that header comes last. The body starts after the full
    // four-byte separator (end + 4). Without a separator the whole reply is head and the body is
    // empty.
    p.head = reply.substr(0, end == std::string::npos ? reply.size() : end + 2);
    p.body = end == std::string::npos ? "" : reply.substr(end + 4);
    return p;
}

TEST(StatusRequests, AnswerGetAndHeadOfTheTwoPathsOnly) {
    struct Case {
        std::string request;
        int status;
        const char* body_has;  // nullptr: no body
        const char* head_has;
    };
    // The filler alone is as long as the limit, so the request line and the "X: " before it push
    // the request over. One row ends its head and the other does not: both must get 431, so an
    // oversized head is refused without waiting for its end.
    const std::string big(MAX_STATUS_REQUEST_BYTES, 'x');
    // A query string does not affect which page is chosen, but a trailing slash does: "/healthz/"
    // is 404. HEAD is answered with the length GET would give and no body. Bare "\n" line ends get
    // 400 rather than a wait for more bytes.
    const std::vector<Case> cases = {
        {"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 503, "failing", "application/json"},
        {"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: text/plain\r\n\r\n", 200, "m 1",
         "version=0.0.4"},
        {"GET /metrics?name[]=x HTTP/1.0\r\n\r\n", 200, "m 1", "Content-Length: 4\r\n"},
        {"GET /healthz HTTP/1.1\n\n", 400, "Bad Request", ""},
        {"HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200, nullptr, "Content-Length: 4\r\n"},
        {"GET / HTTP/1.1\r\n\r\n", 404, "Not Found", ""},
        {"GET /healthz/ HTTP/1.1\r\n\r\n", 404, "Not Found", ""},
        {"GET /scan_event HTTP/1.1\r\n\r\n", 404, "Not Found", ""},
        {"HEAD /nothing HTTP/1.1\r\n\r\n", 404, nullptr, ""},
        {"POST /healthz HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 405, "Method Not Allowed",
         "Allow: GET, HEAD\r\n"},
        {"DELETE /metrics HTTP/1.1\r\n\r\n", 405, "Method Not Allowed", "Allow: GET, HEAD\r\n"},
        {"GET /healthz\r\n\r\n", 400, "Bad Request", ""},
        {"\x16\x03\x01\x02\x05\x01\xfc\r\n\r\n", 400, "Bad Request", ""},
        {"GET /healthz HTTP/1.1\r\nHost x\r\n\r\n", 400, "Bad Request", ""},
        {"GET /healthz HTTP/1.1\r\nX: " + big + "\r\n\r\n", 431, "Too Large", ""},
        {"GET /healthz HTTP/1.1\r\nX: " + big, 431, "Too Large", ""},
    };
    for (const Case& c : cases) {
        // False says the peer has not ended its side, so each row must be answered from the bytes
        // alone.
        const auto reply = answer_status_request(c.request, false, fixed_pages());
        ASSERT_TRUE(reply) << c.request.substr(0, 60);
        const Parsed p = parse_reply(*reply);
        EXPECT_EQ(p.status, c.status) << c.request.substr(0, 60);
        EXPECT_NE(p.head.find("Connection: close\r\n"), std::string::npos)
            << c.request.substr(0, 60);
        // Rows with nothing particular to find in the head give "", which matches any text.
        EXPECT_NE(p.head.find(c.head_has), std::string::npos) << p.head;
        if (c.body_has) {
            EXPECT_NE(p.body.find(c.body_has), std::string::npos) << c.request.substr(0, 60);
        } else {
            EXPECT_EQ(p.body, "") << c.request.substr(0, 60);
        }
    }
}

// Three results are told apart here: nullopt means keep reading, an empty string means close
// without a word, and any other text is the reply to send. The same partial head gives nullopt
// while the peer may still send and 400 once it has ended its side.
TEST(StatusRequests, WaitForTheWholeHeadAndAnswerAPeerThatLeftEarly) {
    const std::string partial = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
    EXPECT_EQ(answer_status_request(partial, false, fixed_pages()), std::nullopt);
    EXPECT_EQ(answer_status_request("", false, fixed_pages()), std::nullopt);
    EXPECT_EQ(answer_status_request("", true, fixed_pages()), std::string());
    const auto cut = answer_status_request(partial, true, fixed_pages());
    ASSERT_TRUE(cut);
    EXPECT_EQ(parse_reply(*cut).status, 400);
}

// The exception must not leave answer_status_request; it becomes a 500 reply. Only the health page
// is set because only that path is requested.
TEST(StatusRequests, APageThatThrowsIsAnInternalError) {
    StatusPages pages;
    pages.health = []() -> StatusReply { throw std::runtime_error("no"); };
    const auto reply = answer_status_request("GET /healthz HTTP/1.1\r\n\r\n", false, pages);
    ASSERT_TRUE(reply);
    EXPECT_EQ(parse_reply(*reply).status, 500);
}

// Everything the peer sends, then what it reads until the listener closes (or `limit`).
std::string exchange(int port, const std::string& request, bool half_close = true) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    asio::write(s, asio::buffer(request));
    boost::system::error_code ec;
    if (half_close) {
        // The listener may have answered and closed already: nothing left to end then.
        s.shutdown(tcp::socket::shutdown_send, ec);
        ec.clear();
    }
    std::string out;
    std::array<char, 4096> chunk{};
    for (;;) {
        // With an error code passed in, read_some reports the end of the stream through ec instead
        // of throwing. It returns 0 bytes then, so appending before looking at ec adds nothing
        // wrong, and whatever arrived earlier is returned.
        const std::size_t n = s.read_some(asio::buffer(chunk), ec);
        out.append(chunk.data(), n);
        if (ec) {
            return out;
        }
    }
}

TEST(StatusServerOnLoopback, ServesRequestsAndClosesSilentAndSurplusConnections) {
    // Port 0 lets the system pick a free port, so the real one is known only from bound_port()
    // after start(). The 400 ms is the time each connection may last, kept short so that the
    // silent peers below end quickly.
    StatusServer server({"127.0.0.1", 0}, fixed_pages(), get_logger("status"), 400ms);
    server.start();
    const int port = server.bound_port();
    ASSERT_GT(port, 0);
    EXPECT_EQ(parse_reply(exchange(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")).body,
              "m 1\n");
    // Sent without closing its side: the reply still comes, and the listener closes.
    EXPECT_EQ(parse_reply(exchange(port, "GET /healthz HTTP/1.1\r\n\r\n", false)).status, 503);

    // A silent peer holds its place for the connection's time only; the places taken, a
    // newcomer is closed at once without a word.
    asio::io_context io;
    // Holding the sockets here keeps the connections open; if they were destroyed in the loop, the
    // places would be free again.
    std::vector<std::unique_ptr<tcp::socket>> silent;
    for (int i = 0; i < MAX_STATUS_CONNECTIONS; ++i) {
        silent.push_back(std::make_unique<tcp::socket>(io));
        silent.back()->connect(
            {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    }
    // The listener accepts in the order the connections came: these first, then the newcomer.
    const auto surplus_start = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(port, "GET /healthz HTTP/1.1\r\n\r\n"), "");
    // The bound is below the 400 ms connection time, so an end this early shows the newcomer was
    // turned away and did not merely run out of time.
    EXPECT_LT(std::chrono::steady_clock::now() - surplus_start, 300ms);

    const auto silent_start = std::chrono::steady_clock::now();
    std::array<char, 16> chunk{};
    boost::system::error_code ec;
    // This blocks until the listener ends the connection; 0 bytes together with an error means it
    // closed without sending anything. The 2 s bound leaves room for a slow machine.
    EXPECT_EQ(silent[0]->read_some(asio::buffer(chunk), ec), 0u);
    EXPECT_TRUE(ec);
    EXPECT_LT(std::chrono::steady_clock::now() - silent_start, 2s);
    // Waiting for the end of each silent connection frees the places, so the next request can be
    // served and shows that the listener recovered.
    for (auto& s : silent) {
        (void)s->read_some(asio::buffer(chunk), ec);  // each ended by its time
    }
    EXPECT_EQ(parse_reply(exchange(port, "GET /metrics HTTP/1.1\r\n\r\n")).status, 200);
    server.stop();
    EXPECT_FALSE(test::port_takes_connections(port));
}

TEST(StatusServerOnLoopback, ATakenPortIsAnErrorAtStart) {
    StatusServer first({"127.0.0.1", 0}, fixed_pages(), get_logger("status"));
    first.start();
    StatusServer second({"127.0.0.1", first.bound_port()}, fixed_pages(), get_logger("status"));
    EXPECT_THROW(second.start(), std::runtime_error);
    StatusServer elsewhere({"192.0.2.1", 9155}, fixed_pages(), get_logger("status"));
    EXPECT_THROW(elsewhere.start(), std::runtime_error);
}

TEST(StatusServerOnLoopback, ListensOnIpv6Loopback) {
    StatusServer server({"::1", 0}, fixed_pages(), get_logger("status"));
    // A machine without IPv6 cannot bind to ::1, which skips the test instead of failing it.
    try {
        server.start();
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("::1"), static_cast<unsigned short>(server.bound_port())});
    asio::write(s, asio::buffer(std::string("GET /metrics HTTP/1.1\r\n\r\n")));
    std::string out;
    boost::system::error_code ec;
    std::array<char, 1024> chunk{};
    // The client never ends its sending side, so the loop finishes only when the listener closes
    // after its reply.
    while (!ec) {
        out.append(chunk.data(), s.read_some(asio::buffer(chunk), ec));
    }
    EXPECT_EQ(parse_reply(out).status, 200);
}

// The session feeds the record on its thread while the listener reads it on its own.
TEST(StatusServerOnLoopback, ServesTheHealthRecordWhileChecksAreRecorded) {
    // The record is shared between the pages and the feeder thread, so both sides work on the same
    // object. The box is watched before either starts, and its name "office" is the one the
    // outcomes carry and the metrics label shows.
    auto health = std::make_shared<ServiceHealth>();
    health->watch_box("192.0.2.5", "office", 60s);
    StatusServer server({"127.0.0.1", 0}, health_pages(health, {}, get_logger("status")),
                        get_logger("status"));
    server.start();
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        CheckOutcome o;
        o.box = "office";
        o.status = CheckStatus::completed;
        o.saved = {SavedDocument{"a.pdf", "/d/a.pdf", {}}};
        for (int i = 0; !done; ++i) {
            // Even rounds complete and odd rounds fail, so the health state keeps changing while
            // it is read. That is why the loop below accepts either 200 or 503.
            o.status = i % 2 == 0 ? CheckStatus::completed : CheckStatus::failed;
            health->record_check("192.0.2.5", o, 60s);
        }
    });
    std::string metrics;
    for (int i = 0; i < 20; ++i) {
        metrics = parse_reply(exchange(server.bound_port(), "GET /metrics HTTP/1.1\r\n\r\n")).body;
        const int status =
            parse_reply(exchange(server.bound_port(), "GET /healthz HTTP/1.1\r\n\r\n")).status;
        EXPECT_TRUE(status == 200 || status == 503) << status;
    }
    // The flag must be set before the join, or the feeder would never leave its loop. The thread
    // uses local variables by reference, so it has to be joined before they go out of scope.
    done = true;
    feeder.join();
    // The search stops before the value, since how many checks were recorded by then depends on
    // thread timing.
    EXPECT_NE(metrics.find("pellora_documents_saved_total{device=\"192.0.2.5\",box=\"office\"} "),
              std::string::npos)
        << metrics;
}

// The receiver counts what a monitor reads: every POST handled, the refused ones apart.
TEST(ReceiverCounters, CountNotificationsHandledAndRefused) {
    HandlerSettings settings;
    settings.queue = std::make_shared<DownloadRequestQueue>();
    settings.auth_token = "token-0123456789";
    // Nothing takes requests out of the queue in this test, so the first accepted notification
    // fills it for good.
    settings.max_queue_size = 1;
    settings.allowed = std::make_shared<AllowedAddresses>();
    settings.logger = get_logger("http_server");
    settings.counters = std::make_shared<ReceiverCounters>();
    // Builds a complete request whose Content-Length is taken from the body, so the token is the
    // only thing that differs between calls.
    const auto notify = [&](const std::string& token) {
        const std::string body = R"({"boxName":"office"})";
        return handle_request_bytes("POST /scan_event HTTP/1.1\r\nAuthorization: Bearer " + token +
                                        "\r\nContent-Length: " + std::to_string(body.size()) +
                                        "\r\n\r\n" + body,
                                    settings, "192.0.2.7");
    };
    // Each pair holds the running totals of received and refused after its step, not the change.
    // The steps share one set of counters and one queue, so their order matters: the wrong token
    // takes no place in the queue, and the third step is refused because of the first. The GET
    // leaves both totals at 3 and 2, while a POST to an unknown path raises both.
    const std::vector<std::pair<std::function<std::string()>, std::pair<int, int>>> steps = {
        {[&] { return notify("token-0123456789"); }, {1, 0}},
        {[&] { return notify("wrong"); }, {2, 1}},
        {[&] { return notify("token-0123456789"); }, {3, 2}},  // the queue is full
        {[&] { return handle_request_bytes("GET / HTTP/1.1\r\n\r\n", settings, "192.0.2.7"); },
         {3, 2}},
        {[&] {
             return handle_request_bytes("POST /other HTTP/1.1\r\n\r\n", settings, "192.0.2.7");
         },
         {4, 3}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // The reply is dropped on purpose; only the counters are under test.
        steps[i].first();
        EXPECT_EQ(settings.counters->notifications_received.load(),
                  static_cast<std::uint64_t>(steps[i].second.first))
            << i;
        EXPECT_EQ(settings.counters->notifications_refused.load(),
                  static_cast<std::uint64_t>(steps[i].second.second))
            << i;
    }
}

}  // namespace
}  // namespace pellora
