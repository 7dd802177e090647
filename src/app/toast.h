#pragma once

#include <string>

#include <wx/popupwin.h>
#include <wx/timer.h>

namespace pellora {

// A small borderless note over the main window that removes itself after `timeout` ms.
class ToastPopup : public wxPopupWindow {
  public:
    ToastPopup(wxWindow* parent, const std::string& text, int timeout = 3000,
               bool is_error = false);

    void position_within_parent(wxWindow* parent);
    bool is_error() const { return is_error_; }

  private:
    void on_timer(wxTimerEvent& event);

    wxTimer timer_;
    bool is_error_;
};

}  // namespace pellora
