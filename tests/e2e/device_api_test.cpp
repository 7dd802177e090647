// HPDeviceAPI against the device simulator over real HTTPS on loopback.
#include <set>

#include <gtest/gtest.h>

#include "device/hp_device_api.h"
#include "device_sim.h"
#include "support/fs_util.h"
#include "support/platform/files.h"
#include "test_support.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace pellora {
namespace {

// Each test starts a fresh simulator and drives a real client against it, then checks both ends:
// the reply or exception the client gives back, and the request the simulator recorded. Documents
// and faults are set up through sim.admin before the client call they are meant for, and
// last_request must be read before another client call replaces it. Clients made by the fixture
// share one known-devices store, so a key pinned by one of them binds the next. Failure texts are
// compared whole, so a change of wording in the client shows up here.
const std::string NOT_JSON = "Unexpected response from server (not JSON).";
const std::string DECODING = "Decoding Error: Server response is not valid JSON.";
const std::string CONNECTION =
    "Connection Error: Could not connect to the device. Check IP/network and ensure security "
    "software or a proxy isn't blocking the connection.";

// Collects a download in memory and remembers the chunk sizes it was given.
class MemorySink : public DownloadSink {
  public:
    // Setting a flag here, apart from the length, lets a test tell "never opened" from "opened
    // without a known length"; both leave `announced` empty.
    void begin(std::optional<std::uint64_t> length) override {
        begun = true;
        announced = length;
    }
    void write(const char* data, std::size_t size) override {
        content.append(data, size);
        // Keeping the maximum lets one check at the end bound every write of the transfer.
        largest_chunk = std::max(largest_chunk, size);
    }
    bool begun = false;
    std::optional<std::uint64_t> announced;
    std::string content;
    std::size_t largest_chunk = 0;
};

class DeviceApiTest : public ::testing::Test {
  protected:
    // Every call builds a separate client, with its own connection but the same `known` store.
    std::unique_ptr<HPDeviceAPI> client(const std::string& host) {
        return std::make_unique<HPDeviceAPI>(host, "client-42", "test-pc", TranslateFunc{}, known);
    }
    std::string what(const std::function<void()>& call) {
        try {
            call();
        } catch (const std::exception& e) {
            return e.what();
        }
        // A call that does not throw yields this marker, so a missing exception fails the text
        // comparison instead of passing unnoticed.
        return "<no failure>";
    }
    // Needs at least one recorded request: back() on an empty array is undefined.
    json last_request() { return sim.requests().back(); }

    // Declared before `known`, whose initializer uses sandbox.root(); members are built in this
    // order and destroyed in reverse, so the folder also outlives the store.
    test::Sandbox sandbox;
    std::shared_ptr<KnownDevices> known =
        std::make_shared<KnownDevices>(sandbox.root() / "known_devices");
    // One box that needs the PIN 1234 and one that opens with an empty PIN.
    test::DeviceSim sim{{"--box", "scan01:1234:PERSONAL", "--box", "open"}};
};

TEST_F(DeviceApiTest, ReadNewDocsSendsTheBodyInOrderWithTheHostWithoutPort) {
    sim.admin("POST", "/scan", {{"box", "scan01"}, {"fileName", "a.pdf"}, {"content", "A"}});
    auto api = client(sim.host());
    // The blanks around the name and the PIN are deliberate: the body checks below expect both
    // without them.
    const Json reply = api->read_new_docs_in_box(" scan01 ", " 1234 ", 5055, "tok-1");
    EXPECT_EQ(reply["status"], "success");
    EXPECT_EQ(reply["data"]["boxType"], "PERSONAL");
    ASSERT_EQ(reply["data"]["documents"].size(), 1u);
    EXPECT_EQ(reply["data"]["documents"][0]["fileName"], "a.pdf");

    const json r = last_request();
    std::vector<std::string> keys;
    // ordered_json iterates in insertion order, so this collects the keys as they stood in the
    // recorded body; a plain nlohmann::json would sort them by name.
    for (const auto& [k, v] : r["body"].items()) {
        keys.push_back(k);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"operation", "boxName", "pin", "subscriptionPort",
                                              "authentication", "clientId", "clientHostname",
                                              "clientIpV4"}));
    EXPECT_EQ(r["body"]["boxName"], "scan01");
    EXPECT_EQ(r["body"]["pin"], "1234");
    EXPECT_EQ(r["body"]["subscriptionPort"], 5055);
    EXPECT_EQ(r["body"]["authentication"], "tok-1");
    EXPECT_EQ(r["body"]["clientIpV4"], "127.0.0.1");
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["query"], json::parse(R"([["action", "box"]])"));
    std::string host_header;
    // Headers are recorded as name and value pairs. Without a Host header the string stays empty
    // and the check after the loop fails.
    for (const auto& h : r["headers"]) {
        if (h[0].get<std::string>() == "Host") {
            host_header = h[1];
        }
    }
    EXPECT_EQ(host_header, "127.0.0.1");
}

TEST_F(DeviceApiTest, SubscriptionKeysOnlyWithAPortAndAToken) {
    auto api = client(sim.host());
    struct Case {
        std::optional<int> port;
        std::string token;
        bool sent;
    };
    // What counts is whether a port was given, not its value: port 0 with a token sends both keys,
    // while 5055 with an empty token, or a token without a port, sends neither.
    for (const Case& c :
         {Case{0, "tok", true}, Case{5055, "", false}, Case{std::nullopt, "tok", false}}) {
        api->read_new_docs_in_box("open", "", c.port, c.token);
        const json body = last_request()["body"];
        EXPECT_EQ(body.contains("subscriptionPort"), c.sent);
        EXPECT_EQ(body.contains("authentication"), c.sent);
        // The port is dereferenced only here, because the last case holds no value.
        if (c.sent) {
            EXPECT_EQ(body["subscriptionPort"], *c.port);
        }
    }
}

TEST_F(DeviceApiTest, SecretsAreMaskedInTheLogButSentForReal) {
    test::LogCapture log;
    sim.admin("POST", "/scan", {{"box", "scan01"}, {"fileName", "b.pdf"}, {"content", "B"}});
    auto api = client(sim.host());
    const Json reply = api->read_new_docs_in_box("scan01", "1234", 5055, "secret-token-77");
    MemorySink sink;
    // The download carries the PIN in its query string rather than in a body, a second way for it
    // to end up in the log.
    api->download_file(reply["data"]["documents"][0]["filePath"], "1234", sink);
    EXPECT_EQ(sink.content, "B");
    const std::string text = log.all_text();
    // Without this check the two below would also pass on a log that recorded nothing.
    EXPECT_NE(text.find("****"), std::string::npos);
    EXPECT_EQ(text.find("1234"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret-token-77"), std::string::npos) << text;
    const json requests = sim.requests();
    // Admin calls are not in this list: entry 0 is the read and entry 1 the download, although a
    // scan was posted first.
    EXPECT_EQ(requests[0]["body"]["authentication"], "secret-token-77");
    EXPECT_EQ(requests[1]["query"][1], json::parse(R"(["pin", "1234"])"));
}

TEST_F(DeviceApiTest, DeviceErrorCodesComeBackAsReplies) {
    auto api = client(sim.host());
    // In order: a box that does not exist, a missing PIN and a wrong PIN. None of them throws; the
    // code arrives inside the reply.
    const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
        {{"nobox", ""}, "2002"}, {{"scan01", ""}, "2010"}, {{"scan01", "9999"}, "2011"}};
    for (const auto& [input, code] : cases) {
        const Json reply = api->read_new_docs_in_box(input.first, input.second);
        EXPECT_NE(reply["status"], "success");
        EXPECT_EQ(reply["error"]["code"], code);
    }
    EXPECT_EQ(api->create_new_box("scan01", "")["error"]["code"], "2001");
    EXPECT_EQ(api->create_new_box("fresh", "5555")["status"], "success");
    EXPECT_EQ(last_request()["body"]["operation"], "CREATE");
}

TEST_F(DeviceApiTest, ReplyFailures) {
    // 628 characters, longer than both cuts below: the 502 message keeps the first 150 and the 500
    // message the first 500.
    const std::string long_page = "<!DOCTYPE html><html>" + std::string(600, 'z') + "</html>";
    const std::string tip =
        "\n\nTroubleshooting Tip: This error may be caused by PC security software (Antivirus, "
        "Firewall) or a Proxy (e.g., McAfee MWG) blocking the connection. Please check your "
        "network settings or contact your administrator.";
    const std::string text_500 =
        "Internal Server Error (500): An error occurred on the device or it was blocked by a "
        "security solution (PC security software, Firewall, or Proxy). Please check your network "
        "settings or contact your administrator.";
    struct Case {
        const char* name;
        json rule;
        std::string expected;  // empty: a success reply
    };
    // For an unusable body with status 200 the content type picks the message: text/plain gives
    // NOT_JSON, application/json that does not parse gives DECODING. An empty body is a success
    // with 200 but a failure with 204.
    const Case cases[] = {
        {"empty 200", {{"status", 200}, {"content_type", "text/plain"}, {"body", ""}}, ""},
        {"empty 204", {{"status", 204}}, NOT_JSON},
        {"not JSON",
         {{"status", 200}, {"content_type", "text/plain"}, {"body", "hello"}},
         NOT_JSON},
        {"broken JSON",
         {{"status", 200}, {"content_type", "application/json"}, {"body", "{\"status\": "}},
         DECODING},
        {"403 JSON error",
         {{"status", 403},
          {"content_type", "application/json"},
          {"body", R"({"error": {"code": "1", "message": "Forbidden by policy"}})"}},
         "Server Error (Code 403): Forbidden by policy" + tip},
        {"502 long HTML",
         {{"status", 502}, {"content_type", "text/html"}, {"body", long_page}},
         "Server Error (Code 502): " + long_page.substr(0, 150) + tip},
        {"500 JSON",
         {{"status", 500}, {"content_type", "application/json"}, {"body", "{}"}},
         text_500},
        {"500 HTML",
         {{"status", 500}, {"content_type", "text/html"}, {"body", long_page}},
         text_500 + "\n\nDetails: \n" + long_page.substr(0, 500)},
    };
    auto api = client(sim.host());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json rule = c.rule;
        rule["match"] = "read";
        // The rule is posted right before the read it should hit and is used up by it: the read
        // after the loop succeeds without any rule being cleared.
        sim.admin("POST", "/faults", rule);
        if (c.expected.empty()) {
            const Json reply = api->read_new_docs_in_box("open", "");
            EXPECT_EQ(reply["status"], "success");
            // The faulty reply had no body, so this status and message are filled in by the
            // client.
            EXPECT_EQ(reply["message"], "Operation completed successfully.");
            EXPECT_FALSE(reply.contains("data"));
        } else {
            EXPECT_EQ(what([&] { api->read_new_docs_in_box("open", ""); }), c.expected);
        }
    }
    // A failure leaves the client usable.
    EXPECT_EQ(api->read_new_docs_in_box("open", "")["status"], "success");
}

TEST_F(DeviceApiTest, DownloadsStreamInChunksAndErrorPagesNeverReachTheSink) {
    const json scanned =
        sim.admin("POST", "/scan", {{"box", "scan01"}, {"fileName", "big.pdf"}, {"size", 300000}});
    // Box 0 is scan01, the first one given to the simulator, and the scan above is its only
    // document.
    const json content = sim.admin("GET", "/state")["boxes"][0]["documents"][0];
    auto api = client(sim.host());
    MemorySink sink;
    EXPECT_EQ(api->download_file(scanned["filePath"], "1234", sink), 300000u);
    EXPECT_EQ(sink.announced, 300000u);
    EXPECT_EQ(sink.content.size(), 300000u);
    EXPECT_LE(sink.largest_chunk, HPDeviceAPI::DOWNLOAD_CHUNK_SIZE);
    EXPECT_EQ(content["size"], 300000);

    MemorySink missing;
    EXPECT_EQ(what([&] { api->download_file("/scan/scan01/none.pdf", "1234", missing); }),
              "Not Found (404): The requested service was not found on the device. Please check "
              "the IP address or ensure the Pellora service is installed.");
    // The error status has to be recognised before begin is called, or a caller's sink would
    // receive the error page as if it were the document.
    EXPECT_FALSE(missing.begun);
    EXPECT_TRUE(missing.content.empty());

    MemorySink dropped;
    sim.admin("POST", "/faults", {{"match", "download"}, {"drop_after_bytes", 10000}});
    EXPECT_EQ(what([&] { api->download_file(scanned["filePath"], "1234", dropped); }), CONNECTION);
    // Unlike with the 404, part of the file may already be in the sink when the call throws. Only
    // an upper bound is checked, not how much arrived before the break.
    EXPECT_LT(dropped.content.size(), 300000u);
}

TEST_F(DeviceApiTest, CallsOfOneClientShareOneConnection) {
    auto api = client(sim.host());
    api->read_new_docs_in_box("open", "");
    api->read_new_docs_in_box("open", "");
    api->create_new_box("another", "");
    EXPECT_EQ(sim.connections(), 1);
    auto second = client(sim.host());
    second->read_new_docs_in_box("open", "");
    // The first client is still alive, so the count is one connection for each client, not one for
    // each call.
    EXPECT_EQ(sim.connections(), 2);
}

TEST_F(DeviceApiTest, UnreachableDeviceIsAConnectionError) {
    // The address is taken while the simulator runs; after stop() nothing answers there.
    const std::string host = sim.host();
    sim.stop();
    auto api = client(host);
    test::LogCapture log;
    EXPECT_EQ(what([&] { api->read_new_docs_in_box("open", ""); }), CONNECTION);
    EXPECT_TRUE(log.contains(LogLevel::err, "Connection Error"));
}

TEST_F(DeviceApiTest, FirstKeyIsTrustedAndAChangedKeyIsRefusedBeforeAnythingIsSent) {
    auto api = client(sim.host());
    api->read_new_docs_in_box("open", "");
    const auto pinned = known->pinned_key(sim.host());
    ASSERT_TRUE(pinned.has_value());
    EXPECT_TRUE(pinned->starts_with("sha256//"));
    EXPECT_FALSE(test::is_readable_by_others(known->file()));

    // The same address now answers with another key (a new simulator on the same port).
    const int port = sim.port();
    // The port has to be free again before the second simulator can bind it.
    sim.stop();
    test::DeviceSim impostor{{"--port", std::to_string(port), "--box", "open"}};
    // Keys are pinned by address, so on another port the rest of the test would meet an unknown
    // device instead of a changed key.
    ASSERT_EQ(impostor.port(), port);
    auto fresh = client(impostor.host());
    EXPECT_THROW(fresh->read_new_docs_in_box("open", "1234"), CertificateChangedError);
    // The second attempt fails like the first, which shows that a refused connection does not
    // replace the pinned key.
    EXPECT_EQ(what([&] { fresh->read_new_docs_in_box("open", ""); }),
              "Certificate Error: The certificate of the device " + impostor.host() +
                  " has changed since it was first trusted. Nothing was sent to it.");
    EXPECT_TRUE(impostor.requests().empty());

    // Accepting the new key replaces the pin without sending a request, as the still empty list
    // shows; only then does the same client's read go through.
    fresh->trust_current_certificate();
    EXPECT_NE(known->pinned_key(impostor.host()), pinned);
    EXPECT_TRUE(impostor.requests().empty());
    EXPECT_EQ(fresh->read_new_docs_in_box("open", "")["status"], "success");
}

TEST_F(DeviceApiTest, WithoutKnownDevicesNothingIsRecorded) {
    HPDeviceAPI probe(sim.host(), "", "", TranslateFunc{}, nullptr);
    probe.read_new_docs_in_box("open", "");
    // The fixture's store object exists all the same, so this also shows that constructing it
    // writes no file.
    EXPECT_FALSE(fs::exists(known->file()));
    // Without identification values the body holds only what the call gave.
    EXPECT_FALSE(last_request()["body"].contains("clientId"));
    EXPECT_FALSE(last_request()["body"].contains("clientHostname"));
}

}  // namespace
}  // namespace pellora
