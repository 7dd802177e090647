// Log-off and shut-down reach the main window through the application object, the way wxMSW
// delivers them; a requested exit waits for open modal dialogs.
#include "gui_support.h"

#include <wx/weakref.h>

#include "app/message_box.h"
#include "app/pellora_app.h"

namespace pellora {
namespace {

using test::pump;

// Answers any modal dialog with No, which keeps the window open, and records its caption.
class RefuseAnyDialog : public wxModalDialogHook {
  public:
    RefuseAnyDialog() { Register(); }
    std::vector<std::string> shown;

  protected:
    int Enter(wxDialog* dialog) override {
        auto* box = dynamic_cast<wxMessageDialog*>(dialog);
        shown.push_back(box != nullptr ? utf8(box->GetCaption()) : utf8(dialog->GetTitle()));
        return wxID_NO;
    }
};

class SessionEndTest : public test::WindowFixture,
                       public ::testing::WithParamInterface<wxEventType> {};

TEST_P(SessionEndTest, ExitsWithoutAQuestionWhileAutoDownloadRuns) {
    // Valid inputs, so the check at start keeps the service on; nothing listens on port 1.
    write_config(
        "[connection]\nlast_ip = \"127.0.0.1:1\"\nlast_box_name = \"box\"\n"
        "[settings]\nauto_download_enabled = true\nauto_download_status_on = true\n");
    open();
    ASSERT_TRUE(window->auto_download_status_on);
    // A change still waiting for its debounced save: only the exit path writes it now.
    window->ip_text_ctrl->ChangeValue("10.9.8.7");
    window->_update_and_schedule_save();

    EndSessionRouter router(*wxTheApp);
    router.set_main_window(window);
    RefuseAnyDialog dialogs;
    test::LogCapture log;
    wxWeakRef<VADivaRuveraApp> alive(window);

    wxCloseEvent event(GetParam());
    event.SetEventObject(wxTheApp);
    event.SetCanVeto(GetParam() == wxEVT_QUERY_END_SESSION);
    wxTheApp->ProcessEvent(event);

    EXPECT_TRUE(dialogs.shown.empty()) << "shown: " << dialogs.shown.front();
    EXPECT_FALSE(event.GetVeto());
    EXPECT_TRUE(
        log.contains(LogLevel::debug, "on_query_end_session called. System is shutting down."));
    EXPECT_TRUE(log.contains(LogLevel::debug, "Exiting application..."));
    EXPECT_EQ(saved_text("connection", "last_ip"), "10.9.8.7");
    // On Windows the toolkit's own handling runs next and closes the application's top window,
    // veto allowed: that must no longer be this window, or "Confirm Exit" would come back.
    EXPECT_NE(wxTheApp->GetTopWindow(), window);
    pump(50);
    EXPECT_FALSE(alive) << "the window was not destroyed";
    window = nullptr;
}

INSTANTIATE_TEST_SUITE_P(QueryAndEnd, SessionEndTest,
                         ::testing::Values(wxEVT_QUERY_END_SESSION, wxEVT_END_SESSION),
                         [](const ::testing::TestParamInfo<wxEventType>& info) {
                             return info.param == wxEVT_QUERY_END_SESSION ? "Query" : "End";
                         });

TEST(DeferredExitTest, RunsAtOnceWithoutDialogsAndOnceAfterTheLastDialogCloses) {
    int exits = 0;
    DeferredExit deferred([&] { ++exits; });
    deferred.request();
    EXPECT_EQ(exits, 1);

    deferred.dialog_opened();
    deferred.dialog_opened();  // a question over a question
    deferred.request();
    deferred.request();
    pump(50);
    EXPECT_EQ(exits, 1) << "exited under an open dialog";
    deferred.dialog_closed();
    pump(50);
    EXPECT_EQ(exits, 1) << "exited while one dialog was still open";
    deferred.dialog_closed();
    EXPECT_EQ(exits, 1) << "exited inside the closing dialog's caller";
    pump(50);
    EXPECT_EQ(exits, 2);
    EXPECT_TRUE(deferred.requested());

    // Later dialogs do not repeat an exit that has run.
    deferred.dialog_opened();
    deferred.dialog_closed();
    pump(50);
    EXPECT_EQ(exits, 2);
}

}  // namespace
}  // namespace pellora
