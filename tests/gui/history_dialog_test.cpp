// The History dialog on a known database: its rows, what double-click and its buttons open,
// the clipboard, and what it says for no history and for one it cannot read; reached from
// the settings' "Logs & Support" group.
#include "gui_support.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <sqlite3.h>
#include <wx/clipbrd.h>
#include <nlohmann/json.hpp>

#include "app/history_dialog.h"
#include "app/message_box.h"
#include "app/settings_dialog.h"
#include "download/history.h"
#include "i18n/translation_v2.h"
#include "support/fs_util.h"

namespace fs = std::filesystem;

namespace pellora {
namespace {

using test::click;
using test::probe;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The rows as "name|box|size|outcome", top to bottom.
std::vector<std::string> rows(const HistoryDialog& dialog) {
    std::vector<std::string> out;
    for (long r = 0; r < dialog.list_ctrl->GetItemCount(); ++r) {
        std::string row;
        for (int c = 1; c < 5; ++c) {
            if (c > 1) {
                row += '|';
            }
            row += utf8(dialog.list_ctrl->GetItemText(r, c));
        }
        out.push_back(row);
    }
    return out;
}

// What the dialog asked to open: "document PATH" or "folder PATH select".
struct Opened {
    std::vector<std::string> calls;
    void attach(HistoryDialog& dialog) {
        dialog.opener.document = [this](const std::string& file) {
            calls.push_back("document " + file);
            return true;
        };
        dialog.opener.folder = [this](const std::string& folder, const std::string& select) {
            calls.push_back("folder " + folder + " " + select);
            return true;
        };
    }
};

class HistoryDialogTest : public test::WindowFixture {
  protected:
    void SetUp() override { open(); }

    fs::path history() const { return sandbox.user_data() / "history.sqlite3"; }

    // Four documents, oldest first: saved and there, saved and since deleted, failed, and one
    // whose run ended while it downloaded.
    void make_history() {
        scans = sandbox.root() / "scans";
        sandbox.write(scans / "there.pdf", std::string(1536, 'x'));
        auto db = History::open(history(), get_logger());
        ASSERT_NE(db, nullptr);
        const auto add = [&](const char* time, const char* name, HistoryOutcome outcome,
                             std::vector<std::string> paths, std::optional<std::int64_t> size,
                             const char* failure) {
            HistoryEntry e;
            e.time_utc = time;
            e.device = "192.0.2.7";
            e.box = "scan01";
            e.trigger = "manual";
            e.file_name = name;
            e.outcome = outcome;
            e.paths = std::move(paths);
            e.size = size;
            e.failure_text = failure;
            ASSERT_TRUE(db->add(e));
        };
        add("2026-12-01T09:00:00Z", "there.pdf", HistoryOutcome::saved,
            {path_to_utf8(scans / "there.pdf")}, 1536, "");
        add("2026-12-01T09:01:00Z", "gone.pdf", HistoryOutcome::saved,
            {path_to_utf8(scans / "gone.pdf")}, 3 << 20, "");
        add("2026-12-01T09:02:00Z", "late.pdf", HistoryOutcome::failed, {}, std::nullopt,
            "Timed out: the device at 192.0.2.7 did not answer for 30 seconds.\nmore");
        add("2026-12-01T09:03:00Z", "cut.pdf", HistoryOutcome::started, {}, std::nullopt, "");
    }

    fs::path scans;
};

TEST_F(HistoryDialogTest, ShowsTheHistoryNewestFirstAndOpensWhatIsStillThere) {
    make_history();
    HistoryDialog dialog(window, history(), get_logger());
    Opened opened;
    opened.attach(dialog);

    EXPECT_EQ(utf8(dialog.GetTitle()), "Download History");
    EXPECT_THAT(rows(dialog),
                ElementsAre("cut.pdf|scan01||Not finished",
                            "late.pdf|scan01||Failed: Timed out: the device at "
                            "192.0.2.7 did not answer for 30 seconds.",
                            "gone.pdf|scan01|3.0 MB|Saved", "there.pdf|scan01|1.5 KB|Saved"));
    // Local time, without the stored form's "T" and "Z".
    EXPECT_THAT(utf8(dialog.list_ctrl->GetItemText(3, 0)),
                ::testing::MatchesRegex("2026-12-0[12] [0-9:]{8}"));

    const std::string there = path_to_utf8(scans / "there.pdf");
    dialog.open_row(3);  // there: the document itself
    dialog.open_row(2);  // gone: the folder it was in
    dialog.open_row(1);  // failed: nothing to open
    dialog.show_row_in_folder(3);
    EXPECT_THAT(opened.calls,
                ElementsAre("document " + there, "folder " + path_to_utf8(scans) + " ",
                            "folder " + path_to_utf8(scans) + " " + there));

    // The buttons follow the selection: only a saved document has a place and a path.
    EXPECT_FALSE(dialog.show_button->IsEnabled());
    dialog.list_ctrl->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    EXPECT_FALSE(dialog.copy_button->IsEnabled());
    dialog.list_ctrl->SetItemState(3, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    EXPECT_TRUE(dialog.show_button->IsEnabled());
    EXPECT_TRUE(dialog.copy_button->IsEnabled());

    click(dialog.copy_button);
    wxClipboardLocker lock;
    ASSERT_FALSE(!lock);
    wxTextDataObject text;
    ASSERT_TRUE(wxTheClipboard->GetData(text));
    EXPECT_EQ(utf8(text.GetText()), there);
}

TEST_F(HistoryDialogTest, SaysWhenThereIsNoHistoryOrItCannotBeRead) {
    struct Case {
        const char* name;
        const char* file_bytes;  // nullptr: no file
        const char* language;
        std::string status;
    };
    const Case cases[] = {
        {"no history yet", nullptr, "en", "No downloads recorded yet."},
        {"no history yet, in Korean", nullptr, "ko", "아직 기록된 다운로드가 없습니다."},
        {"not a database", "this is not SQLite", "en", "The download history cannot be read: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(history());
        if (c.file_bytes != nullptr) {
            sandbox.write(history(), c.file_bytes);
        }
        init_locale(std::string(c.language));
        HistoryDialog dialog(window, history(), get_logger());
        init_locale(std::string("en"));
        EXPECT_EQ(dialog.list_ctrl->GetItemCount(), 0);
        EXPECT_THAT(utf8(dialog.status_text->GetLabel()), StartsWith(c.status));
        // Reading never moves the file aside: that is for the next check.
        EXPECT_EQ(fs::exists(history()), c.file_bytes != nullptr);
    }
}

// A history of 100,000 records opens in well under a second holding a few pages of them, and
// scrolling reaches the oldest (whose actions work as on any row) without reading the rest; a
// check recording meanwhile adds nothing to the rows the dialog counted.
TEST_F(HistoryDialogTest, OpensAHundredThousandRecordsAPageAtATime) {
    constexpr int records = 100000;
    scans = sandbox.root() / "scans";
    sandbox.write(scans / "oldest.pdf", "the first scan");
    ASSERT_NE(History::open(history(), get_logger()), nullptr);  // the schema
    {
        // All in one transaction: a second or so, where one add each would take minutes.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_to_utf8(history()).c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_stmt* insert = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "INSERT INTO documents(time_utc, device, box, trigger, "
                                     "file_name, paths, size, outcome) VALUES "
                                     "(?, '192.0.2.7', 'scan01', 'automatic', ?, ?, 1000, 'saved')",
                                     -1, &insert, nullptr),
                  SQLITE_OK);
        const std::string oldest = nlohmann::json({path_to_utf8(scans / "oldest.pdf")}).dump();
        for (int i = 0; i < records; ++i) {
            // One a minute, from 2026-01-01 on.
            char time[32];
            std::snprintf(time, sizeof time, "2026-%02d-%02dT%02d:%02d:00Z", 1 + i / 44640,
                          1 + i / 1440 % 31, i / 60 % 24, i % 60);
            const std::string name = "scan" + std::to_string(i) + ".pdf";
            const std::string paths =
                i == 0 ? oldest : nlohmann::json({path_to_utf8(scans / name)}).dump();
            sqlite3_bind_text(insert, 1, time, -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 3, paths.c_str(), -1, SQLITE_TRANSIENT);
            ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }

    const auto start = std::chrono::steady_clock::now();
    HistoryDialog dialog(window, history(), get_logger());
    dialog.Show();
    wxYield();
    const auto opened_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
    std::cout << "The History dialog opened on " << records << " records in " << opened_ms << " ms"
              << std::endl;
    RecordProperty("open_ms", std::to_string(opened_ms));
    EXPECT_LT(opened_ms, 1000);
    EXPECT_EQ(dialog.list_ctrl->GetItemCount(), records);
    EXPECT_EQ(utf8(dialog.list_ctrl->GetItemText(0, 1)), "scan99999.pdf");
    const std::size_t most = HistoryDialog::PAGES_KEPT * HistoryDialog::PAGE_ROWS;
    EXPECT_LE(dialog.records_held(), most);

    // Newer records after the opening are not counted in (the rows stay where they are).
    {
        auto writer = History::open(history(), get_logger());
        ASSERT_NE(writer, nullptr);
        HistoryEntry e;
        e.time_utc = "2027-01-01T00:00:00Z";
        e.file_name = "newer.pdf";
        ASSERT_TRUE(writer->add(e));
    }

    // Down to the oldest, a page at a time as scrolling asks, and straight to the end.
    for (long row = 0; row < records; row += 2500) {
        dialog.list_ctrl->EnsureVisible(row);
        wxYield();
        ASSERT_EQ(utf8(dialog.list_ctrl->GetItemText(row, 1)),
                  "scan" + std::to_string(records - 1 - row) + ".pdf");
        EXPECT_LE(dialog.records_held(), most) << row;
    }
    dialog.list_ctrl->EnsureVisible(records - 1);
    wxYield();
    EXPECT_EQ(utf8(dialog.list_ctrl->GetItemText(records - 1, 1)), "scan0.pdf");
    EXPECT_EQ(dialog.list_ctrl->GetItemCount(), records);
    EXPECT_EQ(dialog.entry(records), nullptr);
    Opened opened;
    opened.attach(dialog);
    dialog.open_row(records - 1);
    dialog.open_row(records - 2);  // since deleted: its folder
    EXPECT_THAT(opened.calls, ElementsAre("document " + path_to_utf8(scans / "oldest.pdf"),
                                          "folder " + path_to_utf8(scans) + " "));
    EXPECT_EQ(utf8(dialog.list_ctrl->GetItemText(0, 1)), "scan99999.pdf");
    EXPECT_LE(dialog.records_held(), most);
}

// The settings' "Download History..." opens the dialog on the program's own history.
class ExpectHistory : public wxExpectModalBase<HistoryDialog, ExpectHistory> {
  public:
    explicit ExpectHistory(std::vector<std::string>* seen) : seen_(seen) {}

  protected:
    int OnInvoked(HistoryDialog* dialog) const override {
        *seen_ = rows(*dialog);
        return wxID_CANCEL;
    }

  private:
    std::vector<std::string>* seen_;
};

TEST_F(HistoryDialogTest, TheSettingsButtonOpensTheProgramsHistory) {
    make_history();
    SettingsDialog settings(window, probe(window).app_config());
    ASSERT_NE(settings.btn_history, nullptr);
    EXPECT_EQ(utf8(wxControl::RemoveMnemonics(settings.btn_history->GetLabel())),
              "Download History...");
    std::vector<std::string> seen;
    wxTEST_DIALOG(click(settings.btn_history), ExpectHistory(&seen));
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_THAT(seen.back(), HasSubstr("there.pdf"));
}

}  // namespace
}  // namespace pellora
