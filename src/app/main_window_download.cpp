// The main window's checks: starting and refusing them, the questions a transfer asks, the
// completion report, the automatic schedule and the device client.
#include <chrono>
#include <climits>
#include <filesystem>
#include <thread>

#include <wx/msgdlg.h>

#include "app/main_window.h"
#include "app/message_box.h"
#include "config/config.h"
#include "device/hp_device_api.h"
#include "download/check_worker.h"
#include "download/completion.h"
#include "download/scheduler.h"
#include "download/unzip.h"
#include "i18n/translation_v2.h"
#include "support/fs_util.h"
#include "support/platform/file_manager.h"
#include "support/utils.h"

namespace fs = std::filesystem;

namespace pellora {

namespace {

// The window's side of one check. Calls arrive on the GUI thread through the dispatcher and
// do nothing once the window is gone; open questions are then answered with Cancel / No.
class WindowCheckUi final : public CheckUi {
  public:
    WindowCheckUi(VADivaRuveraApp* window, AliveToken alive, int check_number)
        : window_(window), alive_(std::move(alive)), check_(check_number) {}

    void show_error(const std::string& message, const std::string& caption) override {
        if (here()) {
            show_message_box(message, caption, wxOK | wxICON_ERROR, window_);
        }
    }
    void show_toast(const std::string& text) override {
        if (here()) {
            window_->show_toast(text);
        }
    }
    void scan_box_not_found(const std::string& box_name) override {
        if (here()) {
            window_->GetEventHandler()->QueueEvent(new ScanBoxNotFoundEvent(box_name));
        }
    }
    void override_interval(std::int64_t seconds) override {
        if (here()) {
            window_->update_interval_on_main_thread(seconds);
        }
    }
    void batch_complete(const BatchResult& result) override {
        if (here()) {
            window_->GetEventHandler()->QueueEvent(new DownloadCompleteEvent(
                result.successful, result.failed, result.is_automatic, check_));
        }
    }
    void task_complete() override {
        if (here()) {
            window_->on_task_complete(check_);
        }
    }
    void show_progress(const std::string& text) override {
        if (here()) {
            window_->show_download_progress(text);
        }
    }
    void ask_overwrite(const std::string& file_name,
                       std::function<void(OverwriteAnswer)> reply) override {
        if (here()) {
            window_->show_overwrite_dialog(file_name, std::move(reply));
        } else {
            reply(OverwriteAnswer::cancel);
        }
    }
    void ask_trust_certificate(const std::string& address,
                               std::function<void(bool)> reply) override {
        if (here()) {
            window_->show_trust_certificate_dialog(address, std::move(reply));
        } else {
            reply(false);
        }
    }

  private:
    bool here() const { return alive_->load(); }

    VADivaRuveraApp* window_;
    AliveToken alive_;
    int check_;
};

bool ends_with_zip(const std::string& path) {
    return ascii_lower(path).ends_with(".zip");
}

}  // namespace

bool VADivaRuveraApp::_validate_download_config(bool is_automatic) {
    const std::string ip = trimmed_value(ip_text_ctrl);
    const std::string box = trimmed_value(scan_box_name_text_ctrl);
    const std::string pin = trimmed_value(pin_text_ctrl);
    const bool enforce = app_config.config.enforce_pin_validation;
    std::vector<std::string> missing;
    if (ip.empty()) {
        missing.emplace_back("IP");
    }
    if (box.empty()) {
        missing.emplace_back("Scan Box Name");
    }
    if (enforce && pin.empty()) {
        missing.emplace_back("PIN");
    }
    if (!missing.empty()) {
        if (is_automatic) {
            logger_->error("{}", tr("Automatic download failed: Required configuration is "
                                    "missing ({})",
                                    join(missing, ", ")));
        } else {
            show_message_box(
                enforce ? _("Device IP, Scan Box Name, and PIN are required for document check.")
                        : _("Device IP and Scan Box Name are required for document check."),
                _("Missing Input"), wxOK | wxICON_ERROR, this);
        }
        return false;
    }
    if (enforce && pin.size() < static_cast<std::size_t>(Config::MIN_PIN_LENGTH)) {
        if (is_automatic) {
            logger_->error("{}", tr("Automatic download failed: PIN is too short (min "
                                    "{min_length})",
                                    fmt::arg("min_length", Config::MIN_PIN_LENGTH)));
        } else {
            show_message_box(tr("PIN must be at least {min_length} characters long.",
                                fmt::arg("min_length", Config::MIN_PIN_LENGTH)),
                             _("Input Error"), wxOK | wxICON_ERROR, this);
        }
        return false;
    }
    return true;
}

void VADivaRuveraApp::on_check_and_download(bool is_automatic, const std::string& box_name_override,
                                            bool is_server_triggered) {
    if (is_download_in_progress.load()) {
        logger_->debug("A download task is already running. Skipping new request.");
        if (!is_automatic) {
            show_message_box(_("A download task is already running."), _("Info"),
                             wxOK | wxICON_INFORMATION, this);
        }
        return;
    }
    if (!_validate_download_config(is_automatic)) {
        if (is_automatic && auto_download_status_on) {
            logger_->warn("{}", _("Auto-download stopped due to invalid configuration."));
            _set_auto_download_service(false);
            show_toast(_("Auto Download Stopped"));
        }
        return;
    }
    const char* trigger = is_server_triggered ? "Server-triggered"
                          : is_automatic      ? "Automatic"
                                              : "Manual";
    logger_->info("{}", tr("Check and download initiated (Trigger: {})", _(trigger)));

    CheckRequest request;
    request.box_name =
        box_name_override.empty() ? trimmed_value(scan_box_name_text_ctrl) : box_name_override;
    request.pin = trimmed_value(pin_text_ctrl);
    request.device_ip = trimmed_value(ip_text_ctrl);
    std::shared_ptr<HPDeviceAPI> client = _get_api_client(request.device_ip);
    if (!client) {
        is_download_in_progress = false;
        _update_controls_state();
        return;
    }
    api = client;
    request.download_folder = download_folder;
    request.is_automatic = is_automatic || is_server_triggered;
    request.is_server_triggered = is_server_triggered;
    const SettingsConfig& settings = app_config.settings;
    request.subscription_port =
        settings.enable_scan_notification_server ? static_cast<int>(settings.http_server_port) : 0;
    request.auth_token = settings.http_auth_token;
    request.auto_download_interval_minutes = settings.auto_download_interval_minutes;
    request.transfer.max_download_retries = app_config.config.max_download_retries;
    request.transfer.download_retry_delay_seconds = app_config.config.download_retry_delay_seconds;
    request.transfer.delay_between_files_seconds = app_config.config.delay_between_files_seconds;

    // The previous worker has cleared the flag; it is at most a few steps from its end.
    if (download_thread.joinable()) {
        keep_until_exit(std::move(download_thread), download_thread_done_);
    }
    requested_wait_seconds.reset();
    const int check = ++current_check;
    is_download_in_progress = true;
    _update_controls_state();

    CheckContext ctx;
    ctx.api = client;
    ctx.dispatcher = dispatcher;
    ctx.ui = std::make_shared<WindowCheckUi>(this, alive_, check);
    ctx.in_progress = in_progress_;
    ctx.box_type = current_box_type;
    ctx.logger = logger_;
    auto done = std::make_shared<std::atomic<bool>>(false);
    download_thread_done_ = done;
    download_thread =
        std::thread([request = std::move(request), ctx = std::move(ctx), done]() mutable {
            _check_and_download_new_documents(request, ctx);
            done->store(true);
        });
}

void VADivaRuveraApp::_stop_download_worker() {
    if (!download_thread.joinable()) {
        return;
    }
    // The transfer stops at its next look at the flag; a device call in flight may take
    // longer, and then the thread is left to end on its own before the process does.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!download_thread_done_->load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    keep_until_exit(std::move(download_thread), download_thread_done_);
}

void VADivaRuveraApp::on_scan_box_not_found(ScanBoxNotFoundEvent& event) {
    show_message_box(tr("The scan box '{box_name}' does not exist. Please use the 'Register Scan "
                        "Box' button to register it first.",
                        fmt::arg("box_name", event.box_name)),
                     _("Scan Box Not Found"), wxOK | wxICON_INFORMATION, this);
}

void VADivaRuveraApp::_run_initial_check_on_start() {
    if (auto_download_status_on || app_config.settings.download_on_startup) {
        logger_->info("{}", _("Automatic trigger on startup: Initiating first check."));
        on_check_and_download(true);
    } else {
        logger_->debug("Auto-download on start option is disabled (and service is stopped).");
    }
}

void VADivaRuveraApp::show_overwrite_dialog(const std::string& file_name,
                                            std::function<void(OverwriteAnswer)> reply) {
    wxMessageDialog dialog(
        this, wxs(tr("'{}' file already exists.\nDo you want to overwrite it?", file_name)),
        wxs(_("Overwrite Confirmation")), wxYES_NO | wxCANCEL | wxICON_QUESTION);
    dialog.SetYesNoCancelLabels(wxs(_("Overwrite")), wxs(_("Skip")), wxs(_("Cancel")));
    const int answer = dialog.ShowModal();
    reply(answer == wxID_NO       ? OverwriteAnswer::skip
          : answer == wxID_CANCEL ? OverwriteAnswer::cancel
                                  : OverwriteAnswer::overwrite);
}

void VADivaRuveraApp::show_trust_certificate_dialog(const std::string& address,
                                                    std::function<void(bool)> reply) {
    const int answer = show_message_box(
        tr("The certificate of the device {address} has changed since it was first trusted. "
           "Trust the new certificate?",
           fmt::arg("address", address)),
        _("Certificate Changed"), wxYES_NO | wxICON_WARNING, this);
    reply(answer == wxID_YES);
}

void VADivaRuveraApp::show_download_progress(const std::string& text) {
    progress_label->SetLabel(wxs(text));
    if (progress_label->IsShown() != !text.empty()) {
        progress_label->Show(!text.empty());
        panel->Layout();
    }
}

void VADivaRuveraApp::on_download_complete(DownloadCompleteEvent& event) {
    const BatchReport report = report_batch(event.successful, event.failed, event.is_automatic);
    logger_->info("{}", report.summary);
    if (!report.toast.empty()) {
        show_toast(report.toast);
    }
    if (!report.details.empty()) {
        show_message_box(report.details, _("Scan Download Complete"), wxOK | wxICON_INFORMATION,
                         this);
    }

    const std::size_t saved = event.successful.size();
    if (saved > 0) {
        last_download_info = event.successful.back().path;
        bool unpacked = false;
        for (const DownloadedFile& f : event.successful) {
            if (ends_with_zip(f.path)) {
                unpacked = unzip_file(f.path) || unpacked;
            }
        }
        if (app_config.settings.open_download_folder_on_complete && !unpacked) {
            logger_->debug("Opening download folder for {} download.",
                           event.is_automatic ? "automatic (no tray)" : "manual");
            open_folder(path_to_utf8(utf8_to_path(last_download_info).parent_path()),
                        last_download_info);
        }
    }
    update_auto_download_timer();
    const int check = event.check_number;
    CallAfter([this, check] { on_task_complete(check); });
}

bool VADivaRuveraApp::unzip_file(const std::string& file_path) {
    const UnzipResult result = pellora::unzip_file(file_path, logger_);
    if (result.ok) {
        open_folder(path_to_utf8(utf8_to_path(file_path).parent_path()), result.target_folder);
        return true;
    }
    const std::string message = tr("Failed to unzip {}: {} ",
                                   path_to_utf8(utf8_to_path(file_path).filename()), result.error);
    CallAfter(
        [this, message] { show_message_box(message, _("Error"), wxOK | wxICON_ERROR, this); });
    return false;
}

void VADivaRuveraApp::open_last_download_folder() {
    if (!last_download_info.empty()) {
        logger_->debug("Opening download folder from tray click: {}", last_download_info);
        open_folder(download_folder, last_download_info);
    } else {
        logger_->debug("Last download path not available, opening download folder.");
        open_folder(download_folder);
    }
}

std::shared_ptr<HPDeviceAPI> VADivaRuveraApp::_get_api_client(std::optional<std::string> ip) {
    const std::string address = ip ? std::string(trim(*ip)) : trimmed_value(ip_text_ctrl);
    if (address.empty()) {
        show_message_box(_("Please enter the device IP."), _("Error"), wxOK | wxICON_ERROR, this);
        return nullptr;
    }
    if (!ip && api && api->host() == address) {
        return api;
    }
    try {
        auto client = std::make_shared<HPDeviceAPI>(address, app_config.client.client_id,
                                                    get_computer_hostname(),
                                                    [](std::string_view text) { return _(text); });
        if (!ip) {
            api = client;
        }
        return client;
    } catch (const std::exception& e) {
        show_message_box(e.what(), _("Error"), wxOK | wxICON_ERROR, this);
        return nullptr;
    }
}

// --- Automatic download ---

// Switches the automatic download service and brings everything that follows it in line: the
// stored setting, the controls, the timer and the notification server.
void VADivaRuveraApp::_set_auto_download_service(bool on) {
    auto_download_status_on = on;
    app_config.settings.auto_download_status_on = on;
    _update_and_schedule_save();
    _update_auto_download_display();
    _update_controls_state();
    update_auto_download_timer();
    _update_http_server_state(!on);
}

void VADivaRuveraApp::on_toggle_download(wxCommandEvent&) {
    const bool target = !auto_download_status_on;
    if (target && !_validate_download_config(false)) {
        return;
    }
    _set_auto_download_service(target);
    const std::string text = target ? _("Auto Download Started") : _("Auto Download Stopped");
    logger_->info("{}", text);
    show_toast(text);
    if (target) {
        on_check_and_download(true);
    }
}

void VADivaRuveraApp::on_manual_download(wxCommandEvent&) {
    if (!_validate_download_config(false)) {
        return;
    }
    show_toast(_("Checking for documents..."));
    on_check_and_download(false);
}

void VADivaRuveraApp::on_auto_download_timer(wxTimerEvent&) {
    logger_->debug("Auto download timer triggered.");
    on_check_and_download(true);
    panel->Layout();
}

void VADivaRuveraApp::update_interval_on_main_thread(std::int64_t seconds) {
    requested_wait_seconds = seconds;
    update_auto_download_timer(seconds);
}

void VADivaRuveraApp::update_auto_download_timer(std::optional<std::int64_t> override_interval) {
    logger_->debug("update_auto_download_timer called.");
    const std::optional<std::int64_t> longer =
        override_interval ? override_interval : requested_wait_seconds;
    if (auto_download_status_on) {
        const TimerPlan plan = plan_auto_download_timer(
            app_config.settings.auto_download_interval_minutes, longer, draw_jitter());
        if (plan.period_ms) {
            auto_download_timer.Start(
                static_cast<int>(std::min<std::int64_t>(*plan.period_ms, INT_MAX)),
                wxTIMER_CONTINUOUS);
            logger_->debug(
                "Auto download timer reset. Next auto check in {} minutes and {} seconds.",
                plan.minutes, plan.seconds);
        } else {
            auto_download_timer.Stop();
            logger_->warn("Auto download is active but interval is zero. Timer stopped.");
        }
    } else if (auto_download_timer.IsRunning()) {
        auto_download_timer.Stop();
        logger_->debug("Auto download timer stopped.");
    }
    panel->Layout();
}

void VADivaRuveraApp::_sync_auto_download_feature_state() {
    start_btn->Show(app_config.config.show_auto_download_ui &&
                    app_config.settings.auto_download_enabled);
    panel->Layout();
}

}  // namespace pellora
