/*
 * Connects a front end with the check service, the automatic download and the notification
 * control, and passes calls both ways. A check starts in check() or start_auto_check; its progress
 * and results come back through the private overrides, which name the box to the front end before
 * passing them on. check_ended also feeds the health record, and check_finished re-arms the timer
 * and starts a re-check that is owed. Notifications go through the control while there are no
 * added boxes, and through route() once there are some.
 */
#include "session/session.h"

#include <algorithm>
#include <utility>

#include "support/utils.h"

namespace pellora {

// Members are built in the order the header declares them. service_ comes before dispatcher_ and
// clients_, so it is handed copies, and the originals are moved into those two afterwards.
Session::Session(SessionFrontEnd& front, std::shared_ptr<UiDispatcher> dispatcher,
                 AppConfiguration& config, bool auto_on, Logger logger, Options options)
    : front_(front),
      config_(config),
      logger_(logger),
      credentials_(std::move(options.credentials)),
      service_(dispatcher, *this, logger, options.clients, options.threads,
               std::move(options.stores)),
      automatic_(
          *this, logger, [this] { return config_.settings.auto_download_interval_minutes; },
          [this] { return service_.requested_wait(); }),
      control_(*this, options.server_logger ? options.server_logger : logger,
               options.receivers ? std::move(options.receivers) : http_receiver_factory()),
      dispatcher_(std::move(dispatcher)),
      clients_(std::move(options.clients)),
      threads_(options.threads) {
    // Runs in the body because health_ is declared after control_ and exists only by now. The
    // health record shares the control's counters and reads them at each snapshot.
    automatic_.restore_on(auto_on);
    health_->set_receiver(control_.counters());
}

const std::shared_ptr<CredentialStore>& Session::credentials() {
    if (!credentials_) {
        credentials_ = make_system_credential_store();
    }
    return credentials_;
}

Session::~Session() {
    // For a front end that did not call shutdown itself; whether all work ended in time is not
    // reported here.
    shutdown(std::chrono::seconds(2));
}

CheckService::StartResult Session::check(CheckTrigger trigger, const std::string& box) {
    // Comes before the inputs are read, since a window may first store the PIN that the check will
    // use.
    front_.before_check();
    // Set before the start, because the progress calls name their box through front_identity.
    front_box_ = std::string(trim(box.empty() ? front_.check_inputs().box_name : box));
    CheckService::StartResult started;
    if (trigger == CheckTrigger::manual || trigger == CheckTrigger::command) {
        started = service_.start_check(front_.check_inputs(), trigger, config_,
                                       front_.download_folder(), box);
    } else {
        // Automatic and server checks go through automatic_, whose way back to the service is
        // start_auto_check.
        started = automatic_.run_check(trigger == CheckTrigger::server, box);
    }
    front_.after_check_request();
    return started;
}

void Session::update_notifications(bool force_sync) {
    control_.update_state(config_, watched_devices(), force_sync);
}

std::string Session::watched_devices() {
    // With no added boxes the front end's device is the whole list, whatever front_box_watched_
    // says.
    if (boxes_.empty()) {
        return front_.check_inputs().device_ip;
    }
    std::vector<std::string> devices;
    if (front_box_watched_) {
        devices.push_back(front_.check_inputs().device_ip);
    }
    for (const auto& b : boxes_) {
        // Several boxes of one device give one entry: a front box on A and added boxes on A and B
        // give "A,B".
        if (std::find(devices.begin(), devices.end(), b->identity().device) == devices.end()) {
            devices.push_back(b->identity().device);
        }
    }
    return join(devices, ",");
}

BoxWatch& Session::add_box(WatchedBox box) {
    // Held by unique_ptr, so the returned reference stays valid when the vector grows. The box
    // shares this session's stores, and its outcomes come back to box_check_ended.
    boxes_.push_back(std::make_unique<BoxWatch>(
        front_, std::move(box), config_, dispatcher_, logger_, clients_, threads_,
        service_.stores(), [this](const BoxIdentity& b, const CheckOutcome& outcome) {
            box_check_ended(b, outcome);
        }));
    // Read back from the new watch, since the box was moved into it. The health record must know
    // the box before its first check ends, or that result would be ignored.
    const BoxIdentity& added = boxes_.back()->identity();
    health_->watch_box(added.device, added.box, check_interval());
    return *boxes_.back();
}

void Session::start_boxes() {
    // Spread out, so that many boxes do not all ask their devices at the same moment.
    std::chrono::milliseconds first{0};
    for (const auto& b : boxes_) {
        b->start(first);
        // The first box starts at 0 ms, the second at 20 ms, the third at 40 ms.
        first += std::chrono::milliseconds(20);
    }
}

bool Session::any_busy() const {
    return service_.busy() || std::any_of(boxes_.begin(), boxes_.end(),
                                          [](const auto& b) { return b->checks().busy(); });
}

BoxIdentity Session::front_identity() const {
    return {front_.check_inputs().device_ip, front_box_};
}

void Session::box_check_ended(const BoxIdentity& box, const CheckOutcome& outcome) {
    note_health(box, outcome);
    // The status is tested first, so only refused boxes enter the set. emplace reports true for a
    // new pair alone, which keeps a box refused at every check from being announced again and
    // again.
    if (outcome.status == CheckStatus::box_not_allowed &&
        not_allowed_told_.emplace(box.device, box.box).second) {
        front_.about_box(box);
        front_.box_not_allowed(box.device, box.box, outcome.failure ? outcome.failure->text : "");
    }
}

void Session::route(const ScanRequest& request) {
    // Added boxes come first and the first match wins, so the front end's box gets only what none
    // of them takes.
    for (const auto& b : boxes_) {
        if (b->matches(request.sender, request.box)) {
            logger_->info("Scan notification from {} for box '{}' of {}.", request.sender,
                          request.box, b->identity().device);
            b->notified();
            return;
        }
    }
    if (front_box_watched_) {
        const CheckInputs inputs = front_.check_inputs();
        const std::string own_box(trim(inputs.box_name));
        // The address is looked up at the first need and then kept. If the lookup fails, this
        // notification is dropped below and the next one tries again.
        if (!front_sender_) {
            try {
                front_sender_ = device_ipv4(inputs.device_ip);
            } catch (const std::exception& e) {
                logger_->debug("The address of {} cannot be resolved: {}",
                               escape_control_chars(inputs.device_ip), e.what());
            }
        }
        // A notification naming no box is the front end's box's, as with one box.
        if (front_sender_ && *front_sender_ == request.sender &&
            (request.box.empty() || request.box == own_box)) {
            notify_front_box(request.box);
            return;
        }
    }
    // Counted apart from the receiver's own refusals, which are what the metrics page shows.
    ++notifications_refused_;
    logger_->warn(
        "A scan notification from {} names box '{}', which is not watched here; it "
        "was dropped.",
        request.sender, escape_control_chars(request.box));
}

void Session::notify_front_box(const std::string& box) {
    // Only the newest box name is kept, so five notifications during one check lead to a single
    // re-check after it.
    if (service_.busy() || front_check_scheduled_) {
        front_recheck_ = box;
        return;
    }
    front_check_scheduled_ = true;
    // Bound to owner_, so the call does nothing once shutdown has ended it.
    front_.call_later(std::chrono::milliseconds(500), owner_.bind([this, box] {
        front_check_scheduled_ = false;
        // Another check, such as a manual one, may have started during the 500 ms; check_finished
        // then picks up the owed re-check.
        if (service_.busy()) {
            front_recheck_ = box;
            return;
        }
        check(CheckTrigger::server, box);
    }));
}

void Session::on_auto_timer() {
    front_.before_check();
    automatic_.on_timer();
    front_.after_check_request();
}

void Session::on_queue_timer() {
    // With added boxes each request goes to its own box, and whether that box is busy is decided
    // there, not for the whole queue.
    if (boxes_.empty()) {
        control_.on_queue_tick(service_.busy());
    } else {
        control_.on_queue_tick_routed([this](const ScanRequest& r) { route(r); });
    }
}

bool Session::shutdown(std::chrono::milliseconds timeout) {
    // Ended first, so that no delayed call can start a new check while the others are being
    // stopped.
    owner_.end();
    control_.stop();
    // One deadline for all: with 2000 ms, a service that takes 1500 leaves 500 for the boxes
    // together. After that left() gives 0, never a negative wait, and the remaining boxes are
    // still told to stop.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto left = [deadline] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()));
    };
    bool ended = service_.shutdown(left());
    for (const auto& b : boxes_) {
        // The call stands before ended, because the other order would skip the shutdown of later
        // boxes after the first that did not finish.
        ended = b->shutdown(left()) && ended;
    }
    return ended;
}

void Session::show_progress(const std::string& text) {
    front_.about_box(front_identity());
    front_.show_progress(text);
}

void Session::show_file_progress(const std::string& text, int percent) {
    front_.about_box(front_identity());
    front_.show_file_progress(text, percent);
}

void Session::document_saved(int check, const SavedDocument& document) {
    front_.about_box(front_identity());
    front_.document_saved(check, document);
}

void Session::document_failed(int check, const FailedFile& file) {
    front_.about_box(front_identity());
    front_.document_failed(check, file);
}

void Session::check_ended(const CheckOutcome& outcome) {
    // Takes the box from the outcome, not from front_box_, so the result is filed under the box
    // that was checked.
    const BoxIdentity box{front_.check_inputs().device_ip, outcome.box};
    front_.about_box(box);
    front_.check_ended(outcome);
    box_check_ended(box, outcome);
}

std::chrono::seconds Session::check_interval() const {
    // A setting of 0 or less counts as one minute, so the health window is never shorter than two.
    return std::chrono::minutes(
        std::max<std::int64_t>(config_.settings.auto_download_interval_minutes, 1));
}

void Session::note_health(const BoxIdentity& box, const CheckOutcome& outcome) {
    std::chrono::seconds interval = check_interval();
    if (outcome.requested_wait) {
        // A device that asks for a longer wait must not look overdue: 15 minutes configured and
        // 1800 s requested give 1800 s, and so a window of an hour.
        interval = std::max(interval, std::chrono::seconds(*outcome.requested_wait));
    }
    health_->record_check(box.device, outcome, interval);
}

void Session::check_finished() {
    front_.about_box(front_identity());
    front_.check_finished();
    // The device's requested wait is known by now.
    automatic_.rearm();
    if (front_recheck_) {
        // Copied and cleared first, because notify_front_box may set front_recheck_ anew.
        const std::string box = *front_recheck_;
        front_recheck_.reset();
        notify_front_box(box);
    }
}

void Session::ask_overwrite(const std::string& file_name,
                            std::function<void(OverwriteAnswer)> reply) {
    front_.ask_overwrite(file_name, std::move(reply));
}

void Session::ask_trust_certificate(const std::string& address, std::function<void(bool)> reply) {
    front_.ask_trust_certificate(address, std::move(reply));
}

void Session::arm_auto_timer(const TimerPlan& plan) {
    front_.arm_auto_timer(plan);
}

void Session::stop_auto_timer() {
    front_.stop_auto_timer();
}

CheckService::StartResult Session::start_auto_check(CheckTrigger trigger,
                                                    const std::string& box_name_override) {
    // Answers busy while a stop is under way, so a timer or a notification starts nothing then.
    if (!front_.may_start_checks()) {
        return CheckService::StartResult::busy;
    }
    // Set here as well as in check(), because the timer's checks arrive through on_auto_timer and
    // never pass check().
    front_box_ = std::string(
        trim(box_name_override.empty() ? front_.check_inputs().box_name : box_name_override));
    return service_.start_check(front_.check_inputs(), trigger, config_, front_.download_folder(),
                                box_name_override);
}

void Session::auto_download_stopped() {
    front_.auto_download_stopped();
}

void Session::schedule_check(std::chrono::milliseconds delay, const std::string& box_name_override,
                             bool server_triggered) {
    if (!front_box_watched_) {
        return;  // only the added boxes are watched
    }
    // The name is captured by value since the call runs later. Going through check() gives a
    // delayed check the same before and after calls as any other.
    front_.call_later(delay, owner_.bind([this, box_name_override, server_triggered] {
        check(server_triggered ? CheckTrigger::server : CheckTrigger::automatic, box_name_override);
    }));
}

void Session::start_queue_timer(std::chrono::milliseconds period) {
    front_.start_queue_timer(period);
}

void Session::stop_queue_timer() {
    front_.stop_queue_timer();
}

void Session::show_error(const std::string& text, const std::string& caption) {
    front_.show_server_error({text, caption, MessageKind::error});
}

}  // namespace pellora
