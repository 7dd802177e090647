// The after-download actions in the window: the list (order, on/off, remove, a test run on a
// worker), the edit dialog's fields per kind and its refusal, and the settings dialog handing
// the changed list back.
#include "gui_support.h"

#include <gmock/gmock.h>

#include "app/handoff_dialogs.h"
#include "app/message_box.h"
#include "app/settings_dialog.h"
#include "support/fs_util.h"

namespace fs = std::filesystem;

namespace pellora {
namespace {

using test::click;
using test::probe;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

HandoffAction copy_into(const fs::path& folder) {
    HandoffAction a;
    a.kind = HandoffKind::copy_to;
    a.folder = path_to_utf8(folder);
    return a;
}

// Reads the dialog's actions, not its list control, so the checks see what the dialog would hand
// back; a switched-off OCR action gives "ocr (off)".
std::vector<std::string> labels(const HandoffListDialog& d) {
    std::vector<std::string> out;
    for (const HandoffAction& a : d.actions()) {
        out.push_back(handoff_label(a) + (a.enabled ? "" : " (off)"));
    }
    return out;
}

class HandoffDialogsTest : public test::WindowFixture {
  protected:
    // Each dialog in these tests is a local with this window as its parent, so it is destroyed at
    // the end of the test body, before the fixture's destructor closes the window.
    void SetUp() override { open(); }
};

TEST_F(HandoffDialogsTest, TheListOrdersSwitchesRemovesAndTestsOnAWorker) {
    const fs::path consume = sandbox.root() / "consume";
    fs::create_directories(consume);
    HandoffAction ocr;
    ocr.kind = HandoffKind::ocr;
    HandoffListDialog dialog(window, {copy_into(consume), ocr}, "box1", "10.0.0.5");
    const std::string copy_label = "copy_to " + path_to_utf8(consume);
    EXPECT_THAT(labels(dialog), ElementsAre(copy_label, "ocr"));
    EXPECT_TRUE(dialog.list->IsChecked(0));

    dialog.move(0, 1);
    EXPECT_THAT(labels(dialog), ElementsAre("ocr", copy_label));
    EXPECT_FALSE(dialog.down_button->IsEnabled());  // the last row is selected
    // Check() changes the box without sending an event, so the toggle event is built by hand to
    // make the dialog update its action. Its int is the row: 0, which is "ocr" since the move.
    dialog.list->Check(0, false);
    wxCommandEvent toggled(wxEVT_CHECKLISTBOX, dialog.list->GetId());
    toggled.SetInt(0);
    dialog.list->GetEventHandler()->ProcessEvent(toggled);
    EXPECT_THAT(labels(dialog), ElementsAre("ocr (off)", copy_label));

    // The test copies a sample PDF into the folder, off the GUI thread, and says so.
    dialog.test(1);
    // Checked before the event loop runs again, while the label still holds the progress text.
    EXPECT_THAT(utf8(dialog.result_lbl->GetLabel()), HasSubstr("Testing"));
    // "Testing" also begins with "Test", so the second condition keeps the progress text from
    // ending the wait. Any other text starting with "Test" ends it, and the check after it
    // requires a pass.
    ASSERT_TRUE(test::pump_until([&] {
        return utf8(dialog.result_lbl->GetLabel()).find("Test") == 0 &&
               utf8(dialog.result_lbl->GetLabel()).find("Testing") != 0;
    }));
    EXPECT_THAT(utf8(dialog.result_lbl->GetLabel()), HasSubstr("Test passed: copied to"));
    EXPECT_TRUE(fs::exists(consume / "pellora-test.pdf"));

    dialog.remove(0);
    EXPECT_THAT(labels(dialog), ElementsAre(copy_label));
}

TEST_F(HandoffDialogsTest, TheEditDialogTakesEachKindsFieldsAndRefusesAnUnusableOne) {
    HandoffEditDialog edit(window, copy_into("relative/folder"));
    // A relative folder is refused where it is entered: OK does not close.
    auto* ok = wxDynamicCast(edit.FindWindow(wxID_OK), wxButton);
    ASSERT_NE(ok, nullptr);
    click(ok);
    EXPECT_THAT(utf8(edit.problems_lbl->GetLabel()), HasSubstr("'folder' needs a full path"));

    edit.kind_choice->SetSelection(2);  // Run a command
    // SetSelection() sends no event either. This one carries no row and is reused for the WebDAV
    // choice below, so the dialog has to take the kind from the control itself.
    wxCommandEvent chosen(wxEVT_CHOICE, edit.kind_choice->GetId());
    edit.kind_choice->GetEventHandler()->ProcessEvent(chosen);
    EXPECT_FALSE(edit.username_ctrl->IsEnabled());
    EXPECT_TRUE(edit.chk_replaces->IsEnabled());
    // Each line is one argument: "office printer" stays whole despite its space, and {path} comes
    // back unexpanded.
    edit.target_ctrl->SetValue("lpr\n-P\noffice printer\n{path}");
    const HandoffAction a = edit.action();
    EXPECT_EQ(a.kind, HandoffKind::command);
    EXPECT_THAT(a.command, ElementsAre("lpr", "-P", "office printer", "{path}"));
    // The folder given at construction must not linger in an action of another kind.
    EXPECT_TRUE(a.folder.empty());

    edit.kind_choice->SetSelection(4);  // WebDAV
    edit.kind_choice->GetEventHandler()->ProcessEvent(chosen);
    EXPECT_TRUE(edit.username_ctrl->IsEnabled());
    EXPECT_TRUE(edit.secret_ctrl->IsEnabled());
    edit.target_ctrl->SetValue("https://cloud.example/dav");
    edit.username_ctrl->SetValue("me");
    edit.secret_ctrl->SetValue("pw");
    EXPECT_EQ(edit.action().url, "https://cloud.example/dav");
    EXPECT_EQ(edit.secret(), "pw");
}

// The settings dialog's "After Download..." gives the list back only when it was changed.
class AddAnAction : public wxExpectModalBase<HandoffListDialog, AddAnAction> {
  public:
    explicit AddAnAction(HandoffAction action) : action_(std::move(action)) {}

  protected:
    // Runs in place of showing the list dialog: it adds the action as a user would, and the
    // returned wxID_OK is what the settings dialog sees as the result.
    int OnInvoked(HandoffListDialog* dialog) const override {
        dialog->add(action_, "secret");
        return wxID_OK;
    }

  private:
    HandoffAction action_;
};

TEST_F(HandoffDialogsTest, TheSettingsDialogHandsTheChangedListBack) {
    SettingsDialog untouched(window, probe(window).app_config());
    EXPECT_FALSE(untouched.get_values().after_download_changed);

    SettingsDialog settings(window, probe(window).app_config());
    ASSERT_NE(settings.btn_after_download, nullptr);
    HandoffAction webdav;
    webdav.kind = HandoffKind::webdav;
    webdav.url = "https://cloud.example/dav";
    webdav.username = "me";
    // click() handles the event before it returns, so the list dialog opens while this expectation
    // is active. A button that opened no dialog would leave it unmet and fail the test.
    wxTEST_DIALOG(click(settings.btn_after_download), AddAnAction(webdav));
    const SettingsValues v = settings.get_values();
    EXPECT_TRUE(v.after_download_changed);
    ASSERT_EQ(v.after_download.size(), 1u);
    EXPECT_EQ(v.after_download[0].url, webdav.url);
    // The secret travels beside the action, paired with the account name derived from it. The size
    // is asserted first because indexing an empty vector would be undefined.
    ASSERT_EQ(v.handoff_secrets.size(), 1u);
    EXPECT_EQ(v.handoff_secrets[0].first, handoff_secret_account(webdav));
}

}  // namespace
}  // namespace pellora
