#pragma once
// The command line's side of the check service and the notification control: no window, an
// event loop turned by the main thread in place of the GUI thread, and what the front ends are
// told collected for the result.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "download/auto_download.h"
#include "download/check_service.h"
#include "server/notification_control.h"
#include "support/ui_dispatcher.h"

namespace pellora {

// A timer's or notification's check that found another one running: not an error, it comes
// again.
bool refused_as_busy(const CheckOutcome& outcome);

class CliFront : public CheckFrontEnd, public NotificationFrontEnd, public AutoDownloadFrontEnd {
  public:
    // `progress_on_terminal`: draw the current file's progress on one line of standard error.
    explicit CliFront(bool progress_on_terminal);

    // CheckFrontEnd
    void show_progress(const std::string& text) override;
    void show_file_progress(const std::string& text, int percent) override;
    // Collects what the check did; a warning or error it would show in a box is a message.
    void check_ended(const CheckOutcome& outcome) override;
    void document_saved(int check, const SavedDocument& document) override;
    void document_failed(int check, const FailedFile& file) override;
    void check_finished() override;
    // Automatic checks number clashes and ask nothing; anything else gets the safe answer.
    void ask_overwrite(const std::string&, std::function<void(OverwriteAnswer)> reply) override {
        reply(OverwriteAnswer::skip);
    }
    void ask_trust_certificate(const std::string&, std::function<void(bool)> reply) override {
        reply(false);
    }

    // AutoDownloadFrontEnd: the timer repeats its period until armed again, as a window's does.
    void arm_auto_timer(const TimerPlan& plan) override;
    void stop_auto_timer() override { ++auto_generation_; }
    CheckService::StartResult start_auto_check(CheckTrigger trigger,
                                               const std::string& box_name_override) override;
    void auto_download_stopped() override;

    // NotificationFrontEnd
    void schedule_check(std::chrono::milliseconds delay, const std::string& box_name_override,
                        bool server_triggered) override;
    void start_queue_timer(std::chrono::milliseconds period) override;
    void stop_queue_timer() override { loop.stop_timer(); }
    void show_error(const std::string& text, const std::string& caption) override;

    EventLoop loop;
    // Wired by the command that runs the loop.
    CheckService* service = nullptr;
    NotificationServerControl* control = nullptr;
    AutoDownload* automatic = nullptr;
    Logger logger;
    std::function<CheckService::StartResult(CheckTrigger trigger, const std::string& box)>
        start_check;
    std::function<void()> on_check_finished;
    std::function<void()> on_auto_stopped;
    // Told as it happens, besides the lists below (the progress line ended first).
    std::function<void(int check, const SavedDocument&)> on_saved;
    std::function<void(int check, const FailedFile&)> on_failed;
    std::function<void(const CheckOutcome&)> on_report;
    std::function<void(const std::string&)> on_message;

    // What the checks reported, in order: the documents as saved, the ones that were not, and
    // the checks' own failures.
    std::vector<SavedDocument> saved;
    std::vector<FailedFile> failed;
    std::vector<std::string> errors;
    std::vector<HandoffResult> handoffs;
    std::vector<std::string> messages;  // the notification server's messages for the user
    int checks_finished = 0;

  private:
    void add_message(const std::string& text);
    void schedule_auto_tick(int generation);
    void end_progress_line();
    void draw_progress(const std::string& line);

    int auto_generation_ = 0;
    std::chrono::milliseconds auto_period_{0};
    bool progress_on_terminal_;
    bool progress_shown_ = false;
};

}  // namespace pellora
