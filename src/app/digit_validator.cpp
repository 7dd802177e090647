/*
 * Keeps a text field numeric in two stages: OnChar filters keys as they are typed, and Validate
 * checks the whole text afterwards, which also covers text that was pasted.
 */
#include "app/digit_validator.h"

#include <wx/textctrl.h>
#include <wx/utils.h>

#include "app/message_box.h"
#include "i18n/translation_v2.h"

namespace pellora {

DigitOnlyValidator::DigitOnlyValidator() {
    Bind(wxEVT_CHAR, &DigitOnlyValidator::OnChar, this);
}

wxObject* DigitOnlyValidator::Clone() const {
    // There is no state to copy; the constructor binds the clone's own key handler.
    return new DigitOnlyValidator();
}

bool DigitOnlyValidator::accepts(int key_code) {
    if (key_code >= 256) {
        return true;
    }
    const bool digit = (key_code >= '0' && key_code <= '9') || key_code == 0xB9 ||
                       key_code == 0xB2 || key_code == 0xB3;
    return digit || key_code == WXK_BACK || key_code == WXK_DELETE;
}

void DigitOnlyValidator::OnChar(wxKeyEvent& event) {
    if (accepts(event.GetKeyCode())) {
        // Skip lets the key reach the control; without it the key is dropped.
        event.Skip();
        return;
    }
    wxBell();
}

bool DigitOnlyValidator::Validate(wxWindow* /*parent*/) {
    auto* ctrl = dynamic_cast<wxTextCtrl*>(GetWindow());
    const wxString text = ctrl != nullptr ? ctrl->GetValue() : wxString();
    // Empty text fails, and so do ¹ ² ³, although accepts lets them be typed.
    bool ok = !text.empty();
    for (const auto ch : text) {
        ok = ok && ch >= '0' && ch <= '9';
    }
    if (!ok) {
        show_message_box(_("Only numbers are allowed"), _("Input Error"), wxOK | wxICON_ERROR);
        if (ctrl != nullptr) {
            ctrl->SetFocus();
        }
    }
    return ok;
}

}  // namespace pellora
