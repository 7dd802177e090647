// The notification path end to end, without a window: the device simulator, subscribed through
// a real READ_NEW_DOCS, notifies the receiver; the control turns the notification into a check
// run by the check service, which downloads the box's new document. The test thread plays the
// GUI thread: it runs the dispatcher, the delayed calls and the queue timer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "device_sim.h"
#include "download/check_service.h"
#include "server/notification_control.h"
#include "support/fs_util.h"
#include "support/ui_dispatcher.h"
#include "test_support.h"

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace pellora {
namespace {

// A port nobody listens on right now.
int free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// Both front ends of the core, as a window would be, with an event loop the test turns.
class HeadlessFront : public CheckFrontEnd, public NotificationFrontEnd {
  public:
    HeadlessFront() : dispatcher(std::make_shared<QueueDispatcher>()) {}

    // CheckFrontEnd
    void show_message(const std::string& text, const std::string&, MessageKind) override {
        messages.push_back(text);
    }
    void show_toast(const std::string&, bool) override {}
    void show_progress(const std::string&) override {}
    void show_batch_report(const BatchReport&) override { ++batches; }
    void open_folder(const std::string&, const std::string&) override {}
    void check_finished() override { ++checks_finished; }
    void requested_wait_changed() override {}
    void ask_overwrite(const std::string&, std::function<void(OverwriteAnswer)> reply) override {
        reply(OverwriteAnswer::skip);
    }
    void ask_trust_certificate(const std::string&, std::function<void(bool)> reply) override {
        reply(false);
    }

    // NotificationFrontEnd
    void schedule_check(std::chrono::milliseconds delay, const std::string& box,
                        bool server_triggered) override {
        scheduled.push_back({delay, box, server_triggered});
        later.push_back({SteadyClock::now() + delay,
                         [this, box, server_triggered] { run_check(box, server_triggered); }});
    }
    void start_queue_timer(std::chrono::milliseconds period) override {
        timer_period = period;
        next_tick = SteadyClock::now() + period;
    }
    void stop_queue_timer() override { timer_period.reset(); }
    void show_error(const std::string& text, const std::string&) override {
        messages.push_back(text);
    }

    // Turns the loop until `done` holds or `limit` passes; returns `done()`.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto deadline = SteadyClock::now() + limit;
        while (!done() && SteadyClock::now() < deadline) {
            while (dispatcher->run_one()) {
            }
            const auto now = SteadyClock::now();
            for (std::size_t i = 0; i < later.size();) {
                if (later[i].first <= now) {
                    auto call = std::move(later[i].second);
                    later.erase(later.begin() + static_cast<std::ptrdiff_t>(i));
                    call();
                } else {
                    ++i;
                }
            }
            if (timer_period && now >= next_tick) {
                next_tick = now + *timer_period;
                control->on_queue_tick(service->busy());
            }
            std::this_thread::sleep_for(5ms);
        }
        return done();
    }

    void run_check(const std::string& box, bool server_triggered) {
        service->start_check(inputs,
                             server_triggered ? CheckTrigger::server : CheckTrigger::automatic,
                             *config, folder, box);
    }

    struct Scheduled {
        std::chrono::milliseconds delay;
        std::string box;
        bool server_triggered;
    };

    std::shared_ptr<QueueDispatcher> dispatcher;
    CheckService* service = nullptr;
    NotificationServerControl* control = nullptr;
    const AppConfiguration* config = nullptr;
    CheckInputs inputs;
    std::string folder;
    std::vector<std::string> messages;
    std::vector<Scheduled> scheduled;
    int batches = 0;
    int checks_finished = 0;
    std::vector<std::pair<SteadyClock::time_point, std::function<void()>>> later;
    std::optional<std::chrono::milliseconds> timer_period;
    SteadyClock::time_point next_tick;
};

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
        front.service = &service;
        front.control = &control;
        front.config = &config;
        front.inputs = {sim.host(), "scan01", "1234"};
        front.folder = path_to_utf8(folder);
    }
    ~NotificationE2ETest() override {
        control.stop();
        service.shutdown(5s);
        while (front.dispatcher->run_one()) {
        }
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
    HeadlessFront front;
    CheckService service{front.dispatcher, front, get_logger("download")};
    NotificationServerControl control{front, get_logger("http_server")};
};

TEST_F(NotificationE2ETest, ANotifiedBoxIsDownloadedAtOnceAndSwitchingOffStopsTheServer) {
    control.update_state(config, sim.host());
    ASSERT_TRUE(control.is_running()) << ::testing::PrintToString(front.messages);
    // The check 1000 ms after the start subscribes this PC with its port and token.
    ASSERT_TRUE(front.run_until([&] { return front.checks_finished == 1; }, 20s));
    const auto state = sim.admin("GET", "/state");
    const auto& subscriptions = state["subscriptions"];
    ASSERT_EQ(subscriptions.size(), 1u);
    EXPECT_EQ(subscriptions[0]["subscriptionPort"], config.settings.http_server_port);

    scan("fresh.pdf", "scanned just now", true);
    const auto sent = SteadyClock::now();
    ASSERT_TRUE(front.run_until([&] { return has_file("fresh.pdf", "scanned just now"); }, 20s))
        << ::testing::PrintToString(front.messages);
    // The queue is looked at every second and the check starts 500 ms later.
    EXPECT_LT(SteadyClock::now() - sent, 5s);
    EXPECT_EQ(notifications_answered_ok(), 1);
    ASSERT_FALSE(front.scheduled.empty());
    EXPECT_EQ(front.scheduled.back().box, "scan01");
    EXPECT_TRUE(front.scheduled.back().server_triggered);

    config.settings.auto_download_status_on = false;
    control.update_state(config, sim.host(), true);
    EXPECT_FALSE(control.is_running());
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect({boost::asio::ip::make_address("127.0.0.1"),
                   static_cast<unsigned short>(config.settings.http_server_port)},
                  ec);
    EXPECT_TRUE(ec) << "the port still takes connections";
}

TEST_F(NotificationE2ETest, ANotificationDuringADownloadWaitsForIt) {
    control.update_state(config, sim.host());
    ASSERT_TRUE(front.run_until([&] { return front.checks_finished == 1; }, 20s));
    // A slow document, then a notification while it downloads.
    sim.admin("POST", "/faults", {{"match", "download"}, {"count", 1}, {"chunk_delay", 0.3}});
    scan("slow.bin", std::string(80000, 's'), false);
    control.update_state(config, sim.host());  // restart: a check 1000 ms later finds slow.bin
    ASSERT_TRUE(front.run_until([&] { return service.busy(); }, 10s));
    scan("after.pdf", "queued meanwhile", true);
    ASSERT_TRUE(front.run_until([&] { return notifications_answered_ok() == 1; }, 10s));
    EXPECT_TRUE(service.busy()) << "the slow download should still run";
    EXPECT_EQ(control.queue()->size(), 1u);

    ASSERT_TRUE(front.run_until([&] { return has_file("after.pdf", "queued meanwhile"); }, 30s));
    EXPECT_TRUE(has_file("slow.bin", std::string(80000, 's')));
    EXPECT_TRUE(control.queue()->empty());
}

}  // namespace
}  // namespace pellora
