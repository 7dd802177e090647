#pragma once

#include <functional>

namespace pellora {

// Hands each SIGINT and SIGTERM (Ctrl+C and Ctrl+Break on Windows) to `on_signal` with its
// number, on an ordinary thread rather than inside a signal handler, so the call may lock,
// post and wake. Call once, early in main, before other threads start: on POSIX systems the
// signals are blocked in the calling thread, and so in every thread it starts later, and one
// thread of its own waits for them. A child process started later inherits that block and
// must unblock them itself.
void watch_stop_signals(std::function<void(int)> on_signal);

}  // namespace pellora
