/*
 * Holds the small helpers that the windows share: text conversion between UTF-8 strings and
 * wxString, fonts, the application icon and the modal message box. The rest of the code keeps text
 * as UTF-8 and passes it through wxs on the way into a control and utf8 on the way out.
 * show_message_box finds a parent, converts its texts and has label_buttons translate the buttons
 * before it blocks for the answer.
 */
#include "app/message_box.h"

#include <wx/app.h>
#include <wx/artprov.h>
#include <wx/msgdlg.h>

#include "config/config.h"
#include "i18n/translation_v2.h"
#include "support/logging_config.h"
#include "support/utils.h"

namespace pellora {

// The length is passed along, so an embedded null does not cut the text. Bytes that are not valid
// UTF-8 give an empty string.
wxString wxs(const std::string& utf8) {
    return wxString::FromUTF8(utf8.data(), utf8.size());
}

// The buffer may only borrow its bytes, so they are copied into the result while it is still in
// scope.
std::string utf8(const wxString& text) {
    const wxScopedCharBuffer buffer = text.utf8_str();
    return std::string(buffer.data(), buffer.length());
}

// GetFont returns a copy, so nothing shows until SetFont hands it back. With bold false the
// present weight stays as it is; it is not reset to normal.
void set_font(wxWindow* window, int point_size, bool bold) {
    wxFont font = window->GetFont();
    if (point_size > 0) {
        font.SetPointSize(point_size);
    }
    if (bold) {
        font.SetWeight(wxFONTWEIGHT_BOLD);
    }
    window->SetFont(font);
}

namespace {

// Labels a message box's buttons from the program's catalogue, as `style` chooses them.
void label_buttons(wxMessageDialog& dialog, long style) {
    // The toolkit's stock labels follow the system's language, not the program's.
    if ((style & wxYES_NO) == wxYES_NO) {
        if ((style & wxCANCEL) != 0) {
            dialog.SetYesNoCancelLabels(wxs(_("Yes")), wxs(_("No")), wxs(_("Cancel")));
        } else {
            dialog.SetYesNoLabels(wxs(_("Yes")), wxs(_("No")));
        }
    } else if ((style & wxCANCEL) != 0) {
        dialog.SetOKCancelLabels(wxs(_("OK")), wxs(_("Cancel")));
    } else {
        // A style such as wxOK | wxICON_ERROR ends here, having neither the Yes/No pair nor
        // Cancel.
        dialog.SetOKLabel(wxs(_("OK")));
    }
}

}  // namespace

int show_message_box(const std::string& message, const std::string& caption, long style,
                     wxWindow* parent) {
    // wxTheApp is null until the application object exists; the box then opens without a parent.
    if (parent == nullptr && wxTheApp != nullptr) {
        parent = wxTheApp->GetTopWindow();
    }
    wxMessageDialog dialog(parent, wxs(message), wxs(caption), style);
    // The labels have to be set before ShowModal, which returns only once the user has answered.
    label_buttons(dialog, style);
    const int answer = dialog.ShowModal();
    return answer;
}

wxIcon loadIcon() {
    const std::string path = get_resource_path(Config::ICON_FILE);
    wxIcon icon;
    {
        wxLogNull quiet;  // a missing file is reported below, not by a wx dialog
        icon.LoadFile(wxs(path), wxBITMAP_TYPE_ICO);
    }
    if (!icon.IsOk()) {
        get_logger()->warn("icon.ico not found or invalid at {}. Using default icon.", path);
        icon = wxArtProvider::GetIcon(wxART_EXECUTABLE_FILE, wxART_OTHER, wxSize(16, 16));
    }
    return icon;
}

std::string trimmed_value(const wxTextCtrl* field) {
    return std::string(trim(utf8(field->GetValue())));
}

}  // namespace pellora
