#pragma once
// The command line's side of the check service and the notification control: no window, an
// event loop turned by the main thread in place of the GUI thread, and what the front ends are
// told collected for the result.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "download/check_service.h"
#include "server/notification_control.h"
#include "support/ui_dispatcher.h"

namespace pellora {

class CliFront : public CheckFrontEnd, public NotificationFrontEnd {
  public:
    // `progress_on_terminal`: draw the current file's progress on one line of standard error.
    explicit CliFront(bool progress_on_terminal);

    // CheckFrontEnd
    void show_message(const std::string& text, const std::string& caption,
                      MessageKind kind) override;
    void show_toast(const std::string&, bool) override {}
    void show_progress(const std::string& text) override;
    void show_file_progress(const std::string& text, int percent) override;
    void show_batch_report(const BatchReport&) override {}
    void check_reported(const CheckReport& report) override;
    void open_folder(const std::string&, const std::string&) override {}
    void check_finished() override;
    void requested_wait_changed() override;
    // Automatic checks number clashes and ask nothing; anything else gets the safe answer.
    void ask_overwrite(const std::string&, std::function<void(OverwriteAnswer)> reply) override {
        reply(OverwriteAnswer::skip);
    }
    void ask_trust_certificate(const std::string&, std::function<void(bool)> reply) override {
        reply(false);
    }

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
    std::function<void(const std::string& box, bool server_triggered)> start_check;
    std::function<void()> on_check_finished;
    std::function<void()> on_requested_wait;

    // What the checks reported, in order: the documents as saved, the ones that were not, and
    // the checks' own failures.
    std::vector<SavedDocument> saved;
    std::vector<FailedFile> failed;
    std::vector<std::string> errors;
    std::vector<std::string> messages;  // the notification server's messages for the user
    int checks_finished = 0;

  private:
    void end_progress_line();
    void draw_progress(const std::string& line);

    bool progress_on_terminal_;
    bool progress_shown_ = false;
};

}  // namespace pellora
