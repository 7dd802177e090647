#pragma once
// The check service's and the notification control's front ends without a window, on the event
// loop that the command line uses, turned by the test's thread in place of the GUI thread.
#include <chrono>
#include <functional>
#include <string>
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
        loop.call_later(delay, [this, box, server_triggered] { run_check(box, server_triggered); });
    }
    void start_queue_timer(std::chrono::milliseconds period) override {
        loop.start_timer(period, [this] { control->on_queue_tick(service->busy()); });
    }
    void stop_queue_timer() override { loop.stop_timer(); }
    void show_error(const std::string& text, const std::string&) override {
        messages.push_back(text);
    }

    // Turns the loop until `done` holds or `limit` passes; returns `done()`. `done` may watch
    // what nobody posts about (files, the simulator), so it is looked at every few ms.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto deadline = SteadyClock::now() + limit;
        loop.run_until([&] { return done() || SteadyClock::now() >= deadline; },
                       std::chrono::milliseconds(5));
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

    EventLoop loop;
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
};

}  // namespace pellora::test
