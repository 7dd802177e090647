#pragma once

#include <string>

#include <wx/checkbox.h>
#include <wx/dialog.h>

namespace pellora {

// The about box: icon, name, "V{version}", description and vendor.
class AboutDialog : public wxDialog {
  public:
    explicit AboutDialog(wxWindow* parent);
};

// A warning with a "Don't show this again" box; ShowModal gives wxID_OK or wxID_CANCEL.
class WarningDialog : public wxDialog {
  public:
    WarningDialog(wxWindow* parent, const std::string& title, const std::string& message);
    bool get_dont_show_again() const;

  private:
    wxCheckBox* dont_show_again_;
};

}  // namespace pellora
