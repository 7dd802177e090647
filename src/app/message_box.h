#pragma once

#include <string>

#include <wx/icon.h>
#include <wx/textctrl.h>
#include <wx/window.h>

namespace pellora {

// The one modal message box (GUI thread only): returns wxID_OK, wxID_YES, wxID_NO or
// wxID_CANCEL. Without a parent the application's top window owns it.
int show_message_box(const std::string& message, const std::string& caption,
                     long style = wxOK | wxICON_INFORMATION, wxWindow* parent = nullptr);

// The application icon from the resource folder, or the stock executable icon (16 × 16).
wxIcon loadIcon();

// Sets a control's font size in points (0 keeps it) and, when asked, bold weight.
void set_font(wxWindow* window, int point_size, bool bold = false);

// UTF-8 text for wx, and back.
wxString wxs(const std::string& utf8);
std::string utf8(const wxString& text);

// A field's text without surrounding white space.
std::string trimmed_value(const wxTextCtrl* field);

}  // namespace pellora
