#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pellora {

// The threads of background work (checks, registrations, PIN writes). Each is kept, never
// detached while it may still run, so that exit can wait for it, but only until a deadline:
// a device or a keyring that does not answer cannot hold the process.
class BackgroundThreads {
  public:
    BackgroundThreads() = default;
    ~BackgroundThreads();
    BackgroundThreads(const BackgroundThreads&) = delete;
    BackgroundThreads& operator=(const BackgroundThreads&) = delete;

    // Runs `body` on a new thread. Threads that have ended since the last call are joined.
    void start(std::function<void()> body);

    // Waits for every thread until `deadline`; true when all have ended and been joined.
    bool wait_until(std::chrono::steady_clock::time_point deadline);
    bool wait_for(std::chrono::milliseconds timeout) {
        return wait_until(std::chrono::steady_clock::now() + timeout);
    }

    // Threads still running.
    std::size_t running() const;

  private:
    struct Kept {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reap_locked();

    mutable std::mutex mutex_;
    std::vector<Kept> threads_;
};

// The program's one set of background threads; main waits for it after the event loop.
BackgroundThreads& background_threads();

}  // namespace pellora
