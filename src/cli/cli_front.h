#pragma once
// The command line's side of a session (or of a lone check service): no window, an event loop
// turned by the main thread in place of the GUI thread, and what the front ends are told
// collected for the result.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "download/check_service.h"
#include "session/session.h"
#include "support/ui_dispatcher.h"

namespace pellora {

// A timer's or notification's check that found another one running: not an error, it comes
// again.
bool refused_as_busy(const CheckOutcome& outcome);

class CliFront : public SessionFrontEnd {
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

    // SessionFrontEnd: the automatic timer repeats its period until armed again, as a
    // window's does.
    void arm_auto_timer(const TimerPlan& plan) override;
    void stop_auto_timer() override { ++auto_generation_; }
    void start_queue_timer(std::chrono::milliseconds period) override;
    void stop_queue_timer() override { loop.stop_timer(); }
    void call_later(std::chrono::milliseconds delay, std::function<void()> call) override {
        loop.call_later(delay, std::move(call));
    }
    CheckInputs check_inputs() override;
    std::string download_folder() override { return folder; }
    void auto_download_stopped() override;
    void show_server_error(const Notice& notice) override;
    bool may_start_checks() override { return !hold_checks || !hold_checks(); }
    void about_box(const BoxIdentity& box) override { current_box = box; }
    void box_not_allowed(const std::string& device, const std::string& box,
                         const std::string& text) override {
        if (on_box_not_allowed) {
            on_box_not_allowed(device, box, text);
        }
    }

    EventLoop loop;
    // Wired by the command that runs the loop: the session the timers drive, and what its
    // checks use.
    Session* session = nullptr;
    CheckInputs inputs;
    // Set when the PIN comes from a file: read again before each check (a rotated file is
    // used). When it throws, its message is said and the PIN read before is kept.
    std::function<std::string()> read_pin;
    std::string folder;
    Logger logger;
    // The box the check calls being made are about (the session says so before each).
    BoxIdentity current_box;
    // While it holds, timer and notification checks are not started (a stop is under way).
    std::function<bool()> hold_checks;
    std::function<void()> on_check_finished;
    std::function<void()> on_auto_stopped;
    std::function<void(const std::string& device, const std::string& box, const std::string& text)>
        on_box_not_allowed;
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
