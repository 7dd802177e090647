#pragma once
// The automatic download service: its on/off state, the timer's plan (interval, the device's
// requested wait, jitter), the re-arm after every check, and the rule that an automatic check
// with unusable inputs turns the service off. Front ends supply a timer and the check's inputs.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "download/check_service.h"
#include "download/scheduler.h"
#include "support/logging_config.h"

namespace pellora {

class AutoDownloadFrontEnd {
  public:
    virtual ~AutoDownloadFrontEnd() = default;
    // (Re)arms the timer: AutoDownload::on_timer after `plan.period_ms`, and every period after
    // that until it is armed again or stopped.
    virtual void arm_auto_timer(const TimerPlan& plan) = 0;
    virtual void stop_auto_timer() = 0;
    // Starts a check of the front end's current inputs with this trigger; `box_name_override`,
    // when not empty, replaces the entered box name.
    virtual CheckService::StartResult start_auto_check(CheckTrigger trigger,
                                                       const std::string& box_name_override) = 0;
    // The service turned itself off (an automatic check's inputs could not be used): store the
    // setting and show it.
    virtual void auto_download_stopped() = 0;
};

// Lives on the front end's thread, as the check service does.
class AutoDownload {
  public:
    using Jitter = std::function<int()>;

    // `interval_minutes` reads the configured interval and `requested_wait` the device's longer
    // wait (CheckService::requested_wait) when a plan is made; `jitter` draws the random
    // seconds added to each period (draw_jitter when empty).
    AutoDownload(AutoDownloadFrontEnd& front_end, Logger logger,
                 std::function<std::int64_t()> interval_minutes,
                 std::function<std::optional<std::int64_t>()> requested_wait, Jitter jitter = {});

    bool is_on() const { return on_; }

    // Switches the service and arms or stops the timer; starts no check.
    void set_on(bool on);
    // The state stored in the configuration, at start: the timer waits for the first rearm().
    void restore_on(bool on) { on_ = on; }

    // Plans the timer again: after every check, when the device asked for a longer wait, when
    // the interval changed. Off, it only makes sure the timer is stopped.
    void rearm();

    // The timer fired.
    void on_timer();

    // One automatic check now, or a server-triggered one for `box`. Inputs that cannot be used
    // turn a running service off.
    CheckService::StartResult run_check(bool server_triggered = false, const std::string& box = "");

  private:
    AutoDownloadFrontEnd& front_end_;
    Logger logger_;
    std::function<std::int64_t()> interval_minutes_;
    std::function<std::optional<std::int64_t>()> requested_wait_;
    Jitter jitter_;
    bool on_ = false;
    bool timer_running_ = false;
};

}  // namespace pellora
