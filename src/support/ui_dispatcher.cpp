/*
 * Runs posted calls, delayed calls and one repeating timer on a single thread. Other threads may
 * use post and wake, whose mutex guards the queue and the wake flag; the delayed calls and the
 * timer have no lock and belong to the loop's thread. Each turn runs what is due, checks the
 * condition and sleeps until the earliest deadline.
 */
#include "support/ui_dispatcher.h"

#include <algorithm>
#include <cstddef>

namespace pellora {

void QueueDispatcher::post(std::function<void()> call) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    changed_.notify_one();
}

void QueueDispatcher::wake() {
    {
        std::lock_guard lock(mutex_);
        // The flag stays set until a wait consumes it, so a wake that comes before the wait is not
        // lost.
        woken_ = true;
    }
    changed_.notify_one();
}

void QueueDispatcher::wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [this] { return woken_ || !calls_.empty(); });
    woken_ = false;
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

std::optional<EventLoop::Clock::time_point> EventLoop::run_due() {
    while (dispatcher_->run_one()) {
    }
    const auto now = Clock::now();
    // Goes by insertion order, not by due time. After an erase, i already stands at the next
    // entry; the call is moved out first because it may itself grow later_.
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
        // Counted from now, so missed ticks do not pile up: with a period of 100 ms, a tick due at
        // 100 but run at 350 is next due at 450.
        timer_->next = now + timer_->period;
        auto tick = timer_->tick;  // the tick may stop or replace the timer
        tick();
    }
    std::optional<Clock::time_point> next;
    for (const auto& [due, call] : later_) {
        next = next ? std::min(*next, due) : due;
    }
    if (timer_) {
        next = next ? std::min(*next, timer_->next) : timer_->next;
    }
    return next;
}

void EventLoop::run_until(const std::function<bool()>& done,
                          std::optional<std::chrono::milliseconds> poll) {
    // A wait with nothing due still ends now and then: a day is as good as forever here and
    // keeps the deadline far from the clock's end.
    constexpr auto LONGEST_WAIT = std::chrono::hours(24);
    if (done()) {
        return;
    }
    for (;;) {
        const std::optional<Clock::time_point> next = run_due();
        if (done()) {
            return;
        }
        // The shorter wait wins: with a poll of 50 ms and the next call due in 200 ms, the loop
        // sleeps at most 50 ms.
        auto until = Clock::now() + (poll ? *poll : std::chrono::milliseconds(LONGEST_WAIT));
        if (next) {
            until = std::min(until, *next);
        }
        dispatcher_->wait_until(until);
    }
}

}  // namespace pellora
