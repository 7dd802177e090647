#pragma once
// What wx leaves to the native control and the program sets itself.
#include <wx/textctrl.h>

namespace pellora {

// A read-only, multi-line rich text view whose lines wrap: a vertical scroll bar when the text
// needs one, and never a horizontal one. On Windows wx asks the rich edit control to keep its
// bars shown while disabled (ES_DISABLENOSCROLL), which Wine's control answers with an empty
// horizontal bar beside wrapped lines; this view does without that style. It keeps the
// selection shown (wxTE_NOHIDESEL), so wx's scrolling needs no workaround that relies on it.
class WrappingTextView : public wxTextCtrl {
  public:
    WrappingTextView(wxWindow* parent, wxWindowID id);

#ifdef __WXMSW__
    WXDWORD MSWGetStyle(long style, WXDWORD* exstyle) const override;
#endif
};

}  // namespace pellora
