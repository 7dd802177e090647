#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "support/logging_config.h"

namespace pellora {
struct FailedFile;
class EventLoop;
class QueueDispatcher;
}  // namespace pellora

namespace pellora::test {

// True when group or others may read the file, the link followed (POSIX permission bits; false
// on Windows, whose files have none).
bool is_readable_by_others(const std::filesystem::path& path);

// A fresh folder used as the user's home (HOME; on Windows USERPROFILE, with LOCALAPPDATA inside
// it) and as the executable folder for one test; removed afterwards.
class Sandbox {
  public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path exe_dir() const { return root_ / "bin"; }
    // The program's per-user data folder inside this home, where the system puts it.
    std::filesystem::path user_data() const {
#ifdef _WIN32
        return home() / "AppData" / "Local" / "Pellora";
#else
        return home() / ".pellora";
#endif
    }

    void write(const std::filesystem::path& path, const std::string& bytes) const;
    std::string read(const std::filesystem::path& path) const;

  private:
    struct SavedVariable {
        std::string name;
        std::optional<std::string> value;
    };

    std::filesystem::path root_;
    std::vector<SavedVariable> saved_;
};

// Sets (or, for nothing, removes) an environment variable where the code under test reads it.
void set_environment(const std::string& name, const std::optional<std::string>& value);

// Makes a symbolic link; false where the system or the account cannot (Windows without the
// privilege, Wine), so a test can leave out only the cases that need one.
bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link,
                  bool directory = false);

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

// The failed files as the summary box lists them, "{name} ({reason})".
std::vector<std::string> entry_texts(const std::vector<FailedFile>& failed);

// Looks at `condition` every millisecond until it holds or `limit` passes; whether it held.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// Runs the calls posted to `dispatcher`, as the GUI thread does, until `done` holds or `limit`
// passes, then whatever is still waiting; whether `done` held. Between calls it sleeps on the
// dispatcher, looking at `done` at least every few milliseconds (other threads may change it).
bool run_dispatcher_until(QueueDispatcher& dispatcher, const std::function<bool()>& done,
                          std::chrono::milliseconds limit);

// Turns `loop` (its calls, timers and delayed calls) until `done` holds or `limit` passes;
// whether `done` held. `done` may watch what nobody posts about (files, a simulator), so it is
// looked at every few milliseconds.
bool run_loop_until(EventLoop& loop, const std::function<bool()>& done,
                    std::chrono::milliseconds limit);

}  // namespace pellora::test
