// The printer scanner against real HTTPS peers: the device simulator on loopback addresses, and
// (inside the test network of discovery_netns.sh) a printer announced by a real mDNS responder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include <boost/asio.hpp>

#include "device_sim.h"
#include "discovery/printer_scanner.h"
#include "loopback.h"

namespace pellora {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Answers one connection on `address`:`port` in plain HTTP, as a web server without TLS does.
class PlainHttpPeer {
  public:
    PlainHttpPeer(const std::string& address, int port)
        : acceptor_(io_, {asio::ip::make_address(address), static_cast<unsigned short>(port)}) {
        acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
            if (ec) {
                return;
            }
            socket_ = std::move(s);
            const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
            boost::system::error_code ignored;
            asio::write(*socket_, asio::buffer(reply), ignored);
            socket_->close(ignored);
        });
        thread_ = std::thread([this] { io_.run_for(std::chrono::seconds(30)); });
    }
    ~PlainHttpPeer() {
        io_.stop();
        thread_.join();
    }

  private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::optional<asio::ip::tcp::socket> socket_;
    std::thread thread_;
};

PrinterCandidate candidate(const std::string& name, const std::string& ip) {
    return PrinterCandidate{name, ip, name + ".local", {}};
}

class PrinterScannerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        port = test::free_port();
        const std::string p = std::to_string(port);
        compatible = new test::DeviceSim({"--host", "127.0.0.1", "--port", p});
        refusing = new test::DeviceSim({"--host", "127.0.0.2", "--port", p});
    }
    static void TearDownTestSuite() {
        delete compatible;
        delete refusing;
    }

    // Probes go to the simulators' port; no SNMP agent answers, so no location.
    static void aim(PrinterScanner& s) {
        s.validation_port = static_cast<std::uint16_t>(port);
        s.snmp_port = static_cast<std::uint16_t>(test::free_port());
        s.snmp_timeout = 0.1;
    }

    static inline int port = 0;
    static inline test::DeviceSim* compatible = nullptr;
    static inline test::DeviceSim* refusing = nullptr;
};

TEST_F(PrinterScannerTest, OnlyCandidatesWhoseServiceAnswers200AreListedOnce) {
    for (const int status : {404, 401}) {
        refusing->admin("POST", "/faults", {{"match", "any"}, {"count", 1}, {"status", status}});
        const PlainHttpPeer plain("127.0.0.3", port);
        PrinterScanner s(5.0);
        aim(s);
        s.discover = [] {
            return std::vector<PrinterCandidate>{
                candidate("refuses", "127.0.0.2"), candidate("printer", "127.0.0.1"),
                candidate("no tls", "127.0.0.3"), candidate("nobody", "127.0.0.4"),
                candidate("printer again", "127.0.0.1")};
        };
        const std::vector<PrinterRecord> found = s.scan();
        ASSERT_EQ(found.size(), 1u) << "status " << status;
        EXPECT_EQ(found[0].name, "printer");
        EXPECT_EQ(found[0].ip, "127.0.0.1");
        EXPECT_EQ(found[0].hostname, "printer.local");
        EXPECT_EQ(found[0].location, "");
        EXPECT_EQ(s.found_printers().size(), 1u);
    }
    // The probe is the plain GET of the service path.
    bool probed = false;
    for (const auto& request : compatible->requests()) {
        probed = probed || (request["method"] == "GET" &&
                            request["path"] == PrinterScanner::DEFAULT_VALIDATION_PATH);
    }
    EXPECT_TRUE(probed) << compatible->requests().dump();
}

// Two printers without SNMP, the first slower to answer its probe: both are asked at once, so
// the search costs about the slower one; the list grows as each is validated and keeps the
// candidates' order.
TEST_F(PrinterScannerTest, CandidatesAreProbedConcurrentlyAndListedInTheirOrder) {
    PrinterScanner s(5.0);
    aim(s);
    s.snmp_timeout = 0.25;  // no agent: 4 objects x 2 versions x 0.25 s = 2 s per printer
    auto started = Clock::now();
    EXPECT_EQ(s.read_location("127.0.0.2"), "");
    const auto one_printer = Clock::now() - started;

    compatible->admin("POST", "/faults", {{"match", "any"}, {"count", 1}, {"delay", 1}});
    s.discover = [] {
        return std::vector<PrinterCandidate>{candidate("slow", "127.0.0.1"),
                                             candidate("quick", "127.0.0.2")};
    };
    std::vector<std::vector<std::string>> seen;
    started = Clock::now();
    const std::vector<PrinterRecord> found = s.scan([&](const std::vector<PrinterRecord>& so_far) {
        std::vector<std::string> names;
        for (const PrinterRecord& p : so_far) {
            names.push_back(p.name);
        }
        seen.push_back(names);
    });
    const auto took = Clock::now() - started;
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, "slow");
    EXPECT_EQ(found[1].name, "quick");
    const std::vector<std::vector<std::string>> expected = {{"quick"}, {"slow", "quick"}};
    EXPECT_EQ(seen, expected);
    // One after the other they would take 2 x one printer + the 1 s delay.
    EXPECT_LT(took, one_printer + 2s)
        << "one printer: " << std::chrono::duration<double>(one_printer).count() << " s";
}

TEST_F(PrinterScannerTest, AStoppedSearchEndsWithoutProbing) {
    PrinterScanner s(5.0);
    aim(s);
    s.discover = [] { return std::vector<PrinterCandidate>{candidate("printer", "127.0.0.1")}; };
    auto stop = std::make_shared<StopToken>();
    stop->request_stop();
    const StopScope scope(stop);
    EXPECT_TRUE(s.scan().empty());
}

TEST_F(PrinterScannerTest, AServiceThatStallsIsGivenUpAfterTheTimeLimit) {
    refusing->admin("POST", "/faults", {{"match", "any"}, {"count", 1}, {"delay", 5}});
    PrinterScanner s(5.0);
    aim(s);
    s.timeout = 1.0;
    const auto start = Clock::now();
    EXPECT_FALSE(s.validate("127.0.0.2"));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 4.0);
}

// The next two run only inside the test network of discovery_netns.sh, which announces the
// device simulator with a real mDNS responder and says what to expect in the environment.
struct TestNetwork {
    std::string ip, name, host, location;
};

std::optional<TestNetwork> test_network() {
    const char* ip = std::getenv("PELLORA_TEST_PRINTER_IP");
    if (ip == nullptr) {
        return std::nullopt;
    }
    auto env = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v == nullptr ? "" : v);
    };
    return TestNetwork{ip, env("PELLORA_TEST_PRINTER_NAME"), env("PELLORA_TEST_PRINTER_HOST"),
                       env("PELLORA_TEST_PRINTER_LOCATION")};
}

TEST(PrinterDiscoveryOnTestNetwork, MdnsFindsTheAnnouncedPrinter) {
    const std::optional<TestNetwork> net = test_network();
    if (!net) {
        GTEST_SKIP() << "runs only in the test network of tests/e2e/discovery_netns.sh";
    }
    const auto start = Clock::now();
    const std::vector<PrinterCandidate> candidates = scan_for_printers();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].ip, net->ip);
    EXPECT_EQ(candidates[0].name, net->name);
    EXPECT_EQ(candidates[0].hostname, net->host);
    ASSERT_TRUE(candidates[0].properties.contains("ty"));
    EXPECT_EQ(std::get<std::string>(candidates[0].properties.at("ty")), "HP Test MFP");
    // One address here besides loopback: one search of 1.5 s, and its last wait.
    EXPECT_LT(seconds, 2.5);
}

TEST(PrinterDiscoveryOnTestNetwork, TheScannerListsThePrinterWithItsLocation) {
    const std::optional<TestNetwork> net = test_network();
    if (!net) {
        GTEST_SKIP() << "runs only in the test network of tests/e2e/discovery_netns.sh";
    }
    PrinterScanner scanner(5.0);
    const std::vector<PrinterRecord> found = scanner.scan();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].ip, net->ip);
    EXPECT_EQ(found[0].name, net->name);
    EXPECT_EQ(found[0].hostname, net->host);
    // The agent lacks HP's location object; its error answer is not taken for a location.
    EXPECT_EQ(found[0].location, net->location);
}

// Runs only with discovery_netns.sh --second-printer: the announced printer with its SNMP agent
// and a second one without, whose location costs 4 objects x 2 versions x the SNMP time limit.
TEST(PrinterDiscoveryOnTwoPrinterNetwork, BothAreListedAsValidatedWithinTheSlowerOnesTime) {
    const std::optional<TestNetwork> net = test_network();
    const char* second_ip = std::getenv("PELLORA_TEST_SECOND_PRINTER_IP");
    if (!net || second_ip == nullptr) {
        GTEST_SKIP() << "runs only in tests/e2e/discovery_netns.sh --second-printer";
    }
    PrinterScanner scanner(5.0);
    std::vector<std::size_t> sizes;
    const auto start = Clock::now();
    const std::vector<PrinterRecord> found = scanner.scan(
        [&](const std::vector<PrinterRecord>& so_far) { sizes.push_back(so_far.size()); });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_EQ(found.size(), 2u);
    std::map<std::string, PrinterRecord> by_ip;
    for (const PrinterRecord& p : found) {
        by_ip[p.ip] = p;
    }
    ASSERT_TRUE(by_ip.contains(net->ip) && by_ip.contains(second_ip));
    EXPECT_EQ(by_ip[net->ip].location, net->location);
    EXPECT_EQ(by_ip[second_ip].location, "");
    EXPECT_EQ(by_ip[second_ip].name, std::getenv("PELLORA_TEST_SECOND_PRINTER_NAME"));
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2}));
    // The slower printer: the mDNS stage (under 2.5 s on this network) and its SNMP questions.
    const double slower = 2.5 + 4 * 2 * scanner.snmp_timeout;
    EXPECT_LT(seconds, slower + 1.0);
}

}  // namespace
}  // namespace pellora
