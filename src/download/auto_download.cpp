/*
 * Keeps the front end's timer in step with one on/off flag. Switching the service on or off ends
 * in rearm(), which builds a fresh plan from the callbacks, so a changed interval needs no copy
 * here. A timer tick starts a check, and an automatic or server-triggered check that comes back
 * invalid switches the service off again.
 */
#include "download/auto_download.h"

#include <utility>

#include "i18n/translation_v2.h"

namespace pellora {

AutoDownload::AutoDownload(AutoDownloadFrontEnd& front_end, Logger logger,
                           std::function<std::int64_t()> interval_minutes,
                           std::function<std::optional<std::int64_t>()> requested_wait,
                           Jitter jitter)
    : front_end_(front_end),
      logger_(std::move(logger)),
      interval_minutes_(std::move(interval_minutes)),
      requested_wait_(std::move(requested_wait)),
      jitter_(jitter ? std::move(jitter) : Jitter([] { return draw_jitter(); })) {}

void AutoDownload::set_on(bool on) {
    on_ = on;
    rearm();
}

void AutoDownload::rearm() {
    logger_->debug("update_auto_download_timer called.");
    if (!on_) {
        if (timer_running_) {
            front_end_.stop_auto_timer();
            timer_running_ = false;
            logger_->debug("Auto download timer stopped.");
        }
        return;
    }
    const TimerPlan plan =
        plan_auto_download_timer(interval_minutes_(), requested_wait_(), jitter_());
    // The flag stays on without a usable period, so a later rearm() with a valid interval starts
    // the timer again.
    if (!plan.period_ms) {
        front_end_.stop_auto_timer();
        timer_running_ = false;
        logger_->warn("Auto download is active but interval is zero. Timer stopped.");
        return;
    }
    front_end_.arm_auto_timer(plan);
    timer_running_ = true;
    logger_->debug("Auto download timer reset. Next auto check in {} minutes and {} seconds.",
                   plan.minutes, plan.seconds);
}

void AutoDownload::on_timer() {
    logger_->debug("Auto download timer triggered.");
    run_check();
}

CheckService::StartResult AutoDownload::run_check(bool server_triggered, const std::string& box) {
    const CheckTrigger trigger = server_triggered ? CheckTrigger::server : CheckTrigger::automatic;
    const CheckService::StartResult started = front_end_.start_auto_check(trigger, box);
    // An invalid check while the service is off just returns its result. The flag is cleared
    // before auto_download_stopped(), so a front end reading is_on() there gets false.
    if (started == CheckService::StartResult::invalid && on_) {
        logger_->warn("{}", _("Auto-download stopped due to invalid configuration."));
        set_on(false);
        front_end_.auto_download_stopped();
    }
    return started;
}

}  // namespace pellora
