#pragma once
// A running automatic-download service without a window, as `pellora-cli watch` runs it: the
// check service, the notification server's control and the automatic-download rules wired to
// one command-line front end. The tests drive this same wiring.
#include <functional>
#include <string>

#include "cli/cli_front.h"
#include "config/config.h"
#include "download/auto_download.h"
#include "download/check_service.h"
#include "server/notification_control.h"

namespace pellora {

class BackgroundThreads;

class WatchSession {
  public:
    // `config` is read by every check and by the server's control, and must outlive the session;
    // `threads` is where the checks run (the program's background threads when null).
    WatchSession(CliFront& front, AppConfiguration& config, CheckInputs inputs, std::string folder,
                 Logger logger, BackgroundThreads* threads = nullptr);
    ~WatchSession();
    WatchSession(const WatchSession&) = delete;
    WatchSession& operator=(const WatchSession&) = delete;

    // The service on; the notification server as the configuration asks (its start makes the
    // first check), or else the first check at once.
    void start();
    // The server off; a running check goes on until the caller ends it through `service`.
    void stop();

    // Whether the service switched itself off because the check's inputs were refused.
    bool stopped_itself() const { return stopped_itself_; }

    // While it holds, timer and notification checks are not started (a stop is under way).
    std::function<bool()> hold_checks;
    // Told after each check has been reported, before the timer is re-armed.
    std::function<void()> after_check;

    CliFront& front;
    CheckService service;
    NotificationServerControl control;
    AutoDownload automatic;

  private:
    AppConfiguration& config_;
    CheckInputs inputs_;
    std::string folder_;
    bool stopped_itself_ = false;
};

}  // namespace pellora
