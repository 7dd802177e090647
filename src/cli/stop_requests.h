#pragma once
#include <vector>
// What SIGINT and SIGTERM ask of a running pellora-cli command: the first lets the file being
// written finish, a later one stops at once; each wakes the command's loop or printer search.
#include "cli/cli_front.h"
#include "cli/terminal.h"
#include "download/check_service.h"
#include "support/stop_token.h"
#include "support/ui_dispatcher.h"

namespace pellora {

// Given to watch_stop_signals: counts the request and wakes what a command waits in.
void on_stop_signal(int number);

// The loop (or search) a signal wakes while this lives.
class SignalTarget {
  public:
    explicit SignalTarget(const EventLoop& loop);
    explicit SignalTarget(const StopTokenPtr& search);
    ~SignalTarget();
    SignalTarget(const SignalTarget&) = delete;
    SignalTarget& operator=(const SignalTarget&) = delete;
};

bool stop_requested();

// A command cut short by a signal ends as the shell reports a process ended by it: 128 + its
// number (130 for SIGINT, 143 for SIGTERM).
int signal_exit_status();

// After the first signal: the running check writes its current file to the end and stops,
// unless a second signal or the grace time comes first.
void finish_current_file(CliFront& front, CheckService& service, const Terminal& term);
// The same for several boxes' checks at once.
void finish_current_file(CliFront& front, const std::vector<CheckService*>& services,
                         const Terminal& term);

}  // namespace pellora
