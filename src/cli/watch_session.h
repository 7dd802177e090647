#pragma once
// A running automatic-download service without a window, as `pellora-cli watch` runs it: one
// session wired to one command-line front end. The tests drive this same wiring.
#include <functional>
#include <string>
#include <vector>

#include "cli/cli_front.h"
#include "config/config.h"
#include "session/session.h"

namespace pellora {

class WatchSession {
  public:
    // `config` is read by every check and by the server's control, and must outlive the session;
    // `options` name where the checks run and what they talk to (the real ones when empty).
    WatchSession(CliFront& front, AppConfiguration& config, CheckInputs inputs, std::string folder,
                 Logger logger, Session::Options options = {});
    ~WatchSession();
    WatchSession(const WatchSession&) = delete;
    WatchSession& operator=(const WatchSession&) = delete;

    // The service on (for the configured box unless the session watches only the boxes added
    // to it), the added boxes' too; the notification server as the configuration asks (its
    // start makes the first check), or else the first check at once.
    void start();
    // The check services of every watched box, the configured box's first.
    std::vector<CheckService*> services();
    // The server off; a running check goes on until the caller ends it through `service`.
    void stop();

    // Whether the service switched itself off because the check's inputs were refused.
    bool stopped_itself() const { return stopped_itself_; }
    // Why the watch must end because its box may not be downloaded from automatically (the
    // session's words), or empty.
    const std::string& box_not_allowed() const { return box_not_allowed_; }

    // Told after each check has been reported, before the timer is re-armed.
    std::function<void()> after_check;

    CliFront& front;
    Session session;
    CheckService& service;
    NotificationServerControl& control;
    AutoDownload& automatic;

  private:
    AppConfiguration& config_;
    bool stopped_itself_ = false;
    std::string box_not_allowed_;
};

}  // namespace pellora
