/*
 * Keeps a record of how the checks of each watched box ended and turns it into the two replies a
 * monitor reads. watch_box adds an entry, record_check updates it after a check, and snapshot
 * copies the whole record; all three take the same mutex. A box has to be added before its checks
 * count, since record_check ignores unknown ones. health_reply and metrics_reply work on the copy
 * alone, so they need no lock. health_pages binds them into callbacks and, for the metrics, first
 * fills in the pending counts from the download history.
 */
#include "session/service_health.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "download/history.h"
#include "support/platform/system.h"

namespace pellora {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Finding nothing new counts as success, so a box that nobody scans to stays healthy.
bool check_succeeded(CheckStatus status) {
    return status == CheckStatus::completed || status == CheckStatus::nothing_new;
}

// A start refused because another check ran, or a check stopped on the way: neither says how
// the box is.
bool says_nothing(const CheckOutcome& outcome) {
    // Any other not_started outcome, with a different failure kind or with no failure at all, is
    // recorded as a failed check.
    return outcome.status == CheckStatus::stopped ||
           (outcome.status == CheckStatus::not_started && outcome.failure &&
            outcome.failure->kind == FailureKind::skipped);
}

// Takes the first reason there is: the failure's own text, then the log line of refused inputs,
// then the bare name of the status.
std::string why_failed(const CheckOutcome& outcome) {
    if (outcome.failure && !outcome.failure->text.empty()) {
        return outcome.failure->text;
    }
    if (outcome.refused_inputs) {
        return outcome.refused_inputs->log_line;
    }
    return check_status_name(outcome.status);
}

std::string utc_text(std::chrono::system_clock::time_point when) {
    // The Z below is a literal, so the parts must be in UTC. tm_year counts from 1900 and tm_mon
    // from 0: 125 and 0 print as 2025-01.
    const std::tm tm = broken_down_time(std::chrono::system_clock::to_time_t(when), true);
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A double keeps the fraction of a second, which the metrics print with three decimals.
double unix_seconds(std::chrono::system_clock::time_point when) {
    return std::chrono::duration<double>(when.time_since_epoch()).count();
}

nlohmann::ordered_json time_or_null(const std::optional<HealthTime>& t) {
    // Both arms are made JSON values so that the conditional has one type. A missing time shows as
    // null; its key does not vanish.
    return t ? nlohmann::ordered_json(utc_text(t->wall)) : nlohmann::ordered_json(nullptr);
}

// One metric family: its HELP and TYPE lines, then a sample per box (or one without labels).
class MetricsText {
  public:
    // Must come before the family's samples, which reuse the name. Only the pointer is kept, so
    // the name has to outlive the samples; the callers here pass string literals.
    void family(const char* name, const char* type, const char* help) {
        out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
        name_ = name;
    }
    void box_sample(const BoxHealth& b, const std::string& value) {
        // Doubled braces are fmt's escape for a single one. A sample for device a and box b with
        // value 3 reads name{device="a",box="b"} 3.
        out_ += fmt::format("{}{{device=\"{}\",box=\"{}\"}} {}\n", name_,
                            prometheus_label_value(b.device), prometheus_label_value(b.box), value);
    }
    void sample(const std::string& value) { out_ += fmt::format("{} {}\n", name_, value); }
    // Moves the text out, so this is the last call on the object.
    std::string take() { return std::move(out_); }

  private:
    std::string out_;
    const char* name_ = "";
};

}  // namespace

HealthTime HealthTime::now() {
    return {std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
}

bool box_healthy(const BoxHealth& box, SteadyTime now) {
    // With an interval of 900 s the window is 1800 s: a success exactly 1800 s old still counts,
    // an older one does not.
    const auto window = 2 * box.interval;
    // Stopped and skipped checks leave last_check empty, so a box that has had no others turns
    // failing once this first window has passed.
    if (!box.last_check) {
        return now - box.watched_since.steady <= window;
    }
    // last_check_ok is tested apart from the age, so a failed check counts at once even if a
    // success lies well within the window.
    return box.last_check_ok && box.last_success && now - box.last_success->steady <= window;
}

// The caller passes the time in, so all boxes are judged at the same moment.
StatusReply health_reply(const HealthSnapshot& snapshot, SteadyTime now) {
    bool all_healthy = true;
    nlohmann::ordered_json boxes = nlohmann::ordered_json::array();
    for (const BoxHealth& b : snapshot.boxes) {
        const bool healthy = box_healthy(b, now);
        all_healthy = all_healthy && healthy;
        // ordered_json writes the keys in the order given here.
        nlohmann::ordered_json e{{"device", b.device},
                                 {"box", b.box},
                                 {"status", healthy ? "ok" : "failing"},
                                 {"interval_seconds", b.interval.count()},
                                 {"last_check", time_or_null(b.last_check)},
                                 {"last_success", time_or_null(b.last_success)}};
        // A box that is failing only because its last success is too old has no error key: that
        // success cleared the text.
        if (!b.error.empty()) {
            e["error"] = b.error;
        }
        boxes.push_back(std::move(e));
    }
    const nlohmann::ordered_json body{{"status", all_healthy ? "ok" : "failing"},
                                      {"boxes", std::move(boxes)}};
    // Outside text (a device's reason) may hold bytes that are not UTF-8: replaced, not thrown.
    return {all_healthy ? 200 : 503, "application/json",
            body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"};
}

// Goes byte by byte, which leaves UTF-8 intact, since no byte of a multi-byte character equals one
// of the three escaped ones. For example, a"b becomes a\"b.
std::string prometheus_label_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

StatusReply metrics_reply(const HealthSnapshot& snapshot) {
    MetricsText m;
    // Loops over the boxes once per family, not the other way round, because the text format wants
    // all samples of a family together under its HELP and TYPE lines.
    const auto per_box = [&](const char* name, const char* type, const char* help,
                             const auto& value_of) {
        m.family(name, type, help);
        for (const BoxHealth& b : snapshot.boxes) {
            // No value means no sample for that box, which a monitor can tell apart from a real 0.
            if (const std::optional<std::string> v = value_of(b)) {
                m.box_sample(b, *v);
            }
        }
    };
    // Wrapped in an optional to fit per_box, though a count is always there.
    const auto count = [](std::uint64_t n) {
        return std::optional<std::string>(std::to_string(n));
    };
    per_box("pellora_documents_saved_total", "counter", "Documents the box's checks saved.",
            [&](const BoxHealth& b) { return count(b.saved); });
    per_box("pellora_documents_failed_total", "counter",
            "Documents the box's checks did not save (each failed try).",
            [&](const BoxHealth& b) { return count(b.failed); });
    // Left out for a box whose pending count is unset, which happens when the history could not be
    // read or no file was named.
    per_box("pellora_documents_pending", "gauge",
            "Documents the device offered that no check has saved or is fetching now.",
            [](const BoxHealth& b) -> std::optional<std::string> {
                return b.pending ? std::optional(std::to_string(*b.pending)) : std::nullopt;
            });
    // Moves on failed checks too; the next family moves on successes alone.
    per_box("pellora_last_check_timestamp_seconds", "gauge",
            "When the box's last check ended, in seconds since 1970.",
            [](const BoxHealth& b) -> std::optional<std::string> {
                return b.last_check
                           ? std::optional(fmt::format("{:.3f}", unix_seconds(b.last_check->wall)))
                           : std::nullopt;
            });
    per_box("pellora_last_success_timestamp_seconds", "gauge",
            "When the box's last successful check ended, in seconds since 1970.",
            [](const BoxHealth& b) -> std::optional<std::string> {
                return b.last_success ? std::optional(fmt::format(
                                            "{:.3f}", unix_seconds(b.last_success->wall)))
                                      : std::nullopt;
            });
    per_box("pellora_check_interval_seconds", "gauge",
            "The box's interval between checks (the device's longer wait when it asked for one).",
            [](const BoxHealth& b) { return std::optional(std::to_string(b.interval.count())); });
    per_box("pellora_actions_failed_total", "counter",
            "After-download actions that failed for the box's documents.",
            [&](const BoxHealth& b) { return count(b.actions_failed); });
    // From here on the values belong to the one receiver, so they carry no labels. They stay 0
    // while no receiver counters are set.
    m.family("pellora_notifications_received_total", "counter",
             "Scan notifications (POST requests) the receiver handled.");
    m.sample(std::to_string(snapshot.notifications_received));
    m.family("pellora_notifications_refused_total", "counter",
             "Scan notifications the receiver refused (any answer but 200).");
    m.sample(std::to_string(snapshot.notifications_refused));
    m.family("pellora_receiver_connections_total", "counter",
             "Connections the notification receiver accepted.");
    m.sample(std::to_string(snapshot.connections_accepted));
    m.family("pellora_receiver_connections_open", "gauge",
             "Connections the notification receiver serves now.");
    m.sample(std::to_string(snapshot.connections_open));
    return {200, "text/plain; version=0.0.4; charset=utf-8", m.take()};
}

void ServiceHealth::watch_box(const std::string& device, const std::string& box,
                              std::chrono::seconds interval, HealthTime since) {
    std::lock_guard lock(mutex_);
    for (BoxHealth& b : boxes_) {
        if (b.device == device && b.box == box) {
            // Counts and watched_since stay as they were, so watching a box again does not restart
            // its first healthy window.
            b.interval = interval;
            return;
        }
    }
    BoxHealth b;
    b.device = device;
    b.box = box;
    b.interval = interval;
    b.watched_since = since;
    boxes_.push_back(std::move(b));
}

void ServiceHealth::record_check(const std::string& device, const CheckOutcome& outcome,
                                 std::chrono::seconds interval, HealthTime at) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(boxes_.begin(), boxes_.end(), [&](const BoxHealth& b) {
        return b.device == device && b.box == outcome.box;
    });
    if (it == boxes_.end()) {
        return;
    }
    BoxHealth& b = *it;
    b.interval = interval;
    // The counts are added before the says_nothing test: a check stopped after saving 3 documents
    // still adds 3, while the last check, its result and the error stay untouched.
    b.saved += outcome.saved.size();
    b.failed += outcome.failed.size();
    b.actions_failed += static_cast<std::uint64_t>(
        std::count_if(outcome.handoffs.begin(), outcome.handoffs.end(),
                      [](const auto& h) { return h.outcome == HandoffResult::Outcome::failed; }));
    if (says_nothing(outcome)) {
        return;
    }
    b.last_check = at;
    b.last_check_ok = check_succeeded(outcome.status);
    if (b.last_check_ok) {
        // Takes the same time as last_check. A later failure leaves it alone, so the page keeps
        // showing when the box last worked.
        b.last_success = at;
        b.error.clear();
    } else {
        b.error = why_failed(outcome);
    }
}

void ServiceHealth::set_receiver(std::shared_ptr<const ReceiverCounters> counters) {
    std::lock_guard lock(mutex_);
    receiver_ = std::move(counters);
}

HealthSnapshot ServiceHealth::snapshot() const {
    std::lock_guard lock(mutex_);
    HealthSnapshot s;
    // A copy, so the pages can be built, and the history read, after the lock is released.
    s.boxes = boxes_;
    if (receiver_) {
        // Each counter is loaded on its own, so the four numbers may stem from slightly different
        // moments.
        s.notifications_received = receiver_->notifications_received.load();
        s.notifications_refused = receiver_->notifications_refused.load();
        s.connections_accepted = receiver_->connections_accepted.load();
        s.connections_open = receiver_->connections_open.load();
    }
    return s;
}

StatusPages health_pages(std::shared_ptr<const ServiceHealth> health,
                         std::filesystem::path history_file, Logger logger) {
    // The listener's one thread calls the pages; the history is opened once it exists.
    struct Ledger {
        std::filesystem::path file;
        Logger logger;
        std::unique_ptr<History> history;
        void fill(HealthSnapshot& s) {
            std::string error;
            // Tried again at each metrics request until the history opens, then kept open for the
            // later ones.
            if (!history && !file.empty()) {
                history = History::read(file, logger, error);
            }
            // No history yet: nothing was offered.
            const bool none_yet = !history && !file.empty() && error.empty();
            // Three cases: an open history gives the real number, no history and no error gives 0,
            // and an error or an empty path leaves pending unset.
            for (BoxHealth& b : s.boxes) {
                if (history) {
                    b.pending = static_cast<std::int64_t>(history->pending(b.device, b.box).size());
                } else if (none_yet) {
                    b.pending = 0;
                }
            }
        }
    };
    // Shared, so that copies of the metrics callback use one open history.
    auto ledger = std::make_shared<Ledger>(Ledger{std::move(history_file), std::move(logger), {}});
    StatusPages pages;
    // Holding the shared pointer keeps the record alive as long as the pages. This page never
    // touches the history.
    pages.health = [health] {
        return health_reply(health->snapshot(), std::chrono::steady_clock::now());
    };
    pages.metrics = [health, ledger] {
        HealthSnapshot s = health->snapshot();
        // Changes the local snapshot only; the pending counts never enter the shared record.
        ledger->fill(s);
        return metrics_reply(s);
    };
    return pages;
}

}  // namespace pellora
