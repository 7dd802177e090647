// The main window as Windows draws it: the header and tool buttons carry the program's own
// images (the shell's stock icons and the emoji labels are not drawn there), and the log view
// wraps its lines without a horizontal scroll bar.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/stattext.h>

#include <wx/image.h>

#include "app/program_art.h"
#include "gui_support.h"

namespace pellora {
namespace {

using test::probe;
using test::pump;

class WindowsLookTest : public test::WindowFixture {};

// Whether two bitmaps hold the same pixels (alpha included).
bool same_pixels(const wxBitmap& shown, const wxBitmap& own) {
    const wxImage a = shown.ConvertToImage();
    const wxImage b = own.ConvertToImage();
    if (a.GetSize() != b.GetSize() || a.HasAlpha() != b.HasAlpha()) {
        return false;
    }
    const auto n = static_cast<size_t>(a.GetWidth()) * static_cast<size_t>(a.GetHeight());
    if (std::memcmp(a.GetData(), b.GetData(), n * 3) != 0) {
        return false;
    }
    return !a.HasAlpha() || std::memcmp(a.GetAlpha(), b.GetAlpha(), n) == 0;
}

TEST_F(WindowsLookTest, ButtonsCarryTheProgramsOwnImages) {
    ASSERT_FALSE(toolkit_draws_button_glyphs());
    open();
    const struct {
        const char* name;
        wxButton* button;
        ProgramArt art;
        bool labelled;
    } cases[] = {
        {"settings", probe(window).settings_btn(), ProgramArt::Settings, false},
        {"about", probe(window).about_btn(), ProgramArt::About, false},
        {"search", probe(window).search_printer_btn(), ProgramArt::Search, true},
        {"open folder", probe(window).open_download_folder_button(), ProgramArt::FolderOpen, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.button, nullptr);
        const wxBitmap shown = c.button->GetBitmap();
        ASSERT_TRUE(shown.IsOk()) << "no image on the button";
        const wxSize size = shown.GetSize();
        // 1x at 96 dpi; the 2x image where the window's scale asks for it.
        const wxBitmap own = program_art(c.art).GetBitmap(size);
        ASSERT_TRUE(own.IsOk());
        EXPECT_TRUE(size == wxSize(16, 16) || size == wxSize(32, 32)) << size.x << "x" << size.y;
        EXPECT_TRUE(same_pixels(shown, own)) << "the button shows another image";
        // The emoji labels are what Windows drew as tiny glyphs.
        EXPECT_EQ(c.button->GetLabel().empty(), !c.labelled) << c.button->GetLabel().utf8_str();
    }
}

TEST(ProgramArt, EveryImageHasBothScales) {
    for (const ProgramArt art :
         {ProgramArt::Settings, ProgramArt::About, ProgramArt::Search, ProgramArt::FolderOpen}) {
        const wxBitmapBundle bundle = program_art(art);
        ASSERT_TRUE(bundle.IsOk());
        EXPECT_EQ(bundle.GetDefaultSize(), wxSize(16, 16));
        EXPECT_EQ(bundle.GetBitmap(wxSize(32, 32)).GetSize(), wxSize(32, 32));
        // A 2x image of its own, not the 1x one scaled up: it has more distinct pixels.
        const wxImage small = bundle.GetBitmap(wxSize(16, 16)).ConvertToImage();
        const wxImage big = bundle.GetBitmap(wxSize(32, 32)).ConvertToImage();
        EXPECT_FALSE(
            same_pixels(wxBitmap(small.Scale(32, 32, wxIMAGE_QUALITY_NEAREST)), wxBitmap(big)));
    }
}

TEST_F(WindowsLookTest, TheLogViewWrapsWithoutAHorizontalScrollBar) {
    open();
    wxTextCtrl* log = probe(window).log_ctrl();
    ASSERT_NE(log, nullptr);
    const std::string long_line(400, 'x');
    for (int i = 0; i < 40; ++i) {
        log->AppendText(wxString::Format("line %d %s %s\n", i, long_line, "end"));
    }
    window->SetSize(wxSize(480, 400));
    pump(300);  // lets the view lay out and wrap before its scroll bars are read
    const auto hwnd = static_cast<HWND>(log->GetHWND());
    EXPECT_EQ(GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_HSCROLL, 0);
    SCROLLBARINFO horizontal{};
    horizontal.cbSize = sizeof(horizontal);
    ASSERT_TRUE(GetScrollBarInfo(hwnd, static_cast<LONG>(OBJID_HSCROLL), &horizontal));
    EXPECT_NE(horizontal.rgstate[0] & STATE_SYSTEM_INVISIBLE, 0u) << "a horizontal bar is shown";
    // The text did overflow: the vertical bar is there and can scroll.
    SCROLLBARINFO vertical{};
    vertical.cbSize = sizeof(vertical);
    ASSERT_TRUE(GetScrollBarInfo(hwnd, static_cast<LONG>(OBJID_VSCROLL), &vertical));
    EXPECT_EQ(vertical.rgstate[0] & (STATE_SYSTEM_INVISIBLE | STATE_SYSTEM_UNAVAILABLE), 0u);
}

// Every control of the main window whole at the screen's scale (run at 96 and at 144 DPI): none
// smaller than its label needs, none beyond the window's edge.
void collect_cut_controls(wxWindow* parent, const wxRect& client, std::vector<std::string>& cut) {
    for (wxWindow* child : parent->GetChildren()) {
        if (!child->IsShown() || child->IsTopLevel()) {
            continue;
        }
        const bool labelled = dynamic_cast<wxButton*>(child) != nullptr ||
                              dynamic_cast<wxStaticText*>(child) != nullptr ||
                              dynamic_cast<wxCheckBox*>(child) != nullptr;
        const wxRect rect = child->GetScreenRect();
        const std::string name = child->GetLabel().utf8_string() + " (" +
                                 wxString(child->GetClassInfo()->GetClassName()).utf8_string() +
                                 ")";
        if (labelled && !child->GetLabel().empty() &&
            (rect.width < child->GetBestSize().x || rect.height < child->GetBestSize().y)) {
            cut.push_back(name + ": " + std::to_string(rect.width) + "x" +
                          std::to_string(rect.height) + " of " +
                          std::to_string(child->GetBestSize().x) + "x" +
                          std::to_string(child->GetBestSize().y));
        }
        if (!client.Contains(rect)) {
            cut.push_back(name + " beyond the window's edge");
        }
        collect_cut_controls(child, client, cut);
    }
}

TEST_F(WindowsLookTest, EveryControlIsWholeAtTheScreensScale) {
    open();
    pump(300);
    const wxRect client(window->ClientToScreen(wxPoint(0, 0)), window->GetClientSize());
    std::vector<std::string> cut;
    collect_cut_controls(window, client, cut);
    EXPECT_EQ(cut, std::vector<std::string>{}) << "at " << window->GetDPI().y << " DPI";
}

}  // namespace
}  // namespace pellora
