#include "app/native_controls.h"

#ifdef __WXMSW__
#include <wx/msw/wrapwin.h>

#include <richedit.h>
#endif

namespace pellora {

WrappingTextView::WrappingTextView(wxWindow* parent, wxWindowID id) {
    // Created here rather than by the base's constructor, so the style below applies.
    Create(parent, id, "", wxDefaultPosition, wxDefaultSize,
           wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2 | wxTE_NOHIDESEL);
}

#ifdef __WXMSW__
WXDWORD WrappingTextView::MSWGetStyle(long style, WXDWORD* exstyle) const {
    return wxTextCtrl::MSWGetStyle(style, exstyle) & ~static_cast<WXDWORD>(ES_DISABLENOSCROLL);
}
#endif

}  // namespace pellora
