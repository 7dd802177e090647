// The settings dialog on its own: what it shows for the stored values and interface flags, what
// it enables, its tray question and server warning, and the log export.
#include "gui_support.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <wx/display.h>
#include <wx/filedlg.h>
#include <wx/statbox.h>
#include <zip.h>

#include "app/dialogs.h"
#include "app/message_box.h"
#include "app/settings_dialog.h"
#include "i18n/translation_v2.h"
#include "support/fs_util.h"
#include "support/platform/system.h"

namespace fs = std::filesystem;

namespace pellora {
namespace {

using test::click;
using test::probe;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The text ExpectBox records for the question: caption, a bar, then the message, and no "(error) "
// prefix because the question bears no error icon. Tests compare the whole string, so a change to
// the dialog's wording has to be repeated here.
const std::string TRAY_QUESTION =
    "Enable Tray Icon?|Automatic download works best when the application runs in the background "
    "using the tray icon. Do you want to enable the tray icon?";
// In the form ExpectWarning records, title and message joined by a bar. It stays on one line
// because that helper turns the line breaks from wrapping back into spaces before it records the
// text.
const std::string SERVER_WARNING =
    "Scan Completion Notification Warning|To ensure smooth operation of the scan completion "
    "notification feature, you may need to configure Windows Firewall settings and add "
    "exceptions to your antivirus program.";

// Sets a check box the way the user does: the new value, then its event.
void toggle(wxCheckBox* box, bool value) {
    // wxCheckBox::SetValue changes the tick without sending an event, so the dialog's handlers
    // would not notice this step alone.
    box->SetValue(value);
    // The value goes in before the event, so a handler that reads the box and one that reads the
    // event's integer see the same state.
    wxCommandEvent event(wxEVT_CHECKBOX, box->GetId());
    event.SetEventObject(box);
    event.SetInt(value ? 1 : 0);
    // ProcessEvent runs the handler before it returns. A dialog the handler opens therefore
    // appears inside the wxTEST_DIALOG call wrapped around toggle, and the results can be checked
    // on the next line.
    box->GetEventHandler()->ProcessEvent(event);
}

// Turns the values into one string, so that a failed comparison prints all the listed fields by
// name. A field is compared only if it is listed here; the name templates and the unzip flag are
// not, and the name template test reads those directly.
std::string describe(const SettingsValues& v) {
    return fmt::format(
        "interval={} open_folder={} startup_download={} use_tray={} enable_sso={} "
        "enable_server={} enable_auto_download={} port={} enable_ip_filtering={} log_to_file={} "
        "notif_minimized={}",
        v.interval, v.open_folder, v.startup_download, v.use_tray, v.enable_sso, v.enable_server,
        v.enable_auto_download, v.port, v.enable_ip_filtering, v.log_to_file, v.notif_minimized);
}

// The record the dialog should give back when nobody changes anything.
SettingsValues stored_values(const SettingsConfig& s) {
    SettingsValues v;
    // Copied without clamping: a stored interval of 900 stays 900. The result therefore equals
    // get_values() only for numbers inside the spin ranges, or when the spin control is hidden and
    // the stored number is passed through.
    v.interval = static_cast<int>(s.auto_download_interval_minutes);
    v.open_folder = s.open_download_folder_on_complete;
    v.startup_download = s.download_on_startup;
    v.use_tray = s.use_tray_icon;
    v.enable_sso = s.enable_sso_scan_box_name;
    v.enable_server = s.enable_scan_notification_server;
    v.enable_auto_download = s.auto_download_enabled;
    v.port = static_cast<int>(s.http_server_port);
    v.enable_ip_filtering = s.enable_notification_server_ip_filtering;
    v.log_to_file = s.log_to_file;
    v.notif_minimized = s.show_notifications_while_minimized;
    return v;
}

// Walks the window tree depth first and adds a box's own title before those of its descendants.
// The order is that of the child lists, which is what lets the tests check the order of the groups
// with ElementsAre.
std::vector<std::string> group_titles(wxWindow* window) {
    std::vector<std::string> titles;
    for (wxWindow* child : window->GetChildren()) {
        if (auto* box = dynamic_cast<wxStaticBox*>(child)) {
            titles.push_back(utf8(box->GetLabelText()));  // as displayed
        }
        // Searches below children that are not static boxes too, so a group is found even when it
        // sits inside a panel or a scrolled area.
        const auto below = group_titles(child);
        titles.insert(titles.end(), below.begin(), below.end());
    }
    return titles;
}

// Compared only between controls of one group, which share a parent.
int left_of(wxWindow* control) {
    return control->GetPosition().x;
}

// Answers a message box with `id`, recording "caption|message" and whether it bore the error
// icon.
class ExpectBox : public wxExpectModalBase<wxMessageDialog, ExpectBox> {
  public:
    // The list belongs to the test and must outlive the dialog call. OnInvoked is const, so the
    // pointer is how the text gets out, and several expectations can share one list to show the
    // order in which their dialogs came.
    ExpectBox(int id, std::vector<std::string>* seen) : id_(id), seen_(seen) {}

  protected:
    int OnInvoked(wxMessageDialog* dialog) const override {
        // The prefix puts the icon into the compared text: a failed export reads "(error)
        // Error|...", while a successful one reads "Success|..." with nothing before it.
        const bool error_icon = (dialog->GetMessageDialogStyle() & wxICON_ERROR) != 0;
        seen_->push_back((error_icon ? "(error) " : "") + utf8(dialog->GetCaption()) + "|" +
                         utf8(dialog->GetMessage()));
        // ShowModal returns this id to the dialog's caller as if the user had pressed that button;
        // the box itself does not appear.
        return id_;
    }

  private:
    int id_;
    std::vector<std::string>* seen_;
};

// Answers the server warning with `id`, ticking "Don't show this again" first when asked, and
// records "title|message".
class ExpectWarning : public wxExpectModalBase<WarningDialog, ExpectWarning> {
  public:
    // The tick and the answer are independent, so a test can tick the box and still cancel, to see
    // that the tick is then ignored.
    ExpectWarning(int id, bool dont_show_again, std::vector<std::string>* seen)
        : id_(id), dont_show_again_(dont_show_again), seen_(seen) {}

  protected:
    int OnInvoked(WarningDialog* dialog) const override {
        std::string message;
        // Looks at direct children only, and with several static texts the last one would win. A
        // warning dialog that moves its text or check box into a nested panel needs a deeper
        // search here.
        for (wxWindow* child : dialog->GetChildren()) {
            if (auto* box = dynamic_cast<wxCheckBox*>(child)) {
                // Set without an event, so the tick counts only if the code behind the warning
                // reads the box once the dialog has been answered.
                box->SetValue(dont_show_again_);
            } else if (auto* text = dynamic_cast<wxStaticText*>(child)) {
                // Wrapping turned spaces into line breaks.
                message = utf8(text->GetLabel());
                // Where the text wraps depends on font and width, so the breaks are undone to
                // compare with one fixed sentence.
                std::replace(message.begin(), message.end(), '\n', ' ');
            }
        }
        seen_->push_back(utf8(dialog->GetTitle()) + "|" + message);
        return id_;
    }

  private:
    int id_;
    bool dont_show_again_;
    std::vector<std::string>* seen_;
};

// Answers the save dialog with `path` (or cancels it), recording "title|file name|filter".
class ExpectSave : public wxExpectModalBase<wxFileDialog, ExpectSave> {
  public:
    // The path is converted to a wxString up front. For a cancelled dialog it is kept but not
    // used, since OnInvoked sets it only when the answer is wxID_OK.
    ExpectSave(const fs::path& path, int id, std::vector<std::string>* seen)
        : path_(wxs(path_to_utf8(path))), id_(id), seen_(seen) {}

  protected:
    int OnInvoked(wxFileDialog* dialog) const override {
        // Recorded before SetPath below, which would replace the file name the program suggested
        // with the test's own.
        seen_->push_back(utf8(dialog->GetMessage()) + "|" + utf8(dialog->GetFilename()) + "|" +
                         utf8(dialog->GetWildcard()));
        if (id_ == wxID_OK) {
            dialog->SetPath(path_);
            // GTK's chooser takes the folder in asynchronously.
            test::pump_until([&] { return !dialog->GetPath().empty(); }, 3000);
        }
        return id_;
    }

  private:
    wxString path_;
    int id_;
    std::vector<std::string>* seen_;
};

// Name -> content of every entry of a ZIP archive.
std::map<std::string, std::string> zip_entries(const fs::path& path) {
    // Keyed by name, so the order of the entries in the archive plays no part in a comparison.
    std::map<std::string, std::string> entries;
    int error = 0;
    zip_t* archive = zip_open(path_to_utf8(path).c_str(), ZIP_RDONLY, &error);
    if (archive == nullptr) {
        // A non-fatal failure, because the fatal ASSERT macros cannot be used in a function that
        // returns a value. The caller gets an empty map, and its own comparison then fails as
        // well.
        ADD_FAILURE() << "not a ZIP archive: " << path;
        return entries;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, i, 0, &stat);
        // stat.size is the uncompressed size, so the buffer takes the whole entry in one read. A
        // "current\n" entry, for example, gives a string of 8 bytes.
        std::string content(stat.size, '\0');
        zip_file_t* file = zip_fopen_index(archive, i, 0);
        zip_fread(file, content.data(), stat.size);
        zip_fclose(file);
        // The name is taken as stored, including any folder in front of it, which is how the
        // export test can tell "pellora.log" from "logs/pellora.log".
        entries[stat.name] = content;
    }
    zip_close(archive);
    return entries;
}

// Runs the dialog against the configuration of an open main window. A test changes that
// configuration through settings() and ui(), then builds a SettingsDialog, which takes its
// starting state in the constructor, and then looks at the dialog's controls and at get_values().
// Changing a stored value after construction does not prepare the dialog under test, so the order
// matters.
class SettingsDialogTest : public test::WindowFixture {
  protected:
    void SetUp() override {
        // Must come first: show_everything reaches the flags through the window that this opens.
        open();
        show_everything();
    }

    // Every optional control shown unless a case hides it.
    void show_everything() {
        // Also called inside a loop to undo the flag that the previous case switched off, so a new
        // interface flag that hides controls belongs in this list.
        ui().show_tray_ui = true;
        ui().show_auto_download_ui = true;
        ui().show_scan_notification_server_ui = true;
        ui().show_sso_scan_box_name_ui = true;
        ui().show_download_on_startup_ui = true;
    }

    // A reference into the window's live configuration, not a copy. Writes through it reach the
    // next dialog built, and reads after a dialog has run show whether the dialog changed
    // anything.
    SettingsConfig& settings() { return probe(window).app_config().settings; }
    UIConfig& ui() { return probe(window).app_config().config; }

    // Sets the three options that decide which controls are enabled and whether the tray question
    // comes. With the tray on, as in store(true, true, true), ticking a box does not ask about it.
    void store(bool auto_on, bool server_on, bool tray_on) {
        settings().auto_download_enabled = auto_on;
        settings().enable_scan_notification_server = server_on;
        settings().use_tray_icon = tray_on;
    }

    // A log folder with the log, a rotated copy, and two files that are not logs.
    fs::path make_log_folder() {
        // The export finds its folder through log_file_path, so the files and that setting have to
        // agree; calling this again points the setting back here after a test has moved it.
        const fs::path logs = sandbox.root() / "logs";
        sandbox.write(logs / "pellora.log", "current\n");
        sandbox.write(logs / "pellora.log.1", "older\n");
        sandbox.write(logs / "notes.txt", "not a log\n");
        // Begins like the log's name apart from the capital letter and lies in the same folder, so
        // an export that took in the whole folder, or matched names too loosely, would show up.
        sandbox.write(logs / "Pellora_config.toml", "[settings]\n");
        ui().log_file_path = path_to_utf8(logs / "pellora.log");
        // Where GTK's save dialog records recent files.
        fs::create_directories(sandbox.home() / ".local" / "share");
        return logs;
    }
};

// The tray box promises a start with Windows only where the program registers one, on Windows;
// elsewhere it says what the option does there, in either language.
TEST_F(SettingsDialogTest, TheTrayBoxPromisesAStartWithWindowsOnlyOnWindows) {
    // Holds the wording for both platforms; is_windows() picks the expected pair at run time, so
    // the same table serves either build.
    struct Case {
        const char* language;
        const char* label;
        const char* tooltip;
        const char* windows_label;
        const char* windows_tooltip;
    };
    const Case cases[] = {
        {"en", "Use Tray Icon", "Minimizes the application to the system tray when closed.",
         "Use Tray Icon (starts automatically with Windows)",
         "Minimizes the application to the system tray when closed, and starts automatically "
         "when Windows starts."},
        {"ko", "트레이 아이콘 사용", "창을 닫으면 프로그램을 시스템 트레이로 최소화합니다.",
         "트레이 아이콘 사용 (항상 실행)",
         "창을 닫으면 프로그램을 시스템 트레이로 최소화하고, Windows가 시작될 때 자동으로 "
         "실행합니다."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        // Set before the dialog is built, because the labels and tooltips are translated during
        // construction.
        init_locale(std::string(c.language));
        SettingsDialog dialog(window, probe(window).app_config());
        // Put back before the first check: the ASSERT below can leave the test early, and Korean
        // would then stay on for the tests after it. The texts already in the dialog are not
        // affected.
        init_locale(std::string("en"));
        ASSERT_NE(dialog.chk_tray, nullptr);
        EXPECT_EQ(utf8(dialog.chk_tray->GetLabel()), is_windows() ? c.windows_label : c.label);
        EXPECT_EQ(utf8(dialog.chk_tray->GetToolTipText()),
                  is_windows() ? c.windows_tooltip : c.tooltip);
    }
}

TEST_F(SettingsDialogTest, ShowsTitleGroupsLabelsIndentsAndButtons) {
    SettingsDialog dialog(window, probe(window).app_config());
    EXPECT_EQ(utf8(dialog.GetTitle()), "Settings");
    EXPECT_THAT(group_titles(&dialog),
                ElementsAre("General", "File Names", "Auto Download", "Logs & Support"));

    // An empty label means the label is not checked, as for the two spin controls. An empty
    // tooltip is checked: the control must have none.
    struct Text {
        wxWindow* control;
        std::string label;
        std::string tooltip;
    };
    const Text texts[] = {
        {dialog.chk_open_folder, "Open download folder on completion",
         "After download is complete, automatically opens the folder where it was saved."},
        {dialog.chk_startup_download, "Download On Program Start Up",
         "When the program starts, it automatically begins downloading new documents."},
        {dialog.chk_tray,
         is_windows() ? "Use Tray Icon (starts automatically with Windows)" : "Use Tray Icon",
         is_windows() ? "Minimizes the application to the system tray when closed, and starts "
                        "automatically when Windows starts."
                      : "Minimizes the application to the system tray when closed."},
        {dialog.chk_notif_minimized, "Show notifications while minimized", ""},
        {dialog.chk_sso, "Enable SSO for Scan Box Name",
         "Uses the agent's user ID as the scan box name."},
        {dialog.chk_auto_download_enabled, "Enable Automatic Download",
         "Periodically checks for new documents and downloads them automatically. This feature "
         "only works while the program is running."},
        {dialog.interval_lbl, "Download/Sync Interval (min, min. value):", ""},
        {dialog.interval_ctrl, "",
         "Sets the minimum time interval in minutes between automatic downloads."},
        {dialog.chk_server, "Use scan completion notification",
         "Enables a local server to receive scan completion notifications."},
        {dialog.port_lbl, "Local Notification Server Port:", ""},
        {dialog.port_ctrl, "", "Sets the port for the local server to receive scan notifications."},
        {dialog.chk_ip_filter, "Enable Notification Server IP Filtering",
         "Only allow notifications from the registered printer IP."},
        {dialog.chk_log_to_file, "Enable File Logging",
         "Logging changes will take effect after restart."},
        {dialog.btn_export_logs, "Export Logs as ZIP...", ""},
        {dialog.btn_history, "Download History...", ""},
    };
    for (const Text& t : texts) {
        // The message carries the tooltip too, since the spin controls have no label that could
        // name them.
        ASSERT_NE(t.control, nullptr) << t.label << t.tooltip;
        if (!t.label.empty()) {
            // Removes the ampersands that mark keyboard shortcuts, so moving a shortcut to another
            // letter does not break the comparison.
            EXPECT_EQ(utf8(wxControl::RemoveMnemonics(t.control->GetLabel())), t.label);
        }
        EXPECT_EQ(utf8(t.control->GetToolTipText()), t.tooltip) << t.label;
    }

    // An indent step is 20 pixels. Options that depend on automatic download stand one step in,
    // and those that also depend on the server two, hence 40 for the port and the IP filter.
    EXPECT_EQ(left_of(dialog.chk_notif_minimized), left_of(dialog.chk_tray) + 20);
    EXPECT_EQ(left_of(dialog.interval_lbl), left_of(dialog.chk_auto_download_enabled) + 20);
    EXPECT_EQ(left_of(dialog.chk_server), left_of(dialog.chk_auto_download_enabled) + 20);
    EXPECT_EQ(left_of(dialog.port_lbl), left_of(dialog.chk_auto_download_enabled) + 40);
    EXPECT_EQ(left_of(dialog.chk_ip_filter), left_of(dialog.chk_auto_download_enabled) + 40);
    EXPECT_EQ(left_of(dialog.btn_export_logs), left_of(dialog.chk_log_to_file) + 20);
    EXPECT_EQ(left_of(dialog.btn_history), left_of(dialog.btn_export_logs));
    // The labels of these two stand at different indents, yet the spin controls still line up in
    // one column.
    EXPECT_EQ(left_of(dialog.interval_ctrl), left_of(dialog.port_ctrl));

    auto* ok = dynamic_cast<wxButton*>(dialog.FindWindow(wxID_OK));
    auto* cancel = dynamic_cast<wxButton*>(dialog.FindWindow(wxID_CANCEL));
    ASSERT_NE(ok, nullptr);
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(utf8(ok->GetLabel()), "OK");
    EXPECT_EQ(utf8(cancel->GetLabel()), "Cancel");
    // The default item is the button that Enter presses.
    EXPECT_EQ(dialog.GetDefaultItem(), ok);
}

// The file's [[watch]] boxes are shown, not edited, with who serves them; without any the group
// is absent (above).
TEST_F(SettingsDialogTest, TheWatchedBoxesAreShownAsTheCommandLinesToServe) {
    AppConfiguration& config = probe(window).app_config();
    WatchConfig anna;
    anna.device = "192.168.0.20";
    anna.box = "anna";
    anna.download_folder = "/srv/scans/anna";
    config.watches = {anna};
    SettingsDialog dialog(window, config);
    // The lines were built in the constructor, so the list can be emptied before they are checked,
    // and the window's configuration does not keep the test's box.
    config.watches.clear();
    EXPECT_THAT(group_titles(&dialog), ElementsAre("General", "File Names", "Auto Download",
                                                   "Watched Boxes", "Logs & Support"));
    ASSERT_NE(dialog.watched_note_lbl, nullptr);
    EXPECT_EQ(utf8(dialog.watched_note_lbl->GetLabel()),
              "These boxes are served by pellora-cli watch.");
    bool listed = false;
    // The box lines have no member of their own to look at, so the test searches the controls that
    // share the note's parent for the expected text, wherever it stands among them.
    for (wxWindow* child : dialog.watched_note_lbl->GetParent()->GetChildren()) {
        listed = listed || utf8(child->GetLabel()) == "'anna' on 192.168.0.20: /srv/scans/anna";
    }
    EXPECT_TRUE(listed);
}

// Many boxes: a few lines and how many more, so the dialog still fits the screen.
TEST_F(SettingsDialogTest, ManyWatchedBoxesAreShownAsAFewLinesAndACount) {
    AppConfiguration& config = probe(window).app_config();
    for (int i = 0; i < 200; ++i) {
        WatchConfig w;
        // Spreads the boxes over twenty addresses, .1 to .20: box 0 and box 20 are both on
        // 192.168.0.1.
        w.device = "192.168.0." + std::to_string(i % 20 + 1);
        w.box = "box" + std::to_string(i);
        w.download_folder = "/srv/scans/box" + std::to_string(i);
        config.watches.push_back(w);
    }
    SettingsDialog dialog(window, config);
    config.watches.clear();
    ASSERT_NE(dialog.watched_note_lbl, nullptr);
    std::vector<std::string> lines;
    for (wxWindow* child : dialog.watched_note_lbl->GetParent()->GetChildren()) {
        // Leaves out the note itself and controls that are not text, so what remains is the box
        // lines and the closing count.
        if (dynamic_cast<wxStaticText*>(child) != nullptr && child != dialog.watched_note_lbl) {
            lines.push_back(utf8(child->GetLabel()));
        }
    }
    // Five boxes and one line for the rest: 200 - 5 = 195, the number in the last line.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines.front(), "'box0' on 192.168.0.1: /srv/scans/box0");
    EXPECT_EQ(lines.back(), "... and 195 more (pellora-cli status lists every box).");
    // A line for each of the 200 boxes would make the dialog far taller than this bound.
    EXPECT_LT(dialog.GetBestSize().GetHeight(), 1200) << dialog.GetBestSize().GetHeight();
}

// Builds the dialog twice with all the switches flipped in between, so a box stuck at one value
// fails in one of the two passes.
TEST_F(SettingsDialogTest, ControlsStartFromTheStoredValues) {
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on);
        SettingsConfig& s = settings();
        s.open_download_folder_on_complete = on;
        // Neighbouring options get opposite values, so a control wired to the wrong setting, such
        // as the tray box showing the startup option, does not pass by chance.
        s.download_on_startup = !on;
        s.use_tray_icon = on;
        s.show_notifications_while_minimized = !on;
        s.enable_sso_scan_box_name = on;
        s.auto_download_enabled = !on;
        // 600 is the top of the interval's range, and 1024 below is the bottom of the port's: the
        // limits themselves must come through unchanged.
        s.auto_download_interval_minutes = on ? 17 : 600;
        s.enable_scan_notification_server = on;
        s.http_server_port = on ? 6001 : 1024;
        s.enable_notification_server_ip_filtering = !on;
        s.log_to_file = on;

        SettingsDialog dialog(window, probe(window).app_config());
        EXPECT_EQ(dialog.chk_open_folder->GetValue(), on);
        EXPECT_EQ(dialog.chk_startup_download->GetValue(), !on);
        EXPECT_EQ(dialog.chk_tray->GetValue(), on);
        EXPECT_EQ(dialog.chk_notif_minimized->GetValue(), !on);
        EXPECT_EQ(dialog.chk_sso->GetValue(), on);
        EXPECT_EQ(dialog.chk_auto_download_enabled->GetValue(), !on);
        EXPECT_EQ(dialog.interval_ctrl->GetValue(), on ? 17 : 600);
        EXPECT_EQ(dialog.chk_server->GetValue(), on);
        EXPECT_EQ(dialog.port_ctrl->GetValue(), on ? 6001 : 1024);
        EXPECT_EQ(dialog.chk_ip_filter->GetValue(), !on);
        EXPECT_EQ(dialog.chk_log_to_file->GetValue(), on);
        // Nothing was touched, so what the dialog gives back must be what was stored. This also
        // covers the way from control to result, which the checks above do not.
        EXPECT_EQ(describe(dialog.get_values()), describe(stored_values(s)));
    }
}

// A hidden option must survive a visit to the dialog. Its control pointer is null, and
// get_values() has to fall back on the stored value instead of reading a control.
TEST_F(SettingsDialogTest, AControlThatAFlagHidesIsAbsentAndReportsTheStoredValue) {
    SettingsConfig& s = settings();
    s.download_on_startup = true;
    s.use_tray_icon = true;
    s.show_notifications_while_minimized = true;
    s.enable_sso_scan_box_name = true;
    s.enable_scan_notification_server = true;
    s.http_server_port = 7000;
    s.enable_notification_server_ip_filtering = false;
    s.auto_download_enabled = true;
    s.auto_download_interval_minutes = 9;

    struct Case {
        // A pointer to member, so that the loop can switch off the flag of the current case by
        // name.
        bool UIConfig::*flag;
        // The controls are of different classes and are only compared with null, so plain void
        // pointers are enough. The function takes the dialog because the pointers exist only once
        // it is built.
        std::function<std::vector<void*>(SettingsDialog&)> absent;
    };
    const Case cases[] = {
        {&UIConfig::show_download_on_startup_ui,
         [](SettingsDialog& d) { return std::vector<void*>{d.chk_startup_download}; }},
        {&UIConfig::show_tray_ui,
         [](SettingsDialog& d) {
             // The notification option depends on the tray, so the tray's flag hides both.
             return std::vector<void*>{d.chk_tray, d.chk_notif_minimized};
         }},
        {&UIConfig::show_sso_scan_box_name_ui,
         [](SettingsDialog& d) { return std::vector<void*>{d.chk_sso}; }},
        {&UIConfig::show_scan_notification_server_ui,
         [](SettingsDialog& d) {
             // One flag covers the server box and everything that depends on it, the port's label
             // included.
             return std::vector<void*>{d.chk_server, d.port_lbl, d.port_ctrl, d.chk_ip_filter};
         }},
    };
    for (const Case& c : cases) {
        // Brings back what the previous case hid, so that one flag at a time is off.
        show_everything();
        probe(window).app_config().config.*(c.flag) = false;
        SettingsDialog dialog(window, probe(window).app_config());
        SCOPED_TRACE(describe(stored_values(s)));
        for (void* control : c.absent(dialog)) {
            EXPECT_EQ(control, nullptr);
        }
        EXPECT_NE(dialog.chk_open_folder, nullptr);
        EXPECT_NE(dialog.chk_auto_download_enabled, nullptr);
        EXPECT_EQ(describe(dialog.get_values()), describe(stored_values(s)));
    }
}

TEST_F(SettingsDialogTest, WithoutTheAutoDownloadGroupTheStoredValuesComeBackUnchanged) {
    // The server's own flag is still on, yet its controls must be gone as well, because they live
    // inside the group that this flag removes.
    ui().show_auto_download_ui = false;
    for (const bool on : {true, false}) {
        SettingsConfig& s = settings();
        s.auto_download_enabled = on;
        s.enable_scan_notification_server = !on;
        s.enable_notification_server_ip_filtering = on;
        // Out of the spin ranges: without a control nothing brings them into range.
        s.auto_download_interval_minutes = on ? 900 : 0;
        s.http_server_port = on ? 80 : 70000;

        SettingsDialog dialog(window, probe(window).app_config());
        EXPECT_THAT(group_titles(&dialog), ElementsAre("General", "File Names", "Logs & Support"));
        // Gathered as void pointers because the controls have different types and only null
        // matters.
        for (const void* control : std::vector<const void*>{
                 dialog.chk_auto_download_enabled, dialog.interval_lbl, dialog.interval_ctrl,
                 dialog.chk_server, dialog.port_lbl, dialog.port_ctrl, dialog.chk_ip_filter}) {
            EXPECT_EQ(control, nullptr);
        }
        // Here 900 and 70000 come back as they are. With the controls present the same numbers
        // come back as 600 and 65535, as the test of the spin ranges shows.
        EXPECT_EQ(describe(dialog.get_values()), describe(stored_values(s)));
    }
}

// Three rules are checked: the interval and the server box follow automatic download, the port and
// the IP filter need both automatic download and the server, and the notification option follows
// the tray. With auto=false and server=true, for instance, the port is grey although the server
// box is ticked.
TEST_F(SettingsDialogTest, EnablingFollowsAutoDownloadServerAndTray) {
    struct Case {
        bool auto_on, server_on, tray_on;
    };
    for (const Case& c :
         {Case{true, true, true}, Case{true, false, true}, Case{false, true, false},
          Case{false, false, false}, Case{true, true, false}, Case{false, true, true}}) {
        SCOPED_TRACE(fmt::format("auto={} server={} tray={}", c.auto_on, c.server_on, c.tray_on));
        store(c.auto_on, c.server_on, c.tray_on);
        SettingsDialog dialog(window, probe(window).app_config());
        EXPECT_EQ(dialog.interval_ctrl->IsEnabled(), c.auto_on);
        EXPECT_EQ(dialog.interval_lbl->IsEnabled(), c.auto_on);
        EXPECT_EQ(dialog.chk_server->IsEnabled(), c.auto_on);
        EXPECT_EQ(dialog.port_ctrl->IsEnabled(), c.auto_on && c.server_on);
        EXPECT_EQ(dialog.port_lbl->IsEnabled(), c.auto_on && c.server_on);
        EXPECT_EQ(dialog.chk_ip_filter->IsEnabled(), c.auto_on && c.server_on);
        EXPECT_EQ(dialog.chk_notif_minimized->IsEnabled(), c.tray_on);
        // These depend on none of the three options and must stay usable in all the cases.
        for (wxWindow* always : std::vector<wxWindow*>{
                 dialog.chk_open_folder, dialog.chk_startup_download, dialog.chk_tray,
                 dialog.chk_sso, dialog.chk_auto_download_enabled, dialog.chk_log_to_file,
                 dialog.btn_export_logs}) {
            EXPECT_TRUE(always->IsEnabled()) << utf8(always->GetLabel());
        }
    }
}

TEST_F(SettingsDialogTest, EachBoxReappliesTheRulesAndUntickingAutoKeepsTheValues) {
    // Tray on, and the warning switched off on the next line, so that the toggles below open no
    // dialog.
    store(true, true, true);
    settings().show_immediate_download_warning = false;
    settings().auto_download_interval_minutes = 25;
    settings().http_server_port = 6100;
    settings().enable_notification_server_ip_filtering = true;
    SettingsDialog dialog(window, probe(window).app_config());

    toggle(dialog.chk_server, false);
    // The interval follows automatic download alone, so switching the server off must leave it
    // enabled.
    EXPECT_TRUE(dialog.interval_ctrl->IsEnabled());
    EXPECT_FALSE(dialog.port_ctrl->IsEnabled());
    EXPECT_FALSE(dialog.chk_ip_filter->IsEnabled());
    toggle(dialog.chk_server, true);  // no warning (flag off), tray already on: no question
    EXPECT_TRUE(dialog.port_ctrl->IsEnabled());
    EXPECT_TRUE(dialog.chk_ip_filter->IsEnabled());

    toggle(dialog.chk_tray, false);
    EXPECT_FALSE(dialog.chk_notif_minimized->IsEnabled());
    toggle(dialog.chk_tray, true);
    EXPECT_TRUE(dialog.chk_notif_minimized->IsEnabled());

    // One untick has to reach two levels: the server box goes grey, and so do the port and the
    // filter, although the server box is still ticked.
    toggle(dialog.chk_auto_download_enabled, false);
    for (wxWindow* greyed :
         std::vector<wxWindow*>{dialog.interval_ctrl, dialog.interval_lbl, dialog.chk_server,
                                dialog.port_ctrl, dialog.port_lbl, dialog.chk_ip_filter}) {
        EXPECT_FALSE(greyed->IsEnabled()) << utf8(greyed->GetLabel());
    }
    // Greyed controls still report what they hold. The server stays on with port 6100 and the
    // interval stays 25, so unticking automatic download does not wipe the options below it.
    const SettingsValues v = dialog.get_values();
    EXPECT_FALSE(v.enable_auto_download);
    EXPECT_EQ(v.interval, 25);
    EXPECT_TRUE(v.enable_server);
    EXPECT_EQ(v.port, 6100);
    EXPECT_TRUE(v.enable_ip_filtering);
}

// Crosses a shown or hidden tray box with the stored tray option. The question depends on the
// stored option alone, so it comes even when the dialog has no tray box to tick.
TEST_F(SettingsDialogTest, TickingAutoDownloadAsksForTheTrayIconShownOrHidden) {
    struct Case {
        bool tray_shown;
        bool tray_stored;
        std::optional<int> answer;  // none: no question expected
        bool tray_after;
    };
    const Case cases[] = {
        {true, false, wxID_YES, true},    {true, false, wxID_NO, false},
        {false, false, wxID_YES, true},   {false, false, wxID_NO, false},
        {true, true, std::nullopt, true}, {false, true, std::nullopt, true},
    };
    for (const Case& c : cases) {
        // Zero in the trace stands for a case without a question.
        SCOPED_TRACE(fmt::format("shown={} stored={} answer={}", c.tray_shown, c.tray_stored,
                                 c.answer.value_or(0)));
        ui().show_tray_ui = c.tray_shown;
        // Automatic download starts off, so the toggle below is a real change from off to on.
        store(false, false, c.tray_stored);
        SettingsDialog dialog(window, probe(window).app_config());
        std::vector<std::string> seen;
        if (c.answer) {
            // wxTEST_DIALOG also fails when the expected box does not come, so the question is
            // required here and not merely allowed.
            wxTEST_DIALOG(toggle(dialog.chk_auto_download_enabled, true),
                          ExpectBox(*c.answer, &seen));
            EXPECT_THAT(seen, ElementsAre(TRAY_QUESTION));
        } else {
            toggle(dialog.chk_auto_download_enabled, true);
        }
        // Holds after Yes and after No: declining the tray icon does not take back automatic
        // download.
        EXPECT_TRUE(dialog.interval_ctrl->IsEnabled());
        // With the tray box hidden, this is the one place where a Yes can be seen, since the
        // answer has no control to appear in.
        EXPECT_EQ(dialog.get_values().use_tray, c.tray_after);
        // Both controls are null when the tray is hidden, so they may be looked at only in this
        // case.
        if (c.tray_shown) {
            EXPECT_EQ(dialog.chk_tray->GetValue(), c.tray_after);
            EXPECT_EQ(dialog.chk_notif_minimized->IsEnabled(), c.tray_after);
        }
    }
}

TEST_F(SettingsDialogTest, CancellingTheServerWarningUnticksTheBoxAndAsksNothingMore) {
    store(true, false, false);  // an unticked tray box would be asked about after OK
    SettingsDialog dialog(window, probe(window).app_config());
    std::vector<std::string> seen;
    // The box is ticked by toggle before the warning opens, so on Cancel the dialog must untick it
    // itself and bring the port, its label and the filter back to grey.
    wxTEST_DIALOG(toggle(dialog.chk_server, true), ExpectWarning(wxID_CANCEL, true, &seen));
    // One entry only: had the tray question followed, it would have failed the call above as an
    // unexpected dialog.
    EXPECT_THAT(seen, ElementsAre(SERVER_WARNING));
    EXPECT_FALSE(dialog.chk_server->GetValue());
    EXPECT_FALSE(dialog.port_ctrl->IsEnabled());
    EXPECT_FALSE(dialog.port_lbl->IsEnabled());
    EXPECT_FALSE(dialog.chk_ip_filter->IsEnabled());
    EXPECT_FALSE(dialog.get_values().enable_server);
    EXPECT_TRUE(settings().show_immediate_download_warning);  // ticked, but cancelled
}

// The choice in the warning is written to the configuration as soon as the warning is confirmed,
// unlike the other settings, which wait for OK. The second dialog shows the effect: with the tick
// only the tray question comes, without it both dialogs come again.
TEST_F(SettingsDialogTest, DontShowAgainTakesEffectAtOnceEvenWhenTheSettingsAreCancelled) {
    for (const bool dont_show : {true, false}) {
        SCOPED_TRACE(dont_show);
        store(true, false, false);
        // Needed for the second pass, because the first one leaves the flag off.
        settings().show_immediate_download_warning = true;
        {
            SettingsDialog dialog(window, probe(window).app_config());
            std::vector<std::string> seen;
            // The order counts: the warning comes first, and the tray question follows only once
            // the warning has been confirmed.
            wxTEST_DIALOG(toggle(dialog.chk_server, true), ExpectWarning(wxID_OK, dont_show, &seen),
                          ExpectBox(wxID_NO, &seen));
            EXPECT_THAT(seen, ElementsAre(SERVER_WARNING, TRAY_QUESTION));
            EXPECT_TRUE(dialog.chk_server->GetValue());
            EXPECT_TRUE(dialog.port_ctrl->IsEnabled());
            EXPECT_EQ(settings().show_immediate_download_warning, !dont_show);
        }  // closed without OK
        EXPECT_EQ(settings().show_immediate_download_warning, !dont_show);

        // The first dialog was closed without OK, so the server is still stored as off, and
        // ticking the box here is again a change from off to on.
        SettingsDialog again(window, probe(window).app_config());
        std::vector<std::string> seen;
        if (dont_show) {
            wxTEST_DIALOG(toggle(again.chk_server, true), ExpectBox(wxID_NO, &seen));
            EXPECT_THAT(seen, ElementsAre(TRAY_QUESTION));
        } else {
            wxTEST_DIALOG(toggle(again.chk_server, true), ExpectWarning(wxID_OK, false, &seen),
                          ExpectBox(wxID_NO, &seen));
            EXPECT_THAT(seen, ElementsAre(SERVER_WARNING, TRAY_QUESTION));
        }
    }
}

TEST_F(SettingsDialogTest, StoredValuesOutsideTheSpinRangesAreShownClamped) {
    struct Case {
        std::int64_t interval, port;
        int shown_interval, shown_port;
    };
    // The ranges are 1 to 600 minutes and ports 1024 to 65535. The first case lies below both (0
    // becomes 1, 80 becomes 1024), the second above both (900 becomes 600, 70000 becomes 65535).
    for (const Case& c : {Case{0, 80, 1, 1024}, Case{900, 70000, 600, 65535}}) {
        settings().auto_download_interval_minutes = c.interval;
        settings().http_server_port = c.port;
        SettingsDialog dialog(window, probe(window).app_config());
        EXPECT_EQ(dialog.interval_ctrl->GetValue(), c.shown_interval);
        EXPECT_EQ(dialog.port_ctrl->GetValue(), c.shown_port);
        // The clamped number is also the one given back, so confirming the dialog would hand on
        // 600 and not the stored 900.
        EXPECT_EQ(dialog.get_values().interval, c.shown_interval);
        EXPECT_EQ(dialog.get_values().port, c.shown_port);
        // Saved only through OK: the dialog itself leaves the configuration alone.
        EXPECT_EQ(settings().auto_download_interval_minutes, c.interval);
        EXPECT_EQ(settings().http_server_port, c.port);
    }
}

// Follows a whole export: the save dialog with its suggested name, the success message with the
// chosen path, then the contents of the archive.
TEST_F(SettingsDialogTest, ExportWritesTheLogFilesUnderTheirBareNames) {
    make_log_folder();
    const fs::path target = sandbox.root() / "out" / "export.zip";
    // The target exists and is not a ZIP archive, so the export has to replace it; anything left
    // of the old text would make the file unreadable as an archive or change its entries.
    sandbox.write(target, "an older file in the way");
    SettingsDialog dialog(window, probe(window).app_config());
    std::vector<std::string> save, seen;
    // The two dialogs must come in this order, and each writes to its own list so that they can be
    // checked separately.
    wxTEST_DIALOG(click(dialog.btn_export_logs), ExpectSave(target, wxID_OK, &save),
                  ExpectBox(wxID_OK, &seen));
    EXPECT_THAT(save,
                ElementsAre(MatchesRegex("Save Logs Export\\|PelloraLogs_[0-9]{8}_[0-9]{6}\\.zip\\|"
                                         "ZIP files \\(\\*\\.zip\\)\\|\\*\\.zip")));
    EXPECT_THAT(seen,
                ElementsAre("Success|Logs exported successfully to:\n" + path_to_utf8(target)));
    const auto entries = zip_entries(target);
    // Comparing the whole map also proves what is absent: notes.txt and the configuration file
    // were in the folder and must not be in the archive.
    EXPECT_EQ(entries, (std::map<std::string, std::string>{{"pellora.log", "current\n"},
                                                           {"pellora.log.1", "older\n"}}));
}

TEST_F(SettingsDialogTest, ExportCancelledInTheSaveDialogWritesAndShowsNothing) {
    make_log_folder();
    const fs::path target = sandbox.root() / "export.zip";
    SettingsDialog dialog(window, probe(window).app_config());
    std::vector<std::string> save;
    // No message box is expected after the cancel, so a success or error message here would fail
    // the test.
    wxTEST_DIALOG(click(dialog.btn_export_logs), ExpectSave(target, wxID_CANCEL, &save));
    EXPECT_EQ(save.size(), 1u);
    EXPECT_FALSE(fs::exists(target));
}

// With no log file to export the user is told so at once, in the program's language, and
// asked for no path.
TEST_F(SettingsDialogTest, ExportWithNoLogFilesSaysSoBeforeAskingForAPath) {
    // The texts differ by cause: with logging off the message names that as the reason, whether or
    // not the folder exists; with logging on and an empty folder it says just that there is
    // nothing to export.
    struct Case {
        const char* name;
        const char* language;
        bool log_to_file;
        bool folder_exists;
        std::string shown;
    };
    const std::string off = "File logging is turned off, so there are no log files to export.";
    const Case cases[] = {
        {"file logging off, empty folder", "en", false, true, "Error|" + off},
        {"file logging off, no folder", "en", false, false, "Error|" + off},
        {"file logging on, empty folder", "en", true, true,
         "Error|There are no log files to export."},
        {"file logging off, in Korean", "ko", false, true,
         "오류|파일 로그 기록이 꺼져 있어 내보낼 로그 파일이 없습니다."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Named after the case, so each case has a folder of its own and the one meant to be
        // missing was not created by an earlier case.
        const fs::path folder = sandbox.root() / c.name;
        if (c.folder_exists) {
            fs::create_directories(folder);
        }
        ui().log_file_path = path_to_utf8(folder / "pellora.log");
        settings().log_to_file = c.log_to_file;
        // Stays in force until after the click, because the message is put together when the
        // button is pressed and not when the dialog is built.
        init_locale(std::string(c.language));
        SettingsDialog dialog(window, probe(window).app_config());
        std::vector<std::string> seen;
        // A save dialog here would be unexpected, and fail the test.
        wxTEST_DIALOG(click(dialog.btn_export_logs), ExpectBox(wxID_OK, &seen));
        // Restored before the check, so that the tests that follow start in English again.
        init_locale(std::string("en"));
        EXPECT_THAT(seen, ElementsAre("(error) " + c.shown));
    }
}

// The name templates: an example follows what is typed, in the program's language; an unusable
// template is said in its place and OK does not close the dialog with it.
TEST_F(SettingsDialogTest, NameTemplatesShowAnExampleAndAreCheckedBeforeOk) {
    // The example fills {box} with this name, which is where "scan01" below comes from.
    probe(window).app_config().connection.last_box_name = "scan01";
    settings().unzip_archives = true;
    SettingsDialog dialog(window, probe(window).app_config());
    ASSERT_NE(dialog.file_name_ctrl, nullptr);
    EXPECT_EQ(dialog.name_example_lbl->GetLabel().utf8_string(), "Example: scan.pdf");

    // SetValue on a text control sends a change event, unlike ChangeValue, and that event is what
    // refreshes the example.
    dialog.subfolder_ctrl->SetValue("{box}");
    dialog.file_name_ctrl->SetValue("{stem}-{seq}.{ext}");
    // The subfolder {box} gives scan01, and {stem}-{seq}.{ext} turns the sample scan.pdf into
    // scan-1.pdf.
    EXPECT_EQ(dialog.name_example_lbl->GetLabel().utf8_string(), "Example: scan01/scan-1.pdf");

    // A template that climbs out of the download folder is refused: the reason takes the place of
    // the example at once, and OK repeats it in an error box.
    dialog.subfolder_ctrl->SetValue("../{box}");
    EXPECT_THAT(dialog.name_example_lbl->GetLabel().utf8_string(),
                HasSubstr("would leave the download"));
    std::vector<std::string> seen;
    auto* ok = wxDynamicCast(dialog.FindWindow(wxID_OK), wxButton);
    ASSERT_NE(ok, nullptr);
    wxTEST_DIALOG(click(ok), ExpectBox(wxID_OK, &seen));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_THAT(seen[0], HasSubstr("(error) Error|The subfolder template '../{box}'"));
    // The click must not have ended the dialog as accepted, or the caller would go on to save the
    // bad template.
    EXPECT_NE(dialog.GetReturnCode(), wxID_OK);

    // Replaces the refused template with a usable one. get_values() reads the controls as they
    // stand, so no OK is needed to see the new values.
    dialog.subfolder_ctrl->SetValue("{date:%Y}");
    dialog.chk_unzip->SetValue(false);
    const SettingsValues values = dialog.get_values();
    EXPECT_EQ(values.file_name_template, "{stem}-{seq}.{ext}");
    EXPECT_EQ(values.subfolder_template, "{date:%Y}");
    EXPECT_FALSE(values.unzip_archives);

    init_locale(std::string("ko"));
    // The example is worded when it is refreshed, so a dialog built in English shows the Korean
    // prefix after the next edit.
    dialog.file_name_ctrl->SetValue("{name}");
    const std::string korean = dialog.name_example_lbl->GetLabel().utf8_string();
    init_locale(std::string("en"));
    EXPECT_TRUE(korean.starts_with("예: ")) << korean;
}

// What is typed into a template never resizes the dialog, in either language, and the dialog
// never runs off the display: the groups scroll inside, OK and Cancel stay in view. (Also run
// on a 1024x600 display of its own, where the groups are taller than the screen.)
TEST_F(SettingsDialogTest, KeepsItsSizeWhileATemplateIsTypedAndFitsTheDisplay) {
    // The first is refused with a message, the second is long and has unknown fields, the third is
    // a plain file name, and the last is empty. Together they make the line below the fields long,
    // short and different in kind.
    const char* const typed[] = {
        "../{box}",
        "{box}/{no_such_field}/{another_field_that_is_not_there}/{and_one_more}/{date:%Y}",
        "{stem}.{ext}",
        "",
    };
    for (const char* language : {"en", "ko"}) {
        SCOPED_TRACE(language);
        init_locale(std::string(language));
        SettingsDialog dialog(window, probe(window).app_config());
        // Shown without ShowModal, so the test keeps running and can measure a window that is
        // really laid out.
        dialog.Show();
        test::pump(50);
        const auto size_of = [&] {
            return std::to_string(dialog.GetSize().x) + "x" + std::to_string(dialog.GetSize().y);
        };
        // The size before typing is the reference for the texts that follow, and it is taken anew
        // for each language because the labels differ in length.
        const std::string size = size_of();
        for (const char* text : typed) {
            dialog.subfolder_ctrl->SetValue(wxString::FromUTF8(text));
            // A resize may come only with later events, so they are given time to run before the
            // size is read.
            test::pump(50);
            EXPECT_EQ(size_of(), size) << text;
        }
        const int display = wxDisplay::GetFromWindow(&dialog);
        // Falls back to the first display when the toolkit cannot tell which one the dialog is on.
        // The client area leaves out space taken by task bars and the like.
        const wxRect area =
            wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea();
        EXPECT_TRUE(area.Contains(dialog.GetScreenRect()))
            << dialog.GetScreenRect().height << " px high on " << area.height << " px";
        for (const int id : {wxID_OK, wxID_CANCEL}) {
            wxWindow* button = dialog.FindWindow(id);
            ASSERT_NE(button, nullptr);
            // Compared in screen coordinates, so the check does not depend on which panel is the
            // button's parent.
            EXPECT_TRUE(dialog.GetScreenRect().Contains(button->GetScreenRect())) << id;
        }
        dialog.Hide();
    }
    init_locale(std::string("en"));
}

TEST_F(SettingsDialogTest, ExportFailuresAreShownAsErrors) {
    // The folder exists, but the first block points the setting at another one that does not, so
    // the error comes from the path in the settings.
    make_log_folder();
    {
        // No save dialog: the missing folder is reported first.
        ui().log_file_path = path_to_utf8(sandbox.root() / "no-logs" / "pellora.log");
        SettingsDialog dialog(window, probe(window).app_config());
        std::vector<std::string> seen;
        wxTEST_DIALOG(click(dialog.btn_export_logs), ExpectBox(wxID_OK, &seen));
        EXPECT_THAT(seen, ElementsAre("(error) Error|Log directory not found."));
    }
    {
        // Points log_file_path back at the real folder; otherwise this export would stop at the
        // missing folder again and not reach the save dialog.
        make_log_folder();
        test::LogCapture log;
        // A folder in the way of the archive (permissions would not stop root).
        const fs::path target = sandbox.root() / "out" / "taken.zip";
        // The archive cannot be written over a folder, so the export fails after the path has been
        // chosen.
        fs::create_directories(target);
        SettingsDialog dialog(window, probe(window).app_config());
        std::vector<std::string> save, seen;
        wxTEST_DIALOG(click(dialog.btn_export_logs), ExpectSave(target, wxID_OK, &save),
                      ExpectBox(wxID_OK, &seen));
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_THAT(seen[0], StartsWith("(error) Error|Failed to export logs:\n"));
        // Some reason must follow the fixed first line. Its wording comes from the system or a
        // library and may differ, so only its presence is checked.
        EXPECT_GT(seen[0].size(), std::string("(error) Error|Failed to export logs:\n").size());
        EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to export logs: "));
        // The failed export must leave what stood at the target as it was.
        EXPECT_TRUE(fs::is_directory(target));
    }
}

}  // namespace
}  // namespace pellora
