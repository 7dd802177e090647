/*
 * Hands credential store changes to a background worker in the order they were saved. The
 * configuration is changed at once on the caller's thread; the resulting action is queued unless
 * it equals the last one. At most one worker drains the queue at a time, and it shares ownership
 * of the queue with the saver.
 */
#include "config/pin_saver.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace pellora {

struct PinSaver::Queue {
    std::shared_ptr<CredentialStore> store;
    Logger logger;
    std::mutex mutex;
    std::condition_variable idle;
    std::deque<PinStoreAction> actions;
    bool draining = false;

    void drain() {
        std::unique_lock lock(mutex);
        while (!actions.empty()) {
            const PinStoreAction action = std::move(actions.front());
            actions.pop_front();
            // The store may block for long, so the lock is released to let save add actions
            // meanwhile.
            lock.unlock();
            apply_pin_storage(action, *store, logger);
            lock.lock();
        }
        // Cleared under the same lock that saw the queue empty, so a new action is either taken by
        // this worker or starts another.
        draining = false;
        idle.notify_all();
    }
};

PinSaver::PinSaver(std::shared_ptr<CredentialStore> store, Logger logger,
                   BackgroundThreads* threads)
    : queue_(std::make_shared<Queue>()),
      threads_(threads != nullptr ? *threads : background_threads()) {
    queue_->store = std::move(store);
    queue_->logger = std::move(logger);
}

// A write still queued goes on after the saver is gone (it holds the queue); the program's
// exit waits for background threads with its own deadline.
PinSaver::~PinSaver() = default;

void PinSaver::save(AppConfiguration& config, const std::string& address,
                    const std::string& box_name, const std::string& pin) {
    PinStoreAction action = plan_pin_storage(config, address, box_name, pin);
    // The action holds the plain PIN, so the comparison is not disturbed by the random IV.
    if (action.kind == PinStoreAction::Kind::none || action == last_) {
        return;
    }
    last_ = action;
    std::lock_guard lock(queue_->mutex);
    queue_->actions.push_back(std::move(action));
    if (!queue_->draining) {
        queue_->draining = true;
        threads_.start([queue = queue_] { queue->drain(); });
    }
}

void PinSaver::assume_stored(const AppConfiguration& config, const std::string& address,
                             const std::string& box_name, const std::string& pin) {
    // Planning rewrites the configuration's PIN, so it works on a copy.
    AppConfiguration copy = config;
    last_ = plan_pin_storage(copy, address, box_name, pin);
}

bool PinSaver::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(queue_->mutex);
    return queue_->idle.wait_for(lock, timeout, [this] { return !queue_->draining; });
}

}  // namespace pellora
