// The automatic download's rules with a recording front end in place of the timer and the
// check: the plan of every arming, the re-arm, and the stop on unusable inputs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "download/auto_download.h"
#include "test_support.h"

namespace pellora {
namespace {

using ::testing::ElementsAre;

// Drives the automatic download against a recorder, so each test compares a list of strings in the
// order the calls came. Fixture hands AutoDownload three callables, for the interval in minutes,
// the requested wait in seconds and a jitter held at 7 seconds, which makes every period exact.
// The tests change those inputs, switch the service on or off, re-arm it or trigger a check, then
// compare the recorded events and the on state.
class RecordingFront final : public AutoDownloadFrontEnd {
  public:
    void arm_auto_timer(const TimerPlan& plan) override {
        // Reads the period without testing it, so a plan handed over here must hold one; the case
        // with no interval expects "stop" instead of an arming.
        events.push_back("arm " + std::to_string(*plan.period_ms) + " (" +
                         std::to_string(plan.minutes) + " min " + std::to_string(plan.seconds) +
                         " s)");
    }
    void stop_auto_timer() override { events.push_back("stop"); }
    CheckService::StartResult start_auto_check(CheckTrigger trigger,
                                               const std::string& box) override {
        events.push_back(std::string(trigger == CheckTrigger::server ? "server" : "automatic") +
                         " check " + box);
        return answer;
    }
    void auto_download_stopped() override { events.push_back("stopped"); }

    std::vector<std::string> events;
    // What the next check start reports back to AutoDownload; a test sets it before triggering the
    // check.
    CheckService::StartResult answer = CheckService::StartResult::started;
};

// The front and the two inputs are declared before the object that refers to them, so they are
// built first and destroyed last. The callables read the fields at each call, so a test may change
// them after construction.
struct Fixture {
    RecordingFront front;
    std::int64_t interval = 5;
    std::optional<std::int64_t> wait;
    AutoDownload automatic{front, get_logger(), [this] { return interval; },
                           [this] { return wait; }, [] { return 7; }};
};

// The longer of interval and wait is taken, then the jitter added: 5 min is 300 s, plus 7 s gives
// 307000 ms. A wait of 900 s beats 300 s and gives 907000 ms, while 100 s loses to it.
TEST(AutoDownloadTest, ThePlanOfEachArming) {
    const struct {
        const char* name;
        std::int64_t interval;
        std::optional<std::int64_t> wait;
        std::vector<std::string> events;
    } cases[] = {
        {"the interval and the jitter", 5, std::nullopt, {"arm 307000 (5 min 7 s)"}},
        {"a longer requested wait", 5, 900, {"arm 907000 (15 min 7 s)"}},
        {"a shorter requested wait counts for nothing", 5, 100, {"arm 307000 (5 min 7 s)"}},
        {"no interval stops the timer", 0, std::nullopt, {"stop"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.interval = c.interval;
        f.wait = c.wait;
        test::LogCapture log;
        f.automatic.set_on(true);
        EXPECT_EQ(f.front.events, c.events);
        if (c.interval == 0) {
            EXPECT_THAT(log.all_text(), ::testing::HasSubstr("interval is zero"));
        }
    }
}

// Re-arming counts only while the service is on: of three calls to rearm, the middle one alone
// records an arming.
TEST(AutoDownloadTest, OffStopsTheTimerOnceAndRearmingWhileOffDoesNothing) {
    Fixture f;
    f.automatic.rearm();
    EXPECT_TRUE(f.front.events.empty());
    f.automatic.set_on(true);
    f.automatic.rearm();  // after a check
    f.automatic.set_on(false);
    f.automatic.rearm();
    EXPECT_THAT(f.front.events,
                ElementsAre("arm 307000 (5 min 7 s)", "arm 307000 (5 min 7 s)", "stop"));
    EXPECT_FALSE(f.automatic.is_on());
}

TEST(AutoDownloadTest, ChecksAndTheStopOnUnusableInputs) {
    const struct {
        const char* name;
        bool on;
        bool server;
        CheckService::StartResult answer;
        std::vector<std::string> events;
        bool on_after;
    } cases[] = {
        {"a timer's check",
         true,
         false,
         CheckService::StartResult::started,
         {"automatic check "},
         true},
        {"a notification's check names its box",
         true,
         true,
         CheckService::StartResult::started,
         {"server check scan01"},
         true},
        {"busy is no reason to stop",
         true,
         false,
         CheckService::StartResult::busy,
         {"automatic check "},
         true},
        {"invalid inputs stop the running service",
         true,
         false,
         CheckService::StartResult::invalid,
         {"automatic check ", "stop", "stopped"},
         false},
        {"invalid inputs of a start-up check with the service off",
         false,
         false,
         CheckService::StartResult::invalid,
         {"automatic check "},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.automatic.set_on(c.on);
        // Drops whatever switching the service on or off recorded, so the lists hold just what the
        // check caused.
        f.front.events.clear();
        f.front.answer = c.answer;
        if (c.server) {
            f.automatic.run_check(true, "scan01");
        } else {
            f.automatic.on_timer();
        }
        EXPECT_EQ(f.front.events, c.events);
        EXPECT_EQ(f.automatic.is_on(), c.on_after);
    }
}

}  // namespace
}  // namespace pellora
