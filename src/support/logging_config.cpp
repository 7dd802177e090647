/*
 * Log records from the root and unit loggers pass through one shared distributing sink, which
 * offers them to a list of outputs that can change while loggers are in use. A logger first drops
 * what lies below the common level, then each output applies its own level and writes the record,
 * the console and file as an escaped line with indented details. Setup builds the console and
 * optional file outputs, swaps them into the shared list and then sets the common level. That swap
 * discards outputs added earlier, so extra ones must be added after setup. One mutex guards the
 * logger table and common level, while the distributing sink locks its own list.
 */
#include "support/logging_config.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <stdexcept>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "support/fs_util.h"
#include "support/platform/files.h"
#include "support/utils.h"

namespace fs = std::filesystem;

namespace pellora {

namespace {

// Hands each record to every sink, each on its own: one sink that throws (a log file whose
// folder vanished, a console that is gone) must not silence the sinks after it, the on-screen
// log among them.
class ContainedDistSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // The same sink added twice is kept twice and gets each record twice; remove_sink then drops
    // both entries.
    void add_sink(const spdlog::sink_ptr& sink) {
        std::lock_guard lock(mutex_);
        entries_.push_back({sink, false});
    }

    void remove_sink(const spdlog::sink_ptr& sink) {
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [&](const Entry& e) { return e.sink == sink; });
    }

    // Replaces the list under one lock, so no record sees it half filled. Failure flags start
    // afresh, so a sink that was already failing is reported again.
    void set_sinks(const std::vector<spdlog::sink_ptr>& sinks) {
        std::lock_guard lock(mutex_);
        entries_.clear();
        for (const auto& sink : sinks) {
            entries_.push_back({sink, false});
        }
    }

  protected:
    // base_sink calls this with mutex_ held, so the list cannot change during the loop. The mutex
    // is not recursive: a sink must not log through these loggers, or add or remove sinks, from
    // inside its own log call, or it would deadlock. The outer sink's formatter is not used here;
    // each entry formats with its own.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            Entry& entry = entries_[i];
            // A record below the entry's level says nothing about its health, so the failing flag
            // stays as it was.
            if (!entry.sink->should_log(msg.level)) {
                continue;
            }
            std::string failure;
            try {
                entry.sink->log(msg);
                entry.failing = false;
                continue;
            } catch (const std::exception& e) {
                failure = e.what();
            } catch (...) {
                failure = "unknown error";
            }
            // Only the change from working to failing is reported. If a sink fails on records 1
            // and 2, works on 3 and fails on 4, the reports come at 1 and 4.
            if (!entry.failing) {
                entry.failing = true;
                report_failure(i, msg, failure);
            }
        }
    }

    // Each flush is caught separately, so one that throws does not keep the later sinks from being
    // flushed.
    void flush_() override {
        for (Entry& entry : entries_) {
            try {
                entry.sink->flush();
            } catch (...) {
                // Reported by the next record that fails to reach it.
            }
        }
    }

  private:
    struct Entry {
        spdlog::sink_ptr sink;
        bool failing;  // reported; quiet until a record reaches it again
    };

    // Once per run of failures: on standard error, and to the sinks that still work, written
    // straight to them so the report cannot come back here.
    void report_failure(std::size_t failed, const spdlog::details::log_msg& msg,
                        const std::string& failure) {
        const std::string text =
            "A log output failed; its records are lost until it works again: " + failure;
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
        // The note borrows the failed record's time, source and logger name. log_msg holds only a
        // view of its text, so the string must outlive the calls below.
        const spdlog::details::log_msg note(msg.time, msg.source, msg.logger_name, LogLevel::warn,
                                            text);
        for (std::size_t j = 0; j < entries_.size(); ++j) {
            // Sinks already marked as failing are passed over. Those before the failed one have
            // received the original record by now and show the note after it; those behind it show
            // the note first.
            if (j == failed || entries_[j].failing || !entries_[j].sink->should_log(note.level)) {
                continue;
            }
            try {
                entries_[j].sink->log(note);
            } catch (...) {
                // Its own failure is reported by the next record.
            }
        }
    }

    std::vector<Entry> entries_;
};

// One sink list for the root and every unit logger, so a unit's records reach whatever sinks the
// root has, also those added after the unit logger was made.
struct LoggingState {
    // Guards loggers and level. The sinks pointer is not reassigned, and the sink it points to has
    // its own lock.
    std::mutex mutex;
    std::shared_ptr<ContainedDistSink> sinks = std::make_shared<ContainedDistSink>();
    std::map<std::string, Logger> loggers;
    LogLevel level = LogLevel::info;
};

// Built on first use, so a logger can be requested during static initialisation; the language
// makes that first construction thread-safe.
LoggingState& state() {
    static LoggingState s;
    return s;
}

// Reads s.level, so the caller must hold s.mutex. Flushing from trace upwards makes each record
// that passes the logger's level also flush the sinks.
Logger make_logger(const std::string& name, LoggingState& s) {
    auto logger = std::make_shared<spdlog::logger>(name, s.sinks);
    logger->set_level(s.level);
    logger->flush_on(LogLevel::trace);
    return logger;
}

}  // namespace

std::optional<LogLevel> parse_level_name(std::string_view name) {
    const std::string n = ascii_upper(name);
    if (n == "DEBUG") {
        return LogLevel::debug;
    }
    if (n == "INFO") {
        return LogLevel::info;
    }
    if (n == "WARNING" || n == "WARN") {
        return LogLevel::warn;
    }
    if (n == "ERROR") {
        return LogLevel::err;
    }
    if (n == "CRITICAL" || n == "FATAL") {
        return LogLevel::critical;
    }
    // NOTSET is the only name that gives trace; the word TRACE itself is not recognised.
    if (n == "NOTSET") {
        return LogLevel::trace;
    }
    return std::nullopt;
}

LogLevel ui_sink_level(std::string_view name) {
    // NOTSET parses as the lowest level there is, so the view lets everything through.
    return parse_level_name(name).value_or(LogLevel::info);
}

const char* level_display_name(LogLevel level) {
    switch (level) {
        case LogLevel::trace:
            return "NOTSET";
        case LogLevel::debug:
            return "DEBUG";
        case LogLevel::info:
            return "INFO";
        case LogLevel::warn:
            return "WARNING";
        case LogLevel::err:
            return "ERROR";
        case LogLevel::critical:
            return "CRITICAL";
        // Reached by the off level, whose name parse_level_name does not accept in return.
        default:
            return "OFF";
    }
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text` (not empty, its first
// byte 0x80 or above) and the code point it encodes; 0 when there is none.
std::size_t utf8_sequence(std::string_view text, char32_t& code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;   // the second byte's range, narrowed against overlong forms,
    unsigned char high = 0xBF;  // surrogates and values above U+10FFFF
    // 0xC0 and 0xC1 could only start overlong forms, so two-byte sequences begin at 0xC2. The mask
    // keeps the lead byte's payload bits, and each later byte adds six more: E2 80 A8 gives 0x2,
    // then 0x80, then 0x2028.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The size test comes first, so a sequence cut off at the end of the text is rejected before
    // any missing byte is read.
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    code = (code << 6) | (byte(1) & 0x3F);
    for (std::size_t i = 2; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (byte(i) & 0x3F);
    }
    return length;
}

void append_text(spdlog::memory_buf_t& dest, std::string_view text) {
    dest.append(text.data(), text.data() + text.size());
}

// Details: escaped line by line, a line end (LF or CRLF) starting the next indented line;
// line ends at their end are dropped.
void append_details(std::string_view details, spdlog::memory_buf_t& dest) {
    // Uses the platform's line end, the same one that LineFormatter::format puts after the record.
    const std::string_view eol(spdlog::details::os::default_eol);
    while (!details.empty() && (details.back() == '\n' || details.back() == '\r')) {
        details.remove_suffix(1);
    }
    for (;;) {
        // On the last line find gives npos, and substr then takes the rest. "a\r\nb\n" is first
        // trimmed to "a\r\nb" and comes out as two indented lines, a and b; an empty line in the
        // middle stays as an indented blank one.
        const std::size_t end = details.find('\n');
        std::string_view line = details.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        append_text(dest, eol);
        append_text(dest, "    ");
        append_log_escaped(line, dest);
        if (end == std::string_view::npos) {
            return;
        }
        details.remove_prefix(end + 1);
    }
}

}  // namespace

void append_log_escaped(std::string_view text, spdlog::memory_buf_t& dest) {
    // Writes one byte as two hex digits, high half first: 0x1B becomes \x1b.
    const auto append_byte = [&dest](unsigned char c) {
        static constexpr char hex[] = "0123456789abcdef";
        const char escaped[] = {'\\', 'x', hex[c >> 4], hex[c & 0xF]};
        dest.append(escaped, escaped + sizeof escaped);
    };
    std::size_t i = 0;
    while (i < text.size()) {
        // Runs of printable ASCII, the common case, go in at once.
        std::size_t plain = i;
        while (plain < text.size() && static_cast<unsigned char>(text[plain]) >= 0x20 &&
               static_cast<unsigned char>(text[plain]) < 0x7F) {
            ++plain;
        }
        append_text(dest, text.substr(i, plain - i));
        i = plain;
        if (i == text.size()) {
            return;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '\n':
                    append_text(dest, "\\n");
                    break;
                case '\r':
                    append_text(dest, "\\r");
                    break;
                case '\t':
                    append_text(dest, "\\t");
                    break;
                default:
                    append_byte(c);
            }
            ++i;
            continue;
        }
        char32_t code = 0;
        const std::size_t length = utf8_sequence(text.substr(i), code);
        // Only the one bad byte is consumed, so decoding resumes at the next: E2 followed by 41
        // gives \xe2 and then a plain A.
        if (length == 0) {
            append_byte(c);
            ++i;
        } else if ((code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029) {
            fmt::format_to(std::back_inserter(dest), "\\u{:04x}", static_cast<unsigned>(code));
            i += length;
        } else {
            append_text(dest, text.substr(i, length));
            i += length;
        }
    }
}

std::string log_escaped(std::string_view text) {
    spdlog::memory_buf_t buffer;
    append_log_escaped(text, buffer);
    return std::string(buffer.data(), buffer.size());
}

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(msg.time);
    // The part of the time beyond whole seconds, padded to three digits below: 7 ms prints as 007.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(msg.time - secs).count();
    const std::tm tm = spdlog::details::os::localtime(std::chrono::system_clock::to_time_t(secs));
    fmt::format_to(std::back_inserter(dest), "{:%Y-%m-%d %H:%M:%S},{:03d} - {} - ", tm, millis,
                   level_display_name(msg.level));
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    // Only the first separator splits the payload; a further one inside the details is escaped as
    // \x1f. Without a separator, npos makes the whole payload the message.
    const std::size_t separator = payload.find(LOG_DETAILS_SEPARATOR);
    append_log_escaped(payload.substr(0, separator), dest);
    if (separator != std::string_view::npos) {
        append_details(payload.substr(separator + 1), dest);
    }
    append_text(dest, std::string_view(spdlog::details::os::default_eol));
}

// The formatter has no state, so a new one is an equal copy.
std::unique_ptr<spdlog::formatter> LineFormatter::clone() const {
    return std::make_unique<LineFormatter>();
}

// A negative backup count is treated as 0, and an empty rename function selects fs::rename. The
// unlocked set_formatter_ is enough because no other thread can reach the sink during
// construction.
RotatingFileSink::RotatingFileSink(fs::path path, std::uint64_t max_bytes, int backup_count,
                                   RenameFunction rename)
    : path_(std::move(path)),
      rename_(rename ? std::move(rename)
                     : RenameFunction([](const fs::path& from, const fs::path& to,
                                         std::error_code& ec) { fs::rename(from, to, ec); })),
      max_bytes_(max_bytes),
      backup_count_(std::max(backup_count, 0)) {
    set_formatter_(std::make_unique<LineFormatter>());
    open_file();
}

RotatingFileSink::~RotatingFileSink() {
    close_file();
}

void RotatingFileSink::open_file() {
    // The log may name devices, boxes and folders: readable by its owner only.
    file_ = open_private_for_append(path_);
    if (file_ == nullptr) {
        throw std::runtime_error("cannot open log file '" + path_to_utf8(path_) +
                                 "': " + std::strerror(errno));
    }
    restrict_to_owner(path_);
    // What earlier runs left in the file counts towards the limit. If the size cannot be read,
    // counting starts at 0.
    std::error_code ec;
    const auto size = fs::file_size(path_, ec);
    size_ = ec ? 0 : size;
}

void RotatingFileSink::close_file() {
    if (file_ != nullptr) {
        std::fclose(file_);
        // The null pointer makes a second close harmless and tells sink_it_ that the file must be
        // opened again.
        file_ = nullptr;
    }
}

// Appends to the full name instead of replacing the extension, so app.log gives app.log.1. Working
// on the native string avoids a character conversion of the path.
fs::path RotatingFileSink::copy_path(int number) const {
    return fs::path(path_.native() + fs::path("." + std::to_string(number)).native());
}

void RotatingFileSink::rotate() {
    // Windows normally refuses to rename a file that is still open, so it is closed before the
    // move.
    close_file();
    if (backup_count_ >= 1) {
        // Move the file aside before touching any copy: when it cannot be moved, shifting the
        // copies first would drop the oldest on every record while nothing new takes its place.
        const fs::path aside = fs::path(path_.native() + fs::path(".rotating").native());
        std::error_code ec;
        rename_(path_, aside, ec);
        if (!ec) {
            fs::remove(copy_path(backup_count_), ec);
            // Works from the oldest down so that each target name is vacated first. With three
            // copies, .3 is removed, .2 becomes .3, .1 becomes .2, and the file set aside becomes
            // .1. Gaps in the numbering are skipped.
            for (int i = backup_count_ - 1; i >= 1; --i) {
                if (fs::exists(copy_path(i), ec)) {
                    rename_(copy_path(i), copy_path(i + 1), ec);
                }
            }
            rename_(aside, copy_path(1), ec);
            if (ec) {
                // Keep the lines: back under the file's name, which keeps growing.
                rename_(aside, path_, ec);
            }
        }
    }
    // Starts a new file if the old one was moved, or continues the old one if not; open_file reads
    // the size again in both cases. If it throws, file_ stays null for the next record to retry.
    open_file();
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // The formatted line is measured, escapes and details included. With a limit of 100 and 80
    // bytes in the file, a 20-byte line rotates first. The size_ > 0 test lets a line longer than
    // the limit into an empty file instead of rotating for nothing.
    if (max_bytes_ > 0 && size_ > 0 && size_ + line.size() >= max_bytes_) {
        rotate();
    }
    if (file_ == nullptr) {
        open_file();
    }
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) {
        // Thrown to the distributing sink, which catches and reports it; size_ is left unchanged.
        throw spdlog::spdlog_ex("cannot write to log file", errno);
    }
    std::fflush(file_);
    size_ += line.size();
}

void RotatingFileSink::flush_() {
    if (file_ != nullptr) {
        std::fflush(file_);
    }
}

Logger setup_app_logging(const LoggingOptions& options) {
    const LogLevel base = parse_level_name(options.log_level).value_or(LogLevel::info);
    // An empty name follows the base level, and so does one that is not recognised.
    auto level_or_base = [&](const std::string& name) {
        return name.empty() ? base : parse_level_name(name).value_or(base);
    };
    const LogLevel console_level = level_or_base(options.console_log_level);
    const LogLevel file_level = level_or_base(options.file_log_level);

    std::vector<spdlog::sink_ptr> sinks;
    spdlog::sink_ptr console;
    if (options.console_on_stderr) {
        console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    } else {
        console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    }
    console->set_formatter(std::make_unique<LineFormatter>());
    console->set_level(console_level);
    sinks.push_back(console);

    if (options.log_to_file) {
        // A bad path, folder or file costs only the file output; setup goes on with the console
        // alone.
        try {
            const fs::path path = utf8_to_path(options.log_file_path);
            if (path.has_parent_path()) {
                create_directories_private(path.parent_path(), true);
            }
            auto file =
                std::make_shared<RotatingFileSink>(path, options.max_bytes, options.backup_count);
            file->set_level(file_level);
            sinks.push_back(file);
        } catch (const std::exception& e) {
            std::cout << "Failed to setup file logging: " << e.what() << std::endl;
        }
    }

    // Loggers handed out earlier hold this same distributing sink, so they switch to the new
    // outputs at once.
    state().sinks->set_sinks(sinks);
    // A logger discards records before any sink sees them, so its level must be the lowest one
    // needed. With base INFO, console DEBUG and file empty, the loggers run at debug and the file
    // sink filters out the debug records itself. Including base keeps records from that level up
    // available to sinks added later.
    set_root_level(std::min({base, console_level, file_level}));

    Logger root = get_logger();
    // The names are logged as configured, not as parsed, so an unrecognised name appears here
    // although the base level is in force.
    const std::string& console_name =
        options.console_log_level.empty() ? options.log_level : options.console_log_level;
    const std::string& file_name =
        options.file_log_level.empty() ? options.log_level : options.file_log_level;
    root->info(
        "Logging configured from TOML/Params (Base: {}, Console: {}, File: {}, File Enabled: {})",
        options.log_level, console_name, file_name, options.log_to_file ? "True" : "False");
    return root;
}

// Lookup and creation share one lock, so two threads asking for the same unit get the same logger.
// The table keeps each logger it creates, and its level follows later set_root_level calls.
Logger get_logger(const std::string& unit) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.loggers.find(unit);
    if (it == s.loggers.end()) {
        it = s.loggers.emplace(unit, make_logger(unit, s)).first;
    }
    return it->second;
}

void add_root_sink(const spdlog::sink_ptr& sink) {
    state().sinks->add_sink(sink);
}

void remove_root_sink(const spdlog::sink_ptr& sink) {
    state().sinks->remove_sink(sink);
}

LogLevel root_level() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.level;
}

// The level is stored for loggers made later and pushed to the existing ones under one lock, so a
// logger created at the same moment cannot miss the change.
void set_root_level(LogLevel level) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.level = level;
    for (auto& [name, logger] : s.loggers) {
        logger->set_level(level);
    }
}

void log_with_details(const Logger& logger, LogLevel level, const std::string& message,
                      const std::string& details) {
    // Without details no separator is written, as it would add an empty indented line to the
    // record. The text is passed as an argument and not as the format, so braces in it stay
    // literal.
    if (details.empty()) {
        logger->log(level, "{}", message);
    } else {
        logger->log(level, "{}{}{}", message, LOG_DETAILS_SEPARATOR, details);
    }
}

// Returns a view into `payload`, valid only as long as its buffer; a payload without a separator
// comes back whole.
std::string_view message_without_details(std::string_view payload) {
    return payload.substr(0, payload.find(LOG_DETAILS_SEPARATOR));
}

}  // namespace pellora
