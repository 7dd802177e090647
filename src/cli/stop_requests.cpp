#include "cli/stop_requests.h"

#include <algorithm>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "i18n/translation_v2.h"

namespace pellora {
namespace {
// 0 until SIGINT or SIGTERM, 1 after the first (the file being written is finished), 2 once a
// later one asks to stop at once.
std::atomic<int> g_signals{0};
// The first signal and when it came, on the steady clock: the same signal again within a few
// milliseconds is a copy of it (`timeout` and shells send it to the process and to its group),
// not a second request; anything later, or the other signal, is.
std::atomic<int> g_first_signal{0};
std::atomic<std::int64_t> g_first_signal_ms{0};
constexpr std::int64_t COPY_WITHIN_MS = 50;

// How long the first signal's wind-down may take before everything is stopped anyway.
constexpr auto FINISH_GRACE = std::chrono::seconds(60);

// What a signal reaches besides the counter: the running command's loop, which sleeps until
// it is woken, and a running printer search.
struct SignalTargets {
    std::mutex mutex;
    std::weak_ptr<QueueDispatcher> loop;
    std::weak_ptr<StopToken> search;
};
SignalTargets g_targets;

}  // namespace

void on_stop_signal(int number) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    int expected = 0;
    if (g_signals.compare_exchange_strong(expected, 1)) {
        g_first_signal_ms.store(now);
        g_first_signal.store(number);
    } else if (number != g_first_signal.load() || now - g_first_signal_ms.load() > COPY_WITHIN_MS) {
        g_signals.store(2);
    }
    std::lock_guard lock(g_targets.mutex);
    if (const auto loop = g_targets.loop.lock()) {
        loop->wake();
    }
    if (const auto search = g_targets.search.lock()) {
        search->request_stop();
    }
}

SignalTarget::SignalTarget(const EventLoop& loop) {
    std::lock_guard lock(g_targets.mutex);
    g_targets.loop = loop.dispatcher();
}

SignalTarget::SignalTarget(const StopTokenPtr& search) {
    std::lock_guard lock(g_targets.mutex);
    g_targets.search = search;
}

SignalTarget::~SignalTarget() {
    std::lock_guard lock(g_targets.mutex);
    g_targets.loop.reset();
    g_targets.search.reset();
}

bool stop_requested() {
    return g_signals.load() > 0;
}

int signal_exit_status() {
    return 128 + g_first_signal.load();
}

void finish_current_file(CliFront& front, CheckService& service, const Terminal& term) {
    finish_current_file(front, std::vector<CheckService*>{&service}, term);
}

void finish_current_file(CliFront& front, const std::vector<CheckService*>& services,
                         const Terminal& term) {
    const auto busy = [&services] {
        return std::any_of(services.begin(), services.end(),
                           [](const CheckService* s) { return s->busy(); });
    };
    for (CheckService* s : services) {
        s->finish_current_files();
    }
    if (!busy()) {
        return;
    }
    term.note(_("Stopping after the file being written (again to stop at once)."));
    const auto deadline = EventLoop::Clock::now() + FINISH_GRACE;
    front.loop.run_until(
        [&] { return !busy() || g_signals.load() > 1 || EventLoop::Clock::now() >= deadline; },
        std::chrono::seconds(1));
}

}  // namespace pellora
