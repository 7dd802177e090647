// The simulator's printer models (when a document stops being new, whether it is kept after its
// download) and its reply timing, seen through the real device client over HTTPS on loopback.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/hp_device_api.h"
#include "device_sim.h"
#include "test_support.h"

using json = nlohmann::ordered_json;

namespace pellora {
namespace {

using Model = test::DeviceSim::Model;
using Names = std::vector<std::string>;

class StringSink : public DownloadSink {
  public:
    void begin(std::optional<std::uint64_t>) override {}
    void write(const char* data, std::size_t size) override { content.append(data, size); }
    std::string content;
};

std::string failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

class SimClient {
  public:
    explicit SimClient(const test::DeviceSim& sim, const std::filesystem::path& known)
        : api_(std::make_unique<HPDeviceAPI>(sim.host(), "client-1", "test-pc", TranslateFunc{},
                                             std::make_shared<KnownDevices>(known))) {}

    Names listing() {
        const Json reply = api_->read_new_docs_in_box("box", "1234");
        Names names;
        for (const auto& d : reply.at("data").at("documents")) {
            names.push_back(d.at("fileName").get<std::string>());
        }
        return names;
    }
    // The bytes, or "404" when the device answers Not Found.
    std::string download(const std::string& file_path) {
        StringSink sink;
        const std::string failure =
            failure_of([&] { api_->download_file(file_path, "1234", sink); });
        if (failure.find("(404)") != std::string::npos) {
            return "404";
        }
        return failure.empty() ? sink.content : "failed: " + failure;
    }
    HPDeviceAPI& api() { return *api_; }

  private:
    std::unique_ptr<HPDeviceAPI> api_;
};

std::string scan(const test::DeviceSim& sim, const std::string& name) {
    return sim
        .admin("POST", "/scan",
               {{"box", "box"}, {"fileName", name}, {"content", "bytes of " + name}})["filePath"]
        .get<std::string>();
}

struct ModelCase {
    const char* name;
    Model model;
    Names listed_again;       // a second listing before any download
    Names after_download;     // the listing once a.pdf was downloaded and c.pdf scanned
    bool downloadable_after;  // a second download of a.pdf
};

void PrintTo(const ModelCase& c, std::ostream* os) {
    *os << c.name;
}

const ModelCase MODEL_CASES[] = {
    {"new_until_downloaded", {}, {"a.pdf", "b.pdf"}, {"b.pdf", "c.pdf"}, true},
    {"marks_read_on_listing", {.marks_read_on_listing = true}, {}, {"c.pdf"}, true},
    {"forget_after_download",
     {.forget_after_download = true},
     {"a.pdf", "b.pdf"},
     {"b.pdf", "c.pdf"},
     false},
    {"both", {.marks_read_on_listing = true, .forget_after_download = true}, {}, {"c.pdf"}, false},
};

// Each model, once given at the start and once switched to through the admin interface.
class DeviceSimModel : public ::testing::TestWithParam<std::tuple<ModelCase, bool>> {};

TEST_P(DeviceSimModel, ListingAndDownloadFollowTheModel) {
    const auto& [c, at_start] = GetParam();
    test::Sandbox sandbox;
    test::DeviceSim sim{{"--box", "box:1234:PERSONAL", "--log-level", "WARNING"},
                        at_start ? c.model : Model{}};
    if (!at_start) {
        sim.set_model(c.model);
    }
    SimClient client(sim, sandbox.root() / "known_devices");
    const std::string a = scan(sim, "a.pdf");
    const std::string b = scan(sim, "b.pdf");

    EXPECT_EQ(client.listing(), (Names{"a.pdf", "b.pdf"}));
    EXPECT_EQ(client.listing(), c.listed_again);
    // Listed, read or not: the bytes are there until the first whole download.
    EXPECT_EQ(client.download(a), "bytes of a.pdf");
    scan(sim, "c.pdf");
    EXPECT_EQ(client.listing(), c.after_download);
    EXPECT_EQ(client.download(a), c.downloadable_after ? "bytes of a.pdf" : "404");
    // Forgetting one document leaves the others.
    EXPECT_EQ(client.download(b), "bytes of b.pdf");
}

INSTANTIATE_TEST_SUITE_P(Models, DeviceSimModel,
                         ::testing::Combine(::testing::ValuesIn(MODEL_CASES), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<DeviceSimModel::ParamType>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_at_start" : "_through_admin");
                         });

// What a fault takes away is not done: a replaced listing marks nothing read, a dropped
// download leaves the document known.
TEST(DeviceSimModelFaults, AFailedReplyChangesNothing) {
    test::Sandbox sandbox;
    test::DeviceSim sim{{"--box", "box:1234:PERSONAL", "--log-level", "WARNING"},
                        {.marks_read_on_listing = true, .forget_after_download = true}};
    SimClient client(sim, sandbox.root() / "known_devices");
    const std::string a = scan(sim, "a.pdf");

    sim.admin("POST", "/faults", {{"match", "read"}, {"status", 503}, {"body", "busy"}});
    EXPECT_NE(failure_of([&] { client.listing(); }), "");
    EXPECT_EQ(client.listing(), Names{"a.pdf"});

    sim.admin("POST", "/faults", {{"match", "download"}, {"drop_after_bytes", 3}});
    EXPECT_NE(client.download(a), "bytes of a.pdf");
    EXPECT_EQ(client.download(a), "bytes of a.pdf");
    EXPECT_EQ(client.download(a), "404");
}

TEST(DeviceSimModelAdmin, ResetGoesBackToTheStartModelAndBadValuesAreRefused) {
    test::DeviceSim sim{{"--log-level", "WARNING"}, {.forget_after_download = true}};
    sim.set_model({.marks_read_on_listing = true, .forget_after_download = false});
    json state = sim.admin("GET", "/state");
    EXPECT_EQ(state["marks_read_on_listing"], true);
    EXPECT_EQ(state["forget_after_download"], false);
    sim.admin("POST", "/reset");
    state = sim.admin("GET", "/state");
    EXPECT_EQ(state["marks_read_on_listing"], false);
    EXPECT_EQ(state["forget_after_download"], true);
    EXPECT_THROW(sim.admin("POST", "/config", {{"marks_read_on_listing", 1}}), std::runtime_error);
    EXPECT_THROW(sim.admin("POST", "/config", {{"forget_after_download", "yes"}}),
                 std::runtime_error);
}

// A reply whose headers and body left apart waited for the client's delayed ACK, about 40 ms
// each; small replies now take a few milliseconds on loopback.
TEST(DeviceSimTiming, SmallRepliesOnOneConnectionDoNotStall) {
    test::Sandbox sandbox;
    test::DeviceSim sim{{"--box", "box:1234:PERSONAL", "--log-level", "WARNING"}};
    SimClient client(sim, sandbox.root() / "known_devices");
    const std::string a = scan(sim, "a.pdf");
    ASSERT_EQ(client.listing(), Names{"a.pdf"});  // the TLS handshake is not timed
    constexpr int CALLS = 20;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < CALLS; ++i) {
        ASSERT_EQ(client.listing().size(), i == 0 ? 1u : 0u);
        ASSERT_EQ(client.download(a), "bytes of a.pdf");
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_EQ(sim.connections(), 1);
    // 2 × 20 stalls of 40 ms would be 1.6 s.
    EXPECT_LT(took.count(), 2 * CALLS * 15) << took.count() << " ms for " << 2 * CALLS << " calls";
}

}  // namespace
}  // namespace pellora
