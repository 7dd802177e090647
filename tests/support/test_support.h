#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "support/logging_config.h"

namespace pellora::test {

// A fresh folder used as HOME and as the executable folder for one test; removed afterwards.
class Sandbox {
  public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path exe_dir() const { return root_ / "bin"; }

    void write(const std::filesystem::path& path, const std::string& bytes) const;
    std::string read(const std::filesystem::path& path) const;

  private:
    std::filesystem::path root_;
    std::string old_home_;
    bool had_home_ = false;
};

// Collects the records that reach the root's sinks while it lives.
class LogCapture {
  public:
    struct Record {
        LogLevel level;
        std::string text;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Record> records() const;
    bool contains(LogLevel level, const std::string& text) const;
    std::string all_text() const;

  private:
    class Sink;
    std::shared_ptr<Sink> sink_;
    LogLevel old_level_;
};

}  // namespace pellora::test
