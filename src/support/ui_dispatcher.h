#pragma once

#include <chrono>
#include <condition_variable>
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
    // Sleeps until a call is waiting, wake() was called since the last wait, or `deadline`.
    void wait_until(std::chrono::steady_clock::time_point deadline);
    // Ends the current or the next wait; for other threads whose state the loop watches.
    void wake();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> calls_;
    bool woken_ = false;
};

// The event loop of a front end without a GUI toolkit (the command line, tests): the posted
// calls, calls due later and one repeating timer, all run on the thread that turns it. Between
// them it sleeps: a loop with nothing due costs no processor time.
class EventLoop {
  public:
    using Clock = std::chrono::steady_clock;

    // Where background work posts the calls this loop runs.
    const std::shared_ptr<QueueDispatcher>& dispatcher() const { return dispatcher_; }
    void call_later(std::chrono::milliseconds delay, std::function<void()> call);
    // Calls `tick` every `period` from now until stop_timer; a new start replaces the timer.
    void start_timer(std::chrono::milliseconds period, std::function<void()> tick);
    void stop_timer();
    // Turns the loop until `done` holds. `done` is looked at after every call the loop runs and
    // whenever it is woken (wake(), from any thread); with `poll`, also at least that often, for
    // a `done` that watches state whose owner does not wake the loop.
    void run_until(const std::function<bool()>& done,
                   std::optional<std::chrono::milliseconds> poll = std::nullopt);
    // Thread-safe: makes a sleeping run_until look at its condition again.
    void wake() { dispatcher_->wake(); }

  private:
    struct Timer {
        std::chrono::milliseconds period;
        Clock::time_point next;
        std::function<void()> tick;
    };

    // Runs what is due now; the time the next call or tick falls due, if any.
    std::optional<Clock::time_point> run_due();

    std::shared_ptr<QueueDispatcher> dispatcher_ = std::make_shared<QueueDispatcher>();
    std::vector<std::pair<Clock::time_point, std::function<void()>>> later_;
    std::optional<Timer> timer_;
};

}  // namespace pellora
