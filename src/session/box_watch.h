#pragma once
// One box a session watches besides its front end's own (a `[[watch]]` table): its own check
// service (one check at a time for this box), automatic-download timer, inputs, folder and
// configuration (templates, the actions it names), its PERSONAL rule and failures (each check's
// own), and one coalesced re-check for a notification that came while it was busy.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "download/auto_download.h"
#include "download/check_service.h"
#include "support/logging_config.h"
#include "support/owner_bound.h"
#include "support/ui_dispatcher.h"

namespace pellora {

class BackgroundThreads;
class SessionFrontEnd;

// Which box a check is about: its device's address and its name.
struct BoxIdentity {
    std::string device;
    std::string box;
};

// A box to watch besides the front end's own: its table, and what its checks use.
struct WatchedBox {
    WatchConfig config;
    CheckInputs inputs;  // the device and box of the table, and the box's PIN
    std::string folder;  // where its documents go (the table's, as a full path)
};

class BoxWatch final : private CheckFrontEnd, private AutoDownloadFrontEnd {
  public:
    // Where every check of the session ends: the box and its outcome, after the front end heard
    // it.
    using Ended = std::function<void(const BoxIdentity&, const CheckOutcome&)>;

    // `config` is the session's; this box keeps a copy with its own templates and actions.
    BoxWatch(SessionFrontEnd& front, WatchedBox box, const AppConfiguration& config,
             std::shared_ptr<UiDispatcher> dispatcher, Logger logger,
             CheckService::ClientFactory clients, BackgroundThreads* threads, CheckStores stores,
             Ended ended);
    ~BoxWatch() override;
    BoxWatch(const BoxWatch&) = delete;
    BoxWatch& operator=(const BoxWatch&) = delete;

    const BoxIdentity& identity() const { return identity_; }
    const WatchedBox& box() const { return box_; }
    const AppConfiguration& configuration() const { return config_; }
    CheckService& checks() { return service_; }
    const CheckService& checks() const { return service_; }
    AutoDownload& automatic() { return automatic_; }

    // Whether a notification from `sender` (an IPv4 address) naming `box` is this box's: the
    // same name, and the address the device's resolves to (looked up once, again after a
    // failure).
    bool matches(const std::string& sender, const std::string& box);

    // The automatic download on and the first check `first_check_after` from now.
    void start(std::chrono::milliseconds first_check_after);
    // A notification for this box: a server-triggered check 500 ms from now, or, while a check
    // runs or is about to, one re-check once it has ended (however many came meanwhile).
    void notified();
    bool recheck_pending() const { return recheck_pending_; }

    // Stops its checks and waits for them until `timeout`; from then on nothing reaches the
    // front end. True when all work has ended.
    bool shutdown(std::chrono::milliseconds timeout);

  private:
    void run_notified_check();

    // CheckFrontEnd: the calls passed on, told which box they are about.
    void show_progress(const std::string& text) override;
    void show_file_progress(const std::string& text, int percent) override;
    void document_saved(int check, const SavedDocument& document) override;
    void document_failed(int check, const FailedFile& file) override;
    void check_ended(const CheckOutcome& outcome) override;
    void check_finished() override;
    void ask_overwrite(const std::string& file_name,
                       std::function<void(OverwriteAnswer)> reply) override;
    void ask_trust_certificate(const std::string& address,
                               std::function<void(bool)> reply) override;

    // AutoDownloadFrontEnd: the box's timer is a chain of the front end's delayed calls.
    void arm_auto_timer(const TimerPlan& plan) override;
    void stop_auto_timer() override { ++timer_generation_; }
    CheckService::StartResult start_auto_check(CheckTrigger trigger,
                                               const std::string& box_name_override) override;
    void auto_download_stopped() override;
    void schedule_tick(int generation, std::chrono::milliseconds period);

    SessionFrontEnd& front_;
    WatchedBox box_;
    BoxIdentity identity_;
    AppConfiguration config_;
    Logger logger_;
    Ended ended_;
    OwnerBound owner_;
    CheckService service_;
    AutoDownload automatic_;
    std::optional<std::string> address_;  // the device's IPv4 address, once resolved
    int timer_generation_ = 0;
    bool check_scheduled_ = false;
    bool recheck_pending_ = false;
};

}  // namespace pellora
