#pragma once
// The check service's and the notification control's front ends without a window, with an
// event loop that the calling thread turns in place of the GUI thread: the dispatcher, the
// delayed calls and the queue timer.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "download/check_service.h"
#include "loopback.h"
#include "server/notification_control.h"
#include "support/ui_dispatcher.h"

namespace pellora::test {

class HeadlessFront : public CheckFrontEnd, public NotificationFrontEnd {
  public:
    using SteadyClock = std::chrono::steady_clock;
    using SystemClock = std::chrono::system_clock;

    HeadlessFront() : dispatcher(std::make_shared<QueueDispatcher>()) {}

    // CheckFrontEnd
    void show_message(const std::string& text, const std::string&, MessageKind) override {
        messages.push_back(text);
    }
    void show_toast(const std::string&, bool) override {}
    void show_progress(const std::string&) override {}
    void show_batch_report(const BatchReport&) override { ++batches; }
    void open_folder(const std::string&, const std::string&) override {}
    void check_finished() override { ++checks_finished; }
    void requested_wait_changed() override {}
    void ask_overwrite(const std::string&, std::function<void(OverwriteAnswer)> reply) override {
        reply(OverwriteAnswer::skip);
    }
    void ask_trust_certificate(const std::string&, std::function<void(bool)> reply) override {
        reply(false);
    }

    // NotificationFrontEnd
    void schedule_check(std::chrono::milliseconds delay, const std::string& box,
                        bool server_triggered) override {
        scheduled.push_back({delay, box, server_triggered, SystemClock::now()});
        later.push_back({SteadyClock::now() + delay,
                         [this, box, server_triggered] { run_check(box, server_triggered); }});
    }
    void start_queue_timer(std::chrono::milliseconds period) override {
        timer_period = period;
        next_tick = SteadyClock::now() + period;
    }
    void stop_queue_timer() override { timer_period.reset(); }
    void show_error(const std::string& text, const std::string&) override {
        messages.push_back(text);
    }

    // Turns the loop until `done` holds or `limit` passes; returns `done()`.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        using namespace std::chrono_literals;
        const auto deadline = SteadyClock::now() + limit;
        while (!done() && SteadyClock::now() < deadline) {
            while (dispatcher->run_one()) {
            }
            const auto now = SteadyClock::now();
            for (std::size_t i = 0; i < later.size();) {
                if (later[i].first <= now) {
                    auto call = std::move(later[i].second);
                    later.erase(later.begin() + static_cast<std::ptrdiff_t>(i));
                    call();
                } else {
                    ++i;
                }
            }
            if (timer_period && now >= next_tick) {
                next_tick = now + *timer_period;
                control->on_queue_tick(service->busy());
            }
            std::this_thread::sleep_for(5ms);
        }
        return done();
    }

    void run_check(const std::string& box, bool server_triggered) {
        check_starts.push_back(SystemClock::now());
        service->start_check(inputs,
                             server_triggered ? CheckTrigger::server : CheckTrigger::automatic,
                             *config, folder, box);
    }

    struct Scheduled {
        std::chrono::milliseconds delay;
        std::string box;
        bool server_triggered;
        SystemClock::time_point at;  // when the control asked for the check
    };

    std::shared_ptr<QueueDispatcher> dispatcher;
    CheckService* service = nullptr;
    NotificationServerControl* control = nullptr;
    const AppConfiguration* config = nullptr;
    CheckInputs inputs;
    std::string folder;
    std::vector<std::string> messages;
    std::vector<Scheduled> scheduled;
    std::vector<SystemClock::time_point> check_starts;  // when each scheduled check was started
    int batches = 0;
    int checks_finished = 0;
    std::vector<std::pair<SteadyClock::time_point, std::function<void()>>> later;
    std::optional<std::chrono::milliseconds> timer_period;
    SteadyClock::time_point next_tick;
};

}  // namespace pellora::test
