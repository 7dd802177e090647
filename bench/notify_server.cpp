// The scan-event receiver under load: GET / (its liveness probe) against nginx answering a
// static 200, with the same load settings, over HTTP and then HTTPS, in one run. The receiver
// runs in this process, as in the program; nginx is started with a private configuration on
// loopback. Both close the connection after every reply: the receiver always does (HTTP/1.0,
// Connection: close), nginx is told to with `keepalive_timeout 0`. The load comes from wrk and
// from ab: wrk miscounts replies that end with the connection, which is how the receiver's
// replies end, so ab (which reads them as HTTP/1.0 intends) measures the receiver too. Prints
// requests/s and their ratio, the p99 latency of both, and this process's RSS around each run.
//
//   build/bin/bench_notify_server [seconds=10] [connections=16]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "config/config.h"
#include "server/http_server.h"
#include "support/logging_config.h"

extern char** environ;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellora::bench::free_port;
using pellora::bench::TempDir;

namespace {

constexpr int WRK_THREADS = 2;

// VmRSS of this process in KiB.
long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// Runs a shell command and returns what it printed (standard output and error).
std::string capture(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>&1").c_str(), "r"), pclose);
    if (!pipe) {
        throw std::runtime_error("cannot run " + command);
    }
    std::string out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) {
        out.append(buffer, n);
    }
    return out;
}

// What one load run reported.
struct LoadResult {
    double requests_per_second = 0;
    double p99_ms = -1;  // -1: the client reported no latency
    long requests = 0;
    std::string errors;  // the client's error lines, empty when there were none
    long listen_overflows = 0;
    double tool_cpu = 0;    // the load tool's CPU time over the run's wall time (1 = one core)
    double server_cpu = 0;  // the server's, likewise
};

double seconds_of(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// CPU time (user + system) of this process, or of its waited-for children.
double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

// CPU time of another process, from /proc.
double cpu_seconds_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // Fields after the command name, which is in parentheses: utime and stime are the 12th and
    // 13th of them.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
        if (i >= 12) {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// "4.42ms", "700.00us", "1.02s", "1.50m" in milliseconds.
double to_ms(const std::string& value) {
    std::size_t used = 0;
    const double number = std::stod(value, &used);
    const std::string unit = value.substr(used);
    if (unit == "us") {
        return number / 1000;
    }
    if (unit == "ms") {
        return number;
    }
    if (unit == "s") {
        return number * 1000;
    }
    if (unit == "m") {
        return number * 60000;
    }
    throw std::runtime_error("unknown latency unit in " + value);
}

std::string trimmed(const std::string& line) {
    const auto first = line.find_first_not_of(" \t");
    return first == std::string::npos ? "" : line.substr(first);
}

void append_error(LoadResult& r, const std::string& line) {
    r.errors += (r.errors.empty() ? "" : "; ") + trimmed(line);
}

LoadResult parse_wrk(const std::string& output) {
    LoadResult r;
    std::istringstream in(output);
    std::string line;
    bool found_rate = false;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "99%") {
            std::string value;
            words >> value;
            r.p99_ms = to_ms(value);
        } else if (first == "Requests/sec:") {
            words >> r.requests_per_second;
            found_rate = true;
        } else if (line.find(" requests in ") != std::string::npos) {
            r.requests = std::stol(first);
        } else if (line.find("Socket errors:") != std::string::npos ||
                   line.find("Non-2xx or 3xx") != std::string::npos) {
            append_error(r, line);
        }
    }
    if (!found_rate) {
        throw std::runtime_error("cannot read wrk's output:\n" + output);
    }
    return r;
}

LoadResult parse_ab(const std::string& output) {
    LoadResult r;
    std::istringstream in(output);
    std::string line;
    bool found_rate = false;
    while (std::getline(in, line)) {
        const std::string t = trimmed(line);
        if (t.rfind("Requests per second:", 0) == 0) {
            r.requests_per_second = std::stod(t.substr(20));
            found_rate = true;
        } else if (t.rfind("Complete requests:", 0) == 0) {
            r.requests = std::stol(t.substr(18));
        } else if (t.rfind("99%", 0) == 0) {
            r.p99_ms = std::stod(t.substr(3));
        } else if ((t.rfind("Failed requests:", 0) == 0 && std::stol(t.substr(16)) != 0) ||
                   t.rfind("Non-2xx responses:", 0) == 0 || t.rfind("   (Connect:", 0) == 0) {
            append_error(r, t);
        }
    }
    if (!found_rate) {
        throw std::runtime_error("cannot read ab's output:\n" + output);
    }
    return r;
}

// The kernel's count of connections dropped because a listen queue was full (this network
// namespace, all sockets).
long listen_overflows() {
    std::ifstream in("/proc/net/netstat");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0) {
            continue;
        }
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value) {
            if (name == "ListenOverflows") {
                return std::stol(value);
            }
        }
    }
    return 0;
}

// A load generator: wrk as asked for, and ab, which reads a reply that ends with the connection
// (no Content-Length) as a reply; wrk counts it as a read error (wg/wrk#462) and, over TLS,
// not as a reply at all.
struct Client {
    std::string name;
    std::string (*command)(const std::string& url, int seconds, int connections);
    LoadResult (*parse)(const std::string& output);
};

std::string wrk_command(const std::string& url, int seconds, int connections) {
    return "wrk -t" + std::to_string(WRK_THREADS) + " -c" + std::to_string(connections) + " -d" +
           std::to_string(seconds) + "s --timeout 5s --latency " + url;
}

std::string ab_command(const std::string& url, int seconds, int connections) {
    // -n after -t: ab otherwise stops at 50000 requests.
    return "ab -q -r -s 5 -t " + std::to_string(seconds) + " -n 2000000 -c " +
           std::to_string(connections) + " " + url;
}

const Client CLIENTS[] = {{"wrk", wrk_command, parse_wrk}, {"ab", ab_command, parse_ab}};

// One load run, bounded in time even if the client hangs.
// `server_cpu` tells the server's CPU seconds so far.
LoadResult run_load(const Client& client, const std::string& url, int seconds, int connections,
                    const std::function<double()>& server_cpu) {
    const long overflows_before = listen_overflows();
    const double tool_before = cpu_seconds(RUSAGE_CHILDREN);
    const double server_before = server_cpu();
    const auto start = std::chrono::steady_clock::now();
    const std::string command = "timeout -k 5 " + std::to_string(seconds + 30) + " " +
                                client.command(url, seconds, connections);
    LoadResult r = client.parse(capture(command));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.server_cpu = (server_cpu() - server_before) / wall;
    r.tool_cpu = (cpu_seconds(RUSAGE_CHILDREN) - tool_before) / wall;
    r.listen_overflows = listen_overflows() - overflows_before;
    return r;
}

bool answers(const std::string& url) {
    return pellora::bench::run(
               {"curl", "-k", "-s", "-f", "-o", "/dev/null", "--max-time", "2", url}, true)
               .exit_code == 0;
}

bool wait_until_answers(const std::string& url) {
    for (int i = 0; i < 100; ++i) {
        if (answers(url)) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Samples this process's RSS while a load runs.
class RssSampler {
  public:
    RssSampler() : thread_([this] { loop(); }) {}
    ~RssSampler() { finish(); }
    void finish() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    long peak() const { return peak_; }
    // The RSS one second into the load, when the per-thread caches have filled.
    long after_first_second() const { return first_second_; }

  private:
    void loop() {
        const auto start = std::chrono::steady_clock::now();
        while (!stop_) {
            const long now = rss_kib();
            peak_ = std::max(peak_.load(), now);
            if (first_second_ < 0 && std::chrono::steady_clock::now() - start >= 1s) {
                first_second_ = now;
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::atomic<long> first_second_{-1};
    std::thread thread_;
};

struct ReceiverRun {
    LoadResult load;
    long rss_before = 0;
    long rss_first_second = 0;
    long rss_peak = 0;
    long rss_after = 0;
};

// A fresh receiver (as every start of the server makes one) under one load run.
ReceiverRun load_receiver(const Client& client, const std::string& protocol, const fs::path& dir,
                          int seconds, int connections) {
    auto queue = std::make_shared<pellora::DownloadRequestQueue>();
    // No certificate files where these point: the receiver serves with a generated one.
    pellora::HTTPScanEventReceiver receiver(queue, std::make_shared<pellora::StopToken>(), protocol,
                                            (dir / "absent-cert.pem").string(),
                                            (dir / "absent-key.pem").string(), "0.0.0.0", 0,
                                            "bench-token-0123456789abcdefghij", "", true, 1 << 20);
    receiver.start();
    const std::string url =
        protocol + "://127.0.0.1:" + std::to_string(receiver.bound_port()) + "/";
    if (!wait_until_answers(url)) {
        throw std::runtime_error("the receiver does not answer " + url);
    }
    ReceiverRun r;
    r.rss_before = rss_kib();
    {
        RssSampler sampler;
        r.load =
            run_load(client, url, seconds, connections, [] { return cpu_seconds(RUSAGE_SELF); });
        sampler.finish();
        r.rss_peak = sampler.peak();
        r.rss_first_second = sampler.after_first_second();
    }
    r.rss_after = rss_kib();
    receiver.stop();
    receiver.join(5s);
    return r;
}

// nginx with a private configuration: a static 200 on `http_port` and, with TLS, on
// `https_port`; every connection closed after its reply; each request logged to a file.
class Nginx {
  public:
    Nginx(const fs::path& dir, int http_port, int https_port) {
        fs::create_directories(dir / "logs");
        std::ofstream conf(dir / "nginx.conf");
        const std::string answer = "  location = / { return 200 \"Up\"; }\n";
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             << (geteuid() == 0 ? "user root;\n" : "") << "pid " << (dir / "nginx.pid").string()
             << ";\nerror_log " << (dir / "logs" / "error.log").string() << ";\n"
             << "events { worker_connections 1024; }\n"
             << "http {\n access_log " << (dir / "logs" / "access.log").string() << ";\n"
             << " keepalive_timeout 0;\n"
             << " client_body_temp_path " << dir.string() << "/tmp;\n"
             << " server {\n  listen 127.0.0.1:" << http_port << ";\n"
             << answer << " }\n"
             << " server {\n  listen 127.0.0.1:" << https_port << " ssl;\n"
             << "  ssl_certificate " << (dir / "cert.pem").string() << ";\n"
             << "  ssl_certificate_key " << (dir / "key.pem").string() << ";\n"
             << answer << " }\n}\n";
        conf.close();
        const std::string conf_path = (dir / "nginx.conf").string();
        const std::string prefix = dir.string() + "/";
        std::vector<char*> args = {const_cast<char*>("nginx"),           const_cast<char*>("-c"),
                                   const_cast<char*>(conf_path.c_str()), const_cast<char*>("-p"),
                                   const_cast<char*>(prefix.c_str()),    nullptr};
        if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, args.data(), environ) != 0) {
            throw std::runtime_error("cannot start nginx (apt-get install nginx-light)");
        }
    }
    ~Nginx() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = 0;
};

double mb(long kib) {
    return kib / 1024.0;
}

std::string p99_text(const LoadResult& r) {
    char text[32];
    if (r.p99_ms < 0) {
        return "-";
    }
    std::snprintf(text, sizeof text, "%.2f", r.p99_ms);
    return text;
}

void print_row(const char* client, const char* server, const LoadResult& r) {
    std::printf("    %-4s %-9s %10.0f %9ld %8s %9ld %7.0f%% %7.0f%%   %s\n", client, server,
                r.requests_per_second, r.requests, p99_text(r).c_str(), r.listen_overflows,
                100 * r.server_cpu, 100 * r.tool_cpu, r.errors.empty() ? "-" : r.errors.c_str());
}

// Prints one protocol's runs; true when every goal is met by the client that could measure it.
bool report(const std::string& protocol, bool tls, const std::vector<ReceiverRun>& ours,
            const std::vector<LoadResult>& nginx) {
    std::printf("  %s, one connection per request:\n", protocol.c_str());
    std::printf("    %-4s %-9s %10s %9s %8s %9s %8s %8s   %s\n", "tool", "server", "requests/s",
                "requests", "p99 ms", "overflows", "srv CPU", "tool CPU", "tool's errors");
    for (std::size_t i = 0; i < std::size(CLIENTS); ++i) {
        print_row(CLIENTS[i].name.c_str(), "receiver", ours[i].load);
        print_row(CLIENTS[i].name.c_str(), "nginx", nginx[i]);
    }
    bool all_ok = true;
    for (std::size_t i = 0; i < std::size(CLIENTS); ++i) {
        const LoadResult& r = ours[i].load;
        const char* name = CLIENTS[i].name.c_str();
        if (r.requests == 0) {
            std::printf("    %s: counted no reply of the receiver; not measured with %s\n", name,
                        name);
            continue;
        }
        const double ratio = r.requests_per_second / nginx[i].requests_per_second;
        const bool rate_ok = ratio >= 0.5;
        const bool latency_ok = r.p99_ms >= 0 && r.p99_ms < 20;
        // Flat: nothing more after the first second, when the per-thread caches have filled.
        const long growth = ours[i].rss_after - ours[i].rss_first_second;
        const bool flat = growth < 1024;
        std::printf(
            "    %s: ratio receiver/nginx requests/s %.3f (goal >= 0.5) %s; receiver p99 "
            "%s ms (goal < 20 ms) %s, nginx p99 %s ms\n",
            name, ratio, rate_ok ? "OK" : "BELOW GOAL", p99_text(r).c_str(),
            latency_ok ? "OK" : "ABOVE GOAL", p99_text(nginx[i]).c_str());
        std::printf(
            "    %s: receiver process RSS before %.1f MB, after 1 s of load %.1f MB, peak "
            "%.1f MB, after %.1f MB: %+.1f MB after the first second (goal: flat, "
            "< 1 MB) %s\n",
            name, mb(ours[i].rss_before), mb(ours[i].rss_first_second), mb(ours[i].rss_peak),
            mb(ours[i].rss_after), mb(growth), flat ? "OK" : "GROWS");
        all_ok = all_ok && rate_ok && latency_ok && flat;
    }
    if (!tls) {
        // Each tool can be the limit on one side (ab has one thread; wrk doubles the receiver's
        // connections): each server at the rate the better tool drove it. Not over TLS, where
        // the tools' handshakes differ.
        std::size_t best_ours = 0, best_theirs = 0;
        for (std::size_t i = 1; i < std::size(CLIENTS); ++i) {
            if (ours[i].load.requests_per_second > ours[best_ours].load.requests_per_second) {
                best_ours = i;
            }
            if (nginx[i].requests_per_second > nginx[best_theirs].requests_per_second) {
                best_theirs = i;
            }
        }
        const double best_ratio =
            ours[best_ours].load.requests_per_second / nginx[best_theirs].requests_per_second;
        std::printf(
            "    best of each: receiver %.0f requests/s (%s), nginx %.0f requests/s (%s): "
            "ratio %.3f (goal >= 0.5) %s\n",
            ours[best_ours].load.requests_per_second, CLIENTS[best_ours].name.c_str(),
            nginx[best_theirs].requests_per_second, CLIENTS[best_theirs].name.c_str(), best_ratio,
            best_ratio >= 0.5 ? "OK" : "BELOW GOAL");
        all_ok = all_ok && best_ratio >= 0.5;
    }
    return all_ok;
}

int bench(int seconds, int connections) {
    const TempDir work("pellora-notify-server-");
    const fs::path& dir = work.path();

    // The program's default logging: DEBUG into a rotating file, written through per record;
    // the console (which a windowed program does not have) is held to CRITICAL.
    pellora::LoggingOptions logging;
    logging.log_level = "DEBUG";
    logging.console_log_level = "CRITICAL";
    logging.log_to_file = true;
    logging.log_file_path = (dir / "pellora.log").string();
    logging.max_bytes = static_cast<std::uint64_t>(pellora::Config::DEFAULT_LOG_MAX_SIZE_MB) << 20;
    logging.backup_count = static_cast<int>(pellora::Config::DEFAULT_LOG_BACKUP_COUNT);
    pellora::setup_app_logging(logging);

    const fs::path nginx_dir = dir / "nginx";
    fs::create_directories(nginx_dir);
    if (pellora::bench::run(
            {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
             "-days", "1", "-keyout", (nginx_dir / "key.pem").string(), "-out",
             (nginx_dir / "cert.pem").string()},
            true)
            .exit_code != 0) {
        throw std::runtime_error("openssl failed");
    }
    const int http_port = free_port();
    int https_port = free_port();
    while (https_port == http_port) {
        https_port = free_port();
    }
    Nginx nginx(nginx_dir, http_port, https_port);
    const std::string nginx_url[] = {"http://127.0.0.1:" + std::to_string(http_port) + "/",
                                     "https://127.0.0.1:" + std::to_string(https_port) + "/"};
    if (!wait_until_answers(nginx_url[0]) || !wait_until_answers(nginx_url[1])) {
        throw std::runtime_error("nginx did not come up");
    }

    const std::string protocols[] = {"http", "https"};
    std::vector<ReceiverRun> ours[2];
    std::vector<LoadResult> theirs[2];
    for (int p = 0; p < 2; ++p) {
        for (const Client& client : CLIENTS) {
            ours[p].push_back(load_receiver(client, protocols[p], dir, seconds, connections));
            theirs[p].push_back(run_load(client, nginx_url[p], seconds, connections,
                                         [&] { return cpu_seconds_of(nginx.pid()); }));
        }
    }

    std::printf(
        "notify_server: GET / for %d s with %d connections on 127.0.0.1, each server in "
        "turn in this run\n",
        seconds, connections);
    std::printf("  tools: %s; %s\n", wrk_command("URL", seconds, connections).c_str(),
                ab_command("URL", seconds, connections).c_str());
    std::printf(
        "  receiver: HTTPScanEventReceiver in this process, a fresh one per run (binds "
        "0.0.0.0, reached via 127.0.0.1), DEBUG log to a file (the program's default); "
        "HTTPS with its generated RSA-2048 certificate\n");
    std::printf(
        "  nginx: worker_processes 1, `return 200`, access log to a file, "
        "`keepalive_timeout 0;` so that it closes after every reply as the receiver does "
        "(HTTP/1.0, Connection: close); HTTPS with an RSA-2048 certificate from openssl "
        "req\n");
    std::printf(
        "  overflows: connections the kernel dropped from a full listen queue during the "
        "run (TcpExt ListenOverflows); srv CPU, tool CPU: CPU time over wall time, 100%% = "
        "one of the %ld cores\n",
        sysconf(_SC_NPROCESSORS_ONLN));
    std::printf(
        "  wrk reads the receiver's reply, which ends with the connection and has no "
        "Content-Length, as a read error (wg/wrk#462): over HTTP it counts the reply, then "
        "opens and at once drops one extra connection per reply; over HTTPS it counts no "
        "reply. ab has one thread: near 100%% tool CPU it, not the server, sets the rate. wrk "
        "resumes TLS sessions across its reconnects, ab makes a full handshake per connection: "
        "over HTTPS only ab against ab is like for like\n");
    const bool plain_ok = report("HTTP", false, ours[0], theirs[0]);
    const bool tls_ok = report("HTTPS", true, ours[1], theirs[1]);
    std::printf("  all goals: %s\n", plain_ok && tls_ok ? "met" : "NOT met");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const int seconds = argc > 1 ? std::stoi(argv[1]) : 10;
        const int connections = argc > 2 ? std::stoi(argv[2]) : 16;
        if (seconds < 1 || connections < 1) {
            throw std::invalid_argument("seconds and connections must be at least 1");
        }
        return bench(seconds, connections);
    } catch (const std::exception& e) {
        std::cerr << "notify_server: " << e.what() << "\n";
        return 1;
    }
}
