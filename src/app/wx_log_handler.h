#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <wx/textctrl.h>

#include "support/logging_config.h"
#include "support/ui_dispatcher.h"

namespace pellora {

// The on-screen log: formats on the calling thread, appends on the GUI thread, colours by
// level, and trims the oldest 200 lines once the view holds more than 1000.
class WxLogHandler final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    static constexpr int MAX_LOG_LINES = 1000;
    static constexpr int PRUNE_COUNT = 200;

    // Lines reach the view through `dispatcher`, which is bound to the view's window: once the
    // window is gone they are dropped.
    WxLogHandler(wxTextCtrl* text_ctrl, std::shared_ptr<UiDispatcher> dispatcher);

    // "HH:MM:SS [LEVEL] - message", the message escaped as in the log file, without failure
    // details.
    static std::string format_line(const spdlog::details::log_msg& msg);
    static wxColour level_colour(LogLevel level);

    // GUI thread only.
    static void append_text(wxTextCtrl* ctrl, const std::string& line, LogLevel level);

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

  private:
    wxTextCtrl* ctrl_;
    std::shared_ptr<UiDispatcher> dispatcher_;
};

}  // namespace pellora
