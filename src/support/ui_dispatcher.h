#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace pellora {

// The one way background work returns to the GUI thread: posted calls run there, in order.
// The wx front end posts through CallAfter; tests and the command line drain a queue.
class UiDispatcher {
  public:
    virtual ~UiDispatcher() = default;
    virtual void post(std::function<void()> call) = 0;
};

// Runs each call at once, on the posting thread: for front ends with a single thread.
class InlineDispatcher final : public UiDispatcher {
  public:
    void post(std::function<void()> call) override { call(); }
};

// Keeps posted calls until the owning thread runs them, as an event loop does.
class QueueDispatcher final : public UiDispatcher {
  public:
    void post(std::function<void()> call) override;
    // Runs the oldest waiting call; false when there was none.
    bool run_one();

  private:
    std::mutex mutex_;
    std::deque<std::function<void()>> calls_;
};

// The event loop of a front end without a GUI toolkit (the command line, tests): the posted
// calls, calls due later and one repeating timer, all run on the thread that turns it.
class EventLoop {
  public:
    using Clock = std::chrono::steady_clock;

    // Where background work posts the calls this loop runs.
    const std::shared_ptr<QueueDispatcher>& dispatcher() const { return dispatcher_; }
    void call_later(std::chrono::milliseconds delay, std::function<void()> call);
    // Calls `tick` every `period` from now until stop_timer; a new start replaces the timer.
    void start_timer(std::chrono::milliseconds period, std::function<void()> tick);
    void stop_timer();
    // Turns the loop until `done` holds, looking every few milliseconds, so `done` may watch
    // state that other threads change.
    void run_until(const std::function<bool()>& done);

  private:
    struct Timer {
        std::chrono::milliseconds period;
        Clock::time_point next;
        std::function<void()> tick;
    };

    std::shared_ptr<QueueDispatcher> dispatcher_ = std::make_shared<QueueDispatcher>();
    std::vector<std::pair<Clock::time_point, std::function<void()>>> later_;
    std::optional<Timer> timer_;
};

}  // namespace pellora
