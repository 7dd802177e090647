#pragma once
// Shared by the window tests: the modal-dialog hook that turns unmet expectations into test
// failures, a sandboxed home with the configuration file, and the event-loop helpers.
#include <gtest/gtest.h>

#include <wx/modalhook.h>
class GTestModalHook;
#define wxTEST_DIALOG_HOOK_CLASS GTestModalHook
#include <wx/testing.h>
class GTestModalHook : public wxTestingModalHook {
  public:
    GTestModalHook(const char* file = nullptr, int line = 0, const char* func = nullptr)
        : wxTestingModalHook(file, line, func) {
        ++active_;
    }
    ~GTestModalHook() override { --active_; }
    GTestModalHook(const GTestModalHook&) = delete;
    GTestModalHook& operator=(const GTestModalHook&) = delete;

    void ReportFailure(const wxString& message) override { ADD_FAILURE() << message.utf8_str(); }

    // True inside a wxTEST_DIALOG: its hook answers dialogs and reports the unexpected ones.
    static bool any_active() { return active_ > 0; }

  private:
    static inline int active_ = 0;  // GUI thread only, as every modal dialog
};

// Registered for the whole run by the test main: a modal dialog that no wxTEST_DIALOG answers
// fails the test and is ended at once, where it would otherwise block until the time limit.
// wx calls the most recently registered hook first, so an active wxTEST_DIALOG sees each dialog
// before this one; when it does not answer one (and has reported it), this hook only ends it.
class UnexpectedDialogHook : public wxModalDialogHook {
  public:
    UnexpectedDialogHook() { Register(); }

    // While one lives, dialogs are really shown: for a test that ends them itself.
    class Allow {
      public:
        Allow() { ++allowed_; }
        ~Allow() { --allowed_; }
        Allow(const Allow&) = delete;
        Allow& operator=(const Allow&) = delete;
    };

  protected:
    int Enter(wxDialog* dialog) override;

  private:
    static inline int allowed_ = 0;  // GUI thread only
};

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/weakref.h>

#include "app/main_window.h"
#include "config/toml_io.h"
#include "memory_credential_store.h"
#include "test_support.h"
#include "window_probe.h"

namespace pellora::test {

// Runs the event loop for `ms` milliseconds (timers, queued calls, pending deletes).
void pump(int ms);

// Runs the event loop until `done` holds or `timeout_ms` passes; returns whether it held.
bool pump_until(const std::function<bool()>& done, int timeout_ms = 15000);

// Presses a button the way a click does.
void click(wxButton* button);

// The texts of the toasts on `window` (only the error toasts with `errors_only`).
std::vector<std::string> toast_texts(wxWindow* window, bool errors_only = false);

// Answers a message box with `id` and records "caption|message".
class ExpectMessage : public wxExpectModalBase<wxMessageDialog, ExpectMessage> {
  public:
    ExpectMessage(int id, std::vector<std::string>* seen, std::function<void()> while_open = {})
        : id_(id), seen_(seen), while_open_(std::move(while_open)) {}

  protected:
    int OnInvoked(wxMessageDialog* dialog) const override;

  private:
    int id_;
    std::vector<std::string>* seen_;
    std::function<void()> while_open_;
};

// A main window over a configuration file in a sandboxed home.
class WindowFixture : public ::testing::Test {
  protected:
    ~WindowFixture() override { close(); }

    std::filesystem::path config_file() const;
    void write_config(const std::string& text);
    TomlValue saved();
    std::string saved_text(const char* table, const char* key);
    // A new window, once its start-up calls have run.
    VADivaRuveraApp* open(bool started_from_startup = false);
    void close();
    // For a test that ended the window itself: runs the event loop until the toolkit has
    // deleted it, then forgets it.
    void wait_until_deleted();
    // Runs every call queued for the GUI thread so far (the window's deferred calls, what
    // background work has posted): defers one more and runs the event loop until it has run.
    bool run_queued_calls();

    Sandbox sandbox;
    VADivaRuveraApp* window = nullptr;
    MemoryCredentialStore* store = nullptr;  // owned by the window

  private:
    wxWeakRef<VADivaRuveraApp> opened_;
};

}  // namespace pellora::test
