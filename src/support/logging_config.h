#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

namespace pellora {

using Logger = std::shared_ptr<spdlog::logger>;
using LogLevel = spdlog::level::level_enum;

// Separates a record's message from its failure details inside the payload: the console and
// file sinks print the details on the following lines, the on-screen log drops them.
inline constexpr char LOG_DETAILS_SEPARATOR = '\x1f';

// A level name from the configuration, matched without regard to case: DEBUG, INFO, WARNING,
// ERROR, CRITICAL and the synonyms WARN, FATAL and NOTSET (everything). Nothing otherwise.
std::optional<LogLevel> parse_level_name(std::string_view name);

// The level of the on-screen log for the configured `ui_log_level`: a level name as above,
// NOTSET letting every record through; any other name gives info.
LogLevel ui_sink_level(std::string_view name);

// The name written in log lines: DEBUG, INFO, WARNING, ERROR, CRITICAL.
const char* level_display_name(LogLevel level);

// `text` as a log shows it: what could end a line, move a terminal's cursor or hide itself
// written visibly, so that a record is one line whatever names and reasons from outside it
// holds. LF, CR and tab as \n \r \t; other C0 controls, DEL and every byte that is not
// well-formed UTF-8 as \xNN; C1 controls (NEL among them) and the line and paragraph
// separators U+2028/U+2029 as \uNNNN. Anything else, backslashes included, stays as it is.
void append_log_escaped(std::string_view text, spdlog::memory_buf_t& dest);
std::string log_escaped(std::string_view text);

// Formats records as "YYYY-MM-DD HH:MM:SS,mmm - LEVEL - message" with the message escaped as
// above; failure details follow on the next lines, each indented by four blanks (so that no
// line of theirs passes for a record) and escaped but for their line ends.
class LineFormatter final : public spdlog::formatter {
  public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;
};

// The log file with numbered copies (name.1 newest ... name.N). Before a record is written the
// file rotates when it is not empty and its size plus the record would reach `max_bytes`
// (0 = never). With `backup_count` 0 the file is reopened and keeps growing.
// The copies move only once the file itself could be moved aside: while it cannot (on Windows
// another program may hold it open) every copy stays and the file keeps growing, and each
// later record tries again. A file that cannot be opened (its folder vanished) fails the
// record, and the next record opens it again.
// Every record is written through at once, so the file can be followed live.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // How files are moved; tests put a failing one in place.
    using RenameFunction = std::function<void(
        const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec)>;

    // Opens (and creates) the file; throws std::runtime_error when it cannot.
    RotatingFileSink(std::filesystem::path path, std::uint64_t max_bytes, int backup_count,
                     RenameFunction rename = {});
    ~RotatingFileSink() override;

    RotatingFileSink(const RotatingFileSink&) = delete;
    RotatingFileSink& operator=(const RotatingFileSink&) = delete;

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

  private:
    void open_file();
    void close_file();
    void rotate();
    std::filesystem::path copy_path(int number) const;

    std::filesystem::path path_;
    RenameFunction rename_;
    std::uint64_t max_bytes_;
    int backup_count_;
    std::FILE* file_ = nullptr;
    std::uint64_t size_ = 0;
};

struct LoggingOptions {
    std::string log_level = "INFO";
    std::string console_log_level;  // empty: follows log_level
    std::string file_log_level;     // empty: follows log_level
    bool log_to_file = false;
    std::string log_file_path = "app.log";
    std::uint64_t max_bytes = 1048576;
    int backup_count = 5;
    // The command line keeps standard output for its results.
    bool console_on_stderr = false;
};

// Replaces every sink of the root logger with a console sink on standard output and, when
// asked, the rotating file sink; sets the levels and logs the configuration line.
Logger setup_app_logging(const LoggingOptions& options);

// The root logger (name empty) or a unit's logger, which reaches the root's sinks.
Logger get_logger(const std::string& unit = "");

// Adds a sink to the root's sinks (the on-screen log; tests capturing records). A sink that
// fails loses its record without keeping it from the other sinks; the first failure of a run of
// failures is reported once, on standard error and as a warning to the other sinks.
void add_root_sink(const spdlog::sink_ptr& sink);
void remove_root_sink(const spdlog::sink_ptr& sink);

// The level below which records are discarded, for the root and every unit logger.
LogLevel root_level();
void set_root_level(LogLevel level);

// Logs `message` with failure details that the console and the file show on the next lines.
void log_with_details(const Logger& logger, LogLevel level, const std::string& message,
                      const std::string& details);

// The message part of a payload, without failure details.
std::string_view message_without_details(std::string_view payload);

}  // namespace pellora
