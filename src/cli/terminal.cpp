/*
 * Formats the command line's text and routes it: results, summaries and JSON events go to standard
 * output, while notes, warnings and failures pass through to_stderr. terminal_style works out the
 * look once from the environment and the options, and Terminal follows the TerminalStyle it was
 * given. Each write ends with std::endl, so a reader on a pipe gets the line at once.
 */
#include "cli/terminal.h"

#include <cstdio>
#include <ctime>
#include <iostream>

#include <nlohmann/json.hpp>

#include "support/platform/system.h"

namespace pellora {

namespace {

std::string format_time(bool utc, const char* format) {
    const std::tm tm = broken_down_time(std::time(nullptr), utc);
    // The longest format here needs 21 bytes, as "2026-12-16T12:05:09Z" plus its terminator. A
    // text that did not fit would make strftime return 0 and leave the result empty.
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, format, &tm);
    return std::string(text, n);
}

}  // namespace

TerminalStyle terminal_style(bool quiet, bool timestamps, bool machine_output) {
    const auto term = get_env("TERM");
    const bool drawing = stderr_is_terminal() && !(term && *term == "dumb");
    const auto no_colour = get_env("NO_COLOR");
    TerminalStyle style;
    style.quiet = quiet;
    style.timestamps = timestamps;
    // An empty NO_COLOR counts as unset.
    style.colour = drawing && !(no_colour && !no_colour->empty());
    style.progress = drawing && !quiet && !machine_output;
    return style;
}

std::string local_timestamp() {
    return format_time(false, "%Y-%m-%d %H:%M:%S");
}

std::string utc_timestamp() {
    return format_time(true, "%Y-%m-%dT%H:%M:%SZ");
}

void Terminal::result(const std::string& line) const {
    std::cout << line << std::endl;
}

void Terminal::summary(const std::string& line) const {
    if (!style_.quiet) {
        std::cout << line << std::endl;
    }
}

void Terminal::note(const std::string& line) const {
    if (!style_.quiet) {
        to_stderr(line, nullptr);
    }
}

void Terminal::warning(const std::string& line) const {
    to_stderr(line, "\033[33m");
}

void Terminal::failure(const std::string& line) const {
    to_stderr(line, "\033[31m");
}

void Terminal::event(const nlohmann::ordered_json& object) const {
    // Indent -1 keeps the object on one line, and invalid UTF-8 is replaced instead of throwing.
    std::cout << object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
              << std::endl;
}

void Terminal::to_stderr(const std::string& line, const char* colour) const {
    std::string out;
    if (style_.timestamps) {
        out = local_timestamp() + " ";
    }
    if (colour != nullptr && style_.colour) {
        out += colour + line + "\033[0m";
    } else {
        out += line;
    }
    std::cerr << out << std::endl;
}

}  // namespace pellora
