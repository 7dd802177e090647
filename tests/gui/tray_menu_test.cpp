// The tray menu as the toolkit uses it, on every system: made anew each time it opens and
// deleted when it closes.
#include <string>
#include <vector>

#include <wx/menu.h>

#include "app/tray_icon.h"
#include "gui_support.h"

namespace pellora {
namespace {

using test::probe;
using test::pump_until;

std::vector<std::string> g_asserts;

void record_assert(const wxString& file, int line, const wxString&, const wxString& cond,
                   const wxString&) {
    g_asserts.push_back(std::string(file.utf8_str()) + ":" + std::to_string(line) + " " +
                        std::string(cond.utf8_str()));
}

class TrayMenuTest : public test::WindowFixture {};

// The menu's ids must outlive each menu, or the toolkit asserts (a debug dialog in front of the
// user) from the second opening on, and again when the icon goes.
TEST_F(TrayMenuTest, OpensAgainAndAgainAndTheIconGoesWithoutAnAssert) {
    write_config("[settings]\nuse_tray_icon = true\n");
    open();
    pump_until([&] { return probe(window).tray_icon() != nullptr; }, 3000);
    ASSERT_NE(probe(window).tray_icon(), nullptr);
    g_asserts.clear();
    const wxAssertHandler_t previous = wxSetAssertHandler(record_assert);
    for (int opened = 0; opened < 3; ++opened) {
        std::unique_ptr<wxMenu> popup(probe(window).tray_icon()->CreatePopupMenu());
        EXPECT_NE(popup->FindItem(probe(window).tray_icon()->EXIT_ID), nullptr);
    }
    probe(window).app_config().settings.use_tray_icon = false;
    probe(window).update_tray_icon_state();
    wxSetAssertHandler(previous);
    EXPECT_EQ(g_asserts, std::vector<std::string>{});
}

}  // namespace
}  // namespace pellora
