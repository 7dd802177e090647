#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/app_config.h"
#include "server/http_server.h"
#include "support/logging_config.h"
#include "support/stop_token.h"

namespace pellora {

// What a front end supplies to the notification server's control: delays and a repeating timer
// on its own (GUI) thread, message boxes, and the check it runs.
class NotificationFrontEnd {
  public:
    virtual ~NotificationFrontEnd() = default;
    // Runs one automatic check `delay` from now on the front end's thread; `box_name_override`
    // (when not empty) replaces the entered box name, `server_triggered` labels the trigger.
    virtual void schedule_check(std::chrono::milliseconds delay,
                                const std::string& box_name_override, bool server_triggered) = 0;
    // Starts (or restarts) the repeating queue timer, which calls NotificationServerControl::
    // on_queue_tick on the front end's thread; stop_queue_timer ends it.
    virtual void start_queue_timer(std::chrono::milliseconds period) = 0;
    virtual void stop_queue_timer() = 0;
    // An error message box, shown without holding up the caller.
    virtual void show_error(const std::string& text, const std::string& caption) = 0;
};

// One run of a receiver, as the control sees it.
class NotificationReceiver {
  public:
    virtual ~NotificationReceiver() = default;
    virtual void start() = 0;  // throws AddressInUseError or std::exception
    virtual void stop() = 0;
    virtual bool is_alive() const = 0;
    virtual bool join(std::chrono::milliseconds timeout) = 0;
};

// The receiver's parameters, in the receiver's order.
struct ReceiverParameters {
    std::shared_ptr<DownloadRequestQueue> request_queue;
    StopTokenPtr stop_event;
    std::string protocol;
    std::string cert_file;
    std::string key_file;
    std::string host;
    int port = 0;
    std::string auth_token;
    std::string allowed_ip;
    bool enable_auth = true;
    long long max_queue_size = 0;
    std::shared_ptr<ReceiverCounters> counters;  // kept by the control over all runs
};

using ReceiverFactory =
    std::function<std::unique_ptr<NotificationReceiver>(const ReceiverParameters&)>;

// The real receiver (HTTPScanEventReceiver).
ReceiverFactory http_receiver_factory();

// Whether the server should run: the user's switch and the automatic-download service both on,
// and the automatic-download interface not hidden.
bool notification_server_enabled(const AppConfiguration& config);

// Keeps the scan-notification server in line with the configuration and turns its queue into
// checks, one at a time. Lives on the front end's thread; no wx. The queue outlives server runs.
class NotificationServerControl {
  public:
    NotificationServerControl(NotificationFrontEnd& front_end, Logger logger,
                              ReceiverFactory factory = http_receiver_factory());
    ~NotificationServerControl();  // stops a running server
    NotificationServerControl(const NotificationServerControl&) = delete;
    NotificationServerControl& operator=(const NotificationServerControl&) = delete;

    // The decision table: stop a server that should not run; (re)start one that should and
    // schedule a check 1000 ms later; with `force_sync`, schedule that check even when the
    // server stays off. `device_address` is the entered device address (may be empty; several
    // watched devices separated by commas).
    void update_state(const AppConfiguration& config, const std::string& device_address,
                      bool force_sync = false);
    // Starts a run unless one is running. Failures are logged and shown, never thrown.
    void start(const AppConfiguration& config, const std::string& device_address);
    // Stops the running server, waiting at most `wait` for its thread. Never fails.
    void stop(std::chrono::milliseconds wait = std::chrono::seconds(2));
    bool is_running() const;

    // One queue-timer tick: takes at most one entry, and only while no download runs, and
    // schedules its check 500 ms later.
    void on_queue_tick(bool download_in_progress);

    // One queue-timer tick while several boxes are watched: takes every entry, its box name
    // escaped, and hands each to `route` (which keeps each box's one check at a time).
    void on_queue_tick_routed(const std::function<void(const ScanRequest&)>& route);

    // The queue shared with the receiver; empty before the first start.
    std::shared_ptr<DownloadRequestQueue> queue() const { return queue_; }
    // What every run of the receiver counted (a monitor reads them from any thread).
    std::shared_ptr<const ReceiverCounters> counters() const { return counters_; }

    // The wall clock of the "Waiting..." line's rate limit; tests move it.
    void set_clock_for_testing(std::function<std::chrono::system_clock::time_point()> clock) {
        clock_ = std::move(clock);
    }

  private:
    NotificationFrontEnd& front_end_;
    Logger logger_;
    ReceiverFactory factory_;
    std::unique_ptr<NotificationReceiver> receiver_;
    StopTokenPtr stop_event_;
    std::shared_ptr<DownloadRequestQueue> queue_;
    std::shared_ptr<ReceiverCounters> counters_ = std::make_shared<ReceiverCounters>();
    std::int64_t queue_capacity_ = 0;
    std::function<std::chrono::system_clock::time_point()> clock_;
    std::optional<std::chrono::system_clock::time_point> last_wait_log_;
};

}  // namespace pellora
