/*
 * Runs the checks of one watched box and passes their events to a front end shared with other
 * boxes. Checks come from three sides, the first one after start(), the repeating timer and
 * notifications, and go through the automatic download to start_auto_check, which hands them to
 * the box's check service. The service's events come back through the overrides here, each
 * preceded by about_box so that the front end knows whose event follows. Two flags fold
 * notifications into one follow-up check, and a generation number retires old timer chains.
 * Delayed calls are bound to owner_, which shutdown() ends first.
 */
#include "session/box_watch.h"

#include <utility>

#include "server/http_server.h"
#include "session/session.h"
#include "support/utils.h"

namespace pellora {

namespace {

constexpr std::chrono::milliseconds CHECK_AFTER_NOTIFICATION{500};

// Starts from a copy of the session's configuration, so a template the box leaves out keeps the
// session's value, while one that is set replaces it, even by an empty text. The list of watches
// is dropped, as this copy serves a single box.
AppConfiguration box_configuration(const WatchedBox& box, const AppConfiguration& session) {
    AppConfiguration c = session;
    if (box.config.file_name_template) {
        c.settings.file_name_template = *box.config.file_name_template;
    }
    if (box.config.subfolder_template) {
        c.settings.subfolder_template = *box.config.subfolder_template;
    }
    c.after_download = actions_for_watch(box.config, session.after_download);
    c.watches.clear();
    return c;
}

}  // namespace

// The members build on each other in their declared order: identity_ and config_ read box_ after
// the move into it, and the functions given to automatic_ use config_ and service_, which
// therefore come before it.
BoxWatch::BoxWatch(SessionFrontEnd& front, WatchedBox box, const AppConfiguration& config,
                   std::shared_ptr<UiDispatcher> dispatcher, Logger logger,
                   CheckService::ClientFactory clients, BackgroundThreads* threads,
                   CheckStores stores, Ended ended)
    : front_(front),
      box_(std::move(box)),
      identity_{box_.inputs.device_ip, std::string(trim(box_.inputs.box_name))},
      config_(box_configuration(box_, config)),
      logger_(logger),
      ended_(std::move(ended)),
      service_(std::move(dispatcher), *this, logger, std::move(clients), threads,
               std::move(stores)),
      automatic_(
          *this, logger, [this] { return config_.settings.auto_download_interval_minutes; },
          [this] { return service_.requested_wait(); }) {}

BoxWatch::~BoxWatch() {
    shutdown(std::chrono::seconds(2));
}

// The name is compared first, and exactly, so a notification for another box costs no address
// lookup. `box` is not trimmed here, though the stored name is.
bool BoxWatch::matches(const std::string& sender, const std::string& box) {
    if (box != identity_.box) {
        return false;
    }
    if (!address_) {
        try {
            // Kept after the first success. A failure leaves it empty, so the next notification
            // with this name tries again.
            address_ = device_ipv4(identity_.device);
        } catch (const std::exception& e) {
            logger_->debug("The address of {} cannot be resolved: {}",
                           escape_control_chars(identity_.device), e.what());
            return false;
        }
    }
    return *address_ == sender;
}

void BoxWatch::start(std::chrono::milliseconds first_check_after) {
    automatic_.set_on(true);
    // Set before the delay, so a notification arriving before the first check is kept as a
    // re-check and does not schedule a second one.
    check_scheduled_ = true;
    front_.call_later(first_check_after, owner_.bind([this] {
        check_scheduled_ = false;
        automatic_.run_check();
    }));
}

// Three notifications during one check set the same flag three times; check_finished() then calls
// this once, and a single check follows 500 ms later.
void BoxWatch::notified() {
    if (service_.busy() || check_scheduled_) {
        recheck_pending_ = true;
        return;
    }
    check_scheduled_ = true;
    front_.call_later(CHECK_AFTER_NOTIFICATION, owner_.bind([this] { run_notified_check(); }));
}

void BoxWatch::run_notified_check() {
    check_scheduled_ = false;
    if (service_.busy()) {
        // A timer's check began meanwhile: this one follows it.
        recheck_pending_ = true;
        return;
    }
    automatic_.run_check(true);
}

// Delayed calls are ended before the wait, so that none of them starts a new check while the
// service winds down.
bool BoxWatch::shutdown(std::chrono::milliseconds timeout) {
    owner_.end();
    ++timer_generation_;
    return service_.shutdown(timeout);
}

void BoxWatch::show_progress(const std::string& text) {
    front_.about_box(identity_);
    front_.show_progress(text);
}

void BoxWatch::show_file_progress(const std::string& text, int percent) {
    front_.about_box(identity_);
    front_.show_file_progress(text, percent);
}

void BoxWatch::document_saved(int check, const SavedDocument& document) {
    front_.about_box(identity_);
    front_.document_saved(check, document);
}

void BoxWatch::document_failed(int check, const FailedFile& file) {
    front_.about_box(identity_);
    front_.document_failed(check, file);
}

// `ended_` may be empty. It is called last, so its receiver can rely on the front end having heard
// the outcome.
void BoxWatch::check_ended(const CheckOutcome& outcome) {
    front_.about_box(identity_);
    front_.check_ended(outcome);
    if (ended_) {
        ended_(identity_, outcome);
    }
}

void BoxWatch::check_finished() {
    front_.about_box(identity_);
    front_.check_finished();
    automatic_.rearm();
    if (recheck_pending_) {
        // Cleared before the call, because notified() may set it again if the service is still
        // busy; clearing it afterwards would lose that re-check.
        recheck_pending_ = false;
        notified();
    }
}

void BoxWatch::ask_overwrite(const std::string& file_name,
                             std::function<void(OverwriteAnswer)> reply) {
    front_.about_box(identity_);
    front_.ask_overwrite(file_name, std::move(reply));
}

void BoxWatch::ask_trust_certificate(const std::string& address, std::function<void(bool)> reply) {
    front_.about_box(identity_);
    front_.ask_trust_certificate(address, std::move(reply));
}

// The plan must have a period, as it is read unchecked. Raising the generation retires the
// previous chain, so at most one chain stays live.
void BoxWatch::arm_auto_timer(const TimerPlan& plan) {
    schedule_tick(++timer_generation_, std::chrono::milliseconds(*plan.period_ms));
}

// Each tick arranges the next with the same generation. If a chain of generation 3 is pending when
// the timer is armed again, the number becomes 4, and the old call finds 3 and ends without a
// successor.
void BoxWatch::schedule_tick(int generation, std::chrono::milliseconds period) {
    front_.call_later(period, owner_.bind([this, generation, period] {
        if (generation != timer_generation_) {
            return;  // armed again or stopped since
        }
        schedule_tick(generation, period);
        // A tick during a check is skipped, not saved up; the chain goes on and the next period
        // tries again.
        if (!service_.busy()) {
            automatic_.on_timer();
        }
    }));
}

CheckService::StartResult BoxWatch::start_auto_check(CheckTrigger trigger,
                                                     const std::string& box_name_override) {
    (void)box_name_override;  // a watched box is checked under its own name only
    // The front end can hold back checks for all its boxes; the caller sees the same result as for
    // a check already running.
    if (!front_.may_start_checks()) {
        return CheckService::StartResult::busy;
    }
    return service_.start_check(box_.inputs, trigger, config_, box_.folder);
}

void BoxWatch::auto_download_stopped() {
    // This box only: the session's other boxes go on.
    const std::string text = "Box '" + identity_.box + "' on " + identity_.device +
                             " is no longer checked: its inputs were refused.";
    logger_->error("{}", text);
    front_.about_box(identity_);
    front_.show_server_error({text, "", MessageKind::error});
}

}  // namespace pellora
