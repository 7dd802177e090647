#include "session/session.h"

#include <utility>

namespace pellora {

Session::Session(SessionFrontEnd& front, std::shared_ptr<UiDispatcher> dispatcher,
                 AppConfiguration& config, bool auto_on, Logger logger, Options options)
    : front_(front),
      config_(config),
      logger_(logger),
      credentials_(std::move(options.credentials)),
      service_(std::move(dispatcher), *this, logger, std::move(options.clients), options.threads,
               std::move(options.stores)),
      automatic_(
          *this, logger, [this] { return config_.settings.auto_download_interval_minutes; },
          [this] { return service_.requested_wait(); }),
      control_(*this, options.server_logger ? options.server_logger : logger,
               options.receivers ? std::move(options.receivers) : http_receiver_factory()) {
    automatic_.restore_on(auto_on);
}

const std::shared_ptr<CredentialStore>& Session::credentials() {
    if (!credentials_) {
        credentials_ = make_system_credential_store();
    }
    return credentials_;
}

Session::~Session() {
    shutdown(std::chrono::seconds(2));
}

CheckService::StartResult Session::check(CheckTrigger trigger, const std::string& box) {
    front_.before_check();
    CheckService::StartResult started;
    if (trigger == CheckTrigger::manual || trigger == CheckTrigger::command) {
        started = service_.start_check(front_.check_inputs(), trigger, config_,
                                       front_.download_folder(), box);
    } else {
        started = automatic_.run_check(trigger == CheckTrigger::server, box);
    }
    front_.after_check_request();
    return started;
}

void Session::update_notifications(bool force_sync) {
    control_.update_state(config_, front_.check_inputs().device_ip, force_sync);
}

void Session::on_auto_timer() {
    front_.before_check();
    automatic_.on_timer();
    front_.after_check_request();
}

void Session::on_queue_timer() {
    control_.on_queue_tick(service_.busy());
}

bool Session::shutdown(std::chrono::milliseconds timeout) {
    owner_.end();
    control_.stop();
    return service_.shutdown(timeout);
}

void Session::show_progress(const std::string& text) {
    front_.show_progress(text);
}

void Session::show_file_progress(const std::string& text, int percent) {
    front_.show_file_progress(text, percent);
}

void Session::document_saved(int check, const SavedDocument& document) {
    front_.document_saved(check, document);
}

void Session::document_failed(int check, const FailedFile& file) {
    front_.document_failed(check, file);
}

void Session::check_ended(const CheckOutcome& outcome) {
    front_.check_ended(outcome);
    if (outcome.status == CheckStatus::box_not_allowed) {
        const std::string device = front_.check_inputs().device_ip;
        if (not_allowed_told_.emplace(device, outcome.box).second) {
            front_.box_not_allowed(device, outcome.box,
                                   outcome.failure ? outcome.failure->text : "");
        }
    }
}

void Session::check_finished() {
    front_.check_finished();
    // The device's requested wait is known by now.
    automatic_.rearm();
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
    if (!front_.may_start_checks()) {
        return CheckService::StartResult::busy;
    }
    return service_.start_check(front_.check_inputs(), trigger, config_, front_.download_folder(),
                                box_name_override);
}

void Session::auto_download_stopped() {
    front_.auto_download_stopped();
}

void Session::schedule_check(std::chrono::milliseconds delay, const std::string& box_name_override,
                             bool server_triggered) {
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
