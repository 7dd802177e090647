// The control of the notification server: the decision table, what a start hands the receiver,
// failures told to the user, a stop that cannot hang, and the queue turned into checks one at a
// time. Fake receivers and a recording front end; the real receiver has its own tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/notification_control.h"
#include "test_support.h"

namespace pellora {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Turns each call of the control into one line of text, in call order, so that a test can compare
// a whole sequence and also notice a call too many. For example, a delay of 500 ms for "box-a"
// asked for by the server reads "check 500 'box-a' server".
class RecordingFront : public NotificationFrontEnd {
  public:
    void schedule_check(std::chrono::milliseconds delay, const std::string& box,
                        bool server_triggered) override {
        events.push_back("check " + std::to_string(delay.count()) + " '" + box + "'" +
                         (server_triggered ? " server" : ""));
    }
    void start_queue_timer(std::chrono::milliseconds period) override {
        events.push_back("timer " + std::to_string(period.count()));
    }
    void stop_queue_timer() override { events.push_back("timer off"); }
    void show_error(const std::string& text, const std::string& caption) override {
        events.push_back("error [" + caption + "] " + text);
    }
    std::vector<std::string> events;
};

// What the fake receivers did, shared with the test after they are gone.
struct ReceiverLog {
    // Holds successful starts only; a start that throws adds nothing.
    std::vector<ReceiverParameters> started;
    int stops = 0;
    // The switches are read when a receiver starts or stops, so a test sets them before that call.
    bool fail_in_use = false;
    bool fail_other = false;
    bool join_hangs = false;
};

// Has neither thread nor socket: it counts as alive from a successful start() until stop(). It
// writes to the shared log, because the control owns the receiver and may destroy it before the
// test looks.
class FakeReceiver : public NotificationReceiver {
  public:
    FakeReceiver(ReceiverParameters p, std::shared_ptr<ReceiverLog> log)
        : p_(std::move(p)), log_(std::move(log)) {}
    void start() override {
        // The exception type is what separates a port conflict from other failures. Both throws
        // come before the start is recorded and before alive_ is set, so a failed receiver never
        // looks as if it had run.
        if (log_->fail_in_use) {
            throw AddressInUseError("[Errno 98] Address already in use");
        }
        if (log_->fail_other) {
            throw std::runtime_error("[Errno 13] Permission denied");
        }
        log_->started.push_back(p_);
        alive_ = true;
    }
    void stop() override {
        ++log_->stops;
        // With join_hangs the receiver stays alive after stop(), like a thread that does not
        // react.
        if (!log_->join_hangs) {
            alive_ = false;
        }
    }
    bool is_alive() const override { return alive_; }
    // Answers at once instead of waiting; false stands for a wait that ran out of time.
    bool join(std::chrono::milliseconds) override { return !alive_; }

  private:
    ReceiverParameters p_;
    std::shared_ptr<ReceiverLog> log_;
    bool alive_ = false;
};

// The settings start with the server and the automatic download switched on, so an update starts a
// receiver unless a test changes something. Port 5077 and the token appear again in expected
// values.
class NotificationControlTest : public ::testing::Test {
  protected:
    NotificationControlTest() {
        config.settings.enable_scan_notification_server = true;
        config.settings.auto_download_status_on = true;
        config.settings.http_auth_token = "tok-123";
        config.settings.http_server_port = 5077;
        config.connection.last_ip = "10.0.0.9";
    }

    // The lambda copies the shared pointer when make() is called. A test that wants a fresh log
    // must therefore replace receivers before make(); replaced later, the control would go on
    // writing to the former log. Inside the lambda, log means this receiver log and not the
    // LogCapture member.
    NotificationServerControl make() {
        return NotificationServerControl(front, get_logger(), [log = receivers](const auto& p) {
            return std::make_unique<FakeReceiver>(p, log);
        });
    }

    AppConfiguration config;
    RecordingFront front;
    std::shared_ptr<ReceiverLog> receivers = std::make_shared<ReceiverLog>();
    test::LogCapture log;
};

// A receiver runs afterwards only when the server switch, the service and the interface are all
// on. One that was running is stopped first in every row, even if it is started again, which is
// why "timer off" leads those lists. A check follows a start; without one it needs force_sync with
// the service on, so the forced row with the service off gets none.
TEST_F(NotificationControlTest, DecisionTable) {
    struct Case {
        const char* name;
        bool server_switch;
        bool service_on;
        bool ui_shown;
        bool running_before;
        bool force_sync;
        bool running_after;
        int starts;  // receivers started by the call
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"enabled, off: start and check",
         true,
         true,
         true,
         false,
         false,
         true,
         1,
         {"timer 1000", "check 1000 ''"}},
        {"enabled, running: restart even unchanged",
         true,
         true,
         true,
         true,
         false,
         true,
         1,
         {"timer off", "timer 1000", "check 1000 ''"}},
        {"service off, running: stop only", true, false, true, true, true, false, 0, {"timer off"}},
        {"switch off, running: stop only", false, true, true, true, false, false, 0, {"timer off"}},
        {"interface hidden, running: stop",
         true,
         true,
         false,
         true,
         false,
         false,
         0,
         {"timer off"}},
        {"interface hidden, off: nothing", true, true, false, false, false, false, 0, {}},
        {"disabled, off, forced: check only",
         false,
         true,
         true,
         false,
         true,
         false,
         0,
         {"check 1000 ''"}},
        {"disabled, off: nothing", true, false, true, false, false, false, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        receivers = std::make_shared<ReceiverLog>();
        front.events.clear();
        auto control = make();
        // Each row has its own control and log, so a receiver from the row before cannot count
        // here.
        if (c.running_before) {
            control.start(config, "");
            // Drops the events of the preparing start, so the list compared below comes from
            // update_state alone.
            front.events.clear();
        }
        // Taken after the preparing start: for the restart row the count goes from 1 to 2, and the
        // difference is the expected 1.
        const std::size_t started_before = receivers->started.size();
        // The row's switches go into a copy, which keeps config fully enabled for the next
        // preparing start.
        AppConfiguration now = config;
        now.settings.enable_scan_notification_server = c.server_switch;
        now.settings.auto_download_status_on = c.service_on;
        now.config.show_auto_download_ui = c.ui_shown;
        control.update_state(now, "", c.force_sync);
        EXPECT_EQ(control.is_running(), c.running_after);
        EXPECT_EQ(receivers->started.size() - started_before, static_cast<std::size_t>(c.starts));
        EXPECT_EQ(front.events, c.events);
    }
}

TEST_F(NotificationControlTest, StartHandsTheReceiverItsParameters) {
    config.config.http_server_protocol = "http";
    config.config.https_cert_file = "c.pem";
    config.config.https_key_file = "k.pem";
    config.config.http_server_host = "0.0.0.0";
    config.config.enable_notification_server_auth = false;
    config.config.http_server_max_queue_size = 7;
    struct Case {
        const char* name;
        bool filtering;
        std::string field;
        std::string last_ip;
        std::string allowed;
    };
    const Case cases[] = {
        {"field, trimmed", true, "  192.168.0.10:8443 \t", "10.0.0.9", "192.168.0.10:8443"},
        {"empty field: last address", true, "", "10.0.0.9", "10.0.0.9"},
        {"nothing known: no filtering", true, " ", "", ""},
        {"filtering off", false, "192.168.0.10", "10.0.0.9", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        receivers = std::make_shared<ReceiverLog>();
        auto control = make();
        config.settings.enable_notification_server_ip_filtering = c.filtering;
        config.connection.last_ip = c.last_ip;
        control.start(config, c.field);
        // ASSERT, because the next line takes the first element, which would not exist after a
        // failed start.
        ASSERT_EQ(receivers->started.size(), 1u);
        const ReceiverParameters& p = receivers->started[0];
        EXPECT_EQ(p.allowed_ip, c.allowed);
        // Control and receiver must share one queue object, or requests taken in would never reach
        // on_queue_tick.
        EXPECT_EQ(p.request_queue, control.queue());
        ASSERT_NE(p.stop_event, nullptr);
        EXPECT_FALSE(p.stop_event->stop_requested());
        EXPECT_EQ(p.protocol, "http");
        EXPECT_EQ(p.cert_file, "c.pem");
        EXPECT_EQ(p.key_file, "k.pem");
        EXPECT_EQ(p.host, "0.0.0.0");
        EXPECT_EQ(p.port, 5077);
        // The token is handed over even with authentication off; enable_auth alone says whether it
        // counts.
        EXPECT_EQ(p.auth_token, "tok-123");
        EXPECT_FALSE(p.enable_auth);
        EXPECT_EQ(p.max_queue_size, 7);
        // A second start while running does nothing.
        control.start(config, c.field);
        EXPECT_EQ(receivers->started.size(), 1u);
    }
    // The log is shared by all rows, so this shows that the message was written, not that each row
    // wrote it.
    EXPECT_TRUE(log.contains(LogLevel::debug, "HTTP server is already running."));
}

// The queue outlives runs with its entries and its first capacity; each run gets a new stop
// signal, and stopping sets it.
TEST_F(NotificationControlTest, QueueAndCapacityOutliveRuns) {
    // The first start fixes the capacity at 3. Later runs get the smaller of this and the current
    // setting: 20 gives 3, and 2 gives 2.
    config.config.http_server_max_queue_size = 3;
    auto control = make();
    control.start(config, "");
    const auto queue = control.queue();
    ASSERT_TRUE(queue->try_push("left over", 3));
    // A copy of the pointer keeps the first signal at hand after the run ends and when the next
    // start adds to the vector.
    const StopTokenPtr first_stop = receivers->started[0].stop_event;
    control.stop();
    EXPECT_TRUE(first_stop->stop_requested());
    EXPECT_FALSE(control.is_running());

    config.config.http_server_max_queue_size = 20;  // larger: counts from the next program start
    control.start(config, "");
    ASSERT_EQ(receivers->started.size(), 2u);
    EXPECT_EQ(control.queue(), queue);
    EXPECT_EQ(queue->size(), 1u);
    EXPECT_EQ(receivers->started[1].max_queue_size, 3);
    // A signal once set would tell the new receiver to stop, so each run needs another object.
    EXPECT_NE(receivers->started[1].stop_event, first_stop);
    config.config.http_server_max_queue_size = 2;  // smaller: the receiver refuses sooner
    control.stop();
    control.start(config, "");
    EXPECT_EQ(receivers->started[2].max_queue_size, 2);
}

// Goes through update_state rather than start, since the check that follows a failed start is part
// of the update.
TEST_F(NotificationControlTest, FailedStartsAreToldAndTheCheckStillRuns) {
    struct Case {
        const char* name;
        bool in_use;
        std::string error_event;
        std::string log_line;
    };
    const Case cases[] = {
        {"port in use", true,
         "error [Port Conflict] The selected HTTP server port 5077 is already in use. Please "
         "choose a different port.",
         "Failed to start HTTP server: Port 5077 is already in use."},
        {"other failure", false, "error [Failed to start HTTP server] [Errno 13] Permission denied",
         "Failed to start HTTP server: [Errno 13] Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        receivers = std::make_shared<ReceiverLog>();
        // Exactly one of the two failures is switched on per row.
        receivers->fail_in_use = c.in_use;
        receivers->fail_other = !c.in_use;
        front.events.clear();
        auto control = make();
        control.update_state(config, "");
        EXPECT_FALSE(control.is_running());
        // The order matters: the error is shown first, then the check is scheduled. A port
        // conflict gets a text of its own with the port number, while any other failure passes on
        // the exception's text.
        EXPECT_THAT(front.events, ElementsAre(c.error_event, "check 1000 ''"));  // no timer
        EXPECT_TRUE(log.contains(LogLevel::err, c.log_line)) << log.all_text();
    }
}

// The fake stays alive after stop(), yet is_running() must turn false: the control lets go of the
// receiver after the given time instead of asking it again.
TEST_F(NotificationControlTest, StopDoesNotWaitForeverAndForgetsTheRun) {
    receivers->join_hangs = true;
    auto control = make();
    control.start(config, "");
    ASSERT_TRUE(control.is_running());
    control.stop(10ms);
    EXPECT_FALSE(control.is_running());
    EXPECT_EQ(receivers->stops, 1);
    control.stop(10ms);  // nothing to stop
    // Still 1, so the second stop never reached the receiver that was given up.
    EXPECT_EQ(receivers->stops, 1);
    EXPECT_TRUE(log.contains(LogLevel::debug, "HTTP server is not running."));
}

TEST_F(NotificationControlTest, QueueBecomesOneCheckPerIdleTick) {
    auto control = make();
    control.on_queue_tick(false);  // before any start: no queue, nothing happens
    control.start(config, "");
    front.events.clear();
    auto now = std::chrono::system_clock::time_point{} + 1000h;
    // The lambda refers to now, so adding to the variable moves the control's clock and the 10 s
    // limit is tested without waiting.
    control.set_clock_for_testing([&now] { return now; });
    const auto queue = control.queue();
    // The empty box name is a real request and must come out as a check, not be taken for an empty
    // queue.
    for (const char* box : {"box-a", "box-b", ""}) {
        ASSERT_TRUE(queue->try_push(box, 10));
    }
    const std::string waiting =
        "Download request queue has items, but a task is already in progress. Waiting...";
    // Counts exact matches, as the log also holds lines from the start.
    auto waiting_lines = [&] {
        int n = 0;
        for (const auto& r : log.records()) {
            n += r.text == waiting ? 1 : 0;
        }
        return n;
    };

    control.on_queue_tick(true);  // a download runs: everything stays
    now += 5s;
    control.on_queue_tick(true);  // within 10 s: no second line
    EXPECT_EQ(queue->size(), 3u);
    EXPECT_EQ(waiting_lines(), 1);
    // 5 s and 6 s make 11 s since the first line, past the limit, so a second one is due.
    now += 6s;
    control.on_queue_tick(true);
    EXPECT_EQ(waiting_lines(), 2);
    EXPECT_THAT(front.events, IsEmpty());

    // Four ticks for three entries: each idle tick takes one, in the order they were queued, and
    // the fourth finds nothing and adds no event.
    for (int i = 0; i < 4; ++i) {
        control.on_queue_tick(false);
    }
    // Checks from the queue wait 500 ms and carry the server mark, unlike the 1000 ms checks that
    // update_state schedules.
    EXPECT_THAT(front.events, ElementsAre("check 500 'box-a' server", "check 500 'box-b' server",
                                          "check 500 '' server"));
    EXPECT_TRUE(queue->empty());
    EXPECT_TRUE(log.contains(LogLevel::info,
                             "Processing download request for box 'box-a' from HTTP queue."));
}

}  // namespace
}  // namespace pellora
