/*
 * Drives a real main window from the tests by running short nested event loops until a condition
 * holds, and ends modal dialogs that no test expects. WindowFixture::open builds the window around
 * a MemoryCredentialStore, then uses run_queued_calls, which rests on pump_until and pump, to let
 * the start-up work finish. Closing asks the window to exit and runs the loop until the weak
 * reference opened_ becomes null; only then are the raw pointers window and store cleared.
 */
#include "gui_support.h"

#include <wx/evtloop.h>

#include "app/message_box.h"
#include "app/toast.h"
#include "memory_credential_store.h"
#include "support/fs_util.h"

int UnexpectedDialogHook::Enter(wxDialog* dialog) {
    if (allowed_ > 0) {
        // wxID_NONE lets wx show the dialog as usual; any other value, such as the wxID_CANCEL
        // below, becomes the result of ShowModal without the dialog appearing.
        return wxID_NONE;
    }
    std::string text = pellora::utf8(dialog->GetTitle());
    if (const auto* box = dynamic_cast<wxMessageDialog*>(dialog)) {
        text = pellora::utf8(box->GetCaption()) + "|" + pellora::utf8(box->GetMessage());
    }
    if (!GTestModalHook::any_active()) {
        ADD_FAILURE() << "An unexpected modal dialog was shown and ended: " << text;
    }
    return wxID_CANCEL;
}

namespace pellora::test {

void pump(int ms) {
    wxEventLoop loop;
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { loop.Exit(); });
    timer.StartOnce(ms);
    loop.Run();
}

bool pump_until(const std::function<bool()>& done, int timeout_ms) {
    // Counts nominal 20 ms slices, not elapsed time, so slow handlers can stretch the wait. A
    // timeout of 50 gives slices at 0, 20 and 40, then the last check after the loop.
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        if (done()) {
            return true;
        }
        pump(20);
    }
    return done();
}

void click(wxButton* button) {
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

std::vector<std::string> toast_texts(wxWindow* window, bool errors_only) {
    std::vector<std::string> texts;
    std::function<void(wxWindow*)> collect = [&](wxWindow* w) {
        if (auto* label = dynamic_cast<wxStaticText*>(w)) {
            texts.push_back(utf8(label->GetLabel()));
        }
        for (wxWindow* c : w->GetChildren()) {
            collect(c);
        }
    };
    for (wxWindow* child : window->GetChildren()) {
        auto* toast = dynamic_cast<ToastPopup*>(child);
        if (toast != nullptr && (!errors_only || toast->is_error())) {
            collect(toast);
        }
    }
    return texts;
}

int ExpectMessage::OnInvoked(wxMessageDialog* dialog) const {
    seen_->push_back(utf8(dialog->GetCaption()) + "|" + utf8(dialog->GetMessage()));
    if (while_open_) {
        while_open_();
    }
    return id_;
}

std::filesystem::path WindowFixture::config_file() const {
    return sandbox.home() / ".pellora" / "Pellora_config.toml";
}

void WindowFixture::write_config(const std::string& text) {
    sandbox.write(config_file(), text);
}

TomlValue WindowFixture::saved() {
    return parse_toml(sandbox.read(config_file()), "saved");
}

std::string WindowFixture::saved_text(const char* table, const char* key) {
    return toml::find<std::string>(saved(), table, key);
}

VADivaRuveraApp* WindowFixture::open(bool started_from_startup) {
    auto credentials = std::make_unique<MemoryCredentialStore>();
    // Taken before the move below, which leaves credentials empty.
    store = credentials.get();
    window = new VADivaRuveraApp(nullptr, "Pellora", started_from_startup, get_logger(),
                                 path_to_utf8(config_file()), std::move(credentials));
    opened_ = window;
    EXPECT_TRUE(run_queued_calls()) << "the start-up calls did not run";
    return window;
}

void WindowFixture::close() {
    if (window != nullptr) {
        window->exit_app();
        wait_until_deleted();
    }
}

void WindowFixture::wait_until_deleted() {
    EXPECT_TRUE(pump_until([this] { return !opened_; })) << "the window was not deleted";
    window = nullptr;
    store = nullptr;
}

bool WindowFixture::run_queued_calls() {
    // The queued call shares ownership of the flag, so if the wait times out and the call runs
    // later, it still writes to live memory.
    auto ran = std::make_shared<bool>(false);
    window->defer([ran] { *ran = true; });
    return pump_until([&] { return *ran; });
}

}  // namespace pellora::test
