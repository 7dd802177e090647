#include "support/ui_dispatcher.h"

#include <cstddef>
#include <thread>

namespace pellora {

void QueueDispatcher::post(std::function<void()> call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

bool QueueDispatcher::run_one() {
    std::function<void()> call;
    {
        std::lock_guard lock(mutex_);
        if (calls_.empty()) {
            return false;
        }
        call = std::move(calls_.front());
        calls_.pop_front();
    }
    call();  // outside the lock: the call may post again
    return true;
}

void EventLoop::call_later(std::chrono::milliseconds delay, std::function<void()> call) {
    later_.emplace_back(Clock::now() + delay, std::move(call));
}

void EventLoop::start_timer(std::chrono::milliseconds period, std::function<void()> tick) {
    timer_ = Timer{period, Clock::now() + period, std::move(tick)};
}

void EventLoop::stop_timer() {
    timer_.reset();
}

void EventLoop::run_until(const std::function<bool()>& done) {
    while (!done()) {
        while (dispatcher_->run_one()) {
        }
        const auto now = Clock::now();
        for (std::size_t i = 0; i < later_.size();) {
            if (later_[i].first <= now) {
                auto call = std::move(later_[i].second);
                later_.erase(later_.begin() + static_cast<std::ptrdiff_t>(i));
                call();  // may add calls or change the timer
            } else {
                ++i;
            }
        }
        if (timer_ && now >= timer_->next) {
            timer_->next = now + timer_->period;
            auto tick = timer_->tick;  // the tick may stop or replace the timer
            tick();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace pellora
