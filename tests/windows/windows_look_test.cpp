// The main window as Windows draws it: the header and tool buttons carry the program's own
// images (the shell's stock icons and the emoji labels are not drawn there), and the log view
// wraps its lines without a horizontal scroll bar.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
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

// Whether two images look the same: the same alpha, and the same colour where they are opaque.
bool same_look(const wxImage& a, const wxImage& b) {
    if (a.GetSize() != b.GetSize() || !a.HasAlpha() || !b.HasAlpha()) {
        return false;
    }
    for (int y = 0; y < a.GetHeight(); ++y) {
        for (int x = 0; x < a.GetWidth(); ++x) {
            if (std::abs(a.GetAlpha(x, y) - b.GetAlpha(x, y)) > 1) {
                return false;
            }
            if (a.GetAlpha(x, y) == 255 && std::abs(a.GetRed(x, y) - b.GetRed(x, y)) +
                                                   std::abs(a.GetGreen(x, y) - b.GetGreen(x, y)) +
                                                   std::abs(a.GetBlue(x, y) - b.GetBlue(x, y)) >
                                               3) {
                return false;
            }
        }
    }
    return true;
}

// The columns of an image that show something.
wxImage shown_part(const wxImage& image) {
    int first = image.GetWidth();
    int last = -1;
    for (int x = 0; x < image.GetWidth(); ++x) {
        for (int y = 0; y < image.GetHeight(); ++y) {
            if (!image.HasAlpha() || image.GetAlpha(x, y) > 0) {
                first = std::min(first, x);
                last = x;
                break;
            }
        }
    }
    return last < first ? image
                        : image.GetSubImage(wxRect(first, 0, last - first + 1, image.GetHeight()));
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
        wxBitmap shown = c.button->GetBitmap();
        ASSERT_TRUE(shown.IsOk()) << "no image on the button";
        wxSize size(shown.GetHeight(), shown.GetHeight());
        // 1x at 96 dpi; the 2x image where the window's scale asks for it.
        wxBitmap own = program_art(c.art).GetBitmap(size);
        ASSERT_TRUE(own.IsOk());
        if (c.labelled) {
            // Set beside its label: the image's own columns, the space around it its padding;
            // made anew, its pixels have been through the system's premultiplied alpha.
            EXPECT_TRUE(size == wxSize(16, 16) || size == wxSize(32, 32))
                << size.x << "x" << size.y;
            EXPECT_TRUE(
                same_look(shown_part(shown.ConvertToImage()), shown_part(own.ConvertToImage())))
                << "the button shows another image";
            continue;
        }
        size = shown.GetSize();
        EXPECT_TRUE(size == wxSize(16, 16) || size == wxSize(32, 32)) << size.x << "x" << size.y;
        EXPECT_TRUE(same_pixels(shown, own)) << "the button shows another image";
        // The emoji labels are what Windows drew as tiny glyphs.
        EXPECT_EQ(c.button->GetLabel().empty(), !c.labelled) << c.button->GetLabel().utf8_str();
    }
}

// What a labelled button shows, read back from the screen: the first and last columns that
// differ from the button's face, and the widest run of face columns between them.
struct Drawn {
    int first = -1;
    int last = -1;
    int widest_gap = 0;
};

Drawn drawn_columns(wxButton* button) {
    const wxSize size = button->GetClientSize();
    wxBitmap shot(size);
    {
        wxScreenDC screen;
        wxMemoryDC memory(shot);
        const wxPoint at = button->ClientToScreen(wxPoint(0, 0));
        memory.Blit(0, 0, size.x, size.y, &screen, at.x, at.y);
    }
    const wxImage image = shot.ConvertToImage();
    // The face: the colour just inside the frame, half-way down the left side.
    const int edge = button->FromDIP(4);
    const int cx = edge, cy = size.y / 2;
    const int face[3] = {image.GetRed(cx, cy), image.GetGreen(cx, cy), image.GetBlue(cx, cy)};
    Drawn d;
    int gap = 0;
    for (int x = edge; x < size.x - edge; ++x) {
        bool content = false;
        for (int y = size.y / 4; y < size.y * 3 / 4 && !content; ++y) {
            const int diff = std::abs(image.GetRed(x, y) - face[0]) +
                             std::abs(image.GetGreen(x, y) - face[1]) +
                             std::abs(image.GetBlue(x, y) - face[2]);
            content = diff > 60;
        }
        if (content) {
            if (d.first < 0) {
                d.first = x;
            } else {
                d.widest_gap = std::max(d.widest_gap, gap);
            }
            d.last = x;
            gap = 0;
        } else if (d.first >= 0) {
            ++gap;
        }
    }
    return d;
}

// Image and label sit together, the pair centred, on every labelled button with an image,
// narrow ones and the wide action buttons alike.
TEST_F(WindowsLookTest, ButtonImagesSitBesideTheirCentredLabels) {
    write_config("[settings]\nauto_download_enabled = true\n");
    open();
    window->SetSize(window->FromDIP(wxSize(560, 460)));
    window->Raise();
    pump(500);
    const struct {
        const char* name;
        wxButton* button;
    } cases[] = {
        {"search", probe(window).search_printer_btn()},
        {"register", probe(window).register_box_btn()},
        {"start", probe(window).start_btn()},
        {"download now", probe(window).manual_btn()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.button, nullptr);
        ASSERT_TRUE(c.button->IsShown());
        ASSERT_TRUE(c.button->GetBitmap().IsOk());
        const Drawn d = drawn_columns(c.button);
        const int width = c.button->GetClientSize().x;
        ASSERT_GE(d.first, 0) << "nothing drawn";
        const int left = d.first;
        const int right = width - 1 - d.last;
        EXPECT_NEAR(left, right, c.button->FromDIP(6)) << "the pair is not centred in " << width;
        // Between image and label, and between the label's words, only a small gap.
        EXPECT_LE(d.widest_gap, c.button->FromDIP(12)) << "the image stands apart";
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
