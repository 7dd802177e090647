#include "cli/cli_front.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "i18n/translation_v2.h"

namespace pellora {

bool refused_as_busy(const CheckOutcome& outcome) {
    return outcome.status == CheckStatus::not_started && outcome.failure &&
           outcome.failure->kind == FailureKind::skipped;
}

CliFront::CliFront(bool progress_on_terminal) : progress_on_terminal_(progress_on_terminal) {}

CheckInputs CliFront::check_inputs() {
    if (read_pin) {
        try {
            inputs.pin = read_pin();
        } catch (const std::exception& e) {
            add_message(tr("{}; this check uses the PIN read before", std::string(e.what())));
        }
    }
    return inputs;
}

void CliFront::show_server_error(const Notice& notice) {
    add_message(notice.text);
}

void CliFront::add_message(const std::string& text) {
    end_progress_line();
    messages.push_back(text);
    if (on_message) {
        on_message(text);
    }
}

void CliFront::document_saved(int check, const SavedDocument& document) {
    end_progress_line();
    if (on_saved) {
        on_saved(check, document);
    }
}

void CliFront::document_failed(int check, const FailedFile& file) {
    end_progress_line();
    if (on_failed) {
        on_failed(check, file);
    }
}

void CliFront::show_progress(const std::string& text) {
    if (text.empty()) {
        end_progress_line();
    } else {
        draw_progress(text);
    }
}

void CliFront::show_file_progress(const std::string& text, int percent) {
    constexpr int width = 24;
    const int filled = std::clamp(percent, 0, 100) * width / 100;
    // Appended piece by piece: GCC 12's -Wrestrict misreads "[" + std::string(...) in Release.
    std::string line = "[";
    line.append(static_cast<std::size_t>(filled), '#');
    line.append(static_cast<std::size_t>(width - filled), '-');
    line.append("] ").append(text);
    draw_progress(line);
}

void CliFront::draw_progress(const std::string& line) {
    if (!progress_on_terminal_) {
        return;
    }
    // Redrawn in place: carriage return, the line, the rest of the terminal line cleared.
    std::cerr << "\r" << line << "\033[K" << std::flush;
    progress_shown_ = true;
}

void CliFront::end_progress_line() {
    if (progress_shown_) {
        std::cerr << "\r\033[K" << std::flush;
        progress_shown_ = false;
    }
}

void CliFront::check_ended(const CheckOutcome& report) {
    end_progress_line();
    for (const CheckNotice& n : check_notices(report)) {
        if (n.kind == CheckNotice::Kind::box && n.notice.kind != MessageKind::info) {
            add_message(n.notice.text);
        }
    }
    saved.insert(saved.end(), report.saved.begin(), report.saved.end());
    failed.insert(failed.end(), report.failed.begin(), report.failed.end());
    handoffs.insert(handoffs.end(), report.handoffs.begin(), report.handoffs.end());
    if (report.failure && !refused_as_busy(report)) {
        errors.push_back(report.failure->text);
    }
    if (on_report) {
        on_report(report);
    }
}

void CliFront::check_finished() {
    end_progress_line();
    ++checks_finished;
    if (on_check_finished) {
        on_check_finished();
    }
}

void CliFront::arm_auto_timer(const TimerPlan& plan) {
    auto_period_ = std::chrono::milliseconds(*plan.period_ms);
    if (logger) {
        logger->info("Next check in {} min {} s.", plan.minutes, plan.seconds);
    }
    schedule_auto_tick(++auto_generation_);
}

void CliFront::schedule_auto_tick(int generation) {
    loop.call_later(auto_period_, [this, generation] {
        if (generation != auto_generation_) {
            return;  // armed again or stopped since
        }
        schedule_auto_tick(generation);
        if (session != nullptr) {
            session->on_auto_timer();
        }
    });
}

void CliFront::auto_download_stopped() {
    if (on_auto_stopped) {
        on_auto_stopped();
    }
}

void CliFront::start_queue_timer(std::chrono::milliseconds period) {
    loop.start_timer(period, [this] {
        if (session != nullptr) {
            session->on_queue_timer();
        }
    });
}

}  // namespace pellora
