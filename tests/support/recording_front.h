#pragma once
// The command line's front end, noting when the session asked for a delayed check, when each
// check was about to start and how each ended, so tests and benches drive the real one.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cli/cli_front.h"

namespace pellora::test {

class RecordingFront : public CliFront {
  public:
    using SystemClock = std::chrono::system_clock;

    RecordingFront() : CliFront(false) {}

    void call_later(std::chrono::milliseconds delay, std::function<void()> call) override {
        scheduled.push_back({delay, SystemClock::now()});
        CliFront::call_later(delay, std::move(call));
    }
    void before_check() override { check_starts.push_back(SystemClock::now()); }
    void check_ended(const CheckOutcome& outcome) override {
        ended.push_back({outcome.trigger, outcome.box});
        CliFront::check_ended(outcome);
    }

    struct Scheduled {
        std::chrono::milliseconds delay;
        SystemClock::time_point at;  // when the session asked for the check
    };
    struct Ended {
        CheckTrigger trigger;
        std::string box;
    };
    std::vector<Scheduled> scheduled;
    std::vector<SystemClock::time_point> check_starts;  // when each check was about to start
    std::vector<Ended> ended;                           // each check's trigger and box, in order
};

}  // namespace pellora::test
