#include "support/background_threads.h"

namespace pellora {

BackgroundThreads::~BackgroundThreads() {
    // A thread still running here would end the process through std::terminate; the owner
    // waited with a deadline before, so what is left may only be abandoned.
    std::lock_guard lock(mutex_);
    for (Kept& kept : threads_) {
        if (kept.thread.joinable()) {
            if (kept.done->load()) {
                kept.thread.join();
            } else {
                kept.thread.detach();
            }
        }
    }
}

void BackgroundThreads::start(std::function<void()> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([body = std::move(body), done]() {
        struct MarkDone {
            std::atomic<bool>& flag;
            ~MarkDone() { flag.store(true); }
        } mark{*done};
        body();
    });
    std::lock_guard lock(mutex_);
    reap_locked();
    threads_.push_back({std::move(thread), std::move(done)});
}

void BackgroundThreads::reap_locked() {
    std::erase_if(threads_, [](Kept& kept) {
        if (kept.done->load()) {
            kept.thread.join();
            return true;
        }
        return false;
    });
}

bool BackgroundThreads::wait_until(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            reap_locked();
            if (threads_.empty()) {
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::size_t BackgroundThreads::running() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const Kept& kept : threads_) {
        count += kept.done->load() ? 0 : 1;
    }
    return count;
}

BackgroundThreads& background_threads() {
    // Never destroyed: a thread abandoned at exit may still touch it.
    static auto* threads = new BackgroundThreads();
    return *threads;
}

}  // namespace pellora
