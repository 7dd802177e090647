// The session as a front end meets it: a notification's check made inside it, the timer re-armed
// after each check, delayed checks bound to its life, and checks held while a stop is under way.
// A fake receiver stands in for the server and a scripted device for the printer.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "download_fixture.h"
#include "session/session.h"
#include "support/background_threads.h"

namespace pellora {
namespace {

using namespace std::chrono_literals;
using test::CheckHarness;
using test::FakeDevice;

class NoReceiver : public NotificationReceiver {
  public:
    void start() override { running_ = true; }
    void stop() override { running_ = false; }
    bool is_alive() const override { return running_; }
    bool join(std::chrono::milliseconds) override { return !running_; }

  private:
    bool running_ = false;
};

// Keeps the delayed calls for the test to run, and what the session told it.
class Front : public SessionFrontEnd {
  public:
    struct Later {
        std::chrono::milliseconds delay;
        std::function<void()> call;
    };
    std::vector<Later> later;
    std::vector<std::int64_t> armed;  // each armed period, in ms
    std::vector<CheckOutcome> outcomes;
    std::vector<BoxIdentity> ended_about;  // the box each outcome was said to be about
    BoxIdentity about;
    int finished = 0;
    bool hold = false;
    CheckInputs inputs{"10.0.0.5", "scan01", "1234"};
    std::string folder;

    void arm_auto_timer(const TimerPlan& plan) override { armed.push_back(*plan.period_ms); }
    void stop_auto_timer() override {}
    void start_queue_timer(std::chrono::milliseconds) override {}
    void stop_queue_timer() override {}
    void call_later(std::chrono::milliseconds delay, std::function<void()> call) override {
        later.push_back({delay, std::move(call)});
    }
    CheckInputs check_inputs() override { return inputs; }
    std::string download_folder() override { return folder; }
    void auto_download_stopped() override {}
    void show_server_error(const Notice& notice) override { ADD_FAILURE() << notice.text; }
    bool may_start_checks() override { return !hold; }
    void show_progress(const std::string&) override {}
    void check_ended(const CheckOutcome& outcome) override {
        outcomes.push_back(outcome);
        ended_about.push_back(about);
    }
    void about_box(const BoxIdentity& box) override { about = box; }
    void check_finished() override { ++finished; }
    void ask_overwrite(const std::string&, std::function<void(OverwriteAnswer)> reply) override {
        reply(OverwriteAnswer::skip);
    }
    void ask_trust_certificate(const std::string&, std::function<void(bool)> reply) override {
        reply(false);
    }
    std::vector<std::string> not_allowed;  // "device box: text"
    void box_not_allowed(const std::string& device, const std::string& box,
                         const std::string& text) override {
        not_allowed.push_back(device + " " + box + ": " + text);
    }
};

class SessionTest : public ::testing::Test {
  protected:
    SessionTest() {
        front.folder = harness.folder.string();
        config.settings.enable_scan_notification_server = true;
        config.settings.auto_download_enabled = true;
        config.settings.auto_download_status_on = true;
        config.config.delay_between_files_seconds = 0;
        config.settings.open_download_folder_on_complete = false;
        device->listing = CheckHarness::listing_of({});
    }
    ~SessionTest() override {
        if (session) {
            session->shutdown(5s);
        }
    }

    void open(bool auto_on = true) {
        Session::Options options;
        options.clients = [this](const std::string&, const std::string&) { return device; };
        options.threads = &threads;
        options.receivers = [](const ReceiverParameters&) {
            return std::make_unique<NoReceiver>();
        };
        session = std::make_unique<Session>(front, dispatcher, config, auto_on,
                                            get_logger("download"), options);
    }
    // Runs the delayed call the session asked for last, then the posted calls until the
    // check's threads have ended.
    void run_later() {
        ASSERT_FALSE(front.later.empty());
        auto call = std::move(front.later.back().call);
        front.later.pop_back();
        call();
        settle();
    }
    void settle() {
        ASSERT_TRUE(test::run_dispatcher_until(
            *dispatcher, [&] { return threads.running() == 0; }, 10s));
        while (dispatcher->run_one()) {
        }
    }

    CheckHarness harness;
    std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
    AppConfiguration config;
    Front front;
    std::shared_ptr<QueueDispatcher> dispatcher = std::make_shared<QueueDispatcher>();
    BackgroundThreads threads;
    std::unique_ptr<Session> session;
};

// From the queue to the device in one path through the session: the control's tick asks for a
// check 500 ms later, and that call checks the box the notification named, server-triggered.
TEST_F(SessionTest, ANotifiedBoxIsCheckedThroughTheSession) {
    open();
    session->update_notifications();
    ASSERT_TRUE(session->notifications().is_running());
    ASSERT_EQ(front.later.size(), 1u);  // the check after the server's start
    EXPECT_EQ(front.later[0].delay, 1000ms);
    run_later();
    ASSERT_EQ(front.outcomes.size(), 1u);

    ASSERT_TRUE(session->notifications().queue()->try_push("other", 10));
    session->on_queue_timer();
    ASSERT_EQ(front.later.size(), 1u);
    EXPECT_EQ(front.later[0].delay, 500ms);
    run_later();
    ASSERT_EQ(front.outcomes.size(), 2u);
    EXPECT_EQ(front.outcomes[1].trigger, CheckTrigger::server);
    EXPECT_EQ(front.outcomes[1].box, "other");
    EXPECT_EQ(device->last_box, "other");
    EXPECT_EQ(front.finished, 2);
}

// The session re-arms the timer itself once a check has finished, with the device's longer
// wait when it asked for one.
TEST_F(SessionTest, AFinishedCheckRearmsTheTimerWithTheDevicesWait) {
    config.settings.enable_scan_notification_server = false;
    device->listing.wait_seconds = 900;
    device->listing.wait_text = "900";
    open();
    ASSERT_EQ(session->check(CheckTrigger::automatic), CheckService::StartResult::started);
    settle();
    ASSERT_EQ(front.finished, 1);
    ASSERT_FALSE(front.armed.empty());
    EXPECT_GE(front.armed.back(), 900000);
    EXPECT_LE(front.armed.back(), 910000);
}

// A check the control asked for before the session was gone never starts: the delayed call is
// bound to the session's life (without that it would reach freed memory, which the sanitizer
// build reports). Timer checks wait while the front end holds them.
TEST_F(SessionTest, DelayedChecksOutliveNeitherTheSessionNorAStop) {
    open();
    session->update_notifications();
    ASSERT_EQ(front.later.size(), 1u);
    front.hold = true;
    run_later();  // held: nothing starts
    EXPECT_EQ(device->listings, 0);
    EXPECT_TRUE(front.outcomes.empty());

    front.hold = false;
    session->update_notifications(true);  // asks for another check
    ASSERT_EQ(front.later.size(), 1u);
    auto call = std::move(front.later[0].call);
    session.reset();
    call();
    settle();
    EXPECT_EQ(device->listings, 0);
    EXPECT_TRUE(front.outcomes.empty());
}

// Several boxes in one session: a notification goes to the box its sender's address and box
// name name, or nowhere; each box checks with its own inputs and folder, one check at a time,
// and a notification that comes while its box is busy is one re-check afterwards.
class SeveralBoxesTest : public SessionTest {
  protected:
    SeveralBoxesTest() {
        devices["10.0.0.5"] = device;
        for (const char* address : {"10.0.0.7", "10.0.0.8"}) {
            devices[address] = std::make_shared<FakeDevice>();
            devices[address]->listing = CheckHarness::listing_of({});
        }
    }
    void open_boxes() {
        Session::Options options;
        options.clients = [this](const std::string& address, const std::string&) {
            return devices.at(address);
        };
        options.threads = &threads;
        options.receivers = [this](const ReceiverParameters& p) {
            allowed = p.allowed_ip;
            return std::make_unique<NoReceiver>();
        };
        session = std::make_unique<Session>(front, dispatcher, config, true, get_logger("download"),
                                            options);
        for (const char* address : {"10.0.0.7", "10.0.0.8"}) {
            WatchedBox box;
            box.config.device = address;
            box.config.box = "dept";
            box.inputs = {address, "dept", "4321"};
            box.folder = (harness.folder / address).string();
            std::filesystem::create_directories(box.folder);
            session->add_box(box);
        }
        session->update_notifications();
        run_all_later();  // the front end's box's first check
        outcomes_before = front.outcomes.size();
    }
    void notify(const std::string& sender, const std::string& box) {
        ASSERT_TRUE(session->notifications().queue()->try_push(box, 10, sender));
        session->on_queue_timer();
    }
    // Runs the delayed checks until none is left; the timers' ticks (a minute or more away)
    // stay.
    void run_all_later() {
        for (;;) {
            const auto due = std::find_if(front.later.begin(), front.later.end(),
                                          [](const auto& l) { return l.delay < 1min; });
            if (due == front.later.end()) {
                return;
            }
            auto call = std::move(due->call);
            front.later.erase(due);
            call();
            settle();
        }
    }
    std::map<std::string, int> listings() const {
        std::map<std::string, int> out;
        for (const auto& [address, d] : devices) {
            out[address] = d->listings;
        }
        return out;
    }

    std::map<std::string, std::shared_ptr<FakeDevice>> devices;
    std::string allowed;
    std::size_t outcomes_before = 0;
};

TEST_F(SeveralBoxesTest, ANotificationGoesToTheBoxOfItsSenderAndName) {
    open_boxes();
    EXPECT_EQ(allowed, "10.0.0.5,10.0.0.7,10.0.0.8");
    struct Case {
        const char* sender;
        const char* box;
        const char* listed;  // the device whose box was checked; empty: dropped
        const char* checked_box;
    };
    const Case cases[] = {
        {"10.0.0.7", "dept", "10.0.0.7", "dept"},
        {"10.0.0.8", "dept", "10.0.0.8", "dept"},  // the same name on another printer
        {"10.0.0.5", "scan01", "10.0.0.5", "scan01"},
        {"10.0.0.5", "", "10.0.0.5", "scan01"},  // no name: the front end's box, as with one
        {"10.0.0.9", "dept", "", ""},            // a sender that is no watched device
        {"10.0.0.7", "other", "", ""},           // a box that is not watched there
        {"10.0.0.5", "dept", "", ""},            // a watched name, but not on this printer
    };
    std::uint64_t refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sender) + " " + c.box);
        const auto before = listings();
        const std::size_t ended = front.outcomes.size();
        notify(c.sender, c.box);
        run_all_later();
        auto expected = before;
        if (*c.listed != '\0') {
            ++expected[c.listed];
            ASSERT_EQ(front.outcomes.size(), ended + 1);
            EXPECT_EQ(front.outcomes.back().trigger, CheckTrigger::server);
            EXPECT_EQ(front.outcomes.back().box, c.checked_box);
            EXPECT_EQ(front.ended_about.back().device, c.listed);
            EXPECT_EQ(front.ended_about.back().box, c.checked_box);
            EXPECT_EQ(devices[c.listed]->last_box, c.checked_box);
        } else {
            ++refused;
            EXPECT_EQ(front.outcomes.size(), ended);
        }
        EXPECT_EQ(listings(), expected);
        EXPECT_EQ(session->notifications_refused(), refused);
    }
}

// Each box's documents go to its own folder, with its own PIN.
TEST_F(SeveralBoxesTest, EachBoxChecksWithItsOwnInputsAndFolder) {
    open_boxes();
    devices["10.0.0.8"]->listing = CheckHarness::listing_of({"eight.pdf"});
    devices["10.0.0.8"]->bodies["/box/eight.pdf"] = "8";
    notify("10.0.0.8", "dept");
    run_all_later();
    EXPECT_EQ(devices["10.0.0.8"]->last_pin, "4321");
    EXPECT_TRUE(std::filesystem::exists(harness.folder / "10.0.0.8" / "eight.pdf"));
    EXPECT_FALSE(std::filesystem::exists(harness.folder / "eight.pdf"));
}

// Three notifications while the box's check runs make one check after it, not three and none
// lost; another box is not held up meanwhile.
TEST_F(SeveralBoxesTest, NotificationsWhileABoxIsBusyMakeOneRecheck) {
    open_boxes();
    notify("10.0.0.7", "dept");
    ASSERT_EQ(front.later.size(), 1u);
    auto call = std::move(front.later.back().call);
    front.later.clear();
    call();  // the check starts; its end is not taken from the dispatcher yet
    ASSERT_TRUE(session->boxes()[0]->checks().busy());
    for (int i = 0; i < 3; ++i) {
        notify("10.0.0.7", "dept");
    }
    EXPECT_TRUE(front.later.empty());  // no box's timer runs here: they were not started
    EXPECT_TRUE(session->boxes()[0]->recheck_pending());
    notify("10.0.0.8", "dept");
    ASSERT_EQ(front.later.size(), 1u);  // the other box's check
    run_all_later();                    // both end; the busy box's re-check runs
    EXPECT_EQ(devices["10.0.0.7"]->listings, 2);
    EXPECT_EQ(devices["10.0.0.8"]->listings, 1);
    EXPECT_FALSE(session->boxes()[0]->recheck_pending());
}

// The front end's own box when only the added boxes are watched: no check of it, and its
// device is not let in by the address filter.
TEST_F(SeveralBoxesTest, WithoutTheFrontEndsBoxOnlyTheAddedOnesAreWatched) {
    Session::Options options;
    front.inputs = {};
    options.clients = [this](const std::string& address, const std::string&) {
        return devices.at(address);
    };
    options.threads = &threads;
    options.receivers = [this](const ReceiverParameters& p) {
        allowed = p.allowed_ip;
        return std::make_unique<NoReceiver>();
    };
    session = std::make_unique<Session>(front, dispatcher, config, false, get_logger("download"),
                                        options);
    session->set_front_box_watched(false);
    WatchedBox box;
    box.inputs = {"10.0.0.7", "dept", "4321"};
    box.folder = harness.folder.string();
    session->add_box(box);
    session->update_notifications();
    session->start_boxes();
    run_all_later();
    EXPECT_EQ(allowed, "10.0.0.7");
    ASSERT_EQ(front.outcomes.size(), 1u);
    EXPECT_EQ(front.outcomes[0].box, "dept");
    EXPECT_EQ(devices["10.0.0.7"]->listings, 1);
    EXPECT_EQ(device->listings, 0);
}

// A box an automatic check may not download from is told once per box, however often the
// timer or a notification checks it again; a manual check downloads from it and tells nothing.
TEST_F(SessionTest, ABoxAutomaticChecksMayNotTakeIsToldOncePerBox) {
    config.settings.enable_scan_notification_server = false;
    device->listing.box_type = "SHARED";
    open();
    const struct {
        CheckTrigger trigger;
        const char* box;
        std::size_t told;  // boxes told so far
    } steps[] = {
        {CheckTrigger::automatic, "", 1},   {CheckTrigger::automatic, "", 1},
        {CheckTrigger::server, "", 1},      {CheckTrigger::manual, "", 1},
        {CheckTrigger::server, "other", 2}, {CheckTrigger::automatic, "other", 2},
    };
    for (const auto& step : steps) {
        ASSERT_EQ(session->check(step.trigger, step.box), CheckService::StartResult::started);
        settle();
        EXPECT_EQ(front.not_allowed.size(), step.told) << front.outcomes.size();
    }
    EXPECT_EQ(front.outcomes[3].status, CheckStatus::nothing_new);
    ASSERT_EQ(front.not_allowed.size(), 2u);
    EXPECT_THAT(front.not_allowed[0], ::testing::StartsWith("10.0.0.5 scan01: "));
    EXPECT_THAT(front.not_allowed[0], ::testing::HasSubstr("This box is SHARED."));
    EXPECT_THAT(front.not_allowed[1], ::testing::StartsWith("10.0.0.5 other: "));
}

}  // namespace
}  // namespace pellora
