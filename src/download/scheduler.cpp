/*
 * Works out the automatic-download timer's period and draws the random jitter that can be added to
 * it.
 */
#include "download/scheduler.h"

#include <mutex>

#include "config/config.h"

namespace pellora {

TimerPlan plan_auto_download_timer(std::int64_t interval_minutes,
                                   std::optional<std::int64_t> override_seconds, int jitter) {
    TimerPlan plan;
    std::int64_t period = interval_minutes * 60;
    if (override_seconds && *override_seconds > period) {
        period = *override_seconds;
    }
    // Tested before the jitter is added, so an interval of 0 still stops the timer.
    if (period <= 0) {
        return plan;
    }
    // Interval 5, override 400 and jitter 25 give 425 seconds: 425000 ms, 7 minutes 5 seconds.
    const std::int64_t total = period + jitter;
    plan.period_ms = total * 1000;
    plan.minutes = total / 60;
    plan.seconds = total % 60;
    return plan;
}

int draw_jitter(std::mt19937& random) {
    std::uniform_int_distribution<int> dist(0, Config::MAX_JITTER_SECONDS);
    return dist(random);
}

int draw_jitter() {
    static std::mutex mutex;
    static std::mt19937 random{std::random_device{}()};
    std::lock_guard lock(mutex);
    return draw_jitter(random);
}

}  // namespace pellora
