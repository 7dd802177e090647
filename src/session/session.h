#pragma once
// One running Pellora, whatever shows it: the check service (and the history, {seq}'s counter
// and the pinned keys its checks share), the automatic download, the notification server's
// control and the credential store, wired to each other once, here. A
// front end (the window, `pellora-cli watch`) gives it timers, a delay, the check's inputs and
// a way to show results, and adapts what it hears to its controls or its terminal.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/app_config.h"
#include "download/auto_download.h"
#include "download/check_service.h"
#include "server/notification_control.h"
#include "session/box_watch.h"
#include "session/service_health.h"
#include "support/logging_config.h"
#include "support/owner_bound.h"
#include "support/platform/credential_store.h"
#include "support/ui_dispatcher.h"

namespace pellora {

class BackgroundThreads;

// What a front end gives a Session. Every call comes on the front end's (GUI) thread.
class SessionFrontEnd : public CheckFrontEnd {
  public:
    // The automatic-download timer: Session::on_auto_timer after `plan.period_ms`, and every
    // period after that until it is armed again or stopped.
    virtual void arm_auto_timer(const TimerPlan& plan) = 0;
    virtual void stop_auto_timer() = 0;
    // The notification queue's repeating timer: Session::on_queue_timer every `period`.
    virtual void start_queue_timer(std::chrono::milliseconds period) = 0;
    virtual void stop_queue_timer() = 0;
    // Runs `call` once, `delay` from now. The session binds it to its own life.
    virtual void call_later(std::chrono::milliseconds delay, std::function<void()> call) = 0;
    // The inputs and folder of checks (a window's fields, the service's configured box).
    virtual CheckInputs check_inputs() = 0;
    virtual std::string download_folder() = 0;
    // A check is about to be asked for (a window stores the PIN it is about to use), and has
    // been, started or not (controls follow the service's state).
    virtual void before_check() {}
    virtual void after_check_request() {}
    // The automatic download switched itself off (an automatic check's inputs could not be
    // used): store the setting and show it.
    virtual void auto_download_stopped() = 0;
    // The notification server could not start; shown without holding up the caller.
    virtual void show_server_error(const Notice& notice) = 0;
    // False while timer and notification checks must not start (a stop is under way).
    virtual bool may_start_checks() { return true; }
    // The check calls that follow (progress, documents, questions, the outcome, the end) are
    // about this box's check, until the next about_box; told before each when the session
    // watches several boxes, and for the front end's own box too.
    virtual void about_box(const BoxIdentity& box) { (void)box; }
    // An automatic check found a box it may not download from (not PERSONAL): told once per
    // device and box for the session's life, with the words to show; the front end decides
    // what follows (the window goes on; `pellora-cli watch` ends).
    virtual void box_not_allowed(const std::string& device, const std::string& box,
                                 const std::string& text) {
        (void)device;
        (void)box;
        (void)text;
    }
};

class Session final : private CheckFrontEnd,
                      private AutoDownloadFrontEnd,
                      private NotificationFrontEnd {
  public:
    struct Options {
        CheckService::ClientFactory clients;           // the HTTPS device client when empty
        BackgroundThreads* threads = nullptr;          // the program's background threads when null
        ReceiverFactory receivers;                     // the real receiver when empty
        std::shared_ptr<CredentialStore> credentials;  // the system's store when null
        Logger server_logger;                          // the session's logger when null
        CheckStores stores;                            // what is left empty is the data folder's
    };

    // `config` is read by every check and by the server's control, and must outlive the session;
    // `auto_on` is the stored state of the automatic download (its timer waits for rearm()).
    Session(SessionFrontEnd& front, std::shared_ptr<UiDispatcher> dispatcher,
            AppConfiguration& config, bool auto_on, Logger logger, Options options);
    Session(SessionFrontEnd& front, std::shared_ptr<UiDispatcher> dispatcher,
            AppConfiguration& config, bool auto_on, Logger logger)
        : Session(front, std::move(dispatcher), config, auto_on, std::move(logger), Options{}) {}
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    CheckService& checks() { return service_; }
    const CheckService& checks() const { return service_; }
    AutoDownload& automatic() { return automatic_; }
    NotificationServerControl& notifications() { return control_; }
    // Where PINs and secrets are kept: the store the options named, or the system's, made on
    // first use (a service that never needs it never opens it).
    const std::shared_ptr<CredentialStore>& credentials();
    // The download history, {seq}'s counter and the pinned keys every check of the session
    // shares.
    const CheckStores& stores() const { return service_.stores(); }
    // What a monitor reads of the session's watched boxes and of the receiver.
    const std::shared_ptr<ServiceHealth>& health() const { return health_; }

    // A check of the front end's inputs: the user's own (manual) or one by the automatic rules
    // (automatic, or server-triggered for `box` when given).
    CheckService::StartResult check(CheckTrigger trigger, const std::string& box = "");

    // The notification server in line with the configuration and the entered device address;
    // with `force_sync`, a check follows even when the server stays off.
    void update_notifications(bool force_sync = false);

    // The front end's timers fired.
    void on_auto_timer();
    void on_queue_timer();

    // Several boxes (the command line's `[[watch]]` tables): each added box is watched by its
    // own BoxWatch beside the front end's box, and all share the one notification server, which
    // then routes each notification by its sender's address and box name. Add them before
    // update_notifications.
    BoxWatch& add_box(WatchedBox box);
    const std::vector<std::unique_ptr<BoxWatch>>& boxes() const { return boxes_; }
    // Whether the front end's own box is watched (its timer and notifications); off when the
    // added boxes are all there is.
    void set_front_box_watched(bool watched) { front_box_watched_ = watched; }
    bool front_box_watched() const { return front_box_watched_; }
    // The added boxes' automatic download on, with their first checks spread out a little.
    void start_boxes();
    // A check runs for any box.
    bool any_busy() const;
    // Notifications that named no watched box and were dropped, in this session.
    std::uint64_t notifications_refused() const { return notifications_refused_; }

    // The server stopped, every check stopped and waited for until `timeout`; from then on
    // nothing reaches the front end. True when all work has ended.
    bool shutdown(std::chrono::milliseconds timeout);

  private:
    // CheckFrontEnd: the service's calls, passed on; a finished check re-arms the timer.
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

    // AutoDownloadFrontEnd
    void arm_auto_timer(const TimerPlan& plan) override;
    void stop_auto_timer() override;
    CheckService::StartResult start_auto_check(CheckTrigger trigger,
                                               const std::string& box_name_override) override;
    void auto_download_stopped() override;

    // NotificationFrontEnd: a notification's check is one call inside the session.
    void schedule_check(std::chrono::milliseconds delay, const std::string& box_name_override,
                        bool server_triggered) override;
    void start_queue_timer(std::chrono::milliseconds period) override;
    void stop_queue_timer() override;
    void show_error(const std::string& text, const std::string& caption) override;

    // The one place a box's check outcome reaches the health record.
    void note_health(const BoxIdentity& box, const CheckOutcome& outcome);
    // The configured interval of automatic checks, at least a minute.
    std::chrono::seconds check_interval() const;
    // Where every box's check ends, the front end's own included: one place to hook.
    void box_check_ended(const BoxIdentity& box, const CheckOutcome& outcome);
    // A notification taken from the queue while several boxes are watched.
    void route(const ScanRequest& request);
    // The front end's box: a server-triggered check of `box` 500 ms from now, or one re-check
    // after the running one.
    void notify_front_box(const std::string& box);
    BoxIdentity front_identity() const;
    // The device addresses the notification server lets notify, separated by commas.
    std::string watched_devices();

    SessionFrontEnd& front_;
    AppConfiguration& config_;
    // The device and box pairs already told as not allowed.
    std::set<std::pair<std::string, std::string>> not_allowed_told_;
    Logger logger_;
    std::shared_ptr<CredentialStore> credentials_;
    OwnerBound owner_;
    CheckService service_;
    AutoDownload automatic_;
    NotificationServerControl control_;
    std::shared_ptr<ServiceHealth> health_ = std::make_shared<ServiceHealth>();
    // What the added boxes are made with.
    std::shared_ptr<UiDispatcher> dispatcher_;
    CheckService::ClientFactory clients_;
    BackgroundThreads* threads_;
    std::vector<std::unique_ptr<BoxWatch>> boxes_;
    bool front_box_watched_ = true;
    std::string front_box_;                    // the box of the front end's newest check
    std::optional<std::string> front_sender_;  // its device's IPv4 address, once resolved
    bool front_check_scheduled_ = false;
    std::optional<std::string> front_recheck_;  // the box of a re-check owed
    std::uint64_t notifications_refused_ = 0;
};

}  // namespace pellora
