#include "device_sim.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <curl/curl.h>

extern char** environ;

namespace pellora::test {

std::string read_line_within(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The remaining time is worked out anew on each pass, so interruptions and slow single
        // bytes cannot stretch the total. Stopping at 0 also keeps a negative value from poll,
        // which would take it as waiting forever.
        if (left.count() <= 0) {
            throw std::runtime_error("no complete line within " + std::to_string(timeout.count()) +
                                     " ms (read so far: \"" + line + "\")");
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            throw std::runtime_error("poll failed");
        }
        if (ready == 0) {
            continue;  // the deadline check above reports it
        }
        // Reading one byte at a time leaves everything after the line break unread in the
        // descriptor.
        char c = 0;
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error("the output ended before a complete line (read so far: \"" +
                                     line + "\")");
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
}

std::filesystem::path device_sim_script() {
    return std::filesystem::path(PELLORA_SOURCE_DIR) / "tools" / "device-sim" /
           "pellora-device-sim";
}

DeviceSim::DeviceSim(const std::vector<std::string>& args, const Model& model) {
    int out[2];
    if (pipe(out) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> argv = {
        "python3", device_sim_script().string(), "--port", "0", "--admin-port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (model.marks_read_on_listing) {
        argv.push_back("--marks-read-on-listing");
    }
    if (model.forget_after_download) {
        argv.push_back("--forget-after-download");
    }
    std::vector<char*> cargs;
    for (auto& a : argv) {
        cargs.push_back(a.data());
    }
    cargs.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        throw std::runtime_error("cannot start the device simulator");
    }
    // The ready line: {"port": ..., "admin_port": ..., "cert": ..., "key": ..., "pid": ...}
    // A simulator that hangs before it is ready fails the test here, not at the test's limit.
    std::string line;
    try {
        line = read_line_within(out[0], READY_TIMEOUT);
    } catch (const std::exception& e) {
        close(out[0]);
        stop();
        throw std::runtime_error(std::string("the device simulator did not start: ") + e.what());
    }
    close(out[0]);
    try {
        const auto ready = nlohmann::json::parse(line);
        port_ = ready.at("port").get<int>();
        admin_port_ = ready.at("admin_port").get<int>();
        cert_ = ready.at("cert").get<std::string>();
        key_ = ready.at("key").get<std::string>();
    } catch (const std::exception& e) {
        stop();
        throw std::runtime_error("the device simulator's ready line is not understood (" +
                                 std::string(e.what()) + "): " + line);
    }
}

DeviceSim::~DeviceSim() {
    stop();
}

void DeviceSim::set_model(const Model& model) const {
    admin("POST", "/config",
          {{"marks_read_on_listing", model.marks_read_on_listing},
           {"forget_after_download", model.forget_after_download}});
}

// Asks politely first and polls 100 times at 50 ms, about 5 seconds, before killing. Once the
// child is reaped pid_ is -1, so a second call, such as the destructor's after an explicit stop,
// does nothing.
void DeviceSim::stop() {
    if (pid_ <= 0) {
        return;
    }
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

namespace {

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
    // curl may deliver a reply in several pieces, hence the append. Returning any other count than
    // the one received would make curl abort the transfer.
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

}  // namespace

nlohmann::ordered_json DeviceSim::admin(const std::string& method, const std::string& path,
                                        const nlohmann::ordered_json& body) const {
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(admin_port_) + path;
    std::string reply;
    const std::string payload = body.is_null() ? "" : body.dump();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    if (method != "GET") {
        // curl keeps only the pointer, so `payload` must live until the transfer is done. A null
        // body is sent as an empty one.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    const CURLcode rc = curl_easy_perform(curl);
    // Stays 0 when no response arrived, so the error text then shows status 0.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK || status >= 400) {
        throw std::runtime_error("admin " + method + " " + path +
                                 " failed: " + std::to_string(status) + " " + reply);
    }
    // An empty reply is not valid JSON and would make parse throw, so it becomes a null value.
    return reply.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json::parse(reply);
}

}  // namespace pellora::test
