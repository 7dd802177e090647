// From a printer's scan-completion notification to the document in the download folder, through
// the real receiver (HTTPS, generated certificate, address filter on), the notification control
// and the check service, without a window: this thread turns a headless front end's event loop
// as the GUI thread would. The device simulator holds a PERSONAL box with a PIN; each round it
// scans a 1 MiB document and notifies. Prints the latency's median and p95 against the designed
// floor, and where the time goes, taken from the receiver's log, the front end's hooks, the
// simulator's request log and the file's appearance.
//
//   build/bin/bench_notify_to_file [rounds=20]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <spdlog/sinks/base_sink.h>

#include "bench_support.h"
#include "cli/watch_session.h"
#include "device_sim.h"
#include "loopback.h"
#include "recording_front.h"
#include "support/fs_util.h"
#include "support/logging_config.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SystemClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;
using pellora::bench::file_sha256;

namespace {

constexpr const char* BOX = "bench";
constexpr const char* PIN = "1234";
constexpr std::size_t DOCUMENT_BYTES = 1 << 20;
// The designed floor: the queue is looked at once a second, the check starts 500 ms after the
// entry is taken, and listing plus transfer of a small document take about 0.2 s.
constexpr double GOAL_SECONDS = 1.7;
constexpr auto ROUND_LIMIT = 30s;

// When the receiver answered a notification: its "Response sent: 200 OK" line is written right
// after the reply.
class AnsweredSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<SystemClock::time_point> times() {
        std::lock_guard lock(mutex_);
        return times_;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view text(msg.payload.data(), msg.payload.size());
        if (msg.logger_name == "http_server" && text.starts_with("Response sent: 200 OK")) {
            times_.push_back(msg.time);
        }
    }
    void flush_() override {}

  private:
    std::vector<SystemClock::time_point> times_;
};

double seconds_between(SystemClock::time_point from, SystemClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

SystemClock::time_point from_epoch_seconds(double seconds) {
    return SystemClock::time_point(
        std::chrono::duration_cast<SystemClock::duration>(std::chrono::duration<double>(seconds)));
}

// Nearest-rank percentile.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * values.size()));
    return values[std::max<std::size_t>(rank, 1) - 1];
}

// One round's observed moments.
struct Round {
    SystemClock::time_point sent;       // just before the admin POST /scan
    SystemClock::time_point answered;   // the receiver's reply to the notification
    SystemClock::time_point taken;      // the queue tick took the entry (schedule_check)
    SystemClock::time_point started;    // the scheduled check started
    SystemClock::time_point listed;     // READ_NEW_DOCS reached the device
    SystemClock::time_point requested;  // the download request reached the device
    SystemClock::time_point appeared;   // the final name is in the folder
    double total = 0;                   // sent -> appeared, steady clock
};

int bench(int rounds) {
    pellora::test::Sandbox sandbox;
    auto answered_sink = std::make_shared<AnsweredSink>();
    pellora::add_root_sink(answered_sink);
    // The program's default level: the receiver's debug lines are part of its work.
    pellora::set_root_level(pellora::LogLevel::debug);

    pellora::test::DeviceSim sim{
        {"--box", std::string(BOX) + ":" + PIN + ":PERSONAL", "--log-level", "WARNING"}};
    const fs::path folder = sandbox.root() / "downloads";
    fs::create_directories(folder);

    pellora::AppConfiguration config;
    config.settings.enable_scan_notification_server = true;
    config.settings.auto_download_status_on = true;
    config.settings.enable_notification_server_ip_filtering = true;
    config.settings.http_server_port = pellora::test::free_port();
    config.settings.http_auth_token = "bench-token-0123456789abcdefghijklmnopqrstu";
    config.settings.open_download_folder_on_complete = false;
    config.config.http_server_protocol = "https";  // no cert.pem beside the sandbox's executable
    config.connection.last_ip = sim.host();

    pellora::test::RecordingFront front;
    pellora::WatchSession session{front,
                                  config,
                                  {sim.host(), BOX, PIN},
                                  pellora::path_to_utf8(folder),
                                  pellora::get_logger("download")};
    struct Shutdown {
        pellora::test::RecordingFront& front;
        pellora::WatchSession& session;
        ~Shutdown() {
            session.stop();
            session.service.shutdown(5s);
            while (front.loop.dispatcher()->run_one()) {
            }
        }
    } shutdown{front, session};
    pellora::NotificationServerControl& control = session.control;

    session.start();
    if (!control.is_running()) {
        throw std::runtime_error("the notification server did not start");
    }
    // The check 1000 ms after the start subscribes this PC with its port and token.
    if (!pellora::test::run_loop_until(
            front.loop, [&] { return front.checks_finished == 1; }, ROUND_LIMIT) ||
        sim.admin("GET", "/state")["subscriptions"].size() != 1) {
        throw std::runtime_error("the first check did not subscribe");
    }
    sim.admin("DELETE", "/requests");

    // Each notification comes at a random moment of the queue timer's period, as a printer's
    // would; back-to-back rounds would otherwise all hit the same phase.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> pause_ms(0, 999);
    std::vector<Round> results;
    for (int i = 1; i <= rounds; ++i) {
        pellora::test::run_loop_until(
            front.loop, [] { return false; }, std::chrono::milliseconds(pause_ms(rng)));
        char name[32];
        std::snprintf(name, sizeof name, "round-%02d.pdf", i);
        const fs::path target = folder / name;
        const int finished_before = front.checks_finished;
        const std::size_t scheduled_before = front.scheduled.size();
        const std::size_t starts_before = front.check_starts.size();

        Round r;
        std::string expected_sha;
        int notifications = 0;
        std::string scan_error;
        // The simulator is driven from another thread so that this one keeps turning the loop.
        r.sent = SystemClock::now();
        const auto sent_steady = SteadyClock::now();
        std::thread scanner([&] {
            try {
                const auto reply = sim.admin(
                    "POST", "/scan",
                    {{"box", BOX}, {"fileName", name}, {"size", DOCUMENT_BYTES}, {"notify", true}});
                expected_sha = reply["sha256"];
                notifications = reply["notifications"];
            } catch (const std::exception& e) {
                scan_error = e.what();
            }
        });
        std::error_code ec;
        const bool appeared = pellora::test::run_loop_until(
            front.loop,
            [&] {
                if (fs::exists(target, ec)) {
                    r.appeared = SystemClock::now();
                    r.total =
                        std::chrono::duration<double>(SteadyClock::now() - sent_steady).count();
                    return true;
                }
                return false;
            },
            ROUND_LIMIT);
        scanner.join();
        if (!scan_error.empty()) {
            throw std::runtime_error(scan_error);
        }
        if (!appeared || notifications != 1) {
            throw std::runtime_error(std::string(name) + " did not arrive within the limit; " +
                                     std::to_string(notifications) + " notification(s) sent");
        }
        // The next round starts only once this check has ended, so it never waits for it.
        if (!pellora::test::run_loop_until(
                front.loop, [&] { return front.checks_finished > finished_before; }, ROUND_LIMIT)) {
            throw std::runtime_error("the check did not end");
        }
        if (file_sha256(target) != expected_sha) {
            throw std::runtime_error(std::string(name) + " differs from the scanned document");
        }
        if (front.scheduled.size() != scheduled_before + 1 ||
            front.check_starts.size() != starts_before + 1 || front.ended.empty() ||
            front.ended.back().trigger != pellora::CheckTrigger::server) {
            throw std::runtime_error("expected exactly one server-triggered check per round");
        }
        r.taken = front.scheduled.back().at;
        r.started = front.check_starts.back();
        const auto answers = answered_sink->times();
        const auto answer = std::find_if(answers.begin(), answers.end(),
                                         [&](SystemClock::time_point t) { return t >= r.sent; });
        if (answer == answers.end()) {
            throw std::runtime_error("the receiver did not log its answer");
        }
        r.answered = *answer;
        bool listed = false, requested = false;
        for (const auto& q : sim.requests()) {
            const auto& body = q["body"];
            if (q["method"] == "POST" && body.is_object() &&
                body.value("operation", "") == "READ_NEW_DOCS") {
                r.listed = from_epoch_seconds(q["time"].get<double>());
                listed = true;
            } else if (q["method"] == "GET") {
                r.requested = from_epoch_seconds(q["time"].get<double>());
                requested = true;
            }
        }
        if (!listed || !requested) {
            throw std::runtime_error("the device saw no listing or no download request");
        }
        sim.admin("DELETE", "/requests");
        results.push_back(r);
    }

    auto column = [&](auto part) {
        std::vector<double> v;
        for (const Round& r : results) {
            v.push_back(part(r));
        }
        return v;
    };
    const auto totals = column([](const Round& r) { return r.total; });
    const double median = pellora::bench::median(totals);
    const double p95 = percentile(totals, 95);
    const double ratio = median / GOAL_SECONDS;

    std::printf(
        "notify_to_file: %d rounds, a %zu KiB document each; simulator -> HTTPS notification "
        "(generated certificate, IP filter on, bearer token) -> queue -> check of a PERSONAL box "
        "with PIN -> file\n",
        rounds, DOCUMENT_BYTES >> 10);
    std::printf(
        "  each notification at a random moment of the 1000 ms queue timer (pause of "
        "0-999 ms before it)\n");
    std::printf(
        "  notification sent -> final name in the folder: median %.3f s, p95 %.3f s, "
        "min %.3f s, max %.3f s\n",
        median, p95, *std::min_element(totals.begin(), totals.end()),
        *std::max_element(totals.begin(), totals.end()));
    std::printf(
        "  goal: median <= %.1f s (queue looked at once a second + 500 ms delay + 0.2 s); "
        "ratio median/%.1f s: %.3f %s\n",
        GOAL_SECONDS, GOAL_SECONDS, ratio, ratio <= 1.0 ? "OK" : "ABOVE GOAL");
    std::printf("  where the time goes (ms; median / p95 / max of each part on its own):\n");
    auto part = [&](const char* label, auto from, auto to) {
        const auto v =
            column([&](const Round& r) { return 1000.0 * seconds_between(r.*from, r.*to); });
        std::printf("    %-68s %7.1f / %7.1f / %7.1f\n", label, pellora::bench::median(v),
                    percentile(v, 95), *std::max_element(v.begin(), v.end()));
    };
    part("sent -> answered (scan, notification over TLS, queued)", &Round::sent, &Round::answered);
    part("(a) answered -> taken off the queue (queue tick latency)", &Round::answered,
         &Round::taken);
    part("(b) taken -> check started (the scheduled 500 ms delay)", &Round::taken, &Round::started);
    part("(c) check started -> download requested (listing, READ_NEW_DOCS)", &Round::started,
         &Round::requested);
    part("      of which: check started -> READ_NEW_DOCS at the device", &Round::started,
         &Round::listed);
    part("(d) download requested -> final name (transfer + rename)", &Round::requested,
         &Round::appeared);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const int rounds = argc > 1 ? std::stoi(argv[1]) : 20;
        if (rounds < 1) {
            throw std::invalid_argument("rounds must be at least 1");
        }
        return bench(rounds);
    } catch (const std::exception& e) {
        std::cerr << "notify_to_file: " << e.what() << "\n";
        return 1;
    }
}
