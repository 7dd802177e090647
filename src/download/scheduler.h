#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>

namespace pellora {

// One arming of the automatic-download timer.
struct TimerPlan {
    // Continuous period in milliseconds; none when the timer must stop (a period of 0 or less).
    std::optional<std::int64_t> period_ms;
    std::int64_t minutes = 0;  // whole minutes of the period
    std::int64_t seconds = 0;  // the remaining seconds
};

// Period = interval (minutes) x 60, or the override (seconds) when that is longer, plus the
// jitter (seconds).
TimerPlan plan_auto_download_timer(std::int64_t interval_minutes,
                                   std::optional<std::int64_t> override_seconds, int jitter);

// A whole number of seconds from 0 to MAX_JITTER_SECONDS, both included.
int draw_jitter(std::mt19937& random);
int draw_jitter();

}  // namespace pellora
