/*
 * Connects a command-line front end to the check service, the notification server's control and
 * the automatic-download timer for one session. The constructor fills the front's pointers and
 * callbacks, start switches the service on, and checks requested through the front meet
 * hold_checks before they reach the service. The destructor undoes the wiring, because the front
 * outlives the session.
 */
#include "cli/watch_session.h"

#include <utility>

namespace pellora {

WatchSession::WatchSession(CliFront& front_end, AppConfiguration& config, CheckInputs inputs,
                           std::string folder, Logger logger, BackgroundThreads* threads)
    : front(front_end),
      service(front_end.loop.dispatcher(), front_end, logger, {}, threads),
      control(front_end, logger),
      automatic(
          front_end, logger, [this] { return config_.settings.auto_download_interval_minutes; },
          [this] { return service.requested_wait(); }),
      config_(config),
      inputs_(std::move(inputs)),
      folder_(std::move(folder)) {
    front.service = &service;
    front.control = &control;
    front.automatic = &automatic;
    front.logger = logger;
    front.start_check = [this](CheckTrigger trigger, const std::string& box) {
        // With hold_checks unset nothing is held; otherwise the caller gets busy and no check
        // starts.
        if (hold_checks && hold_checks()) {
            return CheckService::StartResult::busy;
        }
        return service.start_check(inputs_, trigger, config_, folder_, box);
    };
    front.on_auto_stopped = [this] {
        // Set before the wake, so that the woken loop can already see it.
        stopped_itself_ = true;
        front.loop.wake();
    };
    front.on_check_finished = [this] {
        if (after_check) {
            after_check();
        }
        automatic.rearm();
    };
}

WatchSession::~WatchSession() {
    // The control stops while the front is still fully wired. The pointers and the callbacks,
    // which capture this, are then cleared before the members are destroyed.
    control.stop();
    front.service = nullptr;
    front.control = nullptr;
    front.automatic = nullptr;
    front.start_check = nullptr;
    front.on_auto_stopped = nullptr;
    front.on_check_finished = nullptr;
}

void WatchSession::start() {
    // On for as long as the session runs; the file keeps its own setting.
    config_.settings.auto_download_status_on = true;
    automatic.set_on(true);
    control.update_state(config_, inputs_.device_ip, false);
    // A server that is switched on makes the first check after its start, whether the start
    // succeeded or not.
    if (!notification_server_enabled(config_)) {
        automatic.run_check();
    }
}

void WatchSession::stop() {
    control.stop();
}

}  // namespace pellora
