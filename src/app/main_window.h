#pragma once

#include <atomic>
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
#include "app/wx_log_handler.h"
#include "config/app_config.h"
#include "support/platform/credential_store.h"

namespace pellora {

class HPDeviceAPI;

// The main window: owns the configuration, the timers, the workers' flag and every control.
class VADivaRuveraApp : public wxFrame {
  public:
    VADivaRuveraApp(wxWindow* parent, const std::string& title, bool started_from_startup,
                    Logger logger, const std::string& config_path,
                    std::unique_ptr<CredentialStore> credential_store = nullptr);
    ~VADivaRuveraApp() override;

    void show_window();
    void exit_app();
    void on_close_window(wxCloseEvent& event);
    void on_query_end_session(wxCloseEvent& event);

    // Background tasks
    void handle_workerthread_result(const TaskResult& result);
    void on_task_complete(int check_number);
    AliveToken alive_token() const { return alive_; }

    // Controls
    void _apply_config_to_ui();
    void _update_controls_state();
    void on_config_change(wxFocusEvent& event);
    void on_change_folder(wxCommandEvent& event);
    void on_open_download_folder(wxCommandEvent* event = nullptr);

    // Configuration
    void _update_and_schedule_save();
    void on_save_config_timer(wxTimerEvent* event = nullptr);

    // Toasts (any thread)
    void show_toast(const std::string& text, int timeout = 3000, bool is_error = false);

    // State, read by tests and by later features.
    AppConfiguration app_config;
    std::unique_ptr<AppConfigManager> config_manager;
    std::string config_path;
    bool started_from_startup;
    std::string download_folder;
    bool show_minimize_balloon = true;
    bool auto_download_status_on = false;
    std::atomic<bool> is_download_in_progress{false};
    std::atomic<int> current_check{0};  // number of the check that owns the flag
    bool is_config_dirty = false;
    std::string current_box_type;
    std::string last_download_info;

    wxTimer config_save_timer;
    wxTimer auto_download_timer;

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
    wxTextCtrl* log_ctrl = nullptr;
    std::shared_ptr<WxLogHandler> wx_log_handler;

  private:
    void _create_ui();
    void _bind_events();
    void _attach_log_view();
    std::string _ensure_auth_token_exists();

    // Operations of features that arrive later; each logs and does nothing yet.
    void on_open_settings(wxCommandEvent& event);
    void on_open_about(wxCommandEvent& event);
    void on_search_printer(wxCommandEvent& event);
    void on_create_box(wxCommandEvent& event);
    void on_toggle_download(wxCommandEvent& event);
    void on_manual_download(wxCommandEvent& event);
    void on_download_complete(DownloadCompleteEvent& event);
    void on_scan_box_not_found(ScanBoxNotFoundEvent& event);
    void on_auto_download_timer(wxTimerEvent& event);
    void update_auto_download_timer();
    void _run_initial_check_on_start();
    void _update_tray_icon();
    void _update_http_server_state();
    void _stop_http_server();
    void _sync_startup_key();
    void _sync_auto_download_feature_state();

    Logger logger_;
    std::unique_ptr<CredentialStore> credential_store_;
    AliveToken alive_ = std::make_shared<std::atomic<bool>>(true);
    bool exiting_ = false;
};

}  // namespace pellora
