#include "test_support.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "download/download_types.h"
#include "support/fs_util.h"
#include "support/platform/system.h"
#include "support/ui_dispatcher.h"
#include "support/utils.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace pellora::test {

// On Windows the code reads GetEnvironmentVariableW, which the C runtime's setenv would not reach.
void set_environment(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    const std::wstring wname = utf8_to_path(name).wstring();
    SetEnvironmentVariableW(wname.c_str(),
                            value ? utf8_to_path(*value).wstring().c_str() : nullptr);
#else
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
#endif
}

bool is_readable_by_others(const fs::path& path) {
#ifdef _WIN32
    (void)path;
    return false;
#else
    std::error_code ec;
    const fs::perms perms = fs::status(path, ec).permissions();
    return !ec && (perms & (fs::perms::group_read | fs::perms::others_read)) != fs::perms::none;
#endif
}

Sandbox::Sandbox() {
    std::random_device rd;
    root_ = fs::temp_directory_path() /
            ("pellora-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    fs::create_directories(home());
    fs::create_directories(exe_dir());
#ifdef _WIN32
    const std::vector<std::pair<std::string, fs::path>> variables = {
        {"USERPROFILE", home()}, {"LOCALAPPDATA", home() / "AppData" / "Local"}};
#else
    const std::vector<std::pair<std::string, fs::path>> variables = {{"HOME", home()}};
#endif
    for (const auto& [name, value] : variables) {
        saved_.push_back({name, get_env(name.c_str())});
        set_environment(name, path_to_utf8(value));
    }
    set_exe_folder_for_testing(exe_dir());
}

Sandbox::~Sandbox() {
    set_exe_folder_for_testing({});
    for (const auto& saved : saved_) {
        set_environment(saved.name, saved.value);
    }
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
}

bool make_symlink(const fs::path& target, const fs::path& link, bool directory) {
    std::error_code ec;
    if (directory) {
        fs::create_directory_symlink(target, link, ec);
    } else {
        fs::create_symlink(target, link, ec);
    }
    return !ec;
}

void Sandbox::write(const fs::path& path, const std::string& bytes) const {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string Sandbox::read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<Record> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

  private:
    std::vector<Record> records_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), old_level_(root_level()) {
    set_root_level(LogLevel::trace);
    add_root_sink(sink_);
}

LogCapture::~LogCapture() {
    remove_root_sink(sink_);
    set_root_level(old_level_);
}

std::vector<LogCapture::Record> LogCapture::records() const {
    return sink_->records();
}

bool LogCapture::contains(LogLevel level, const std::string& text) const {
    for (const auto& r : records()) {
        if (r.level == level && r.text.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string LogCapture::all_text() const {
    std::string out;
    for (const auto& r : records()) {
        out += r.text + "\n";
    }
    return out;
}

std::vector<std::string> entry_texts(const std::vector<FailedFile>& failed) {
    std::vector<std::string> texts;
    for (const FailedFile& f : failed) {
        texts.push_back(failed_entry_text(f));
    }
    return texts;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool run_dispatcher_until(QueueDispatcher& dispatcher, const std::function<bool()>& done,
                          std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool held = done();
    while (!held && std::chrono::steady_clock::now() < deadline) {
        if (!dispatcher.run_one()) {
            dispatcher.wait_until(std::min(
                deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
        }
        held = done();
    }
    while (dispatcher.run_one()) {
    }
    return held;
}

bool run_loop_until(EventLoop& loop, const std::function<bool()>& done,
                    std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // What the loop saw, not a second look: a passing state (a partial file) may be over by then.
    bool seen = false;
    loop.run_until(
        [&] {
            seen = done();
            return seen || std::chrono::steady_clock::now() >= deadline;
        },
        std::chrono::milliseconds(5));
    return seen;
}

}  // namespace pellora::test
