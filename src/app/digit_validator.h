#pragma once

#include <wx/validate.h>

namespace pellora {

// Key filter of the PIN field: digits (and ¹ ² ³), Backspace, Delete and keys beyond Latin-1
// (cursor keys, Home, End) pass; anything else rings the bell and is dropped.
class DigitOnlyValidator : public wxValidator {
  public:
    DigitOnlyValidator();
    wxObject* Clone() const override;
    bool Validate(wxWindow* parent) override;
    bool TransferToWindow() override { return true; }
    bool TransferFromWindow() override { return true; }

    // Whether a character event with this key code passes.
    static bool accepts(int key_code);

  private:
    void OnChar(wxKeyEvent& event);
};

}  // namespace pellora
