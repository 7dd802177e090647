// Log-off and shut-down reach the main window through the application object, the way wxMSW
// delivers them; a requested exit waits for open modal dialogs.
#include "gui_support.h"

#include <wx/timer.h>
#include <wx/weakref.h>

#include <chrono>
#include <functional>

#include "app/message_box.h"
#include "app/pellora_app.h"

namespace pellora {
namespace {

using test::probe;
using test::pump;
using test::pump_until;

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
    ASSERT_TRUE(probe(window).auto_download_status_on());
    // A change still waiting for its debounced save: only the exit path writes it now.
    probe(window).ip_text_ctrl()->ChangeValue("10.9.8.7");
    probe(window)._update_and_schedule_save();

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
    EXPECT_TRUE(pump_until([&] { return !alive; })) << "the window was not destroyed";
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
    pump(50);  // no exit may come within this time
    EXPECT_EQ(exits, 1) << "exited under an open dialog";
    deferred.dialog_closed();
    pump(50);  // nor here
    EXPECT_EQ(exits, 1) << "exited while one dialog was still open";
    deferred.dialog_closed();
    EXPECT_EQ(exits, 1) << "exited inside the closing dialog's caller";
    pump_until([&] { return exits > 1; });
    EXPECT_EQ(exits, 2);
    EXPECT_TRUE(deferred.requested());

    // Later dialogs do not repeat an exit that has run.
    deferred.dialog_opened();
    deferred.dialog_closed();
    pump(50);  // no second exit may come within this time
    EXPECT_EQ(exits, 2);
}

// A dialog that ignores being ended, as a stuck one would.
class StubbornDialog : public wxDialog {
  public:
    explicit StubbornDialog(bool* asked) : wxDialog(nullptr, wxID_ANY, "Stubborn"), asked_(asked) {}
    void EndModal(int code) override {
        if (release) {
            wxDialog::EndModal(code);
        } else {
            *asked_ = true;
        }
    }
    bool release = false;

  private:
    bool* asked_;
};

// A termination while dialogs are open ends them as if cancelled (the toolkit's own and a
// native message box), then exits; a dialog that will not end is left to the forced exit.
TEST(DeferredExitTest, ATerminationEndsOpenDialogsAsCancelled) {
    UnexpectedDialogHook::Allow shown;
    struct Case {
        const char* name;
        std::function<int()> show;
    };
    const Case cases[] = {
        {"a dialog of the toolkit's",
         [] {
             wxDialog dialog(nullptr, wxID_ANY, "Plain");
             new wxButton(&dialog, wxID_OK, "OK");
             return dialog.ShowModal();
         }},
        {"a native message box",
         [] { return show_message_box("Really?", "Question", wxYES_NO | wxICON_QUESTION); }},
        {"a box over a dialog",
         [] {
             wxDialog dialog(nullptr, wxID_ANY, "Under");
             int inner = 0;
             dialog.CallAfter([&] { inner = show_message_box("Over", "Over", wxOK); });
             const int outer = dialog.ShowModal();
             return inner == wxID_CANCEL || inner == wxID_OK ? outer : -1;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int exits = 0;
        int forced = 0;
        DeferredExit deferred([&] { ++exits; }, [&] { ++forced; });
        wxTimer signal;
        signal.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { deferred.request(); });
        signal.StartOnce(300);
        const auto begin = std::chrono::steady_clock::now();
        const int answer = c.show();
        EXPECT_EQ(answer, wxID_CANCEL);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
        pump_until([&] { return exits > 0; });
        EXPECT_EQ(exits, 1);
        EXPECT_EQ(forced, 0);
    }

    // Ends itself only when the forced exit runs (which here just lets it go).
    bool asked = false;
    int exits = 0;
    int forced = 0;
    StubbornDialog stubborn(&asked);
    DeferredExit deferred([&] { ++exits; },
                          [&] {
                              ++forced;
                              stubborn.release = true;
                              stubborn.EndModal(wxID_ABORT);
                          });
    wxTimer signal;
    signal.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { deferred.request(); });
    signal.StartOnce(300);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(stubborn.ShowModal(), wxID_ABORT);
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_TRUE(asked);
    EXPECT_EQ(forced, 1);
    EXPECT_GE(took, std::chrono::milliseconds(300 + DeferredExit::FORCE_AFTER_MS - 100));
    EXPECT_LT(took, std::chrono::milliseconds(300 + DeferredExit::FORCE_AFTER_MS + 1500));
}

}  // namespace
}  // namespace pellora
