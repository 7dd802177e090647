// The windows' layout as each toolkit draws it (built into the window tests and into the
// Windows ones run under Wine): what fits its default size, what sits where.
#include "gui_support.h"

#include <string>

#include <wx/listctrl.h>

#include "app/history_dialog.h"
#include "download/history.h"
#include "i18n/translation_v2.h"

namespace pellora {
namespace {

class LayoutTest : public test::WindowFixture {
  protected:
    void SetUp() override { open(); }
};

// At its default size the Download History's columns fit the list's width, each wide enough for
// its heading, in either language and with enough rows for a vertical scroll bar: no
// horizontal bar.
TEST_F(LayoutTest, TheHistorysColumnsFitItsDefaultWidthInEitherLanguage) {
    const std::filesystem::path file = sandbox.user_data() / "history.sqlite3";
    {
        auto db = History::open(file, get_logger());
        ASSERT_NE(db, nullptr);
        for (int i = 0; i < 40; ++i) {
            HistoryEntry e;
            e.time_utc = "2026-12-02T10:00:00Z";
            e.box = "scan01";
            e.file_name = "scan-" + std::to_string(i) + ".pdf";
            e.outcome = i % 2 == 0 ? HistoryOutcome::saved : HistoryOutcome::skipped;
            e.size = 1024 * i;
            ASSERT_TRUE(db->add(e));
        }
    }
    for (const char* language : {"en", "ko"}) {
        SCOPED_TRACE(language);
        init_locale(std::string(language));
        HistoryDialog dialog(window, file, get_logger());
        init_locale(std::string("en"));
        dialog.Show();
        test::pump(200);
        wxListCtrl* list = dialog.list_ctrl;
        ASSERT_EQ(list->GetItemCount(), 40);
        int total = 0;
        for (int c = 0; c < list->GetColumnCount(); ++c) {
            wxListItem column;
            column.SetMask(wxLIST_MASK_TEXT);
            ASSERT_TRUE(list->GetColumn(c, column));
            const int width = list->GetColumnWidth(c);
            EXPECT_GE(width, list->GetTextExtent(column.GetText()).x) << utf8(column.GetText());
            total += width;
        }
        EXPECT_LE(total, list->GetClientSize().x) << "a horizontal scroll bar";
        dialog.Hide();
    }
}

}  // namespace
}  // namespace pellora
