// Many boxes in one watch: SIMULATORS device simulators on 127.0.0.1 ... 127.0.0.N, each
// notifying from its own address, with BOXES_PER boxes each, all served by one WatchSession
// (one notification server, one BoxWatch a box). Each round scans a small document into the
// next box in turn and notifies; the time from the scan to the file in that box's folder is
// taken, and its median set against a session that watches one box (the same path with one
// BoxWatch, measured in the same run). Then the process's peak memory (VmHWM) and its idle
// wake-ups a second (context switches of all its threads over a quiet while).
//
//   build/bin/bench_watch_boxes [simulators=20] [boxes_per_simulator=10] [rounds=200]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto ROUND_LIMIT = 30s;
constexpr auto IDLE_FOR = 10s;

long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string word;
    while (in >> word) {
        if (word == key) {
            long kib = 0;
            in >> kib;
            return kib;
        }
    }
    return -1;
}

// Context switches of every thread of this process so far.
long long context_switches() {
    long long total = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "status");
        std::string key;
        while (in >> key) {
            if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
                long long n = 0;
                in >> n;
                total += n;
            }
        }
    }
    return total;
}

struct Printer {
    std::unique_ptr<pellora::test::DeviceSim> sim;
    std::string host;  // its own loopback address and port
};

// One session over `printers`' boxes: each round a document into the next box, notified; the
// seconds from the scan to the file, per round.
std::vector<double> run(const std::vector<Printer>& printers, int boxes_per, int rounds,
                        const fs::path& folder_root) {
    pellora::AppConfiguration config;
    config.settings.enable_scan_notification_server = true;
    config.settings.auto_download_status_on = true;
    config.settings.enable_notification_server_ip_filtering = true;
    config.settings.http_server_port = pellora::test::free_port();
    config.settings.http_auth_token = "bench-token-0123456789abcdefghijklmnopqrstu";
    config.settings.open_download_folder_on_complete = false;
    config.settings.auto_download_interval_minutes = 60;
    config.config.http_server_protocol = "http";
    config.config.delay_between_files_seconds = 0;

    pellora::test::RecordingFront front;
    pellora::WatchSession session{front, config, {}, "", pellora::get_logger("download")};
    session.session.set_front_box_watched(false);
    struct Box {
        std::size_t printer;
        std::string name;
        fs::path folder;
    };
    std::vector<Box> boxes;
    for (std::size_t p = 0; p < printers.size(); ++p) {
        for (int b = 0; b < boxes_per; ++b) {
            Box box{p, "box" + std::to_string(b),
                    folder_root / ("p" + std::to_string(p)) / ("box" + std::to_string(b))};
            fs::create_directories(box.folder);
            pellora::WatchedBox w;
            w.config.device = printers[p].host;
            w.config.box = box.name;
            w.inputs = {printers[p].host, box.name, ""};
            w.folder = pellora::path_to_utf8(box.folder);
            session.session.add_box(std::move(w));
            boxes.push_back(std::move(box));
        }
    }
    struct Shutdown {
        pellora::test::RecordingFront& front;
        pellora::WatchSession& session;
        ~Shutdown() {
            session.stop();
            session.session.shutdown(5s);
            while (front.loop.dispatcher()->run_one()) {
            }
        }
    } shutdown{front, session};

    session.start();
    if (!session.control.is_running()) {
        throw std::runtime_error("the notification server did not start");
    }
    // Every box's first check subscribes this PC with the box's device.
    if (!pellora::test::run_loop_until(
            front.loop, [&] { return front.checks_finished >= static_cast<int>(boxes.size()); },
            120s)) {
        throw std::runtime_error("the first checks did not end");
    }

    std::mt19937 rng(20261231);
    std::uniform_int_distribution<int> pause_ms(0, 999);
    std::vector<double> totals;
    for (int i = 0; i < rounds; ++i) {
        const Box& box = boxes[static_cast<std::size_t>(i) % boxes.size()];
        pellora::test::run_loop_until(
            front.loop, [] { return false; }, std::chrono::milliseconds(pause_ms(rng)));
        const std::string name = "round-" + std::to_string(i) + ".pdf";
        const fs::path target = box.folder / name;
        std::string error;
        const auto sent = SteadyClock::now();
        const auto& sim = *printers[box.printer].sim;
        std::thread scanner([&] {
            try {
                sim.admin(
                    "POST", "/scan",
                    {{"box", box.name}, {"fileName", name}, {"size", 65536}, {"notify", true}});
            } catch (const std::exception& e) {
                error = e.what();
            }
        });
        double total = 0;
        std::error_code ec;
        const bool appeared = pellora::test::run_loop_until(
            front.loop,
            [&] {
                if (fs::exists(target, ec)) {
                    total = std::chrono::duration<double>(SteadyClock::now() - sent).count();
                    return true;
                }
                return false;
            },
            ROUND_LIMIT);
        scanner.join();
        if (!error.empty() || !appeared) {
            throw std::runtime_error(name + " did not arrive in " + box.name + ": " + error);
        }
        totals.push_back(total);
    }
    {
        // Quiet: no scans, the timers an hour away; the loop turns as watch's does.
        // The loop sleeps until its next call as watch's does (no polling of a condition).
        bool over = false;
        front.loop.call_later(std::chrono::duration_cast<std::chrono::milliseconds>(IDLE_FOR),
                              [&over] { over = true; });
        const long long before = context_switches();
        const auto from = SteadyClock::now();
        front.loop.run_until([&over] { return over; });
        const double seconds = std::chrono::duration<double>(SteadyClock::now() - from).count();
        std::printf(
            "  idle, %zu box(es): %.2f wake-ups a second over %.0f s (all threads' "
            "context switches; goal at most 1)\n",
            boxes.size(), static_cast<double>(context_switches() - before) / seconds, seconds);
    }
    return totals;
}

std::vector<Printer> start_printers(int count, int boxes_per) {
    std::vector<Printer> printers;
    for (int p = 0; p < count; ++p) {
        const std::string address = "127.0.0." + std::to_string(p + 1);
        std::vector<std::string> args{"--host",          address, "--notify-from", address,
                                      "--notify-scheme", "http",  "--log-level",   "WARNING"};
        for (int b = 0; b < boxes_per; ++b) {
            args.push_back("--box");
            args.push_back("box" + std::to_string(b) + "::PERSONAL");
        }
        auto sim = std::make_unique<pellora::test::DeviceSim>(args);
        const std::string host = address + ":" + std::to_string(sim->port());
        printers.push_back({std::move(sim), host});
    }
    return printers;
}

int bench(int simulators, int boxes_per, int rounds) {
    pellora::test::Sandbox sandbox;
    pellora::set_root_level(pellora::LogLevel::info);
    const auto started = SteadyClock::now();

    const std::vector<Printer> one = start_printers(1, 1);
    const std::vector<double> single = run(one, 1, std::min(rounds, 20), sandbox.root() / "one");
    const std::vector<Printer> many = start_printers(simulators, boxes_per);
    const std::vector<double> several = run(many, boxes_per, rounds, sandbox.root() / "many");

    const double one_median = pellora::bench::median(single);
    const double many_median = pellora::bench::median(several);
    std::printf(
        "watch_boxes: %d simulators x %d boxes in one watch session, %d rounds, a "
        "64 KiB document into the next box each round, notified over HTTP from the "
        "simulator's own address (IP filter on)\n",
        simulators, boxes_per, rounds);
    std::printf("  scan -> file, one box:  median %.3f s (%zu rounds)\n", one_median,
                single.size());
    std::printf("  scan -> file, %d boxes: median %.3f s (%zu rounds)\n", simulators * boxes_per,
                many_median, several.size());
    std::printf("  ratio many/one: %.3f\n", many_median / one_median);
    std::printf("  peak memory (VmHWM): %.1f MB (goal under 100)\n",
                static_cast<double>(status_kib("VmHWM:")) / 1024.0);
    std::printf("  whole run: %.0f s\n",
                std::chrono::duration<double>(SteadyClock::now() - started).count());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const int simulators = argc > 1 ? std::stoi(argv[1]) : 20;
        const int boxes_per = argc > 2 ? std::stoi(argv[2]) : 10;
        const int rounds = argc > 3 ? std::stoi(argv[3]) : 200;
        if (simulators < 1 || simulators > 200 || boxes_per < 1 || rounds < 1) {
            throw std::invalid_argument("simulators 1-200, boxes and rounds at least 1");
        }
        return bench(simulators, boxes_per, rounds);
    } catch (const std::exception& e) {
        std::cerr << "watch_boxes: " << e.what() << "\n";
        return 1;
    }
}
