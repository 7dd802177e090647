/*
 * Carries log records from the thread that logs them to a text control on the GUI thread. sink_it_
 * turns a record into a finished string and posts a closure with copies of what it needs;
 * append_text runs later from the dispatcher, adds the coloured line and trims the view. The
 * record itself is not kept, because its payload is only a view that is valid during the call.
 */
#include "app/wx_log_handler.h"

#include <fmt/chrono.h>
#include <spdlog/details/os.h>
#include <wx/app.h>

#include "app/message_box.h"

namespace pellora {

WxLogHandler::WxLogHandler(wxTextCtrl* text_ctrl, std::shared_ptr<UiDispatcher> dispatcher)
    : ctrl_(text_ctrl), dispatcher_(std::move(dispatcher)) {}

std::string WxLogHandler::format_line(const spdlog::details::log_msg& msg) {
    // spdlog's helper fills a tm of its own, where std::localtime would share one buffer between
    // threads.
    const std::tm tm =
        spdlog::details::os::localtime(std::chrono::system_clock::to_time_t(msg.time));
    return fmt::format("{:%H:%M:%S} [{}] - {}", tm, level_display_name(msg.level),
                       log_escaped(message_without_details(
                           std::string_view(msg.payload.data(), msg.payload.size()))));
}

wxColour WxLogHandler::level_colour(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return wxColour(150, 150, 150);
        case LogLevel::info:
            return wxColour(230, 230, 230);
        case LogLevel::warn:
            return wxColour(255, 190, 0);
        case LogLevel::err:
            return wxColour(255, 80, 80);
        case LogLevel::critical:
            return wxColour(255, 0, 0);
        default:
            // For levels without a colour, such as trace; append_text then keeps the control's
            // current text colour.
            return wxNullColour;
    }
}

void WxLogHandler::sink_it_(const spdlog::details::log_msg& msg) {
    const std::string line = format_line(msg);
    const LogLevel level = msg.level;
    // A copy of the pointer, so that the closure does not touch this handler when it runs later.
    wxTextCtrl* target = ctrl_;
    dispatcher_->post([target, line, level] { append_text(target, line, level); });
}

void WxLogHandler::append_text(wxTextCtrl* ctrl, const std::string& line, LogLevel level) {
    try {
        wxTextAttr style(level_colour(level).IsOk() ? level_colour(level)
                                                    : ctrl->GetDefaultStyle().GetTextColour());
        if (level >= LogLevel::critical) {
            wxFont bold = ctrl->GetFont();
            bold.SetWeight(wxFONTWEIGHT_BOLD);
            style.SetFont(bold);
        }
        const wxTextAttr previous = ctrl->GetDefaultStyle();
        ctrl->SetDefaultStyle(style);
        ctrl->SetInsertionPointEnd();
        ctrl->AppendText(wxs(line) + "\n");
        ctrl->SetDefaultStyle(previous);
        if (ctrl->GetNumberOfLines() > MAX_LOG_LINES) {
            const long cut = ctrl->XYToPosition(0, PRUNE_COUNT);
            if (cut > 0) {
                ctrl->Remove(0, cut);
            }
        }
    } catch (...) {
        // The view never raises; the line is lost.
    }
}

}  // namespace pellora
