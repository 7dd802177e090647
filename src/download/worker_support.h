#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "download/download_types.h"

namespace pellora {

// How often a blocked worker looks at the stop flag.
inline constexpr std::chrono::milliseconds STOP_POLL_INTERVAL{100};

// Sleeps with the check's sleeper; the real sleep ends early once the check is stopped, so an
// exit is not held up by a retry wait.
void sleep_for_check(CheckContext& ctx, std::chrono::duration<double> duration);

std::chrono::steady_clock::time_point now_for_check(const CheckContext& ctx);

// Asks the front end a question on the GUI thread and blocks until it answers; a stopped check
// (the program exits) takes `if_stopped` instead.
template <class Answer>
Answer ask_front_end(CheckContext& ctx,
                     std::function<void(CheckUi&, std::function<void(Answer)>)> ask,
                     Answer if_stopped) {
    struct Slot {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<Answer> answer;
    };
    auto slot = std::make_shared<Slot>();
    auto reply = [slot](Answer answer) {
        std::lock_guard lock(slot->mutex);
        if (!slot->answer) {
            slot->answer = answer;
        }
        slot->ready.notify_all();
    };
    ctx.dispatcher->post([ui = ctx.ui, ask = std::move(ask), reply]() { ask(*ui, reply); });
    std::unique_lock lock(slot->mutex);
    while (!slot->answer) {
        if (ctx.stop->stop_requested()) {
            return if_stopped;
        }
        slot->ready.wait_for(lock, STOP_POLL_INTERVAL);
    }
    return *slot->answer;
}

// Queues a call of the front end on the GUI thread.
void post_to_ui(CheckContext& ctx, std::function<void(CheckUi&)> call);

}  // namespace pellora
