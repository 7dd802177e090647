// The notification path end to end, without a window, through the session `pellora-cli watch`
// runs: the device simulator, subscribed through a real READ_NEW_DOCS, notifies the receiver;
// the control turns the notification into a check run by the check service, which downloads the
// box's new document. The test thread turns the command line's event loop.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "cli/watch_session.h"
#include "device_sim.h"
#include "loopback.h"
#include "recording_front.h"
#include "server/http_server_internal.h"
#include "support/fs_util.h"
#include "test_support.h"

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace pellora {
namespace {

using test::free_port;
using test::RecordingFront;

class NotificationE2ETest : public ::testing::Test {
  protected:
    NotificationE2ETest() {
        fs::create_directories(folder);
        config.settings.enable_scan_notification_server = true;
        config.settings.auto_download_status_on = true;
        config.settings.http_server_port = free_port();
        config.settings.http_auth_token = "e2e-token-0123456789abcdefghijklmnopqrstuv";
        config.settings.open_download_folder_on_complete = false;
        config.config.delay_between_files_seconds = 0;
        config.connection.last_ip = sim.host();
    }
    ~NotificationE2ETest() override {
        session.stop();
        service.shutdown(5s);
        while (front.loop.dispatcher()->run_one()) {
        }
    }

    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        return test::run_loop_until(front.loop, done, limit);
    }

    // A document "scanned" into the box; `notify` sends the printer's notification too.
    void scan(const std::string& name, const std::string& text, bool notify) {
        sim.admin("POST", "/scan",
                  {{"box", "scan01"}, {"fileName", name}, {"content", text}, {"notify", notify}});
    }
    bool has_file(const std::string& name, const std::string& text) const {
        std::error_code ec;
        return fs::exists(folder / name, ec) && read_file_bytes(folder / name) == text;
    }
    bool writing_a_file() const {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            if (entry.path().extension() == ".part") {
                return true;
            }
        }
        return false;
    }
    int notifications_answered_ok() const {
        int n = 0;
        const auto reply = sim.admin("GET", "/notifications");
        for (const auto& a : reply["notifications"]) {
            n += a["status"] == 200 ? 1 : 0;
        }
        return n;
    }

    test::Sandbox sandbox;
    test::DeviceSim sim{{"--box", "scan01:1234:PERSONAL"}};
    fs::path folder = sandbox.root() / "downloads";
    AppConfiguration config;
    RecordingFront front;
    // The checks' own threads, joined when the test ends (the program's set never is).
    BackgroundThreads threads;
    static Session::Options options_with(BackgroundThreads& threads) {
        Session::Options options;
        options.threads = &threads;
        return options;
    }
    WatchSession session{front,
                         config,
                         {sim.host(), "scan01", "1234"},
                         path_to_utf8(folder),
                         get_logger("download"),
                         options_with(threads)};
    CheckService& service = session.service;
    NotificationServerControl& control = session.control;
};

TEST_F(NotificationE2ETest, ANotifiedBoxIsDownloadedAtOnceAndSwitchingOffStopsTheServer) {
    session.start();
    ASSERT_TRUE(control.is_running()) << ::testing::PrintToString(front.messages);
    // The check 1000 ms after the start subscribes this PC with its port and token.
    ASSERT_TRUE(run_until([&] { return front.checks_finished == 1; }, 20s));
    const auto state = sim.admin("GET", "/state");
    const auto& subscriptions = state["subscriptions"];
    ASSERT_EQ(subscriptions.size(), 1u);
    EXPECT_EQ(subscriptions[0]["subscriptionPort"], config.settings.http_server_port);

    scan("fresh.pdf", "scanned just now", true);
    const auto sent = SteadyClock::now();
    ASSERT_TRUE(run_until([&] { return has_file("fresh.pdf", "scanned just now"); }, 20s))
        << ::testing::PrintToString(front.messages);
    // The queue is looked at every second and the check starts 500 ms later.
    EXPECT_LT(SteadyClock::now() - sent, 5s);
    EXPECT_EQ(notifications_answered_ok(), 1);
    ASSERT_TRUE(run_until([&] { return front.checks_finished == 2; }, 20s));
    ASSERT_FALSE(front.ended.empty());
    EXPECT_EQ(front.ended.back().box, "scan01");
    EXPECT_EQ(front.ended.back().trigger, CheckTrigger::server);

    config.settings.auto_download_status_on = false;
    control.update_state(config, sim.host(), true);
    EXPECT_FALSE(control.is_running());
    EXPECT_FALSE(test::port_takes_connections(static_cast<int>(config.settings.http_server_port)));
}

TEST_F(NotificationE2ETest, ANotificationDuringADownloadWaitsForIt) {
    session.start();
    ASSERT_TRUE(run_until([&] { return front.checks_finished == 1; }, 20s));
    // A slow document, then a notification while it downloads.
    sim.admin("POST", "/faults", {{"match", "download"}, {"count", 1}, {"chunk_delay", 0.3}});
    scan("slow.bin", std::string(80000, 's'), false);
    control.update_state(config, sim.host());  // restart: a check 1000 ms later finds slow.bin
    // Its transfer has begun (a partial file), so the box was listed before the next scan.
    ASSERT_TRUE(run_until([&] { return writing_a_file(); }, 10s));
    scan("after.pdf", "queued meanwhile", true);
    ASSERT_TRUE(run_until([&] { return notifications_answered_ok() == 1; }, 10s));
    EXPECT_TRUE(service.busy()) << "the slow download should still run";
    EXPECT_EQ(control.queue()->size(), 1u);

    ASSERT_TRUE(run_until([&] { return has_file("after.pdf", "queued meanwhile"); }, 30s));
    EXPECT_TRUE(has_file("slow.bin", std::string(80000, 's')));
    EXPECT_TRUE(control.queue()->empty());
}

// A box name from the network cannot forge log lines: its control characters are escaped
// before the check that follows writes it anywhere.
TEST_F(NotificationE2ETest, ANotifiedBoxNameCannotForgeLogLines) {
    test::LogCapture logs;
    session.start();
    ASSERT_TRUE(run_until([&] { return front.checks_finished == 1; }, 20s));
    const std::string forged = "nobox\n2026-01-01 00:00:00,000 - ERROR - forged";
    const test::CommandResult sent = test::run_command(
        {"curl", "-s", "-k", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}", "-H",
         "Authorization: Bearer " + config.settings.http_auth_token, "--data-binary",
         nlohmann::json{{"boxName", forged}}.dump(),
         config.config.http_server_protocol +
             "://127.0.0.1:" + std::to_string(config.settings.http_server_port) + "/scan_event"});
    ASSERT_EQ(sent.out, "200") << sent.err;
    ASSERT_TRUE(run_until([&] { return front.checks_finished == 2; }, 20s));

    EXPECT_TRUE(
        logs.contains(LogLevel::info, "Processing download request for box 'nobox\\x0a2026-01-01"));
    int naming = 0;
    for (const auto& record : logs.records()) {
        EXPECT_EQ(record.text.find("\n2026-01-01"), std::string::npos) << record.text;
        naming += record.text.find("nobox\\x0a2026-01-01") != std::string::npos ? 1 : 0;
    }
    EXPECT_GE(naming, 3);  // the receiver's line, the queue's, and the check's
}

// A restart (Settings' OK) while the device's name cannot be looked up: the server is back at
// once on its port, and the restart holds up the caller at most 2 s.
TEST_F(NotificationE2ETest, ARestartDuringAHangingNameLookupKeepsTheServer) {
    set_resolver_for_testing([](const std::string&) -> std::string {
        std::this_thread::sleep_for(8s);
        throw std::runtime_error("no answer");
    });
    struct Restore {
        ~Restore() { set_resolver_for_testing({}); }
    } restore;
    config.settings.enable_notification_server_ip_filtering = true;
    control.update_state(config, "printer.test");
    ASSERT_TRUE(control.is_running());
    const auto begin = SteadyClock::now();
    control.update_state(config, "printer.test");
    EXPECT_LT(SteadyClock::now() - begin, 2500ms);
    EXPECT_TRUE(control.is_running());
    EXPECT_TRUE(front.messages.empty()) << ::testing::PrintToString(front.messages);
    EXPECT_TRUE(test::port_takes_connections(static_cast<int>(config.settings.http_server_port)));
}

}  // namespace
}  // namespace pellora
