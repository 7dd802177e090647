// Start-up benchmark: time from launch until the main window is mapped on the X display, then
// the resident memory and the CPU time used while idle, for Pellora and for a bare wx program
// (the reference), alternating, in one run. Needs a display (run it under xvfb-run).
//
//   bench_startup_time <pellora> <reference> [runs]
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Sample {
    double shown_ms = 0;
    double rss_mb = 0;
    long idle_ticks = 0;
};

long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // Fields after the command name, which is in parentheses and may hold blanks.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) {
            utime = std::stol(field);
        } else if (i == 15) {
            stime = std::stol(field);
        }
    }
    return utime + stime;
}

double rss_mb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            double kb = 0;
            in >> kb;
            return kb / 1024.0;
        }
        std::string skip;
        std::getline(in, skip);
    }
    return 0;
}

bool is_pellora_window(Display* display, Window window) {
    char* name = nullptr;
    bool match = false;
    if (XFetchName(display, window, &name) != 0 && name != nullptr) {
        match = std::string(name) == "Pellora";
        XFree(name);
    }
    return match;
}

Sample run_once(const std::string& program, const fs::path& home) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "no display; run under xvfb-run\n");
        std::exit(2);
    }
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    // A pointer resting over a control would open its tooltip, which on a software-rendered
    // display loads Mesa's compiler into the process: park it in the corner.
    XWarpPointer(display, None, root, 0, 0, 0, 0, 0, 0);
    XSync(display, False);

    std::fflush(stdout);  // the child must not inherit unwritten output
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("HOME", home.c_str(), 1);
        if (std::freopen("/dev/null", "w", stdout) == nullptr ||
            std::freopen("/dev/null", "w", stderr) == nullptr) {
            _exit(127);
        }
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    Sample sample;
    const auto deadline = start + std::chrono::seconds(20);
    bool shown = false;
    while (!shown && Clock::now() < deadline) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify && is_pellora_window(display, event.xmap.window)) {
                shown = true;
                break;
            }
        }
        if (!shown) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    sample.shown_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!shown) {
        sample.shown_ms = -1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    sample.rss_mb = rss_mb(pid);
    const long before = cpu_ticks(pid);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    sample.idle_ticks = cpu_ticks(pid) - before;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    XCloseDisplay(display);
    return sample;
}

template <class F>
double median(const std::vector<Sample>& samples, F field) {
    std::vector<double> values;
    for (const Sample& s : samples) {
        values.push_back(static_cast<double>(field(s)));
    }
    return pellora::bench::median(std::move(values));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <pellora> <reference> [runs]\n", argv[0]);
        return 2;
    }
    const std::string pellora = argv[1];
    const std::string reference = argv[2];
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    const fs::path base =
        fs::temp_directory_path() / ("pellora-startup-" + std::to_string(getpid()));

    // The very first start in a fresh home creates the configuration, token and folders (and
    // the toolkit its per-user caches, which the reference pays for too).
    const Sample first = run_once(pellora, base / "first");
    const Sample first_ref = run_once(reference, base / "reference");
    std::printf(
        "first start (fresh home): pellora shown %.0f ms, idle RSS %.1f MB | reference "
        "%.0f ms, %.1f MB\n",
        first.shown_ms, first.rss_mb, first_ref.shown_ms, first_ref.rss_mb);

    std::vector<Sample> ours;
    std::vector<Sample> theirs;
    for (int i = 0; i < runs; ++i) {
        ours.push_back(run_once(pellora, base / "first"));  // a later start, as every day
        theirs.push_back(run_once(reference, base / "reference"));
        std::printf("run %d: pellora %.0f ms %.1f MB %ld ticks | reference %.0f ms %.1f MB\n",
                    i + 1, ours.back().shown_ms, ours.back().rss_mb, ours.back().idle_ticks,
                    theirs.back().shown_ms, theirs.back().rss_mb);
    }
    const double shown = median(ours, [](const Sample& s) { return s.shown_ms; });
    const double shown_ref = median(theirs, [](const Sample& s) { return s.shown_ms; });
    const double rss = median(ours, [](const Sample& s) { return s.rss_mb; });
    const double rss_ref = median(theirs, [](const Sample& s) { return s.rss_mb; });
    const double ticks = median(ours, [](const Sample& s) { return s.idle_ticks; });
    std::printf(
        "median time to window shown: pellora %.0f ms, bare wx %.0f ms, ratio %.2f "
        "(goal: pellora <= 400 ms)\n",
        shown, shown_ref, shown / shown_ref);
    std::printf("median idle RSS: pellora %.1f MB, bare wx %.1f MB, ratio %.2f (goal < 60 MB)\n",
                rss, rss_ref, rss / rss_ref);
    std::printf("median CPU while idle over 5 s: %.0f ticks (goal 0)\n", ticks);
    std::error_code ec;
    fs::remove_all(base, ec);
    return 0;
}
