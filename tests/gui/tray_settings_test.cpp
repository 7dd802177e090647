// The tray icon (with a real notification area: trayer on the test display) and the settings
// dialog's result applied by the main window.
#include "gui_support.h"

#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <wx/stockitem.h>

#include "app/message_box.h"
#include "app/settings_dialog.h"
#include "app/tray_icon.h"
#include "loopback.h"

namespace pellora {
namespace {

using test::probe;
using test::pump_until;

// A notification area for the test display, so that the icon has a real place to live.
class TrayHost {
  public:
    // Starts the tray program as a child process. `_exit(127)` is reached only when `execlp`
    // fails, for example because the program is not installed; unlike `exit`, it does not run the
    // exit handlers or flush the buffers the child copied from the test process.
    TrayHost() {
        pid_ = fork();
        if (pid_ == 0) {
            execlp("trayer", "trayer", "--edge", "top", "--align", "right", "--widthtype",
                   "request", "--height", "24", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    // The check matters because a failed `fork` leaves -1, and `kill` with -1 signals every
    // process the user may signal. Waiting afterwards reaps the child, so the notification area's
    // process has ended before the next test starts its own.
    ~TrayHost() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would signal and wait for the same process twice.
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

  private:
    pid_t pid_ = -1;
};

// Gives each test its own notification area, started before the window opens and stopped after it
// has closed.
class TrayTest : public test::WindowFixture {
  protected:
    // The child needs time to start and claim the notification area, so this polls for up to 10
    // seconds. A skip here keeps the test body from running, while `TearDown` still runs.
    void SetUp() override {
        host_ = std::make_unique<TrayHost>();
        if (!pump_until([] { return wxTaskBarIcon::IsAvailable(); }, 10000)) {
            GTEST_SKIP() << "no notification area on this display (is trayer installed?)";
        }
    }
    // The window is closed first, so that its icon goes while the notification area still exists.
    void TearDown() override {
        close();
        host_.reset();
    }
    // Waits up to 3 seconds for the icon and returns null if it has not come by then. Tests
    // therefore assert on this once after `open` and read the probe directly from then on.
    MyTaskBarIcon* icon() {
        pump_until([&] { return probe(window).tray_icon() != nullptr; }, 3000);
        return probe(window).tray_icon();
    }
    // Sends a menu command to the icon the way its menu does.
    void menu(int id) {
        // `ProcessEvent` runs the handler before it returns, so a test can check the result on its
        // next line.
        wxCommandEvent event(wxEVT_MENU, id);
        probe(window).tray_icon()->ProcessEvent(event);
    }

    std::unique_ptr<TrayHost> host_;
};

TEST_F(TrayTest, IconFollowsTheSettingAndItsMenuHasThreeItems) {
    write_config("[settings]\nuse_tray_icon = true\n");
    open();
    ASSERT_NE(icon(), nullptr);
    EXPECT_TRUE(probe(window).tray_icon()->IsIconInstalled());

    // The toolkit normally deletes a popup menu after showing it; here the test called for the
    // menu itself and so has to own it.
    std::unique_ptr<wxMenu> popup(probe(window).tray_icon()->CreatePopupMenu());
    std::vector<std::string> items;
    for (const wxMenuItem* item : popup->GetMenuItems()) {
        // `GetItemLabelText` leaves out mnemonics and any shortcut after a tab, so the list
        // compares only the visible words. The shortcut check further down uses `GetItemLabel`,
        // which keeps them.
        items.push_back(item->IsSeparator() ? "-" : utf8(item->GetItemLabelText()));
    }
    EXPECT_EQ(items,
              (std::vector<std::string>{"Show Window", "-", "Open Download Folder", "-", "Exit"}));
    EXPECT_NE(popup->FindItem(probe(window).tray_icon()->OPEN_DOWNLOAD_FOLDER_ID), nullptr);
    // No shortcut shows that a tray menu could never receive: no text after a tab, and no stock
    // id (GTK would show its stock shortcut).
    for (const wxMenuItem* item : popup->GetMenuItems()) {
        if (!item->IsSeparator()) {
            EXPECT_FALSE(wxIsStockID(item->GetId())) << utf8(item->GetItemLabelText());
            EXPECT_EQ(item->GetItemLabel().Find('\t'), wxNOT_FOUND) << utf8(item->GetItemLabel());
        }
    }

    // Setting the field changes only data; the call after it compares setting and icon and removes
    // the icon.
    probe(window).app_config().settings.use_tray_icon = false;
    probe(window).update_tray_icon_state();
    EXPECT_EQ(probe(window).tray_icon(), nullptr);
}

// The first close shows the balloon and stores `show_minimize_balloon` as false. The second close
// leaves the count at 1. After the restart a new icon counts from 0 and stays there, which shows
// that the stored flag is obeyed and not just one kept in memory.
TEST_F(TrayTest, ClosingHidesToTheTrayAndTheBalloonComesOnceAcrossRestarts) {
    write_config("[settings]\nuse_tray_icon = true\n");
    open();
    ASSERT_NE(icon(), nullptr);
    window->Close();
    EXPECT_FALSE(window->IsShown());
    EXPECT_EQ(probe(window).tray_icon()->messages_shown, 1);
    // Reads the file straight after the close, so the flag has to be on disk by then.
    EXPECT_FALSE(toml::find<bool>(saved(), "settings", "show_minimize_balloon"));

    menu(probe(window).tray_icon()->SHOW_WINDOW_ID);
    EXPECT_TRUE(window->IsShown());
    window->Close();
    EXPECT_FALSE(window->IsShown());
    EXPECT_EQ(probe(window).tray_icon()->messages_shown, 1);

    close();
    open();  // a restart
    ASSERT_NE(icon(), nullptr);
    window->Close();
    EXPECT_FALSE(window->IsShown());
    EXPECT_EQ(probe(window).tray_icon()->messages_shown, 0);
    // The second way back to the window: a double click on the icon, sent as the event the toolkit
    // would send.
    wxTaskBarIconEvent dclick(wxEVT_TASKBAR_LEFT_DCLICK, probe(window).tray_icon());
    probe(window).tray_icon()->ProcessEvent(dclick);
    EXPECT_TRUE(window->IsShown());
}

TEST_F(TrayTest, ExitFromTheMenuEndsWithoutAQuestionWhileAutoDownloadRuns) {
    write_config("[settings]\nuse_tray_icon = true\nauto_download_enabled = true\n");
    open();
    ASSERT_NE(icon(), nullptr);
    probe(window).auto_download()->set_on(true);
    // Taken while the window exists, because the check is called after the exit command, when the
    // window itself may no longer be asked.
    const auto lives = probe(window).owner().lives();
    menu(probe(window).tray_icon()->EXIT_ID);  // an unexpected question would fail the test
    EXPECT_FALSE(lives());
    wait_until_deleted();  // gone
}

// The icon is asserted first, since a hidden window without one could not be reached by the user.
TEST_F(TrayTest, AStartByWindowsLivesInTheTray) {
    write_config("[settings]\nuse_tray_icon = true\n");
    open(true);
    ASSERT_NE(icon(), nullptr);
    EXPECT_FALSE(window->IsShown());
}

// Without a notification area the icon cannot be shown, so closing must not hide the window
// where nothing could bring it back.
TEST(TrayWithoutNotificationArea, ClosingEndsTheProgramInsteadOfHidingIt) {
    if (wxTaskBarIcon::IsAvailable()) {
        GTEST_SKIP() << "this display has a notification area";
    }
    // Opens a window from a plain `TEST`. `TestBody` is overridden because an abstract class
    // cannot be instantiated, and the using declarations make the fixture's members reachable from
    // outside it. The framework does not run this object, so only its constructor and destructor
    // prepare and clean up.
    struct Fixture : test::WindowFixture {
        void TestBody() override {}
        using test::WindowFixture::open;
        using test::WindowFixture::wait_until_deleted;
        using test::WindowFixture::window;
        using test::WindowFixture::write_config;
    } f;
    f.write_config("[settings]\nuse_tray_icon = true\n");
    f.open();
    const auto lives = probe(f.window).owner().lives();
    f.window->Close();
    EXPECT_FALSE(lives());
    f.wait_until_deleted();
}

// Answers the settings dialog: `act` changes its controls and returns the closing identifier.
class ExpectSettings : public wxExpectModalBase<SettingsDialog, ExpectSettings> {
  public:
    using Act = std::function<int(SettingsDialog*)>;
    // The toolkit's modal hook calls `OnInvoked` in place of showing the dialog, and the returned
    // identifier becomes the result of `ShowModal`. No button in the dialog is clicked.
    explicit ExpectSettings(Act act) : act_(std::move(act)) {}

  protected:
    int OnInvoked(SettingsDialog* dialog) const override { return act_(dialog); }

  private:
    Act act_;
};

class SettingsApplyTest : public test::WindowFixture {
  protected:
    // Clicks the real settings button, so the main window's own handler opens the dialog and
    // applies its result. The test fails if that click opens no settings dialog.
    void settings(ExpectSettings::Act act) {
        wxTEST_DIALOG(click(probe(window).settings_btn()), ExpectSettings(std::move(act)));
    }
    static void click(wxButton* b) { test::click(b); }
};

TEST_F(SettingsApplyTest, OkWritesAtOnceAndALoggingChangeSaysItWaitsForARestart) {
    write_config("[settings]\nlog_to_file = true\nauto_download_interval_minutes = 7\n");
    open();
    settings([](SettingsDialog* d) {
        d->chk_log_to_file->SetValue(false);
        d->interval_ctrl->SetValue(12);
        d->chk_open_folder->SetValue(false);
        return wxID_OK;
    });
    // Written now, not by the debounced save two seconds later.
    EXPECT_FALSE(probe(window).is_config_dirty());
    EXPECT_FALSE(toml::find<bool>(saved(), "settings", "log_to_file"));
    EXPECT_EQ(toml::find<int>(saved(), "settings", "auto_download_interval_minutes"), 12);
    EXPECT_FALSE(toml::find<bool>(saved(), "settings", "open_download_folder_on_complete"));
    const auto toasts = test::toast_texts(window);
    // Searches all the toasts, so others shown at the same time do not matter.
    EXPECT_NE(
        std::find(toasts.begin(), toasts.end(), "Logging changes will take effect after restart."),
        toasts.end());
}

TEST_F(SettingsApplyTest, CancelChangesNothing) {
    write_config("[settings]\nlog_to_file = true\nauto_download_interval_minutes = 7\n");
    open();
    // The whole file is compared later, so a rewrite that altered even an unrelated key would be
    // noticed.
    const std::string before = sandbox.read(config_file());
    settings([](SettingsDialog* d) {
        d->chk_log_to_file->SetValue(false);
        d->interval_ctrl->SetValue(12);
        return wxID_CANCEL;
    });
    EXPECT_EQ(probe(window).app_config().settings.auto_download_interval_minutes, 7);
    EXPECT_TRUE(probe(window).app_config().settings.log_to_file);
    EXPECT_EQ(sandbox.read(config_file()), before);
}

TEST_F(SettingsApplyTest, EnablingTheFeatureWithEmptyInputsSavesThenAsksForThem) {
    write_config("[settings]\nauto_download_enabled = false\n");
    open();
    std::vector<std::string> boxes;
    // The expectations are met in order: first the settings dialog, then the message box. A
    // missing box or a different order fails the test.
    wxTEST_DIALOG(click(probe(window).settings_btn()), ExpectSettings([](SettingsDialog* d) {
                      d->chk_auto_download_enabled->SetValue(true);
                      return wxID_OK;
                  }),
                  test::ExpectMessage(wxID_OK, &boxes));
    EXPECT_TRUE(toml::find<bool>(saved(), "settings", "auto_download_enabled"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0],
              "Missing Input|Device IP and Scan Box Name are required for document check.");
    // The option is kept although the inputs are missing, but the automatic download does not
    // start; the button stays visible for a later try.
    EXPECT_FALSE(probe(window).auto_download_status_on());
    EXPECT_TRUE(probe(window).start_btn()->IsShown());
}

TEST_F(SettingsApplyTest, DisablingTheFeatureWhileItRunsStopsItAndHidesTheButton) {
    // Both inputs are filled in, so starting brings up no message box. The address comes from a
    // range reserved for documentation, where no real device answers.
    write_config(
        "[connection]\nlast_ip = \"192.0.2.1\"\nlast_box_name = \"scan01\"\n"
        "[settings]\nauto_download_enabled = true\n");
    open();
    wxCommandEvent none;
    probe(window).on_toggle_download(none);
    ASSERT_TRUE(probe(window).auto_download_status_on());
    settings([](SettingsDialog* d) {
        d->chk_auto_download_enabled->SetValue(false);
        return wxID_OK;
    });
    EXPECT_FALSE(probe(window).auto_download_status_on());
    EXPECT_FALSE(probe(window).start_btn()->IsShown());
    // A timer left running would start another check after the feature was turned off.
    EXPECT_FALSE(probe(window).auto_download_timer().IsRunning());
}

TEST_F(SettingsApplyTest, ANewPortRestartsTheNotificationServerOnIt) {
    const int first = test::free_port();
    int second = test::free_port();
    // Nothing holds the first port yet, so the same number may come back. With equal ports the
    // final condition, second open and first closed, could never be true.
    while (second == first) {
        second = test::free_port();
    }
    write_config(
        "[connection]\nlast_ip = \"192.0.2.1\"\nlast_box_name = \"scan01\"\n"
        "[settings]\nauto_download_enabled = true\nauto_download_status_on = true\n"
        "enable_scan_notification_server = true\nhttp_server_port = " +
        std::to_string(first) + "\n");
    open();
    ASSERT_TRUE(pump_until([&] { return test::port_takes_connections(first); }));
    settings([&](SettingsDialog* d) {
        d->port_ctrl->SetValue(second);
        return wxID_OK;
    });
    // Both halves are polled together because the change of port takes time: the new port must
    // answer and the old one must have been let go.
    EXPECT_TRUE(pump_until([&] {
        return test::port_takes_connections(second) && !test::port_takes_connections(first);
    }));
    EXPECT_EQ(toml::find<int>(saved(), "settings", "http_server_port"), second);
}

// Starts without writing a configuration, so the icon is off by default. The icon is checked right
// after each dialog, without waiting, so it must be made and removed while the click is handled.
TEST_F(SettingsApplyTest, TheTrayOptionCreatesAndRemovesTheIcon) {
    open();
    ASSERT_EQ(probe(window).tray_icon(), nullptr);
    settings([](SettingsDialog* d) {
        d->chk_tray->SetValue(true);
        return wxID_OK;
    });
    EXPECT_NE(probe(window).tray_icon(), nullptr);
    settings([](SettingsDialog* d) {
        d->chk_tray->SetValue(false);
        return wxID_OK;
    });
    EXPECT_EQ(probe(window).tray_icon(), nullptr);
}

}  // namespace
}  // namespace pellora
