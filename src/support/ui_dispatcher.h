#pragma once

#include <deque>
#include <functional>
#include <mutex>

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

}  // namespace pellora
