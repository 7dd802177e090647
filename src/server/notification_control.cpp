#include "server/notification_control.h"

#include <algorithm>

#include "i18n/translation_v2.h"
#include "support/utils.h"

namespace pellora {

namespace {

constexpr std::chrono::milliseconds CHECK_AFTER_START{1000};
constexpr std::chrono::milliseconds CHECK_AFTER_DEQUEUE{500};
constexpr std::chrono::seconds WAIT_LOG_INTERVAL{10};

class HttpReceiver final : public NotificationReceiver {
  public:
    explicit HttpReceiver(const ReceiverParameters& p)
        : receiver_(p.request_queue, p.stop_event, p.protocol, p.cert_file, p.key_file, p.host,
                    p.port, p.auth_token, p.allowed_ip, p.enable_auth, p.max_queue_size,
                    p.counters) {}
    void start() override { receiver_.start(); }
    void stop() override { receiver_.stop(); }
    bool is_alive() const override { return receiver_.is_alive(); }
    bool join(std::chrono::milliseconds timeout) override { return receiver_.join(timeout); }

  private:
    HTTPScanEventReceiver receiver_;
};

}  // namespace

ReceiverFactory http_receiver_factory() {
    return [](const ReceiverParameters& p) { return std::make_unique<HttpReceiver>(p); };
}

bool notification_server_enabled(const AppConfiguration& config) {
    return config.settings.enable_scan_notification_server &&
           config.settings.auto_download_status_on && config.config.show_auto_download_ui;
}

NotificationServerControl::NotificationServerControl(NotificationFrontEnd& front_end, Logger logger,
                                                     ReceiverFactory factory)
    : front_end_(front_end),
      logger_(std::move(logger)),
      factory_(std::move(factory)),
      clock_([] { return std::chrono::system_clock::now(); }) {}

// Signals the run without joining it or calling the front end, unlike stop(). The token needs no
// null check because it is set whenever receiver_ is.
NotificationServerControl::~NotificationServerControl() {
    if (receiver_) {
        stop_event_->request_stop();
        receiver_->stop();
    }
}

// A receiver whose run ended on its own is still held here but counts as not running.
bool NotificationServerControl::is_running() const {
    return receiver_ && receiver_->is_alive();
}

void NotificationServerControl::update_state(const AppConfiguration& config,
                                             const std::string& device_address, bool force_sync) {
    const bool enabled = notification_server_enabled(config);
    const bool running = is_running();
    if (!enabled && running) {
        stop();
    } else if (enabled) {
        // start() returns early while a run is alive, so the old one is stopped first; otherwise
        // changed settings such as a new port would not take effect.
        if (running) {
            stop();
        }
        start(config, device_address);
        // Also reached when start() failed, since it reports its errors and returns normally.
        front_end_.schedule_check(CHECK_AFTER_START, "", false);
    } else if (force_sync) {
        front_end_.schedule_check(CHECK_AFTER_START, "", false);
    }
}

void NotificationServerControl::start(const AppConfiguration& config,
                                      const std::string& device_address) {
    if (is_running()) {
        logger_->debug("HTTP server is already running.");
        return;
    }
    stop();
    const auto& s = config.settings;
    const auto& c = config.config;
    std::string allowed;
    if (s.enable_notification_server_ip_filtering) {
        allowed = std::string(trim(device_address));
        if (allowed.empty()) {
            allowed = config.connection.last_ip;
        }
    }
    if (!queue_) {
        queue_ = std::make_shared<DownloadRequestQueue>();
        queue_capacity_ = c.http_server_max_queue_size;
    }
    ReceiverParameters p;
    p.request_queue = queue_;
    p.stop_event = std::make_shared<StopToken>();
    p.protocol = c.http_server_protocol;
    p.cert_file = c.https_cert_file;
    p.key_file = c.https_key_file;
    p.host = c.http_server_host;
    p.port = static_cast<int>(s.http_server_port);
    p.auth_token = s.http_auth_token;
    p.allowed_ip = allowed;
    p.enable_auth = c.enable_notification_server_auth;
    // The queue keeps the capacity it was made with; a larger size counts from the next start
    // of the program, when a new queue is made.
    p.max_queue_size = std::min(queue_capacity_, c.http_server_max_queue_size);
    p.counters = counters_;
    try {
        auto receiver = factory_(p);
        receiver->start();
        receiver_ = std::move(receiver);
        stop_event_ = p.stop_event;
    } catch (const AddressInUseError& e) {
        log_with_details(logger_, LogLevel::err,
                         fmt::format("Failed to start HTTP server: Port {} is already in use.",
                                     s.http_server_port),
                         e.what());
        front_end_.show_error(
            tr("The selected HTTP server port {port} is already in use. Please choose a "
               "different port.",
               fmt::arg("port", s.http_server_port)),
            _("Port Conflict"));
        return;
    } catch (const std::exception& e) {
        log_with_details(logger_, LogLevel::err,
                         fmt::format("Failed to start HTTP server: {}", e.what()), "");
        front_end_.show_error(e.what(), _("Failed to start HTTP server"));
        return;
    }
    front_end_.start_queue_timer(std::chrono::milliseconds(Config::HTTP_QUEUE_CHECK_INTERVAL_MS));
    logger_->info("{}", _("Notification server started successfully."));
}

void NotificationServerControl::stop(std::chrono::milliseconds wait) {
    if (!is_running()) {
        logger_->debug("HTTP server is not running.");
        // A run that ended on its own is forgotten too, so that the next start makes a new one.
        receiver_.reset();
        stop_event_.reset();
        return;
    }
    logger_->info("{}", _("Stopping notification server..."));
    stop_event_->request_stop();
    receiver_->stop();
    // A timeout is only logged; the receiver is released and the timer stopped all the same.
    if (!receiver_->join(wait)) {
        logger_->debug("The notification server thread did not end within {} ms.", wait.count());
    }
    receiver_.reset();
    stop_event_.reset();
    // Entries still queued stay there and are taken up once a later start restarts the timer.
    front_end_.stop_queue_timer();
    logger_->info("{}", _("Notification server stopped."));
}

void NotificationServerControl::on_queue_tick(bool download_in_progress) {
    try {
        // The queue is null until the first start.
        if (!queue_ || queue_->empty()) {
            return;
        }
        if (download_in_progress) {
            const auto now = clock_();
            // The first wait is logged at once, then the gap must exceed 10 seconds: after a line
            // at 0 s, a tick at exactly 10 s stays silent and one at 10.5 s logs. The entry
            // remains queued meanwhile.
            if (!last_wait_log_ || now - *last_wait_log_ > WAIT_LOG_INTERVAL) {
                logger_->debug(
                    "Download request queue has items, but a task is already in progress. "
                    "Waiting...");
                last_wait_log_ = now;
            }
            return;
        }
        // One entry per tick, so three queued names need at least three ticks. The result is
        // tested again because empty() and try_pop() are separate calls on a shared queue.
        const std::optional<std::string> popped = queue_->try_pop();
        if (!popped) {
            return;
        }
        // The name is the peer's text: from here on it goes into log lines and messages, so its
        // control characters are escaped once, here. No real box name holds any.
        const std::string box = escape_control_chars(*popped);
        logger_->info("Processing download request for box '{}' from HTTP queue.", box);
        front_end_.schedule_check(CHECK_AFTER_DEQUEUE, box, true);
    } catch (const std::exception& e) {
        log_with_details(logger_, LogLevel::err,
                         fmt::format("Error processing HTTP download queue: {}", e.what()), "");
    }
}

void NotificationServerControl::on_queue_tick_routed(
    const std::function<void(const ScanRequest&)>& route) {
    if (!queue_) {
        return;
    }
    while (std::optional<ScanRequest> popped = queue_->try_pop_request()) {
        try {
            // As above: the peer's text is escaped once, here.
            popped->box = escape_control_chars(popped->box);
            route(*popped);
        } catch (const std::exception& e) {
            log_with_details(logger_, LogLevel::err,
                             fmt::format("Error processing HTTP download queue: {}", e.what()), "");
        }
    }
}

}  // namespace pellora
