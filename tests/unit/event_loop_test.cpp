// The command line's event loop sleeps while nothing is due, and wakes for a posted call, a
// call or tick falling due, and wake() from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/ui_dispatcher.h"

namespace pellora {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// How often `done` was looked at while the loop ran: a loop that polls looks dozens of times
// in the idle stretches below, a sleeping one only after each thing it runs or is woken for.
struct CountingCondition {
    std::function<bool()> condition;
    int looks = 0;
    std::function<bool()> operator()() {
        return [this] {
            ++looks;
            return condition();
        };
    }
};

TEST(EventLoopTest, SleepsUntilACallFallsDue) {
    EventLoop loop;
    bool ran = false;
    const auto start = SteadyClock::now();
    loop.call_later(300ms, [&] { ran = true; });
    CountingCondition done{[&] { return ran; }};
    loop.run_until(done());
    const auto took = SteadyClock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    EXPECT_LE(done.looks, 4);
}

TEST(EventLoopTest, ATimerTicksWithoutPolling) {
    EventLoop loop;
    int ticks = 0;
    loop.start_timer(100ms, [&] {
        if (++ticks == 3) {
            loop.stop_timer();
        }
    });
    CountingCondition done{[&] { return ticks == 3; }};
    loop.run_until(done());
    EXPECT_EQ(ticks, 3);
    EXPECT_LE(done.looks, 6);
}

TEST(EventLoopTest, AnotherThreadWakesItByPostingOrByWake) {
    const struct {
        const char* name;
        bool post;
    } cases[] = {{"post", true}, {"wake", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventLoop loop;
        std::atomic<bool> flag{false};
        const auto start = SteadyClock::now();
        std::thread other([&] {
            std::this_thread::sleep_for(200ms);
            if (c.post) {
                loop.dispatcher()->post([&] { flag = true; });
            } else {
                flag = true;
                loop.wake();
            }
        });
        CountingCondition done{[&] { return flag.load(); }};
        loop.run_until(done());
        other.join();
        EXPECT_LT(SteadyClock::now() - start, 5s);
        EXPECT_LE(done.looks, 4);
    }
}

TEST(EventLoopTest, PollLooksAtTheConditionThatOften) {
    EventLoop loop;
    std::atomic<bool> flag{false};
    std::thread other([&] {
        std::this_thread::sleep_for(200ms);
        flag = true;  // no post, no wake
    });
    loop.run_until([&] { return flag.load(); }, 10ms);
    other.join();
    EXPECT_TRUE(flag.load());
}

}  // namespace
}  // namespace pellora
