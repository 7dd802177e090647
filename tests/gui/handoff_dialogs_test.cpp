// The after-download actions in the window: the list (order, on/off, remove, a test run on a
// worker), the edit dialog's fields per kind and its refusal, and the settings dialog handing
// the changed list back.
#include "gui_support.h"

#include <gmock/gmock.h>
#include <wx/dirdlg.h>

#include "app/handoff_dialogs.h"
#include "app/message_box.h"
#include "app/settings_dialog.h"
#include "i18n/translation_v2.h"
#include "support/fs_util.h"

namespace fs = std::filesystem;

namespace pellora {
namespace {

using test::click;
using test::probe;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Only the kind and the folder are set; the other fields keep their defaults. The folder is stored
// exactly as given, in UTF-8, so a relative path stays relative, which the refusal tests below
// depend on.
HandoffAction copy_into(const fs::path& folder) {
    HandoffAction a;
    a.kind = HandoffKind::copy_to;
    a.folder = path_to_utf8(folder);
    return a;
}

// Reads the dialog's actions rather than the text of its rows, so a check covers the data the
// dialog hands back. An action that is switched off gets a suffix, as in "ocr (off)".
std::vector<std::string> labels(const HandoffListDialog& d) {
    std::vector<std::string> out;
    for (const HandoffAction& a : d.actions()) {
        out.push_back(handoff_label(a) + (a.enabled ? "" : " (off)"));
    }
    return out;
}

class HandoffDialogsTest : public test::WindowFixture {
  protected:
    // Each test gets a running main window first, because every dialog here takes it as its
    // parent.
    void SetUp() override { open(); }
};

TEST_F(HandoffDialogsTest, TheListOrdersSwitchesRemovesAndTestsOnAWorker) {
    const fs::path consume = sandbox.root() / "consume";
    // The trial copy further down writes a real file, so its destination has to exist on disk.
    fs::create_directories(consume);
    HandoffAction ocr;
    ocr.kind = HandoffKind::ocr;
    HandoffListDialog dialog(window, {copy_into(consume), ocr}, "box1", "10.0.0.5");
    const std::string copy_label = "copy_to " + path_to_utf8(consume);
    EXPECT_THAT(labels(dialog), ElementsAre(copy_label, "ocr"));
    EXPECT_TRUE(dialog.list->IsChecked(0));

    // The copy action goes from row 0 to row 1 and the selection goes with it. Row 1 is the last
    // of two, which is why the Down button is then off.
    dialog.move(0, 1);
    EXPECT_THAT(labels(dialog), ElementsAre("ocr", copy_label));
    EXPECT_FALSE(dialog.down_button->IsEnabled());  // the last row is selected
    dialog.list->Check(0, false);
    // Check() changes the box without sending an event, as wx does for changes made by the
    // program. The event a user's click would cause is therefore built by hand, with the row
    // number in its int value.
    wxCommandEvent toggled(wxEVT_CHECKLISTBOX, dialog.list->GetId());
    toggled.SetInt(0);
    dialog.list->GetEventHandler()->ProcessEvent(toggled);
    EXPECT_THAT(labels(dialog), ElementsAre("ocr (off)", copy_label));

    // The test copies a sample PDF into the folder, off the GUI thread, and says so.
    dialog.test(1);
    // Row 1 is the copy action since the move. The label is read before the event loop runs again,
    // while it still holds the text for a test in progress.
    EXPECT_THAT(utf8(dialog.result_lbl->GetLabel()), HasSubstr("Testing"));
    // "Testing" itself begins with "Test", so looking for that prefix alone would end the wait at
    // once. The second condition holds out until the progress text has been replaced by a result.
    ASSERT_TRUE(test::pump_until([&] {
        return utf8(dialog.result_lbl->GetLabel()).find("Test") == 0 &&
               utf8(dialog.result_lbl->GetLabel()).find("Testing") != 0;
    }));
    EXPECT_THAT(utf8(dialog.result_lbl->GetLabel()), HasSubstr("Test passed: copied to"));
    EXPECT_TRUE(fs::exists(consume / "pellora-test.pdf"));

    // Row 0 is the switched-off OCR action. The copy action that moves up into its place must
    // still be on, so its label has no suffix.
    dialog.remove(0);
    EXPECT_THAT(labels(dialog), ElementsAre(copy_label));
}

TEST_F(HandoffDialogsTest, TheEditDialogTakesEachKindsFieldsAndRefusesAnUnusableOne) {
    HandoffEditDialog edit(window, copy_into("relative/folder"));
    // A relative folder is refused where it is entered: OK does not close.
    auto* ok = wxDynamicCast(edit.FindWindow(wxID_OK), wxButton);
    // An ASSERT, because click() needs a real button: going on with a null pointer would crash the
    // run instead of failing this test.
    ASSERT_NE(ok, nullptr);
    click(ok);
    EXPECT_THAT(utf8(edit.problems_lbl->GetLabel()), HasSubstr("full path"));

    edit.kind_choice->SetSelection(2);  // Run a command
    // SetSelection() sends no event either, so the choice event is sent by hand to make the fields
    // follow the new kind. The same event object serves again for the WebDAV step.
    wxCommandEvent chosen(wxEVT_CHOICE, edit.kind_choice->GetId());
    edit.kind_choice->GetEventHandler()->ProcessEvent(chosen);
    EXPECT_FALSE(edit.username_ctrl->IsEnabled());
    EXPECT_TRUE(edit.chk_replaces->IsEnabled());
    // Arguments are split at line breaks only: "office printer" contains a space and still comes
    // out as one argument, giving four in all.
    edit.command_ctrl->SetValue("lpr\n-P\noffice printer\n{path}");
    const HandoffAction a = edit.action();
    EXPECT_EQ(a.kind, HandoffKind::command);
    EXPECT_THAT(a.command, ElementsAre("lpr", "-P", "office printer", "{path}"));
    // The dialog was opened on a copy action with a folder; that folder must not be carried into
    // the command action.
    EXPECT_TRUE(a.folder.empty());

    edit.kind_choice->SetSelection(4);  // WebDAV
    edit.kind_choice->GetEventHandler()->ProcessEvent(chosen);
    EXPECT_TRUE(edit.username_ctrl->IsEnabled());
    EXPECT_TRUE(edit.secret_ctrl->IsEnabled());
    edit.target_ctrl->SetValue("https://cloud.example/dav");
    edit.username_ctrl->SetValue("me");
    edit.secret_ctrl->SetValue("pw");
    EXPECT_EQ(edit.action().url, "https://cloud.example/dav");
    // The password is fetched through its own call, apart from the action with its address and
    // user name.
    EXPECT_EQ(edit.secret(), "pw");
}

// The list names each action by its kind's own name, translated, and says an action's problem
// in the window's words rather than by the file's key names.
TEST_F(HandoffDialogsTest, TheListNamesKindsAndProblemsInTheWindowsLanguage) {
    // This folder is never created. Its row is still expected to show no problem, since the list
    // objects to a path that is not full, not to one that is absent.
    const fs::path consume = sandbox.root() / "consume";
    HandoffAction ocr;
    ocr.kind = HandoffKind::ocr;
    HandoffAction named = copy_into(consume);
    // A name given by the user replaces the whole row text, kind and folder included, and stays
    // the same in both languages.
    named.name = "To the archive";
    const std::vector<HandoffAction> actions = {copy_into(consume), ocr, copy_into("relative"),
                                                named};
    struct Case {
        const char* language;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {"en",
         {"Copy to a folder: " + path_to_utf8(consume), "Make searchable (OCR)",
          "Copy to a folder: relative  (The folder needs a full path.)", "To the archive"}},
        {"ko",
         {"폴더로 복사: " + path_to_utf8(consume), "검색 가능하게 만들기(OCR)",
          "폴더로 복사: relative  (폴더는 전체 경로여야 합니다.)", "To the archive"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        // The language has to be set before the dialog is built, as the rows get their text then.
        // It goes back to English before any check, so that a failure cannot leave Korean on for
        // later tests; the rows already made keep their words.
        init_locale(std::string(c.language));
        HandoffListDialog dialog(window, actions, "box1", "10.0.0.5");
        init_locale(std::string("en"));
        std::vector<std::string> rows;
        for (unsigned i = 0; i < dialog.list->GetCount(); ++i) {
            rows.push_back(utf8(dialog.list->GetString(i)));
        }
        EXPECT_EQ(rows, c.rows);
    }
}

// The editor's target field per kind: a folder is one line with a Browse button (a directory
// chooser), an address one line without it, a command one argument a line.
class ExpectFolderChooser : public wxExpectModalBase<wxDirDialog, ExpectFolderChooser> {
  public:
    // The string belongs to the test and must outlive the expectation. OnInvoked() is const, so
    // what it sees can only leave through this pointer.
    explicit ExpectFolderChooser(std::string* message) : message_(message) {}

  protected:
    int OnInvoked(wxDirDialog* dialog) const override {
        *message_ = utf8(dialog->GetMessage());
        // The hook's return value becomes the result of ShowModal(), so the chooser ends as
        // cancelled without appearing.
        return wxID_CANCEL;
    }

  private:
    std::string* message_;
};

TEST_F(HandoffDialogsTest, TheEditorsFieldsFollowTheKind) {
    const fs::path consume = sandbox.root() / "consume";
    fs::create_directories(consume);
    HandoffEditDialog edit(window, copy_into(consume));
    edit.Show();
    struct Case {
        int choice;  // the kind's place in the choice
        const char* label;
        bool one_line, browse, lines;
    };
    const Case cases[] = {
        {0, "Folder:", true, true, false},                          // copy
        {1, "Folder:", true, true, false},                          // move
        {2, "Command (one argument a line):", false, false, true},  // command
        {4, "Address:", true, false, false},                        // WebDAV
        {5, "Address:", true, false, false},                        // paperless-ngx
    };
    for (const Case& c : cases) {
        // Labels repeat between kinds, so the index is added to tell failures apart: "Folder:0" is
        // copy and "Folder:1" is move.
        SCOPED_TRACE(c.label + std::to_string(c.choice));
        edit.kind_choice->SetSelection(c.choice);
        wxCommandEvent chosen(wxEVT_CHOICE, edit.kind_choice->GetId());
        edit.kind_choice->GetEventHandler()->ProcessEvent(chosen);
        EXPECT_EQ(utf8(edit.target_lbl->GetLabel()), c.label);
        // The one-line field and the multi-line field are two separate controls. Changing the kind
        // shows one and hides the other, while each keeps its own line style throughout.
        EXPECT_EQ(edit.target_ctrl->IsShown(), c.one_line);
        EXPECT_FALSE(edit.target_ctrl->IsMultiLine());
        ASSERT_NE(edit.browse_button, nullptr);
        EXPECT_EQ(edit.browse_button->IsShown(), c.browse);
        EXPECT_EQ(edit.command_ctrl->IsShown(), c.lines);
        EXPECT_TRUE(edit.command_ctrl->IsMultiLine());
    }
    // Back to the first kind after passing through all the others: the folder the dialog was
    // opened with must still be in the field.
    edit.kind_choice->SetSelection(0);
    wxCommandEvent chosen(wxEVT_CHOICE, edit.kind_choice->GetId());
    edit.kind_choice->GetEventHandler()->ProcessEvent(chosen);
    EXPECT_EQ(utf8(edit.target_ctrl->GetValue()), path_to_utf8(consume));
    EXPECT_EQ(utf8(wxControl::RemoveMnemonics(edit.browse_button->GetLabel())), "Browse...");
    std::string message;
    // The click blocks in the chooser's modal loop unless a hook answers it. The macro also fails
    // the test if no chooser opens.
    wxTEST_DIALOG(click(edit.browse_button), ExpectFolderChooser(&message));
    EXPECT_EQ(message, "Select Folder");
    EXPECT_EQ(utf8(edit.target_ctrl->GetValue()), path_to_utf8(consume));  // cancelled
    edit.Hide();
}

// OK with an unusable action stays open and says why in the window's words, translated; the
// command line keeps the file's key names.
TEST_F(HandoffDialogsTest, TheEditorSaysAProblemInTheWindowsWords) {
    HandoffAction webdav;
    webdav.kind = HandoffKind::webdav;
    // The scheme is left out on purpose while the user name is filled in, so the address is the
    // only thing to complain about.
    webdav.url = "cloud.example/dav";
    webdav.username = "me";
    HandoffAction command;
    command.kind = HandoffKind::command;
    // {page} is not a known field, unlike the {path} used in the command test above.
    command.command = {"lpr", "{page}"};
    struct Case {
        const char* language;
        HandoffAction action;
        const char* shown;
        const char* command_line;
    };
    const Case cases[] = {
        {"en", copy_into("relative/folder"), "The folder needs a full path.",
         "'folder' needs a full path"},
        {"ko", copy_into("relative/folder"), "폴더는 전체 경로여야 합니다.",
         "'folder' needs a full path"},
        {"en", webdav, "The address must start with https:// or http://.",
         "'url' needs an https:// (or http://) address"},
        {"en", command, "The command uses the unknown field {page}.",
         "the command uses the unknown field {page}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.language) + " " + c.shown);
        // The language must cover the click as well as the construction, because the problem text
        // is produced when OK is pressed. The label keeps that text after the switch back to
        // English.
        init_locale(std::string(c.language));
        HandoffEditDialog edit(window, c.action);
        auto* ok = wxDynamicCast(edit.FindWindow(wxID_OK), wxButton);
        ASSERT_NE(ok, nullptr);
        click(ok);
        init_locale(std::string("en"));
        EXPECT_EQ(utf8(edit.problems_lbl->GetLabel()), c.shown);
        // ElementsAre with a single value also demands that the action has exactly one problem.
        EXPECT_THAT(handoff_action_problems(c.action), ElementsAre(c.command_line));
    }
}

// The settings dialog's "After Download..." gives the list back only when it was changed.
class AddAnAction : public wxExpectModalBase<HandoffListDialog, AddAnAction> {
  public:
    explicit AddAnAction(HandoffAction action) : action_(std::move(action)) {}

  protected:
    int OnInvoked(HandoffListDialog* dialog) const override {
        // The action is added directly, without going through the edit dialog, and its secret is
        // passed beside it. Returning OK then makes the settings dialog take over the list.
        dialog->add(action_, "secret");
        return wxID_OK;
    }

  private:
    HandoffAction action_;
};

TEST_F(HandoffDialogsTest, TheSettingsDialogHandsTheChangedListBack) {
    // A dialog whose list was never opened must report no change, so that saving other settings
    // can be told apart from replacing the list.
    SettingsDialog untouched(window, probe(window).app_config());
    EXPECT_FALSE(untouched.get_values().after_download_changed);

    SettingsDialog settings(window, probe(window).app_config());
    ASSERT_NE(settings.btn_after_download, nullptr);
    HandoffAction webdav;
    webdav.kind = HandoffKind::webdav;
    webdav.url = "https://cloud.example/dav";
    webdav.username = "me";
    wxTEST_DIALOG(click(settings.btn_after_download), AddAnAction(webdav));
    const SettingsValues v = settings.get_values();
    EXPECT_TRUE(v.after_download_changed);
    ASSERT_EQ(v.after_download.size(), 1u);
    EXPECT_EQ(v.after_download[0].url, webdav.url);
    ASSERT_EQ(v.handoff_secrets.size(), 1u);
    // The secret is filed under an account name worked out from the action itself, so computing it
    // again from the original action must give the same key.
    EXPECT_EQ(v.handoff_secrets[0].first, handoff_secret_account(webdav));
}

}  // namespace
}  // namespace pellora
