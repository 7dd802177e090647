#include "support/platform/stop_signals.h"

#include <csignal>
#include <utility>

namespace pellora {
namespace {

std::function<void(int)>& handler() {
    static std::function<void(int)> on_signal;
    return on_signal;
}

// Windows runs a console signal's handler on a thread of its own, not in an interrupted
// thread, so the callback may lock and post there.
extern "C" void on_stop_signal(int number) {
    std::signal(number, on_stop_signal);  // the C runtime resets it before each call
    handler()(number);
}

}  // namespace

void watch_stop_signals(std::function<void(int)> on_signal) {
    handler() = std::move(on_signal);
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    std::signal(SIGBREAK, on_stop_signal);
}

}  // namespace pellora
