// The scan-event receiver over real sockets on loopback, over HTTP and HTTPS: curl and openssl
// s_client for well-formed requests, a raw socket client (plain or TLS) for the rest.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "loopback.h"
#include "server/app_cert_generator.h"
#include "server/http_server.h"
#include "server/http_server_internal.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace pellora {
namespace {

const std::string TOKEN = "tok-0123456789abcdef";
// Short, so that the time-limit cases stay quick; long enough for a loaded TSan run.
constexpr auto IDLE_TIMEOUT = 1500ms;

// A blocking client on a plain or TLS connection, every wait bounded by a socket time limit.
class RawClient {
  public:
    // `source` is the loopback address the connection comes from (127.0.0.1 when empty).
    RawClient(int port, bool tls, bool handshake = true, const std::string& source = "") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (!source.empty()) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
                ::close(fd_);
                throw std::runtime_error("bind to " + source + " failed");
            }
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Roomy: with a backlog of 5, a burst of connections waits for SYN retransmissions.
        set_timeout(15000ms);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect failed");
        }
        if (tls && handshake) {
            ctx_ = SSL_CTX_new(TLS_client_method());
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
            ssl_ = SSL_new(ctx_);
            SSL_set_fd(ssl_, fd_);
            if (SSL_connect(ssl_) != 1) {
                throw std::runtime_error("TLS handshake failed");
            }
        }
    }
    ~RawClient() {
        if (ssl_) {
            SSL_free(ssl_);
        }
        if (ctx_) {
            SSL_CTX_free(ctx_);
        }
        ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void set_timeout(std::chrono::milliseconds t) {
        timeval tv{static_cast<time_t>(t.count() / 1000),
                   static_cast<suseconds_t>((t.count() % 1000) * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    void send(std::string_view bytes) {
        if (ssl_) {
            SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        } else {
            ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        }
    }
    struct Read {
        std::string data;
        bool closed = false;  // the server ended the connection (rather than the time limit)
    };
    // Everything until the server closes, or until `limit` passes.
    Read read_all(std::chrono::milliseconds limit = 15000ms) {
        set_timeout(limit);
        Read r;
        char buf[4096];
        for (;;) {
            errno = 0;
            const int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf)
                               : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
            if (n > 0) {
                r.data.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            r.closed = !(errno == EAGAIN || errno == EWOULDBLOCK);
            return r;
        }
    }

  private:
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

struct Reply {
    int status = 0;
    std::string status_line;
    std::vector<std::string> headers;
    std::string body;
};

// Splits a reply and checks the form every reply has.
Reply parse_reply(const std::string& bytes) {
    Reply r;
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) {
        ADD_FAILURE() << "no complete reply: [" << bytes << "]";
        return r;
    }
    std::istringstream head(bytes.substr(0, end));
    std::getline(head, r.status_line);
    const auto strip = [](std::string& line) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
    };
    strip(r.status_line);
    for (std::string line; std::getline(head, line);) {
        strip(line);
        r.headers.push_back(line);
    }
    r.body = bytes.substr(end + 4);
    std::smatch m;
    if (std::regex_match(r.status_line, m, std::regex(R"(HTTP/1\.0 (\d{3}) [A-Za-z ]+)"))) {
        r.status = std::stoi(m[1]);
    } else {
        ADD_FAILURE() << "status line: " << r.status_line;
    }
    bool server = false, date = false, close = false;
    for (const auto& h : r.headers) {
        const std::string name = h.substr(0, h.find(':'));
        server |= name == "Server";
        date |= std::regex_match(h, std::regex(R"(Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d )"
                                               R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|)"
                                               R"(Dec) \d{4} \d\d:\d\d:\d\d GMT)"));
        close |= h == "Connection: close";
        EXPECT_NE(name, "Content-Type") << h;
        EXPECT_NE(name, "Content-Length") << h;
    }
    EXPECT_TRUE(server && date && close) << bytes;
    return r;
}

class HttpServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        set_idle_timeout_for_testing(IDLE_TIMEOUT);
        // Every refusal in full, as the cases here look for their lines; the summing-up of a
        // flood has a test of its own.
        set_refusal_summary_interval_for_testing(1ms);
    }
    void TearDown() override {
        set_resolver_for_testing({});
        set_refusal_summary_interval_for_testing(0ms);
        receivers.clear();
        // Connection threads are not waited for by stop; they must all end by themselves.
        EXPECT_TRUE(test::wait_until([] { return open_connections_for_testing() == 0; }, 10s))
            << open_connections_for_testing() << " still open";
        set_idle_timeout_for_testing(0ms);
    }

    HTTPScanEventReceiver& start(const std::string& protocol = "http",
                                 const std::string& allowed_ip = "", bool enable_auth = true,
                                 long long capacity = 10, int port = 0) {
        auto r = std::make_unique<HTTPScanEventReceiver>(
            queue, std::make_shared<StopToken>(), protocol, "cert.pem", "key.pem", "0.0.0.0", port,
            TOKEN, allowed_ip, enable_auth, capacity);
        r->start();
        receivers.push_back(std::move(r));
        HTTPScanEventReceiver& receiver = *receivers.back();
        wait_until_serving(receiver, protocol == "https");
        return receiver;
    }

    // The thread prepares (and makes a certificate) before it serves; a GET shows it is ready.
    // It comes from an address of its own, which the cases' peers do not use.
    static void wait_until_serving(HTTPScanEventReceiver& r, bool tls) {
        const auto until = Clock::now() + 10s;
        while (Clock::now() < until && r.is_alive()) {
            try {
                RawClient c(r.bound_port(), tls, true, "127.0.0.254");
                c.send("GET / HTTP/1.0\r\n\r\n");
                if (c.read_all().data.find(" 200 ") != std::string::npos) {
                    return;
                }
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "the receiver did not serve";
    }

    static std::string scheme(bool tls) { return tls ? "https" : "http"; }

    // Waits until the number of open connections has stayed the same for 300 ms.
    static void settle() {
        int last = -1;
        auto stable_since = Clock::now();
        for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
            const int now = open_connections_for_testing();
            if (now != last) {
                last = now;
                stable_since = Clock::now();
            } else if (Clock::now() - stable_since >= 300ms) {
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    // curl -i: status line, headers and body as received.
    static Reply curl(int port, bool tls, const std::vector<std::string>& args,
                      const std::string& path = "/scan_event") {
        std::vector<std::string> argv = {"curl", "-s", "-i", "-k", "--max-time", "10"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(scheme(tls) + "://127.0.0.1:" + std::to_string(port) + path);
        const test::CommandResult result = test::run_command(argv);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        return parse_reply(result.out);
    }
    static Reply raw(int port, bool tls, const std::string& request) {
        RawClient c(port, tls);
        c.send(request);
        return parse_reply(c.read_all().data);
    }
    static std::vector<std::string> post(const std::string& body,
                                         const std::string& auth = "Bearer " + TOKEN) {
        return {"-X",
                "POST",
                "-H",
                "Authorization: " + auth,
                "-H",
                "Content-Type: application/json",
                "--data-binary",
                body};
    }
    static std::string raw_post(const std::string& extra_headers, const std::string& body) {
        return "POST /scan_event HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + TOKEN + "\r\n" +
               extra_headers + "\r\n" + body;
    }

    std::vector<std::string> drain_queue() {
        std::vector<std::string> out;
        while (auto box = queue->try_pop()) {
            out.push_back(*box);
        }
        return out;
    }

    test::Sandbox sandbox;
    test::LogCapture logs;
    std::shared_ptr<DownloadRequestQueue> queue = std::make_shared<DownloadRequestQueue>();
    std::vector<std::unique_ptr<HTTPScanEventReceiver>> receivers;
};

class HttpServerBothProtocols : public HttpServerTest,
                                public ::testing::WithParamInterface<bool> {};

// Every row of the reply table, with what lands in the queue.
TEST_P(HttpServerBothProtocols, ReplyTable) {
    const bool tls = GetParam();
    const int port = start(scheme(tls)).bound_port();
    struct Row {
        std::string name;
        std::function<Reply()> send;
        int status;
        std::string body;
        std::vector<std::string> queued;
    };
    auto by_curl = [&](std::vector<std::string> args, std::string path = "/scan_event") {
        return [=] { return curl(port, tls, args, path); };
    };
    auto by_raw = [&](std::string request) { return [=] { return raw(port, tls, request); }; };
    const std::vector<Row> rows = {
        {"GET /", by_curl({}, "/"), 200, "Up", {}},
        {"GET other", by_curl({}, "/index.html"), 404, "Not Found", {}},
        {"HEAD /", by_curl({"-I"}, "/"), 200, "", {}},
        {"HEAD other", by_curl({"-I"}, "/index.html"), 404, "", {}},
        {"POST other target", by_curl(post(R"({"boxName":"a"})"), "/other"), 404, "Not Found", {}},
        {"POST query",
         by_curl(post(R"({"boxName":"a"})"), "/scan_event?x=1"),
         404,
         "Not Found",
         {}},
        {"POST slash", by_curl(post(R"({"boxName":"a"})"), "/scan_event/"), 404, "Not Found", {}},
        {"no Authorization",
         by_curl({"-X", "POST", "--data-binary", R"({"boxName":"a"})"}),
         401,
         "Unauthorized",
         {}},
        {"wrong token",
         by_curl(post(R"({"boxName":"a"})", "Bearer nope")),
         401,
         "Unauthorized",
         {}},
        {"lower-case scheme",
         by_curl(post(R"({"boxName":"a"})", "bearer " + TOKEN)),
         401,
         "Unauthorized",
         {}},
        {"two spaces",
         by_curl(post(R"({"boxName":"a"})", "Bearer  " + TOKEN)),
         401,
         "Unauthorized",
         {}},
        {"no Content-Length", by_raw(raw_post("", "")), 411, "", {}},
        {"zero Content-Length", by_raw(raw_post("Content-Length: 0\r\n", "")), 411, "", {}},
        {"negative Content-Length", by_raw(raw_post("Content-Length: -5\r\n", "")), 411, "", {}},
        {"non-numeric Content-Length",
         by_raw(raw_post("Content-Length: abc\r\n", "{}")),
         500,
         "Internal server error",
         {}},
        {"invalid JSON", by_curl(post("{boxName")), 400, "Invalid JSON", {}},
        {"no boxName", by_curl(post(R"({"box":"a"})")), 400, "Missing boxName", {}},
        {"not an object", by_curl(post(R"(["boxName"])")), 400, "Missing boxName", {}},
        {"queued", by_curl(post(R"({"boxName":"scan01","x":1})")), 200, "OK", {"scan01"}},
        {"empty name", by_curl(post(R"({"boxName":""})")), 200, "OK", {""}},
        {"null name", by_curl(post(R"({"boxName":null})")), 200, "OK", {""}},
        {"number name", by_curl(post(R"({"boxName":42})")), 200, "OK", {"42"}},
        {"unknown method", by_curl({"-X", "DELETE"}, "/"), 501, "Not Implemented", {}},
        {"malformed request line", by_raw("GARBAGE\r\n\r\n"), 400, "Bad Request", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Reply reply = row.send();
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(reply.body, row.body);
        EXPECT_EQ(drain_queue(), row.queued);
    }
    // The request log of the malformed line, and every reply's own log line.
    EXPECT_TRUE(logs.contains(LogLevel::debug, "] \"GARBAGE\" 400 -"));
    EXPECT_TRUE(logs.contains(LogLevel::debug,
                              "Response sent: 401 Unauthorized | Reason: Invalid or missing "
                              "Authorization header"));
    EXPECT_TRUE(logs.contains(LogLevel::info, "Received scan event for box: 'scan01'"));
    // The token appears masked and nowhere in clear.
    EXPECT_TRUE(logs.contains(LogLevel::debug, "AuthToken: 'tok-0123...' (Authentication: "));
    EXPECT_TRUE(logs.contains(LogLevel::debug, "Authorization='Bearer tok-0123...'"));
    EXPECT_EQ(logs.all_text().find(TOKEN), std::string::npos);
}

// A body longer than allowed is refused from its announced length, before it is sent; a head
// beyond the limit is refused as well.
TEST_P(HttpServerBothProtocols, SizeLimits) {
    const bool tls = GetParam();
    const int port = start(scheme(tls)).bound_port();
    const auto begin = Clock::now();
    EXPECT_EQ(raw(port, tls, raw_post("Content-Length: 65537\r\n", "")).status, 413);
    EXPECT_LT(Clock::now() - begin, IDLE_TIMEOUT);  // answered, not timed out
    EXPECT_EQ(raw(port, tls, raw_post("Content-Length: 99999999999999999999999\r\n", "")).status,
              413);
    const std::string body = R"({"boxName":"big"})" + std::string(65536 - 17, ' ');
    EXPECT_EQ(raw(port, tls, raw_post("Content-Length: 65536\r\n", body)).status, 200);
    EXPECT_EQ(drain_queue(), std::vector<std::string>{"big"});
    const std::string huge = "GET / HTTP/1.1\r\nX-Filler: " + std::string(9000, 'a') + "\r\n\r\n";
    EXPECT_EQ(raw(port, tls, huge).status, 431);
}

INSTANTIATE_TEST_SUITE_P(Protocols, HttpServerBothProtocols, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "https" : "http"; });

TEST_F(HttpServerTest, QueueCapacity) {
    struct Case {
        long long capacity;
        int notifications;
        int accepted;
    };
    for (const Case c : {Case{0, 2, 0}, Case{-1, 1, 0}, Case{10, 11, 10}}) {
        SCOPED_TRACE(c.capacity);
        receivers.clear();
        const int port = start("http", "", true, c.capacity).bound_port();
        std::vector<int> statuses;
        for (int i = 0; i < c.notifications; ++i) {
            statuses.push_back(curl(port, false, post(R"({"boxName":"same"})")).status);
        }
        std::vector<int> expected(static_cast<std::size_t>(c.accepted), 200);
        expected.resize(static_cast<std::size_t>(c.notifications), 503);
        EXPECT_EQ(statuses, expected);
        // Notifications are not merged.
        EXPECT_EQ(drain_queue(),
                  std::vector<std::string>(
                      expected.size() - std::count(expected.begin(), expected.end(), 503), "same"));
    }
    EXPECT_TRUE(logs.contains(LogLevel::warn,
                              "Download request queue is full (10). Dropping request for 'same'."));
}

TEST_F(HttpServerTest, ConcurrentNotificationsNeverExceedTheCapacity) {
    const int port = start("http", "", true, 10).bound_port();
    std::atomic<int> ok{0}, full{0};
    std::mutex mutex;
    std::vector<std::string> others;
    std::vector<std::thread> clients;
    for (int i = 0; i < 50; ++i) {
        clients.emplace_back([&, i] {
            try {
                const std::string body = R"({"boxName":"b)" + std::to_string(i) + "\"}";
                const Reply r =
                    raw(port, false,
                        raw_post("Content-Length: " + std::to_string(body.size()) + "\r\n", body));
                if (r.status == 200 || r.status == 503) {
                    (r.status == 200 ? ok : full)++;
                } else {
                    std::lock_guard lock(mutex);
                    others.push_back("status " + std::to_string(r.status));
                }
            } catch (const std::exception& e) {
                std::lock_guard lock(mutex);
                others.push_back(e.what());
            }
        });
    }
    for (auto& t : clients) {
        t.join();
    }
    EXPECT_EQ(ok.load(), 10);
    EXPECT_EQ(full.load(), 40);
    EXPECT_EQ(others, std::vector<std::string>{});
    EXPECT_EQ(queue->size(), 10u);
}

// The address filter comes first: a peer that is not allowed gets 403 whatever it sends.
TEST_F(HttpServerTest, AddressFilter) {
    struct Case {
        std::string allowed_ip;
        bool allowed;
    };
    for (const Case& c : {Case{"10.9.9.9", false}, Case{"127.0.0.1:8443", true},
                          Case{"localhost", true}, Case{"", true}}) {
        SCOPED_TRACE(c.allowed_ip);
        receivers.clear();
        const int port = start("http", c.allowed_ip).bound_port();
        const Reply valid = curl(port, false, post(R"({"boxName":"f"})"));
        EXPECT_EQ(valid.status, c.allowed ? 200 : 403);
        if (!c.allowed) {
            EXPECT_EQ(valid.body, "Forbidden");
            EXPECT_EQ(curl(port, false, post("{}", "nope"), "/other").status, 403);
            EXPECT_EQ(curl(port, false, {"-X", "POST"}).status, 403);
            EXPECT_EQ(curl(port, false, {}, "/").status, 200);  // GET is a liveness probe
            EXPECT_TRUE(logs.contains(LogLevel::warn,
                                      "Access denied from 127.0.0.1. Allowed IPs: ['10.9.9.9']"));
        }
        drain_queue();
    }
}

TEST_F(HttpServerTest, AuthenticationOff) {
    const int port = start("http", "", false).bound_port();
    EXPECT_EQ(curl(port, false, {"-X", "POST", "--data-binary", R"({"boxName":"open"})"}).status,
              200);
    EXPECT_EQ(drain_queue(), std::vector<std::string>{"open"});
    EXPECT_TRUE(logs.contains(LogLevel::debug,
                              "Scan notification server initialized (Authentication: "
                              "Disabled)"));
}

// Silent, stalled and trickling peers are closed at the time limit; others are served meanwhile.
TEST_F(HttpServerTest, SlowPeersAreClosedAtTheTimeLimit) {
    struct Case {
        std::string name;
        bool tls;
        bool trickle;
    };
    const int http_port = start("http").bound_port();
    const int https_port = start("https").bound_port();
    for (const Case& c : {Case{"silent", false, false}, Case{"trickling", false, true},
                          Case{"stalled handshake", true, false}}) {
        SCOPED_TRACE(c.name);
        const int port = c.tls ? https_port : http_port;
        // The TLS peer never starts its handshake.
        RawClient slow(port, c.tls, false);
        const auto begin = Clock::now();
        std::thread trickler;
        std::atomic<bool> done{false};
        if (c.trickle) {
            trickler = std::thread([&] {
                const std::string request = "GET / HTTP/1.0\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaa";
                for (std::size_t i = 0; i < request.size() && !done; ++i) {
                    slow.send(request.substr(i, 1));
                    std::this_thread::sleep_for(100ms);
                }
            });
        }
        EXPECT_EQ(curl(port, c.tls, {}, "/").status, 200);
        const RawClient::Read r = slow.read_all(IDLE_TIMEOUT + 5s);
        const auto took = Clock::now() - begin;
        done = true;
        if (trickler.joinable()) {
            trickler.join();
        }
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.data, "");
        EXPECT_GE(took, IDLE_TIMEOUT - 100ms);
        EXPECT_LT(took, IDLE_TIMEOUT + 3s);
    }
}

TEST_F(HttpServerTest, StopIsQuickWithIdleConnectionsOpen) {
    HTTPScanEventReceiver& r = start();
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(std::make_unique<RawClient>(r.bound_port(), false));
    }
    const auto begin = Clock::now();
    r.stop();
    EXPECT_LT(Clock::now() - begin, 1s);
    EXPECT_TRUE(r.join(1s));
    EXPECT_FALSE(r.is_alive());
    EXPECT_TRUE(logs.contains(LogLevel::debug, "Server shutdown complete."));
    EXPECT_TRUE(
        logs.contains(LogLevel::debug, "HTTP/HTTPS scan notification server thread has stopped."));
}

// Silent connections cannot lock the printer out: a newcomer takes the place of the oldest
// idle connection (of its own address beyond the per-address share, else of another address).
TEST_P(HttpServerBothProtocols, IdleConnectionsGiveWayToANotification) {
    const bool tls = GetParam();
    // The idle connections would otherwise be closed by the time limit while the test runs.
    set_idle_timeout_for_testing(20s);
    struct Case {
        std::string name;
        int idle;
        std::function<std::string(int)> idle_source;
        std::string device;
    };
    const auto numbered = [](int i) { return "127.0.0." + std::to_string(2 + i); };
    const std::vector<Case> cases = {
        {"70 from one address", 70, [](int) { return std::string("127.0.0.1"); }, "127.0.0.100"},
        {"70 from the device's own address", 70, [](int) { return std::string("127.0.0.1"); },
         "127.0.0.1"},
        {"64 from 64 addresses", MAX_CONNECTIONS, numbered, "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        receivers.clear();
        const int port = start(scheme(tls)).bound_port();
        std::vector<std::unique_ptr<RawClient>> idle;
        for (int i = 0; i < c.idle; ++i) {
            // Connected, and not a byte sent: no TLS handshake either. Paced, as the backlog of
            // 5 would otherwise hold a burst back in SYN retransmissions.
            idle.push_back(std::make_unique<RawClient>(port, tls, false, c.idle_source(i)));
            std::this_thread::sleep_for(5ms);
        }
        // Every idle connection has been accepted (or has given way), and has been silent long
        // enough to count as idle, before the device comes.
        settle();
        std::this_thread::sleep_for(MIN_IDLE_BEFORE_EVICTION);
        const auto begin = Clock::now();
        RawClient device(port, tls, true, c.device);
        device.send(raw_post("Content-Length: 17\r\n", R"({"boxName":"now"})"));
        const RawClient::Read r = device.read_all(3s);
        const auto took = Clock::now() - begin;
        EXPECT_EQ(parse_reply(r.data).status, 200);
        EXPECT_LT(took, 1s);
        EXPECT_EQ(drain_queue(), std::vector<std::string>{"now"});
    }
    EXPECT_TRUE(logs.contains(LogLevel::debug, "Closing an idle connection from "));
}

// Young silent connections (under a second old, so none counts as idle yet) cannot shut the
// printer out either: one address gets no more than its share of places however young its
// connections are, and a peer the address filter allows takes the place of a refused peer's.
TEST_P(HttpServerBothProtocols, YoungSilentConnectionsDoNotShutThePrinterOut) {
    const bool tls = GetParam();
    set_idle_timeout_for_testing(20s);
    struct Case {
        std::string name;
        std::string allowed_ip;
        int young;
        std::function<std::string(int)> source;
        int held_at_most;  // connections the silent ones keep, the device's aside
    };
    // The silent ones keep the places nobody else asks for; the device takes one of theirs.
    const std::vector<Case> cases = {
        {"100 from one address, no filter", "", 100, [](int) { return std::string("127.0.0.1"); },
         MAX_CONNECTIONS - 1},
        {"64 from 64 refused addresses", "127.0.0.100", MAX_CONNECTIONS,
         [](int i) { return "127.0.0." + std::to_string(2 + i); }, MAX_CONNECTIONS - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        receivers.clear();
        ASSERT_TRUE(test::wait_until([] { return open_connections_for_testing() == 0; }, 10s));
        const int port = start(scheme(tls), c.allowed_ip).bound_port();
        const auto begin = Clock::now();
        std::vector<std::unique_ptr<RawClient>> young;
        for (int i = 0; i < c.young; ++i) {
            // Paced, as the backlog of 5 would otherwise hold a burst back in SYN
            // retransmissions; connections are accepted in order, so the device comes after
            // all of them.
            young.push_back(std::make_unique<RawClient>(port, tls, false, c.source(i)));
            std::this_thread::sleep_for(2ms);
        }
        if (Clock::now() - begin >= MIN_IDLE_BEFORE_EVICTION - 200ms) {
            GTEST_SKIP() << "the connections took longer to make than a connection stays young";
        }
        const auto sent = Clock::now();
        RawClient device(port, tls, true, "127.0.0.100");
        device.send(raw_post("Content-Length: 17\r\n", R"({"boxName":"now"})"));
        const RawClient::Read r = device.read_all(3s);
        EXPECT_LT(Clock::now() - sent, 1s);
        EXPECT_EQ(parse_reply(r.data).status, 200);
        EXPECT_TRUE(
            test::wait_until([&] { return open_connections_for_testing() <= c.held_at_most; }, 3s))
            << open_connections_for_testing();
        EXPECT_EQ(drain_queue(), std::vector<std::string>{"now"});
    }
}

// A burst of notifications from one address, every one of them in the middle of its request, is
// real work: while places are free, one more from that address is served, not closed.
TEST_F(HttpServerTest, OneAddressBeyondItsShareIsServedWhilePlacesAreFree) {
    set_idle_timeout_for_testing(20s);
    const int port = start().bound_port();
    test::wait_until([] { return open_connections_for_testing() == 0; }, 5s);
    std::vector<std::unique_ptr<RawClient>> busy;
    for (int i = 0; i < MAX_CONNECTIONS_PER_ADDRESS; ++i) {
        busy.push_back(std::make_unique<RawClient>(port, false, true, "127.0.0.7"));
        busy.back()->send(raw_post("Content-Length: 10\r\n", ""));
        ASSERT_TRUE(test::wait_until([&] { return open_connections_for_testing() == i + 1; }, 5s))
            << open_connections_for_testing();
    }
    RawClient one_more(port, false, true, "127.0.0.7");
    one_more.send(raw_post("Content-Length: 17\r\n", R"({"boxName":"now"})"));
    EXPECT_EQ(parse_reply(one_more.read_all(3s).data).status, 200);
    EXPECT_EQ(drain_queue(), std::vector<std::string>{"now"});
}

// Connections in the middle of a request keep their places: with every place taken by one, a
// newcomer is closed at once, and a freed place serves again.
TEST_F(HttpServerTest, ConnectionsBeyondTheCapAreClosedWhenNoneIsIdle) {
    set_idle_timeout_for_testing(20s);
    const int port = start().bound_port();
    test::wait_until([] { return open_connections_for_testing() == 0; }, 5s);
    const int begun_before = requests_begun_for_testing();
    std::vector<std::unique_ptr<RawClient>> busy;
    for (int i = 0; i < MAX_CONNECTIONS; ++i) {
        // A complete head whose body never comes: the request has begun.
        busy.push_back(
            std::make_unique<RawClient>(port, false, true, "127.0.0." + std::to_string(2 + i)));
        busy.back()->send(raw_post("Content-Length: 10\r\n", ""));
        ASSERT_TRUE(test::wait_until([&] { return open_connections_for_testing() == i + 1; }, 5s))
            << open_connections_for_testing();
    }
    // Every head has been read: each connection is in the middle of its request.
    ASSERT_TRUE(test::wait_until(
        [&] { return requests_begun_for_testing() - begun_before >= MAX_CONNECTIONS; }, 5s))
        << requests_begun_for_testing() - begun_before;
    RawClient extra(port, false);
    extra.send("GET / HTTP/1.0\r\n\r\n");
    const auto begin = Clock::now();
    const RawClient::Read r = extra.read_all();
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.data, "");
    EXPECT_LT(Clock::now() - begin, 2s);
    EXPECT_TRUE(logs.contains(LogLevel::warn, "connections are being served"));
    busy.pop_back();
    Reply reply;
    for (const auto retry_until = Clock::now() + 5s; Clock::now() < retry_until;) {
        RawClient c(port, false);
        c.send("GET / HTTP/1.0\r\n\r\n");
        const std::string data = c.read_all().data;
        if (!data.empty()) {
            reply = parse_reply(data);
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(reply.status, 200);
}

// A flood of refused requests leaves the first of each interval in full and then a count per
// interval, so the log keeps what was in it; the allowed device is still logged in full
// meanwhile.
TEST_F(HttpServerTest, RepeatedRefusalsFromOnePeerAreSummedUp) {
    constexpr auto INTERVAL = 1500ms;
    set_refusal_summary_interval_for_testing(INTERVAL);
    HTTPScanEventReceiver& r = start("http", "127.0.0.2");
    const int port = r.bound_port();
    const auto records_now = [&] { return logs.records().size(); };
    const std::size_t before = records_now();
    constexpr int FLOOD = 200;
    const auto begin = Clock::now();
    for (int i = 0; i < FLOOD; ++i) {
        RawClient c(port, false);
        c.send(raw_post("Content-Length: 17\r\n", R"({"boxName":"bad"})"));
        ASSERT_EQ(parse_reply(c.read_all().data).status, 403);
    }
    const auto intervals = (Clock::now() - begin) / INTERVAL + 1;
    {
        RawClient device(port, false, true, "127.0.0.2");
        device.send(raw_post("Content-Length: 16\r\n", R"({"boxName":"ok"})"));
        EXPECT_EQ(parse_reply(device.read_all().data).status, 200);
    }
    EXPECT_TRUE(logs.contains(LogLevel::info, "Received scan event for box: 'ok'"));
    r.stop();  // the end of the run writes what is still counted
    ASSERT_TRUE(r.join(2s));

    int full = 0;
    long long summed = 0;
    int summaries = 0;
    const std::regex summary(R"((\d+) more requests from 127\.0\.0\.1 refused)");
    for (const auto& rec : logs.records()) {
        full += rec.text.rfind("Access denied from 127.0.0.1.", 0) == 0 ? 1 : 0;
        std::smatch m;
        if (std::regex_match(rec.text, m, summary)) {
            EXPECT_EQ(rec.level, LogLevel::warn);
            summed += std::stoll(m[1]);
            ++summaries;
        }
    }
    EXPECT_GE(full, LOGGED_IN_FULL_PER_PEER);
    EXPECT_LE(full, LOGGED_IN_FULL_PER_PEER * intervals);
    EXPECT_EQ(full + summed, FLOOD);
    // The counted requests leave no lines: a refusal in full writes four, the device's
    // notification seven, each summary one.
    EXPECT_LE(records_now() - before, static_cast<std::size_t>(4 * full + 7 + summaries + 5));
}

// A printer set up with a wrong token, then with other mistakes: every reason it gets is in the
// log, not only the first one's. Status requests beyond the first of an interval are summed up.
TEST_F(HttpServerTest, EachReasonOfAPeerIsLoggedThenStatusRequestsAreSummedUp) {
    set_refusal_summary_interval_for_testing(0ms);  // the minute the program uses
    HTTPScanEventReceiver& r = start("http", "127.0.0.3");
    const int port = r.bound_port();
    struct Row {
        std::string request;
        int status;
        std::string line;
    };
    const std::string auth = "Authorization: Bearer " + TOKEN + "\r\n";
    const std::vector<Row> rows = {
        {"POST /scan_event HTTP/1.1\r\nAuthorization: Bearer wrong\r\nContent-Length: 2\r\n\r\n{}",
         401, "Unauthorized access attempt to /scan_event from 127.0.0.3."},
        {"POST /scan HTTP/1.1\r\n" + auth + "Content-Length: 2\r\n\r\n{}", 404,
         "Invalid POST path: /scan"},
        {"POST /scan_event HTTP/1.1\r\n" + auth + "\r\n", 411,
         "POST request received with missing or zero Content-Length."},
        {"POST /scan_event HTTP/1.1\r\n" + auth + "Content-Length: 1\r\n\r\n{", 400,
         "Failed to parse JSON body: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        RawClient c(port, false, true, "127.0.0.3");
        c.send(row.request);
        EXPECT_EQ(parse_reply(c.read_all().data).status, row.status);
        bool found = false;
        for (const auto& rec : logs.records()) {
            found |= rec.text.rfind(row.line, 0) == 0;
        }
        EXPECT_TRUE(found);
    }

    constexpr int PROBES = 30;
    for (int i = 0; i < PROBES; ++i) {
        EXPECT_EQ(raw(port, false, "GET / HTTP/1.0\r\n\r\n").status, 200);
    }
    r.stop();
    ASSERT_TRUE(r.join(2s));
    int request_lines = 0;
    for (const auto& rec : logs.records()) {
        request_lines += std::regex_search(rec.text, std::regex(R"(^127\.0\.0\.1 - - .*"GET / )"));
    }
    EXPECT_EQ(request_lines, LOGGED_IN_FULL_PER_PEER);
    EXPECT_TRUE(
        logs.contains(LogLevel::debug, std::to_string(PROBES - LOGGED_IN_FULL_PER_PEER) +
                                           " more status requests from 127.0.0.1 answered"));
}

// A name server that never answers holds up neither a restart nor a refused request.
TEST_F(HttpServerTest, AHangingNameLookupHoldsUpNothing) {
    // Held by the lookups too, which outlive the test.
    struct Resolver {
        std::atomic<int> calls{0};
        std::atomic<bool> hang_all{false};
    };
    const auto resolver = std::make_shared<Resolver>();
    set_resolver_for_testing([resolver](const std::string&) -> std::string {
        if (resolver->calls++ == 0 || resolver->hang_all.load()) {
            std::this_thread::sleep_for(8s);
        }
        return "127.0.0.9";
    });
    const int port = test::free_port();
    {
        // Stopped while its start-up lookup hangs: the stop, the wait for the thread and the
        // end of the object take at most 2 s together, and the port is free at once.
        auto first = std::make_unique<HTTPScanEventReceiver>(queue, std::make_shared<StopToken>(),
                                                             "http", "", "", "0.0.0.0", port, TOKEN,
                                                             "printer.test", true, 10);
        first->start();
        // The stop comes while the start-up lookup hangs.
        ASSERT_TRUE(test::wait_until([&] { return resolver->calls.load() > 0; }, 5s));
        const auto begin = Clock::now();
        first->stop();
        EXPECT_FALSE(first->join(2s));
        first.reset();
        EXPECT_LT(Clock::now() - begin, 2500ms);
    }
    HTTPScanEventReceiver& again = start("http", "printer.test", true, 10, port);
    EXPECT_EQ(again.bound_port(), port);

    // A request from an address not on the list waits for a lookup no longer than its
    // connection's time limit.
    resolver->hang_all = true;
    const auto begin = Clock::now();
    RawClient c(port, false);
    c.send(raw_post("Content-Length: 17\r\n", R"({"boxName":"who"})"));
    EXPECT_EQ(parse_reply(c.read_all().data).status, 403);
    EXPECT_LT(Clock::now() - begin, IDLE_TIMEOUT + 1s);
}

TEST_F(HttpServerTest, PortInUseAndRestart) {
    HTTPScanEventReceiver& first = start();
    const int port = first.bound_port();
    HTTPScanEventReceiver second(queue, std::make_shared<StopToken>(), "http", "", "", "0.0.0.0",
                                 port, TOKEN, "", true, 10);
    EXPECT_THROW(second.start(), AddressInUseError);
    EXPECT_FALSE(second.is_alive());

    // Served connections leave TIME_WAIT behind; a restart right after the stop binds anyway.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(curl(port, false, {}, "/").status, 200);
    }
    first.stop();
    ASSERT_TRUE(first.join(2s));
    HTTPScanEventReceiver& again = start("http", "", true, 10, port);
    EXPECT_EQ(again.bound_port(), port);
    EXPECT_EQ(curl(port, false, {}, "/").status, 200);
}

// The thread carries its name (cut to what Linux keeps), and ends on stop.
TEST_F(HttpServerTest, ReceiverThreadIsNamed) {
    start();
    bool found = false;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        found |= name == "HTTPScanEventRe";
    }
    EXPECT_TRUE(found);
}

class HttpsCertificateTest : public HttpServerTest {
  protected:
    void write_pair(const std::string& cert, const std::string& key) {
        if (!cert.empty()) {
            sandbox.write(sandbox.exe_dir() / "cert.pem", cert);
        }
        if (!key.empty()) {
            sandbox.write(sandbox.exe_dir() / "key.pem", key);
        }
    }
    // The subject of the certificate the server presents, as openssl s_client prints it.
    static std::string served_subject(int port, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {"timeout",  "10",
                                         "openssl",  "s_client",
                                         "-connect", "127.0.0.1:" + std::to_string(port)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const test::CommandResult r = test::run_command(argv, "");
        std::smatch m;
        if (std::regex_search(r.out, m, std::regex(R"(subject=([^\n]*))"))) {
            return m[1];
        }
        return "";
    }
};

TEST_F(HttpsCertificateTest, FilesWhenBothArePresentElseAGeneratedCertificate) {
    const test::CommandResult made = test::run_command(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         "/CN=pellora-test", "-keyout", (sandbox.root() / "k.pem").string(), "-out",
         (sandbox.root() / "c.pem").string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string cert = sandbox.read(sandbox.root() / "c.pem");
    const std::string key = sandbox.read(sandbox.root() / "k.pem");

    write_pair(cert, key);
    int port = start("https").bound_port();
    EXPECT_EQ(served_subject(port), "CN = pellora-test");
    EXPECT_TRUE(logs.contains(LogLevel::debug, "Using existing certificate and key from "));
    EXPECT_EQ(served_subject(port, {"-tls1_2"}), "CN = pellora-test");
    receivers.clear();

    fs::remove(sandbox.exe_dir() / "key.pem");
    port = start("https").bound_port();
    EXPECT_NE(served_subject(port).find("CN = localhost"), std::string::npos);
    EXPECT_TRUE(
        logs.contains(LogLevel::debug, "Certificate not found, generating in-memory certificate."));
    EXPECT_EQ(curl(port, true, post(R"({"boxName":"tls"})")).status, 200);
    EXPECT_EQ(drain_queue(), std::vector<std::string>{"tls"});
}

// Files that exist but cannot be used stop the run; there is no fallback to a generated one.
TEST_F(HttpsCertificateTest, BrokenFilesEndTheRun) {
    const auto [other_key, other_cert] = generate_self_signed_cert_in_memory();
    const auto [key, cert] = generate_self_signed_cert_in_memory();
    struct Case {
        std::string name, cert, key;
    };
    for (const Case& c :
         {Case{"garbage", "not a certificate", "not a key"}, Case{"mismatched", cert, other_key}}) {
        SCOPED_TRACE(c.name);
        write_pair(c.cert, c.key);
        HTTPScanEventReceiver r(queue, std::make_shared<StopToken>(), "https", "cert.pem",
                                "key.pem", "0.0.0.0", 0, TOKEN, "", true, 10);
        r.start();
        EXPECT_TRUE(r.join(5s));
        EXPECT_FALSE(r.is_alive());
        EXPECT_TRUE(logs.contains(LogLevel::err,
                                  "Failed to start or run HTTP/HTTPS scan notification server: "));
        EXPECT_FALSE(logs.contains(LogLevel::debug, "HTTPS scan notification server started"));
        EXPECT_THROW(RawClient(r.bound_port(), false), std::runtime_error);  // nothing listens
    }
}

}  // namespace
}  // namespace pellora
