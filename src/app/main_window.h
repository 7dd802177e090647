#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <wx/activityindicator.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include "app/background.h"
#include "app/tray_icon.h"
#include "app/wx_log_handler.h"
#include "config/app_config.h"
#include "config/pin_saver.h"
#include "discovery/printer_scanner.h"
#include "download/history.h"
#include "session/session.h"
#include "support/owner_bound.h"
#include "support/platform/credential_store.h"
#include "support/utils.h"

namespace pellora {

namespace test {
class WindowProbe;
}

// The main window: owns the configuration, the timers and every control, and adapts its session
// to them (dialogs, toasts, the status line, the timers).
class VADivaRuveraApp : public wxFrame, public SessionFrontEnd {
  public:
    VADivaRuveraApp(wxWindow* parent, const std::string& title, bool started_from_startup,
                    Logger logger, const std::string& config_path,
                    std::unique_ptr<CredentialStore> credential_store = nullptr);
    ~VADivaRuveraApp() override;

    // Runs `call` on the GUI thread once the current event has been handled, or after `delay`;
    // dropped if the window is gone by then. Calls without a delay run in the order they were
    // deferred. Any thread.
    void defer(std::function<void()> call, std::chrono::milliseconds delay = {});

    void show_window();
    void exit_app();
    // What every exit does before the window goes: pending settings written, the server, the
    // search and the checks stopped (those waited for at most `wait`), the tray icon removed.
    void release_for_exit(std::chrono::seconds wait);
    void on_query_end_session(wxCloseEvent& event);
    void open_last_download_folder();
    void on_open_download_folder(wxCommandEvent* event = nullptr);

  private:
    // The window tests reach the controls and state through it.
    friend class test::WindowProbe;

    void _create_ui();
    void _bind_events();
    void _attach_log_view();
    std::string _ensure_auth_token_exists();
    void on_close_window(wxCloseEvent& event);
    const OwnerBound& owner() const { return owner_; }

    // Checking and downloading (through the check service)
    void on_check_and_download(bool is_automatic, const std::string& box_name_override = "",
                               bool is_server_triggered = false);
    bool _validate_download_config();
    // The history dialog's "Download Again": the record's pending or failed document fetched,
    // with the PIN of its device and box.
    void download_again(const HistoryEntry& entry, std::function<void(const CheckOutcome&)> done);
    void _run_initial_check_on_start();
    // The fields as typed.
    CheckInputs _inputs() const;

    // The service's front end (GUI thread)
    void show_progress(const std::string& text) override;
    // Shows the outcome's default notices: boxes, toasts, folders.
    void check_ended(const CheckOutcome& outcome) override;
    void check_finished() override;
    void ask_overwrite(const std::string& file_name,
                       std::function<void(OverwriteAnswer)> reply) override;
    void ask_trust_certificate(const std::string& address,
                               std::function<void(bool)> reply) override;

    // The session's timers, inputs and messages (GUI thread)
    void start_queue_timer(std::chrono::milliseconds period) override;
    void stop_queue_timer() override;
    void call_later(std::chrono::milliseconds delay, std::function<void()> call) override {
        defer(std::move(call), delay);
    }
    CheckInputs check_inputs() override { return _inputs(); }
    std::string download_folder() override { return download_folder_; }
    // The check uses the pair in the fields: its PIN is stored now, not once they settle.
    void before_check() override { pin_saver_->flush(); }
    void after_check_request() override;
    void show_server_error(const Notice& notice) override;
    void _update_http_server_state(bool force_sync = false);
    void _stop_http_server();
    void on_http_request_timer(wxTimerEvent& event);

    // Automatic download (its rules are the core's AutoDownload)
    void arm_auto_timer(const TimerPlan& plan) override;
    void stop_auto_timer() override;
    void auto_download_stopped() override;
    bool auto_download_status_on() const { return session->automatic().is_on(); }
    void on_toggle_download(wxCommandEvent& event);
    void on_manual_download(wxCommandEvent& event);
    void on_auto_download_timer(wxTimerEvent& event);
    void update_auto_download_timer();
    void _sync_auto_download_feature_state();
    void _update_auto_download_display();
    void _set_auto_download_service(bool on);
    // Brings the stored setting, the controls and the server in line with the service's state.
    void _apply_auto_download_state();

    // Scan box registration
    void on_create_box(wxCommandEvent& event);
    void creation_callback(const RegistrationResult& result);
    void update_connection_info(const std::string& ip, const std::string& box_name,
                                const std::string& pin);

    // Printer search
    void on_search_printer(wxCommandEvent& event);

    // Settings, tray icon and start with Windows
    void on_open_settings(wxCommandEvent& event);
    void on_open_about(wxCommandEvent& event);
    void update_tray_icon_state();
    void sync_startup_key();
    // The icon exists and the desktop has a notification area to show it in; without one, a
    // window hidden to the tray could never be brought back.
    bool tray_icon_usable() const;
    void _minimize_to_tray();
    void _remove_tray_icon();

    // Controls
    void _apply_config_to_ui();
    void _update_controls_state();
    // The locking and the activity indicator for a check that runs (`busy`) or not.
    void _update_controls_state_for(bool busy);
    void on_config_change(wxFocusEvent& event);
    void on_change_folder(wxCommandEvent& event);

    // Configuration
    void _update_and_schedule_save();
    void on_save_config_timer(wxTimerEvent* event = nullptr);

    // A message box of the window.
    void show_notice(const Notice& notice);
    // Toasts (any thread)
    void show_toast(const std::string& text, int timeout = 3000, bool is_error = false);
    // Waits until the PIN has reached the credential store.
    bool wait_for_pin_store(std::chrono::milliseconds timeout) {
        return pin_saver_->wait_idle(timeout);
    }

    // State
    AppConfiguration app_config;
    std::unique_ptr<AppConfigManager> config_manager;
    std::string config_path;
    bool started_from_startup;
    std::string download_folder_;
    bool show_minimize_balloon = true;
    // Where the start-up entry points; the running executable unless a test sets it.
    std::filesystem::path startup_executable = get_exe_path();

    bool is_config_dirty = false;
    // Where background work returns to the GUI thread.
    std::shared_ptr<UiDispatcher> dispatcher = std::make_shared<WxDispatcher>();
    // Checks, registrations, the automatic download and the scan-notification server; built in
    // the constructor.
    std::unique_ptr<Session> session;
    wxTimer http_request_timer;

    // The notification-area icon while the tray option is on.
    MyTaskBarIcon* tray_icon = nullptr;

    wxTimer config_save_timer;
    wxTimer auto_download_timer;

    // Controls
    wxPanel* panel = nullptr;
    wxBoxSizer* main_sizer = nullptr;
    wxButton* settings_btn = nullptr;
    wxButton* about_btn = nullptr;
    wxStaticText* lbl_ip = nullptr;
    wxStaticText* lbl_box_name = nullptr;
    wxStaticText* lbl_pin = nullptr;
    wxStaticText* lbl_folder = nullptr;
    wxTextCtrl* ip_text_ctrl = nullptr;
    wxButton* search_printer_btn = nullptr;
    wxTextCtrl* scan_box_name_text_ctrl = nullptr;
    wxTextCtrl* pin_text_ctrl = nullptr;
    wxButton* register_box_btn = nullptr;
    wxTextCtrl* download_folder_text = nullptr;
    wxButton* change_folder_button = nullptr;
    wxButton* open_download_folder_button = nullptr;
    wxButton* start_btn = nullptr;
    wxButton* manual_btn = nullptr;
    wxStaticText* status_led = nullptr;
    wxStaticText* status_label = nullptr;
    wxActivityIndicator* activity_indicator = nullptr;
    wxStaticText* progress_label = nullptr;
    wxTextCtrl* log_ctrl = nullptr;
    std::shared_ptr<WxLogHandler> wx_log_handler;
    // What the search button runs on its background thread; tests put in their own search.
    PrinterSearch printer_search = run_printer_search;

    Logger logger_;
    std::shared_ptr<CredentialStore> credential_store_;
    std::unique_ptr<PinSaver> pin_saver_;
    // Ends when the window goes: calls deferred or posted for it are dropped from then on.
    OwnerBound owner_;
    // Stopped at exit, so that a printer search still running ends within a receive wait.
    StopTokenPtr search_stop_ = std::make_shared<StopToken>();
    bool exiting_ = false;
    // The first tray update decides whether a "--startup" start hides the window.
    bool startup_tray_applied_ = false;
};

}  // namespace pellora
