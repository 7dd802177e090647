// Idle cost of the long-running front ends: `pellora-cli watch` with the notification server
// on and the window, each left alone for a while after a first check that finds nothing.
// Prints, per process, processor ticks and context switches (all threads) per second; the
// goal is 0 ticks and at most one wake-up a second for `watch`, and 0 ticks for the window.
// The window needs a display (run under xvfb-run); without one only `watch` is measured.
//
//   bench_idle <pellora-cli> <pellora> [seconds, default 60]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "device_sim.h"

namespace fs = std::filesystem;

namespace {

struct Counters {
    long ticks = 0;
    std::map<std::string, long> switches;  // per thread
};

// Context switches made between two readings: a thread that ended meanwhile is left out (its
// last figure is gone with it), one that began counts from zero.
long switches_between(const Counters& before, const Counters& after) {
    long n = 0;
    for (const auto& [tid, count] : after.switches) {
        const auto earlier = before.switches.find(tid);
        n += count - (earlier == before.switches.end() ? 0 : earlier->second);
    }
    return n;
}

// Processor ticks of the whole process, and context switches of each of its threads.
Counters counters(pid_t pid) {
    Counters c;
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::ifstream stat(proc / "stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14 || i == 15) {
            c.ticks += std::stol(field);
        }
    }
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
        std::ifstream status(task.path() / "status");
        std::string key;
        while (status >> key) {
            if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
                long n = 0;
                status >> n;
                c.switches[task.path().filename().string()] += n;
            }
            std::getline(status, line);
        }
    }
    return c;
}

pid_t start(const std::vector<std::string>& argv, const fs::path& home) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("HOME", home.c_str(), 1);
        setenv("PELLORA_PIN", "1234", 1);
        if (std::freopen("/dev/null", "w", stdout) == nullptr ||
            std::freopen("/dev/null", "w", stderr) == nullptr) {
            _exit(127);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

// Lets the program settle (start-up, the first check), then measures for `seconds`.
void measure(const char* name, pid_t pid, int seconds, const char* goal) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const Counters before = counters(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Counters after = counters(pid);
    const double per_second = static_cast<double>(switches_between(before, after)) / seconds;
    std::printf("%s idle %d s: %ld ticks, %.2f context switches/s (%s)\n", name, seconds,
                after.ticks - before.ticks, per_second, goal);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <pellora-cli> <pellora> [seconds]\n", argv[0]);
        return 2;
    }
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 60;
    pellora::test::DeviceSim sim{{"--box", "scan01:1234:PERSONAL"}};
    // A home each: the window must not start with what the command line's run left behind.
    pellora::bench::TempDir watch_home("pellora-idle-watch");
    pellora::bench::TempDir window_home("pellora-idle-window");
    for (const fs::path& home : {watch_home.path(), window_home.path()}) {
        fs::create_directories(home / ".pellora");
        fs::create_directories(home / "Downloads");
        std::ofstream(home / ".pellora" / "Pellora_config.toml")
            << "[connection]\nlast_ip = \"" << sim.host() << "\"\nlast_box_name = \"scan01\"\n"
            << "[config]\npin_storage_method = \"config\"\n"
            << "[settings]\nenable_scan_notification_server = true\nhttp_server_port = "
            << pellora::bench::free_port() << "\ndownload_folder = \""
            << (home / "Downloads").string() << "\"\n";
    }

    const pid_t watch = start({argv[1], "watch"}, watch_home.path());
    measure("pellora-cli watch", watch, seconds, "goal: 0 ticks, at most 1 switch/s");
    stop(watch);

    if (std::getenv("DISPLAY") == nullptr) {
        std::printf("window: not measured (no display; run under xvfb-run)\n");
        return 0;
    }
    // Automatic download off, as a window left alone on a desk.
    const pid_t window = start({argv[2]}, window_home.path());
    measure("window", window, seconds, "goal: 0 ticks");
    stop(window);
    return 0;
}
