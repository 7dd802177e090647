#include "app/pellora_app.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <utility>

#include <wx/dialog.h>

#ifdef __WXGTK__
#include <glib-object.h>
#endif

#ifndef __WXMSW__
#include <csignal>

#include <signal.h>
#endif

namespace pellora {

EndSessionRouter::EndSessionRouter(wxEvtHandler& app) : app_(app) {
    app_.Bind(wxEVT_QUERY_END_SESSION, &EndSessionRouter::on_end_session, this);
    app_.Bind(wxEVT_END_SESSION, &EndSessionRouter::on_end_session, this);
}

EndSessionRouter::~EndSessionRouter() {
    app_.Unbind(wxEVT_QUERY_END_SESSION, &EndSessionRouter::on_end_session, this);
    app_.Unbind(wxEVT_END_SESSION, &EndSessionRouter::on_end_session, this);
}

void EndSessionRouter::on_end_session(wxCloseEvent& event) {
    if (VADivaRuveraApp* window = window_.get()) {
        // Exits without a question and lets the toolkit go on: the query is never refused.
        window->on_query_end_session(event);
        return;
    }
    event.Skip();
}

DeferredExit::DeferredExit(std::function<void()> exit, std::function<void()> force)
    : exit_(std::move(exit)), force_(std::move(force)) {
    force_timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
        if (pending_ && !open_dialogs_.empty() && force_) {
            force_();
        }
    });
    Register();
}

void DeferredExit::request() {
    requested_ = true;
    pending_ = true;
    if (!open_dialogs_.empty()) {
        _cancel_open_dialogs();
        if (!force_timer_.IsRunning()) {
            force_timer_.StartOnce(FORCE_AFTER_MS);
        }
        return;
    }
    _run_if_clear();
}

void DeferredExit::_cancel_open_dialogs() {
    // Newest first: an older dialog's loop can only end once the ones above it have.
    for (auto it = open_dialogs_.rbegin(); it != open_dialogs_.rend(); ++it) {
        wxDialog* dialog = *it;
        if (dialog == nullptr) {
            continue;
        }
        if (dialog->IsModal()) {
            dialog->EndModal(wxID_CANCEL);  // the toolkit's own modal loop
            continue;
        }
#ifdef __WXGTK__
        // A native GTK dialog (the message boxes) runs its own loop: answer it as Cancel, the
        // way its own Cancel button does ("response" with GTK_RESPONSE_CANCEL, -6).
        constexpr int GTK_CANCEL_RESPONSE = -6;
        auto* widget = reinterpret_cast<GObject*>(dialog->GetHandle());
        if (widget != nullptr && g_signal_lookup("response", G_OBJECT_TYPE(widget)) != 0) {
            g_signal_emit_by_name(widget, "response", GTK_CANCEL_RESPONSE);
        }
#endif
    }
}

void DeferredExit::dialog_opened(wxDialog* dialog) {
    open_dialogs_.push_back(dialog);
}

void DeferredExit::dialog_closed(wxDialog* dialog) {
    if (open_dialogs_.empty()) {
        return;
    }
    const auto it = std::find(open_dialogs_.rbegin(), open_dialogs_.rend(), dialog);
    open_dialogs_.erase(it == open_dialogs_.rend() ? std::prev(open_dialogs_.end())
                                                   : std::next(it).base());
    if (open_dialogs_.empty() && pending_) {
        force_timer_.Stop();
        // The dialog's caller still runs; go once it has returned to the loop.
        CallAfter(&DeferredExit::_run_if_clear);
    } else if (pending_) {
        // A dialog opened while the exit waited (the answer to a cancelled one) ends too.
        CallAfter(&DeferredExit::_cancel_open_dialogs);
    }
}

int DeferredExit::Enter(wxDialog* dialog) {
    dialog_opened(dialog);
    if (pending_) {
        // Shown while the exit waits: it is ended as soon as it runs.
        CallAfter(&DeferredExit::_cancel_open_dialogs);
    }
    return wxID_NONE;
}

void DeferredExit::Exit(wxDialog* dialog) {
    dialog_closed(dialog);
}

void DeferredExit::_run_if_clear() {
    if (!pending_ || !open_dialogs_.empty()) {
        return;
    }
    pending_ = false;
    exit_();
}

#ifndef __WXMSW__
namespace {

const int EXIT_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

volatile std::sig_atomic_t early_signal = 0;

void remember_signal(int signal_number) {
    early_signal = signal_number;
}

void ignore_signal(int) {}

void set_action(int signal_number, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal_number, &action, nullptr);
}

void on_exit_signal(int signal_number) {
    if (auto* app = dynamic_cast<PelloraApp*>(wxTheApp)) {
        app->request_exit(signal_number);
    }
}

const char* signal_name(int signal_number) {
    switch (signal_number) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

}  // namespace
#endif

void guard_early_signals() {
#ifndef __WXMSW__
    // A handler rather than SIG_IGN: an ignored SIGPIPE would stay ignored in the programs we
    // start (the file manager), a caught one returns to its default there.
    set_action(SIGPIPE, &ignore_signal);
    for (const int signal_number : EXIT_SIGNALS) {
        set_action(signal_number, &remember_signal);
    }
#endif
}

PelloraApp::PelloraApp(Logger logger) : logger_(std::move(logger)), end_session_(*this) {}

PelloraApp::~PelloraApp() = default;

void PelloraApp::install_signal_handlers() {
#ifndef __WXMSW__
    deferred_exit_ =
        std::make_unique<DeferredExit>([this] { _exit_now(); }, [this] { _force_exit(); });
    for (const int signal_number : EXIT_SIGNALS) {
        if (!SetSignalHandler(signal_number, &on_exit_signal)) {
            logger_->warn("Could not install the handler of {}.", signal_name(signal_number));
        }
    }
    if (const int early = early_signal; early != 0) {
        request_exit(early);
    }
#endif
}

void PelloraApp::ignore_exit_signals() {
#ifndef __WXMSW__
    for (const int signal_number : EXIT_SIGNALS) {
        set_action(signal_number, SIG_IGN);
    }
#endif
}

void PelloraApp::set_main_window(VADivaRuveraApp* window) {
    end_session_.set_main_window(window);
    if (exit_requested()) {
        // A signal came before the window existed.
        _exit_now();
    }
}

void PelloraApp::request_exit(int signal_number) {
#ifndef __WXMSW__
    logger_->info("Received {}. Exiting.", signal_name(signal_number));
#else
    logger_->info("Received signal {}. Exiting.", signal_number);
#endif
    if (deferred_exit_) {
        deferred_exit_->request();
    }
}

void PelloraApp::_force_exit() {
    logger_->warn("A dialog did not close; exiting without it.");
    if (VADivaRuveraApp* window = end_session_.main_window()) {
        window->release_for_exit(std::chrono::seconds(1));
    }
    if (forced_exit_cleanup_) {
        forced_exit_cleanup_();
    }
    logger_->flush();
    std::fflush(nullptr);
    std::_Exit(0);
}

void PelloraApp::_exit_now() {
    if (VADivaRuveraApp* window = end_session_.main_window()) {
        window->exit_app();
    } else {
        // No window yet, or it is already gone: nothing to clean up but the loop.
        ExitMainLoop();
    }
}

}  // namespace pellora
