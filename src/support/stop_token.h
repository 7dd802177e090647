#pragma once

#include <atomic>
#include <memory>
#include <stdexcept>

namespace pellora {

// A request to stop one piece of background work (a check, a registration). Set once, from any
// thread; read by the work between steps and by blocking network calls while they wait.
class StopToken {
  public:
    void request_stop() { stopped_.store(true); }
    bool stop_requested() const { return stopped_.load(); }

  private:
    std::atomic<bool> stopped_{false};
};

using StopTokenPtr = std::shared_ptr<StopToken>;

// Thrown by work that gave up because its stop token was set; not a failure to report.
class OperationStopped : public std::runtime_error {
  public:
    OperationStopped() : std::runtime_error("stopped") {}
};

// While alive, blocking calls made on this thread (the device client's transfers) give up once
// `token` is set. Scopes nest; the innermost one counts.
class StopScope {
  public:
    explicit StopScope(StopTokenPtr token);
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

  private:
    StopTokenPtr token_;
    const StopScope* previous_;

    friend bool stop_requested_on_this_thread();
    friend StopTokenPtr stop_token_of_this_thread();
};

// True when the innermost stop scope of this thread has been stopped.
bool stop_requested_on_this_thread();

// The token of this thread's innermost stop scope (null outside any), for work that this thread
// hands to helper threads of its own.
StopTokenPtr stop_token_of_this_thread();

}  // namespace pellora
