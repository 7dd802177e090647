#pragma once
// How pellora-cli writes to the terminal: results on standard output, everything else on
// standard error; the look follows the environment (a terminal, TERM=dumb, NO_COLOR) and the
// command's options (-q, --json, a long-running command's timestamps).
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace pellora {

struct TerminalStyle {
    bool quiet = false;       // results only: no progress, notes or summaries
    bool timestamps = false;  // each standard-error line starts with the local time
    bool colour = false;      // failures and warnings in colour on standard error
    bool progress = false;    // a progress line redrawn in place on standard error
};

// The style for this process: colour and a redrawn progress line only where standard error is
// a terminal that can draw them (TERM is not "dumb"; colour also not when NO_COLOR is set).
TerminalStyle terminal_style(bool quiet, bool timestamps, bool machine_output);

// "2026-12-16 13:05:09", local time.
std::string local_timestamp();
// "2026-12-16T12:05:09Z".
std::string utc_timestamp();

class Terminal {
  public:
    explicit Terminal(TerminalStyle style) : style_(style) {}

    const TerminalStyle& style() const { return style_; }

    // A result line on standard output.
    void result(const std::string& line) const;
    // A command's closing summary on standard output: left out with -q.
    void summary(const std::string& line) const;
    // A note (what runs, what comes next): left out with -q.
    void note(const std::string& line) const;
    // A warning or failure: always shown.
    void warning(const std::string& line) const;
    void failure(const std::string& line) const;
    // One JSON object on one line of standard output, flushed at once.
    void event(const nlohmann::ordered_json& object) const;

  private:
    void to_stderr(const std::string& line, const char* colour) const;

    TerminalStyle style_;
};

}  // namespace pellora
