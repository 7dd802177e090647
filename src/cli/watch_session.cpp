/*
 * Ties one Session to one command-line front end and turns the session's reasons to stop into
 * state that the waiting loop can test. The constructor sets the front's callbacks, start()
 * switches on the checks and the server, and the destructor undoes the wiring. Each stop callback
 * stores its reason before it wakes the loop, so the awakened test finds it.
 */
#include "cli/watch_session.h"

#include <algorithm>
#include <utility>

namespace pellora {

WatchSession::WatchSession(CliFront& front_end, AppConfiguration& config, CheckInputs inputs,
                           std::string folder, Logger logger, Session::Options options)
    : front(front_end),
      session(front_end, front_end.loop.dispatcher(), config, false, logger, std::move(options)),
      service(session.checks()),
      control(session.notifications()),
      automatic(session.automatic()),
      config_(config) {
    front.session = &session;
    front.inputs = std::move(inputs);
    front.folder = std::move(folder);
    front.logger = logger;
    front.on_auto_stopped = [this] {
        stopped_itself_ = true;
        front.loop.wake();
    };
    front.on_box_not_allowed = [this](const std::string&, const std::string& box,
                                      const std::string& text) {
        // Never left empty, because an empty box_not_allowed_ means that no box was refused:
        // without a text, box 'scan' gives "the box 'scan' is not a PERSONAL box".
        box_not_allowed_ = text.empty() ? "the box '" + box + "' is not a PERSONAL box" : text;
        front.loop.wake();
    };
    front.on_check_finished = [this] {
        // Looked up at each call, so after_check may be set after construction or left empty.
        if (after_check) {
            after_check();
        }
    };
}

WatchSession::~WatchSession() {
    // Comes first, while the callbacks are still in place; they capture `this` and are cleared
    // afterwards because the front outlives this object. On an early return from the caller this
    // is the only shutdown.
    session.shutdown(std::chrono::seconds(2));
    front.session = nullptr;
    front.on_auto_stopped = nullptr;
    front.on_box_not_allowed = nullptr;
    front.on_check_finished = nullptr;
}

void WatchSession::start() {
    // On for as long as the session runs; the file keeps its own setting.
    config_.settings.auto_download_status_on = true;
    const bool own_box = session.front_box_watched();
    if (own_box) {
        // The interval is at least one minute: a setting of 0 becomes 1, while 15 stays 15.
        session.health()->watch_box(front.inputs.device_ip, front.inputs.box_name,
                                    std::chrono::minutes(std::max<std::int64_t>(
                                        config_.settings.auto_download_interval_minutes, 1)));
        automatic.set_on(true);
    }
    session.update_notifications(false);
    // A server that is switched on makes the first check after its start, whether the start
    // succeeded or not.
    if (own_box && !notification_server_enabled(config_)) {
        session.check(CheckTrigger::automatic);
    }
    session.start_boxes();
}

std::vector<CheckService*> WatchSession::services() {
    // The configured box's service is listed even when that box is not watched. The pointers
    // belong to the session and must not outlive it.
    std::vector<CheckService*> all{&service};
    for (const auto& b : session.boxes()) {
        all.push_back(&b->checks());
    }
    return all;
}

void WatchSession::stop() {
    control.stop();
}

}  // namespace pellora
