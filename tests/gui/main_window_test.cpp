// The real main window under Xvfb, in a sandboxed home.
#include "gui_support.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include <wx/display.h>
#include <wx/popupwin.h>
#include <wx/taskbar.h>

#include "app/toast.h"

#include "app/digit_validator.h"
#include "app/message_box.h"
#include "app/wx_log_handler.h"
#include "i18n/translation_v2.h"
#include "loopback.h"
#include "memory_credential_store.h"
#include "support/fs_util.h"

namespace fs = std::filesystem;

namespace pellora {
namespace {

using test::probe;
using test::pump;
using test::pump_until;

class MainWindowTest : public test::WindowFixture {};

TEST_F(MainWindowTest, FirstStartCreatesClientIdAndTokenAndLaterStartsKeepThem) {
    open();
    const std::string id = saved_text("client", "client_id");
    const std::string token = saved_text("settings", "http_auth_token");
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');  // version 4
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(token.find_first_of("+/="), std::string::npos);
    EXPECT_TRUE(fs::is_directory(sandbox.home() / "Downloads"));
    close();
    open();
    EXPECT_EQ(saved_text("client", "client_id"), id);
    EXPECT_EQ(saved_text("settings", "http_auth_token"), token);
}

TEST_F(MainWindowTest, PlaceholderTokenAndMissingFolderAreReplacedAndSaved) {
    write_config(
        "[settings]\nhttp_auth_token = \"set_a_real_value_first\"\n"
        "download_folder = \"/no/such/folder\"\n");
    open();
    EXPECT_NE(saved_text("settings", "http_auth_token"), "set_a_real_value_first");
    EXPECT_EQ(saved_text("settings", "download_folder"),
              path_to_utf8(sandbox.home() / "Downloads"));
    EXPECT_EQ(probe(window).download_folder(), path_to_utf8(sandbox.home() / "Downloads"));
}

TEST_F(MainWindowTest, SsoOffWhenItsOptionIsHiddenAndUserIdWhenShown) {
    const fs::path programdata = sandbox.root() / "ProgramData";
    std::string utf16le = "\xFF\xFE";
    for (const char c : std::string("[latest]\nuserid=u01\n")) {
        utf16le += c;
        utf16le += '\0';
    }
    sandbox.write(programdata / "qtaagent" / "pols" / "dremauth.inf", utf16le);
    ::setenv("PROGRAMDATA", programdata.c_str(), 1);
    write_config(
        "[config]\nshow_sso_scan_box_name_ui = false\n[settings]\n"
        "enable_sso_scan_box_name = true\n");
    open();
    EXPECT_FALSE(toml::find<bool>(saved(), "settings", "enable_sso_scan_box_name"));
    EXPECT_EQ(utf8(probe(window).scan_box_name_text_ctrl()->GetValue()), "");
    close();
    write_config(
        "[config]\nshow_sso_scan_box_name_ui = true\n[settings]\n"
        "enable_sso_scan_box_name = true\n");
    open();
    EXPECT_EQ(utf8(probe(window).scan_box_name_text_ctrl()->GetValue()), "u01");
    ::unsetenv("PROGRAMDATA");
}

// With the tray option a "--startup" start would live in the tray; until a tray icon exists
// to bring the window back from, the window shows, so the program is never out of reach.
TEST_F(MainWindowTest, StartupWithTheTrayOptionShowsTheWindowUntilATrayIconExists) {
    write_config("[settings]\nuse_tray_icon = true\n");
    open(true);
    EXPECT_TRUE(window->IsShown());
}

// A text field in a row with a button keeps its own height, centred on the button's, rather
// than stretched to the button with its text at the top.
TEST_F(MainWindowTest, TextFieldsBesideButtonsKeepTheirHeightAndAreCentred) {
    open();
    pump(100);
    const struct {
        const char* name;
        wxTextCtrl* field;
        wxButton* button;
    } rows[] = {
        {"device", probe(window).ip_text_ctrl(), probe(window).search_printer_btn()},
        {"pin", probe(window).pin_text_ctrl(), probe(window).register_box_btn()},
        {"folder", probe(window).download_folder_text(), probe(window).change_folder_button()},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NE(r.field, nullptr);
        ASSERT_NE(r.button, nullptr);
        const wxRect field = r.field->GetRect();
        const wxRect button = r.button->GetRect();
        EXPECT_EQ(field.height, r.field->GetBestSize().y);
        EXPECT_NEAR(field.y + field.height / 2.0, button.y + button.height / 2.0, 1.0);
    }
}

TEST_F(MainWindowTest, ControlStateTable) {
    write_config("[settings]\nauto_download_enabled = true\n");
    open();
    struct Case {
        bool busy;
        bool automatic;
    };
    for (const Case c :
         {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(testing::Message() << "busy " << c.busy << " auto " << c.automatic);
        probe(window).auto_download()->set_on(c.automatic);
        probe(window)._apply_config_to_ui();
        probe(window)._update_controls_state_for(c.busy);
        const bool locked = c.busy || c.automatic;
        for (wxWindow* w : std::initializer_list<wxWindow*>{
                 probe(window).ip_text_ctrl(), probe(window).scan_box_name_text_ctrl(),
                 probe(window).pin_text_ctrl(), probe(window).change_folder_button(),
                 probe(window).search_printer_btn(), probe(window).register_box_btn(),
                 probe(window).manual_btn()}) {
            EXPECT_EQ(w->IsEnabled(), !locked) << utf8(w->GetName());
        }
        for (wxWindow* w : std::initializer_list<wxWindow*>{
                 probe(window).start_btn(), probe(window).settings_btn(), probe(window).about_btn(),
                 probe(window).open_download_folder_button()}) {
            EXPECT_TRUE(w->IsEnabled());
        }
        EXPECT_EQ(utf8(probe(window).start_btn()->GetLabel()),
                  c.automatic ? "Stop Auto Download" : "Start Auto Download");
        EXPECT_EQ(probe(window).lbl_ip()->GetToolTipText().empty(), !c.automatic);
        EXPECT_EQ(
            utf8(probe(window).status_label()->GetLabel()),
            c.automatic ? "Auto Download: Running (Settings Locked)" : "Auto Download: Stopped");
        EXPECT_EQ(probe(window).status_label()->IsShown(), c.automatic);
        EXPECT_EQ(probe(window).activity_indicator()->IsRunning(), c.busy);
    }
}

TEST_F(MainWindowTest, HiddenControlFlags) {
    write_config(
        "[config]\nshow_device_search_ui = false\nshow_settings_ui = false\n"
        "show_about_ui = false\nshow_auto_download_ui = false\n"
        "[settings]\nauto_download_enabled = true\nauto_download_status_on = true\n");
    open();
    EXPECT_EQ(probe(window).search_printer_btn(), nullptr);
    EXPECT_FALSE(probe(window).settings_btn()->IsShown());
    EXPECT_FALSE(probe(window).about_btn()->IsShown());
    EXPECT_FALSE(probe(window).start_btn()->IsShown());
    EXPECT_FALSE(probe(window).status_led()->IsShown());
    EXPECT_FALSE(probe(window).auto_download_status_on());  // forced off in memory only
    EXPECT_TRUE(toml::find<bool>(saved(), "settings", "auto_download_status_on"));
}

TEST(DigitOnlyValidator, KeyFilter) {
    const std::pair<int, bool> cases[] = {
        {'0', true},      {'9', true},        {0xB2, true},
        {WXK_BACK, true}, {WXK_DELETE, true}, {'a', false},
        {' ', false},     {'-', false},       {3, false} /* Ctrl+C */,
        {0, false},       {WXK_LEFT, true},   {WXK_HOME, true},
        {WXK_F5, true},
    };
    for (const auto& [code, passes] : cases) {
        EXPECT_EQ(DigitOnlyValidator::accepts(code), passes) << code;
    }
}

TEST_F(MainWindowTest, OnScreenLogKeepsTheNewest801LinesAndColoursLevels) {
    open();
    probe(window).log_ctrl()->Clear();
    for (int i = 0; i < 1001; ++i) {
        WxLogHandler::append_text(probe(window).log_ctrl(), "line " + std::to_string(i),
                                  LogLevel::info);
    }
    const wxString text = probe(window).log_ctrl()->GetValue();
    EXPECT_EQ(probe(window).log_ctrl()->GetNumberOfLines(),
              802);  // 801 lines and the empty last one
    EXPECT_TRUE(text.StartsWith("line 200\n"));
    EXPECT_TRUE(text.EndsWith("line 1000\n"));
    EXPECT_EQ(WxLogHandler::level_colour(LogLevel::warn), wxColour(255, 190, 0));
    EXPECT_EQ(WxLogHandler::level_colour(LogLevel::err), wxColour(255, 80, 80));

    // Records from any logger reach the view through queued calls, without details.
    log_with_details(get_logger("hp_device_api"), LogLevel::warn, "device warning", "detail");
    EXPECT_TRUE(pump_until([&] {
        return probe(window).log_ctrl()->GetValue().EndsWith("[WARNING] - device warning\n");
    }));
    // A line break from outside shows escaped, as in the log file: one line in the view.
    get_logger("transfer")->warn("name 'a\n12:00:00 [INFO] - forged'");
    EXPECT_TRUE(pump_until([&] {
        return probe(window).log_ctrl()->GetValue().EndsWith(
            "[WARNING] - name 'a\\n12:00:00 [INFO] - forged'\n");
    }));
}

// In Korean the window's own start-up lines read in Korean: every line the view shows then has
// Hangul in its message.
TEST_F(MainWindowTest, StartUpLinesInTheLogViewFollowTheLanguage) {
    init_locale(std::string("ko"));
    open();
    const bool ran = run_queued_calls();
    const std::string text = utf8(probe(window).log_ctrl()->GetValue());
    init_locale(std::string("en"));
    ASSERT_TRUE(ran);
    std::istringstream lines(text);
    int seen = 0;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t dash = line.find("] - ");
        ASSERT_NE(dash, std::string::npos) << line;
        // Hangul syllables are U+AC00..U+D7A3: three bytes from 0xEA 0xB0 0x80 to 0xED 0x9E 0xA3.
        const std::string message = line.substr(dash + 4);
        const bool hangul = std::any_of(message.begin(), message.end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return b >= 0xEA && b <= 0xED;
        });
        EXPECT_TRUE(hangul) << line;
        ++seen;
    }
    EXPECT_GE(seen, 3) << text;
}

// A long download folder shows its end, which names the folder, whenever the field is set: at
// start, when the configuration is applied again (the folder chooser sets it the same way) and
// when the window's width changes.

TEST_F(MainWindowTest, TheDownloadFolderFieldShowsTheEndOfALongPath) {
    const std::string deep = std::string(70, 'd');
    const fs::path first = sandbox.home() / deep / "Scans from the office printer";
    const fs::path second = sandbox.home() / deep / "Receipts 2026";
    fs::create_directories(first);
    fs::create_directories(second);
    write_config("[settings]\ndownload_folder = \"" + path_to_utf8(first) + "\"\n");
    open();
    pump(100);
    wxTextCtrl* field = probe(window).download_folder_text();
    // The characters under the field's left and right edges.
    const auto at = [&](int x) {
        long pos = -1;
        field->HitTest(wxPoint(x, field->GetClientSize().y / 2), &pos);
        return pos;
    };
    const auto expect_end_shown = [&](const fs::path& folder) {
        pump(50);
        EXPECT_EQ(utf8(field->GetValue()), path_to_utf8(folder));
        EXPECT_EQ(field->GetInsertionPoint(), field->GetLastPosition());
        const int width = field->GetClientSize().x;
        EXPECT_GE(at(width - field->FromDIP(12)), field->GetLastPosition() - 3)
            << "the end is cut off";
        EXPECT_GT(at(field->FromDIP(12)), 10) << "the path fits: it cannot show the fault";
    };
    {
        SCOPED_TRACE("at start");
        expect_end_shown(first);
    }
    {
        SCOPED_TRACE("applied again");
        probe(window).download_folder() = path_to_utf8(second);
        probe(window)._apply_config_to_ui();
        expect_end_shown(second);
    }
    {
        SCOPED_TRACE("the window made narrower");
        window->SetSize(window->GetSize() - wxSize(window->FromDIP(60), 0));
        ASSERT_TRUE(run_queued_calls());
        expect_end_shown(second);
    }
}

TEST_F(MainWindowTest, FocusLossSavesOnceAboutTwoSecondsAfterTheLastChange) {
    open();
    const std::string before = sandbox.read(config_file());
    auto lose_focus = [](wxWindow* field) {
        wxFocusEvent event(wxEVT_KILL_FOCUS, field->GetId());
        event.SetEventObject(field);
        field->GetEventHandler()->ProcessEvent(event);
    };
    probe(window).ip_text_ctrl()->ChangeValue(" 10.1.2.3 ");
    lose_focus(probe(window).ip_text_ctrl());
    // Time that must pass: without the restart the save would fall in the wait below.
    pump(1000);
    probe(window).scan_box_name_text_ctrl()->ChangeValue("box7");
    lose_focus(probe(window).scan_box_name_text_ctrl());  // restarts the countdown
    // No save may come within this time.
    pump(1500);
    EXPECT_EQ(sandbox.read(config_file()), before) << "saved before the quiet period ended";
    pump_until([&] { return !probe(window).is_config_dirty(); }, 800);
    EXPECT_EQ(saved_text("connection", "last_ip"), "10.1.2.3");
    EXPECT_EQ(saved_text("connection", "last_box_name"), "box7");
    EXPECT_FALSE(probe(window).is_config_dirty());
}

TEST_F(MainWindowTest, PinFieldDropsEverythingButDigitsAndEditingKeys) {
    open();
    wxTextCtrl* pin = probe(window).pin_text_ctrl();
    // A key the filter drops is handled (eaten) before the field sees it; a key it passes
    // goes on to the field.
    const std::pair<int, bool> cases[] = {
        {'7', true},      {'a', false},       {' ', false},     {'-', false},
        {WXK_BACK, true}, {WXK_DELETE, true}, {WXK_LEFT, true}, {WXK_END, true},
    };
    for (const auto& [code, passes] : cases) {
        wxKeyEvent event(wxEVT_CHAR);
        event.m_keyCode = code;
        event.m_uniChar = code < WXK_START ? code : 0;
        event.SetEventObject(pin);
        event.SetId(pin->GetId());
        const bool eaten = pin->GetEventHandler()->ProcessEvent(event);
        EXPECT_EQ(eaten, !passes) << code;
    }
}

TEST_F(MainWindowTest, ExitWritesAPendingChangeFirst) {
    open();
    probe(window).ip_text_ctrl()->ChangeValue("10.9.8.7");
    probe(window)._update_and_schedule_save();
    close();
    EXPECT_EQ(saved_text("connection", "last_ip"), "10.9.8.7");
}

TEST_F(MainWindowTest, CloseAsksWhileAutoDownloadRunsAndNoOnlyKeepsTheWindow) {
    // Valid inputs, so the check at start keeps the service on; nothing listens on port 1.
    write_config(
        "[connection]\nlast_ip = \"127.0.0.1:1\"\nlast_box_name = \"box\"\n"
        "[settings]\nauto_download_enabled = true\nauto_download_status_on = true\n");
    open();
    wxTEST_DIALOG(window->Close(), wxExpectModal<wxMessageDialog>(wxID_NO));
    pump(50);  // nothing may end the window afterwards either
    EXPECT_TRUE(window->IsShown());
    wxTEST_DIALOG(window->Close(), wxExpectModal<wxMessageDialog>(wxID_YES));
    wait_until_deleted();  // exited and destroyed
}

// With the tray icon on but no notification area to hide in, closing really ends the program:
// it asks first, as without the tray.
TEST_F(MainWindowTest, CloseWithTheTrayOnButNowhereToHideAsksWhileAutoDownloadRuns) {
    write_config(
        "[connection]\nlast_ip = \"127.0.0.1:1\"\nlast_box_name = \"box\"\n"
        "[settings]\nauto_download_enabled = true\nauto_download_status_on = true\n"
        "use_tray_icon = true\n");
    open();
    ASSERT_FALSE(wxTaskBarIcon::IsAvailable()) << "a notification area runs on this display";
    std::vector<std::string> seen;
    wxTEST_DIALOG(window->Close(), test::ExpectMessage(wxID_NO, &seen));
    pump(50);  // nothing may end the window afterwards either
    EXPECT_EQ(seen, std::vector<std::string>{
                        "Confirm Exit|Auto-download is active. Are you sure you want to exit?"});
    EXPECT_TRUE(window->IsShown());
}

// Records a message box's button labels ("yes no ok cancel") and answers Cancel.
class ExpectLabels : public wxExpectModalBase<wxMessageDialog, ExpectLabels> {
  public:
    explicit ExpectLabels(std::string* labels) : labels_(labels) {}

  protected:
    int OnInvoked(wxMessageDialog* dialog) const override {
        *labels_ = utf8(dialog->GetYesLabel()) + " " + utf8(dialog->GetNoLabel()) + " " +
                   utf8(dialog->GetOKLabel()) + " " + utf8(dialog->GetCancelLabel());
        return wxID_CANCEL;
    }

  private:
    std::string* labels_;
};

// Message boxes carry the program's own words on their buttons, not the toolkit's, which
// follow the system's language.
TEST(MessageBoxLabels, ComeFromTheProgramsCatalogue) {
    struct Case {
        const char* language;
        long style;
        std::vector<std::string> wanted;  // the labels of the buttons the style shows
    };
    const Case cases[] = {
        {"ko", wxYES_NO, {"예", "아니요"}},
        {"ko", wxYES_NO | wxCANCEL, {"예", "아니요", "취소"}},
        {"ko", wxOK, {"확인"}},
        {"ko", wxOK | wxCANCEL, {"확인", "취소"}},
        {"en", wxYES_NO, {"Yes", "No"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.language) + " " + std::to_string(c.style));
        init_locale(std::string(c.language));
        std::string labels;
        wxTEST_DIALOG(show_message_box("text", "caption", c.style), ExpectLabels(&labels));
        init_locale(std::string("en"));
        std::istringstream words(labels);
        std::string yes, no, ok, cancel;
        words >> yes >> no >> ok >> cancel;
        std::vector<std::string> shown;
        if ((c.style & wxYES_NO) != 0) {
            shown = {yes, no};
        } else {
            shown = {ok};
        }
        if ((c.style & wxCANCEL) != 0) {
            shown.push_back(cancel);
        }
        EXPECT_EQ(shown, c.wanted) << labels;
    }
}

// The window's one way to put work off: never inside the caller, calls without a delay in the
// order given (from any thread), a delayed call not before its time, and none once the window
// is gone.
TEST_F(MainWindowTest, DeferredCallsRunLaterInOrderAndNotForAGoneWindow) {
    open();
    using std::chrono::milliseconds;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> ran;
    std::chrono::steady_clock::duration delayed_after{};
    window->defer(
        [&] {
            delayed_after = std::chrono::steady_clock::now() - start;
            ran.push_back("delayed");
        },
        milliseconds(100));
    window->defer([&] { ran.push_back("first"); });
    window->defer([&] { ran.push_back("second"); });
    std::thread([&] {
        window->defer([&] { ran.push_back("from a thread"); });
        window->defer([&] { ran.push_back("delayed from a thread"); }, milliseconds(150));
    }).join();
    EXPECT_TRUE(ran.empty()) << "ran inside the caller";
    pump_until([&] { return ran.size() == 5; });
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "from a thread", "delayed",
                                             "delayed from a thread"}));
    EXPECT_GE(std::chrono::duration_cast<milliseconds>(delayed_after).count(), 100);

    int late = 0;
    window->defer([&] { ++late; });
    window->defer([&] { ++late; }, milliseconds(50));
    close();
    pump(200);  // the delayed call's time comes and goes: neither may run
    EXPECT_EQ(late, 0);
}

// Brought back from hiding, the window shows at once and asks for attention afterwards: wxGTK
// crashes when asked in the same turn as it shows the window.
TEST_F(MainWindowTest, ShowWindowBringsAHiddenWindowBack) {
    open();
    window->Hide();
    window->show_window();
    EXPECT_TRUE(window->IsShown());
    EXPECT_TRUE(run_queued_calls());
    EXPECT_TRUE(window->IsShown());
}

TEST_F(MainWindowTest, ToastsAreDroppedWhileHiddenUnlessAllowedAndPlacedByVisibility) {
    open();
    auto toasts = [&] {
        std::vector<ToastPopup*> found;
        for (wxWindow* child : window->GetChildren()) {
            if (auto* toast = dynamic_cast<ToastPopup*>(child)) {
                found.push_back(toast);
            }
        }
        return found;
    };
    window->Hide();
    probe(window).show_toast("hidden");
    EXPECT_TRUE(toasts().empty());
    probe(window).app_config().settings.show_notifications_while_minimized = true;
    probe(window).show_toast("allowed");
    ASSERT_EQ(toasts().size(), 1u);
    // With the window hidden the toast sits in the bottom-right corner of the work area.
    const wxRect work = wxDisplay(0u).GetClientArea();
    const wxRect corner = toasts()[0]->GetScreenRect();
    EXPECT_EQ(corner.GetRight(), work.GetRight() - 20 - 1);
    EXPECT_EQ(corner.GetBottom(), work.GetBottom() - 20 - 1);
    EXPECT_FALSE(toasts()[0]->is_error());

    window->Show();
    pump(50);  // lets the toolkit place the shown window before the toast is placed over it
    probe(window).show_toast("shown", 300, true);
    ASSERT_EQ(toasts().size(), 2u);
    // Over a shown window it is centred on the window, in the error look.
    const wxRect frame = window->GetScreenRect();
    const wxRect centred = toasts()[1]->GetScreenRect();
    EXPECT_NEAR(centred.x + centred.width / 2.0, frame.x + frame.width / 2.0, 1.0);
    EXPECT_NEAR(centred.y + centred.height / 2.0, frame.y + frame.height / 2.0, 1.0);
    EXPECT_TRUE(toasts()[1]->is_error());
    // The 300 ms toast removes itself, long before the first one's 3 s are up.
    pump_until([&] { return toasts().size() == 1u; }, 2000);
    EXPECT_EQ(toasts().size(), 1u);
}

}  // namespace
}  // namespace pellora

namespace pellora {
namespace {

using test::free_port;
using test::port_takes_connections;
using test::probe;

class NotificationWindowTest : public test::WindowFixture {
  protected:
    // Valid inputs, so the check after the server start keeps the service on; nothing listens
    // on port 1.
    void write_server_config() {
        write_config(
            "[connection]\nlast_ip = \"127.0.0.1:1\"\nlast_box_name = \"box\"\n"
            "[config]\nhttp_server_protocol = \"http\"\n"
            "[settings]\nauto_download_enabled = true\nauto_download_status_on = true\n"
            "enable_scan_notification_server = true\nhttp_server_port = " +
            std::to_string(port) + "\n");
    }
    int port = free_port();
};

TEST_F(NotificationWindowTest, TheServerFollowsTheAutomaticServiceAndEndsWithTheProgram) {
    write_server_config();
    open();
    ASSERT_TRUE(
        test::pump_until([&] { return probe(window).notification_server()->is_running(); }));
    EXPECT_TRUE(port_takes_connections(port));
    test::click(probe(window).start_btn());  // the service off: the server stops with it
    EXPECT_FALSE(probe(window).auto_download_status_on());
    EXPECT_FALSE(probe(window).notification_server()->is_running());
    EXPECT_FALSE(port_takes_connections(port));
    test::click(probe(window).start_btn());
    ASSERT_TRUE(probe(window).notification_server()->is_running());
    wxTEST_DIALOG(window->Close(), wxExpectModal<wxMessageDialog>(wxID_YES));
    wait_until_deleted();  // exited and destroyed
    EXPECT_FALSE(port_takes_connections(port));
}

TEST_F(NotificationWindowTest, APortInUseIsToldAndTheProgramGoesOn) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor holder(
        io, {boost::asio::ip::tcp::v4(), static_cast<unsigned short>(port)});
    write_server_config();
    std::vector<std::string> boxes;
    wxTEST_DIALOG(
        {
            open();
            test::pump_until([&] { return !boxes.empty(); });
        },
        test::ExpectMessage(wxID_OK, &boxes));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "Port Conflict|The selected HTTP server port " + std::to_string(port) +
                            " is already in use. Please choose a different port.");
    EXPECT_FALSE(probe(window).notification_server()->is_running());
    EXPECT_TRUE(window->IsShown());
}

}  // namespace
}  // namespace pellora
