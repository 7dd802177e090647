#include "config/pin_saver.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace pellora {

struct PinSaver::Queue {
    std::shared_ptr<CredentialStore> store;
    Logger logger;
    std::chrono::milliseconds settle{0};
    std::mutex mutex;
    std::condition_variable changed;
    std::condition_variable idle;
    // What the fields ask for, not yet written; replaced by every later change.
    std::optional<PinStoreAction> wanted;
    std::chrono::steady_clock::time_point due;
    bool now = false;  // write `wanted` without waiting for `due`
    // What the store holds as far as this saver knows: a change back to it writes nothing.
    std::optional<PinStoreAction> stored;
    bool running = false;

    void run() {
        std::unique_lock lock(mutex);
        while (wanted) {
            if (!now && std::chrono::steady_clock::now() < due) {
                changed.wait_until(lock, due);
                continue;
            }
            const PinStoreAction action = std::move(*wanted);
            wanted.reset();
            if (action == stored) {
                continue;
            }
            stored = action;
            lock.unlock();
            apply_pin_storage(action, *store, logger);
            lock.lock();
        }
        now = false;
        running = false;
        idle.notify_all();
    }
};

PinSaver::PinSaver(std::shared_ptr<CredentialStore> store, Logger logger,
                   BackgroundThreads* threads, std::chrono::milliseconds settle)
    : queue_(std::make_shared<Queue>()),
      threads_(threads != nullptr ? *threads : background_threads()) {
    queue_->store = std::move(store);
    queue_->logger = std::move(logger);
    queue_->settle = settle;
}

// A write still waiting goes on after the saver is gone (the worker holds the queue).
PinSaver::~PinSaver() {
    flush();
}

void PinSaver::flush() {
    std::lock_guard lock(queue_->mutex);
    queue_->now = true;
    queue_->changed.notify_all();
}

void PinSaver::save(AppConfiguration& config, const std::string& address,
                    const std::string& box_name, const std::string& pin) {
    PinStoreAction action = plan_pin_storage(config, address, box_name, pin);
    std::lock_guard lock(queue_->mutex);
    if (action.kind == PinStoreAction::Kind::none) {
        // A half-typed pair: what an earlier, complete one asked for is no longer wanted.
        queue_->wanted.reset();
        return;
    }
    queue_->wanted = std::move(action);
    queue_->due = std::chrono::steady_clock::now() + queue_->settle;
    queue_->changed.notify_all();
    if (!queue_->running) {
        queue_->running = true;
        threads_.start([queue = queue_] { queue->run(); });
    }
}

void PinSaver::assume_stored(const AppConfiguration& config, const std::string& address,
                             const std::string& box_name, const std::string& pin) {
    AppConfiguration copy = config;
    PinStoreAction action = plan_pin_storage(copy, address, box_name, pin);
    std::lock_guard lock(queue_->mutex);
    queue_->stored = std::move(action);
}

bool PinSaver::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(queue_->mutex);
    queue_->now = true;
    queue_->changed.notify_all();
    return queue_->idle.wait_for(lock, timeout, [this] { return !queue_->running; });
}

}  // namespace pellora
