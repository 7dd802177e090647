#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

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
#include "download/download_types.h"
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

    // Checking and downloading
    void on_check_and_download(bool is_automatic, const std::string& box_name_override = "",
                               bool is_server_triggered = false);
    bool _validate_download_config(bool is_automatic);
    void on_scan_box_not_found(ScanBoxNotFoundEvent& event);
    void _run_initial_check_on_start();
    void show_overwrite_dialog(const std::string& file_name,
                               std::function<void(OverwriteAnswer)> reply);
    void show_trust_certificate_dialog(const std::string& address, std::function<void(bool)> reply);
    void show_download_progress(const std::string& text);
    void on_download_complete(DownloadCompleteEvent& event);
    void open_last_download_folder();
    // Unpacks a downloaded archive and shows the folder; false (after telling the user) on failure.
    bool unzip_file(const std::string& file_path);
    std::shared_ptr<HPDeviceAPI> _get_api_client(std::optional<std::string> ip = std::nullopt);

    // Automatic download
    void on_toggle_download(wxCommandEvent& event);
    void on_manual_download(wxCommandEvent& event);
    void on_auto_download_timer(wxTimerEvent& event);
    void update_auto_download_timer(std::optional<std::int64_t> override_interval = std::nullopt);
    void update_interval_on_main_thread(std::int64_t seconds);
    void _sync_auto_download_feature_state();

    // Scan box registration
    void on_create_box(wxCommandEvent& event);
    static TaskResult _perform_create_box(const std::shared_ptr<HPDeviceAPI>& api,
                                          const std::string& box_name, const std::string& pin);
    void creation_callback(const TaskResult& result, const std::string& ip,
                           const std::string& box_name, const std::string& pin);
    void update_connection_info(const std::string& ip, const std::string& box_name,
                                const std::string& pin);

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

  private:
    // Shared with the check worker, which may outlive the window on exit.
    std::shared_ptr<std::atomic<bool>> in_progress_ = std::make_shared<std::atomic<bool>>(false);

  public:
    std::atomic<bool>& is_download_in_progress = *in_progress_;
    std::atomic<int> current_check{0};  // number of the check that owns the flag
    bool is_config_dirty = false;
    // The box kind the device reported last, kept across checks.
    std::shared_ptr<BoxTypeMemory> current_box_type = std::make_shared<BoxTypeMemory>();
    std::string last_download_info;
    std::shared_ptr<HPDeviceAPI> api;
    std::thread download_thread;
    // A wait the device asked for; it sets the period after the check that received it.
    std::optional<std::int64_t> requested_wait_seconds;
    // How the front end learns where a check's work goes; tests may replace it.
    std::shared_ptr<UiDispatcher> dispatcher = std::make_shared<WxDispatcher>();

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
    wxStaticText* progress_label = nullptr;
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
    void _update_tray_icon();
    void _update_http_server_state(bool force_sync = false);
    void _stop_http_server();
    void _sync_startup_key();
    void _stop_download_worker();
    void _update_auto_download_display();
    void _set_auto_download_service(bool on);

    Logger logger_;
    std::unique_ptr<CredentialStore> credential_store_;
    AliveToken alive_ = std::make_shared<std::atomic<bool>>(true);
    bool exiting_ = false;
    std::shared_ptr<std::atomic<bool>> download_thread_done_;
};

}  // namespace pellora
