#pragma once
// The wx application object and the ways the outside world asks the program to end: the
// session-end queries (Windows) and the termination signals (elsewhere). Each one takes the
// main window's own exit path, so pending settings are written, workers stopped and the
// single-instance lock released before the process ends with status 0.
#include <functional>
#include <memory>
#include <vector>

#include <wx/app.h>
#include <wx/event.h>
#include <wx/modalhook.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include "app/main_window.h"
#include "support/logging_config.h"

namespace pellora {

// wxMSW sends wxEVT_QUERY_END_SESSION and wxEVT_END_SESSION to the application object only,
// never to a frame, so they are caught there and handed to the main window. Binds on
// construction and unbinds on destruction.
class EndSessionRouter {
  public:
    explicit EndSessionRouter(wxEvtHandler& app);
    ~EndSessionRouter();
    EndSessionRouter(const EndSessionRouter&) = delete;
    EndSessionRouter& operator=(const EndSessionRouter&) = delete;

    void set_main_window(VADivaRuveraApp* window) { window_ = window; }
    // Empty before the window exists and once it has been deleted.
    VADivaRuveraApp* main_window() const { return window_.get(); }

  private:
    void on_end_session(wxCloseEvent& event);

    wxEvtHandler& app_;
    wxWeakRef<VADivaRuveraApp> window_;
};

// Runs `exit` when asked, but never under an open modal dialog: ending the main window there
// would delete the dialog's parent while the code that opened it still runs. A request made
// while dialogs are open ends them as if cancelled (newest first) and runs once, from the
// event loop, after the last one has closed. A dialog that does not close within
// FORCE_AFTER_MS leaves it to `force`, which must end the process without the window.
// Registers itself as a modal dialog hook. Hooks are asked newest first, so registered before
// any other it is asked last: a hook that answers a dialog without showing it never leaves it
// with an opening and no closing.
class DeferredExit : public wxEvtHandler, private wxModalDialogHook {
  public:
    static constexpr int FORCE_AFTER_MS = 3000;

    explicit DeferredExit(std::function<void()> exit, std::function<void()> force = {});

    void request();
    bool requested() const { return requested_; }

    // What the hook reports: a modal dialog has been shown, or closed.
    void dialog_opened(wxDialog* dialog = nullptr);
    void dialog_closed(wxDialog* dialog = nullptr);

  private:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog* dialog) override;
    void _run_if_clear();
    void _cancel_open_dialogs();

    std::function<void()> exit_;
    std::function<void()> force_;
    std::vector<wxDialog*> open_dialogs_;  // oldest first; null for a reported one
    wxTimer force_timer_;
    bool requested_ = false;
    bool pending_ = false;
};

// Called first thing in main, before any output: a write to a closed standard output fails
// with EPIPE instead of ending the process, and a termination signal that arrives before the
// application can handle it is remembered rather than fatal. Does nothing on Windows.
void guard_early_signals();

class PelloraApp : public wxApp {
  public:
    explicit PelloraApp(Logger logger);
    ~PelloraApp() override;

    bool OnInit() override { return true; }
    // An exception escaping an event handler ends the loop and reaches the fatal-error path.
    bool OnExceptionInMainLoop() override { throw; }

    // SIGTERM, SIGINT and SIGHUP end the program through the main window's exit path; wx runs
    // the handler from the event loop, not in signal context. Call once wx is initialised.
    // Does nothing on Windows.
    void install_signal_handlers();
    // Once the event loop has ended the exit is under way: later termination signals are
    // ignored so that clean-up runs to its end.
    void ignore_exit_signals();

    // Gives the application its main window; an exit asked for before it existed runs now.
    void set_main_window(VADivaRuveraApp* window);
    // A termination signal has been received.
    bool exit_requested() const { return deferred_exit_ && deferred_exit_->requested(); }

    // What a termination signal does, once the event loop has picked it up.
    void request_exit(int signal_number);

    // Releases what a forced exit must not leave behind (the single-instance lock); main
    // gives it while the checker lives.
    void set_forced_exit_cleanup(std::function<void()> cleanup) {
        forced_exit_cleanup_ = std::move(cleanup);
    }

  private:
    void _exit_now();
    // A dialog would not close: the core is stopped and the process ends without the window.
    [[noreturn]] void _force_exit();

    Logger logger_;
    EndSessionRouter end_session_;
    std::unique_ptr<DeferredExit> deferred_exit_;
    std::function<void()> forced_exit_cleanup_;
};

}  // namespace pellora
