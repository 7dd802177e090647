/*
 * Shows a short text in a borderless popup, blue for a note and red for an error, and takes it
 * away when a one-shot timer fires. The constructor does all the work: it builds and sizes the
 * content, positions it, starts the timer and shows the window. The popup destroys itself, so it
 * has to be created with new and not be used after its timeout.
 */
#include "app/toast.h"

#include <wx/display.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/toplevel.h>

#include "app/message_box.h"

namespace pellora {

ToastPopup::ToastPopup(wxWindow* parent, const std::string& text, int timeout, bool is_error)
    : wxPopupWindow(parent, wxBORDER_NONE), timer_(this), is_error_(is_error) {
    SetBackgroundColour(wxColour(is_error ? "#FF5252" : "#3498DB"));
    auto* panel = new wxPanel(this);
    panel->SetBackgroundColour(wxColour(is_error ? "#442222" : "#2C3E50"));
    auto* label = new wxStaticText(panel, wxID_ANY, wxs(text));
    label->SetForegroundColour(*wxWHITE);
    set_font(label, 10);
    auto* panel_sizer = new wxBoxSizer(wxVERTICAL);
    panel_sizer->Add(label, 1, wxEXPAND | wxALL, is_error ? 15 : 12);
    panel->SetSizerAndFit(panel_sizer);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    // The margin of 2 lets the popup's brighter background show around the panel as a frame.
    sizer->Add(panel, 1, wxEXPAND | wxALL, 2);
    SetSizerAndFit(sizer);
    SetSize(GetBestSize());
    // Needs the final size from the lines above, and comes before Show so that the popup does not
    // jump.
    position_within_parent(parent);
#ifdef __WXMSW__
    SetTransparent(is_error ? 235 : 225);
#endif
    Bind(wxEVT_TIMER, &ToastPopup::on_timer, this, timer_.GetId());
    timer_.StartOnce(timeout);
    Show();
}

void ToastPopup::position_within_parent(wxWindow* parent) {
    const wxSize size = GetSize();
    auto* frame = dynamic_cast<wxTopLevelWindow*>(parent);
    if (parent == nullptr || !parent->IsShown() || (frame != nullptr && frame->IsIconized())) {
        // With no visible window to centre on, the toast goes to the bottom right of the first
        // display, 20 pixels from the edges of its work area.
        const wxRect work = wxDisplay(0u).GetClientArea();
        SetPosition(wxPoint(work.GetRight() - size.x - 20, work.GetBottom() - size.y - 20));
        return;
    }
    const wxRect window = parent->GetScreenRect();
    // Integer division floors for the non-negative halves of a window larger than the toast;
    // for a smaller window the floor of a negative half is taken explicitly.
    auto floor_half = [](int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); };
    // A window 100 wide under a toast 105 wide gives -5, halved to -3; plain division would give
    // -2.
    SetPosition(wxPoint(window.x + floor_half(window.width - size.x),
                        window.y + floor_half(window.height - size.y)));
}

void ToastPopup::on_timer(wxTimerEvent&) {
    Hide();
    Destroy();
}

}  // namespace pellora
