#pragma once
// What a monitor reads of a running service: per watched box (its device address and box
// name) the checks' results and counts, and the notification receiver's counts; the healthy or
// failing decision of /healthz and the text of /metrics made from them. Thread-safe: the
// session feeds it on its thread, the status listener reads it on its own.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/check_outcome.h"
#include "server/http_server.h"
#include "server/status_server.h"
#include "support/logging_config.h"

namespace pellora {

// A point in time on both clocks: the steady one decides, the wall clock is shown.
struct HealthTime {
    std::chrono::steady_clock::time_point steady;
    std::chrono::system_clock::time_point wall;
    static HealthTime now();
};

struct BoxHealth {
    std::string device;  // the configured address
    std::string box;     // the configured name
    // The longer of the interval and the wait the device asked for at its last check.
    std::chrono::seconds interval{0};
    HealthTime watched_since;
    std::optional<HealthTime> last_check;
    bool last_check_ok = false;
    std::optional<HealthTime> last_success;
    std::string error;  // why the last check failed; empty when it did not
    std::uint64_t saved = 0;
    std::uint64_t failed = 0;
    std::uint64_t actions_failed = 0;
    std::optional<std::int64_t> pending;  // from the history's ledger, when it could be read
};

// Healthy while the box's last check succeeded within two of its intervals; a box that has not
// checked yet is healthy for two intervals after it began to be watched. A failed check makes
// it failing at once.
bool box_healthy(const BoxHealth& box, std::chrono::steady_clock::time_point now);

struct HealthSnapshot {
    std::vector<BoxHealth> boxes;  // in the order they began to be watched
    std::uint64_t notifications_received = 0;
    std::uint64_t notifications_refused = 0;
    std::uint64_t connections_accepted = 0;
    std::int64_t connections_open = 0;
};

// /healthz: 200 and "ok" while every box is healthy (no box: healthy), else 503 and "failing";
// a JSON body with each box.
StatusReply health_reply(const HealthSnapshot& snapshot, std::chrono::steady_clock::time_point now);
// /metrics in Prometheus' text format 0.0.4.
StatusReply metrics_reply(const HealthSnapshot& snapshot);
// A label value as the text format writes it: backslash, double quote and line feed escaped.
std::string prometheus_label_value(std::string_view value);

class ServiceHealth {
  public:
    // A box watched from `since`, whose checks come every `interval`; watching it again keeps
    // what it has and takes the interval.
    void watch_box(const std::string& device, const std::string& box, std::chrono::seconds interval,
                   HealthTime since = HealthTime::now());
    // How a check of `device` ended: counted for its box when that box is watched, else
    // ignored. A stopped check and a start refused because another check ran say nothing of
    // the box and change nothing but the interval.
    void record_check(const std::string& device, const CheckOutcome& outcome,
                      std::chrono::seconds interval, HealthTime at = HealthTime::now());
    // The receiver's counts, read at each snapshot.
    void set_receiver(std::shared_ptr<const ReceiverCounters> counters);

    HealthSnapshot snapshot() const;

  private:
    mutable std::mutex mutex_;
    std::vector<BoxHealth> boxes_;
    std::shared_ptr<const ReceiverCounters> receiver_;
};

// The pages the status listener serves of `health`, each box's pending documents read from
// the history in `history_file` (over a read-only connection of the listener's thread).
StatusPages health_pages(std::shared_ptr<const ServiceHealth> health,
                         std::filesystem::path history_file, Logger logger);

}  // namespace pellora
