#pragma once
// The command line's front end, noting when the notification control asked for a check and
// when each automatic check was started, so tests and benches drive the real one.
#include <chrono>
#include <string>
#include <vector>

#include "cli/cli_front.h"

namespace pellora::test {

class RecordingFront : public CliFront {
  public:
    using SystemClock = std::chrono::system_clock;

    RecordingFront() : CliFront(false) {}

    void schedule_check(std::chrono::milliseconds delay, const std::string& box,
                        bool server_triggered) override {
        scheduled.push_back({delay, box, server_triggered, SystemClock::now()});
        CliFront::schedule_check(delay, box, server_triggered);
    }
    CheckService::StartResult start_auto_check(CheckTrigger trigger,
                                               const std::string& box) override {
        check_starts.push_back(SystemClock::now());
        return CliFront::start_auto_check(trigger, box);
    }

    struct Scheduled {
        std::chrono::milliseconds delay;
        std::string box;
        bool server_triggered;
        SystemClock::time_point at;  // when the control asked for the check
    };
    std::vector<Scheduled> scheduled;
    std::vector<SystemClock::time_point> check_starts;  // when each automatic check was started
};

}  // namespace pellora::test
