#include "test_support.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "support/utils.h"

namespace fs = std::filesystem;

namespace pellora::test {

Sandbox::Sandbox() {
    std::random_device rd;
    root_ = fs::temp_directory_path() /
            ("pellora-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    fs::create_directories(home());
    fs::create_directories(exe_dir());
    if (const char* h = std::getenv("HOME")) {
        had_home_ = true;
        old_home_ = h;
    }
    ::setenv("HOME", home().c_str(), 1);
    set_exe_folder_for_testing(exe_dir());
}

Sandbox::~Sandbox() {
    set_exe_folder_for_testing({});
    if (had_home_) {
        ::setenv("HOME", old_home_.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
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

}  // namespace pellora::test
