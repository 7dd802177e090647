// The main window's side of checks: it hands the fields to the check service and shows what the
// service reports (dialogs, toasts, the status line), and it runs the automatic schedule.
#include <climits>

#include <wx/msgdlg.h>

#include "app/main_window.h"
#include "app/message_box.h"
#include "config/config.h"
#include "config/pin_protection.h"
#include "device/hp_device_api.h"
#include "i18n/translation_v2.h"
#include "support/fs_util.h"
#include "support/platform/file_manager.h"

namespace pellora {

namespace {

// Info and warning return from inside the switch, while error breaks out to the return below it. A
// value outside the three kinds ends there too, so an unknown kind shows as an error.
long icon_of(MessageKind kind) {
    switch (kind) {
        case MessageKind::info:
            return wxICON_INFORMATION;
        case MessageKind::warning:
            return wxICON_WARNING;
        case MessageKind::error:
            break;
    }
    return wxICON_ERROR;
}

}  // namespace

// Reads the three fields as they stand at the call, edits not yet saved included. Nothing is
// trimmed or normalised here; a caller that compares the values does that itself, as
// download_again does.
CheckInputs VADivaRuveraApp::_inputs() const {
    return {utf8(ip_text_ctrl->GetValue()), utf8(scan_box_name_text_ctrl->GetValue()),
            utf8(pin_text_ctrl->GetValue())};
}

// True when the fields can be used. On a problem the user has already been told by the time this
// returns, so a caller only has to stop.
bool VADivaRuveraApp::_validate_download_config() {
    const auto problem = validate_check_inputs(_inputs(), app_config.config.enforce_pin_validation);
    if (problem) {
        show_notice({problem->message, problem->caption, MessageKind::error});
    }
    return !problem;
}

void VADivaRuveraApp::on_check_and_download(bool is_automatic, const std::string& box_name_override,
                                            bool is_server_triggered) {
    // The server flag wins over the automatic one: (true, true) gives server, (true, false)
    // automatic, and only (false, false) counts as manual.
    const CheckTrigger trigger = is_server_triggered ? CheckTrigger::server
                                 : is_automatic      ? CheckTrigger::automatic
                                                     : CheckTrigger::manual;
    session->check(trigger, box_name_override);
}

// Fetches a history entry again for the device and box stored in it, whatever the fields now say.
// Only the PIN depends on the fields: it is taken from them when they name the same pair, and
// restored from the configuration otherwise.
void VADivaRuveraApp::download_again(const HistoryEntry& entry,
                                     std::function<void(const CheckOutcome&)> done) {
    // The PIN stays empty only until one of the two branches below fills it.
    CheckInputs inputs{entry.device, entry.box, ""};
    const CheckInputs fields = _inputs();
    // The comparison is exact, so the typed values are first brought to a common form: a box typed
    // as " scan1 " still matches an entry for "scan1". Both parts must match, because a PIN
    // belongs to the pair and not to the device alone.
    if (normalize_device_address(fields.device_ip) == entry.device &&
        trim(fields.box_name) == entry.box) {
        pin_saver_->flush();
        inputs.pin = fields.pin;
    } else {
        // Another pair than the fields': its PIN as the configured method keeps it.
        AppConfiguration pair = app_config;
        // Only the copy is changed. Writing the entry's pair into app_config would replace the
        // connection the user is working with, and the next save would keep it.
        pair.connection.last_ip = entry.device;
        pair.connection.last_box_name = entry.box;
        inputs.pin = restore_pin(pair, *credential_store_, logger_).pin;
    }
    // The fetch gets app_config itself, not the altered copy, which served only to find the PIN.
    // done is moved into the call and must not be used after it.
    session->checks().start_fetch(inputs, app_config, download_folder_, {entry.id},
                                  std::move(done));
    _update_controls_state();
}

void VADivaRuveraApp::after_check_request() {
    _update_controls_state();
}

// Does not switch the service off itself. _apply_auto_download_state reads the state back from the
// session, so the session must already be off when this is called, or the controls would
// contradict the toast.
void VADivaRuveraApp::auto_download_stopped() {
    _apply_auto_download_state();
    show_toast(_("Auto Download Stopped"));
}

void VADivaRuveraApp::arm_auto_timer(const TimerPlan& plan) {
    // The plan must hold a period, as it is read without a test. wxTimer takes an int of
    // milliseconds, so longer periods are capped: 30 days is 2,592,000,000 ms, which would turn
    // negative in the cast, and becomes 2,147,483,647 ms, just under 25 days. Starting a running
    // timer restarts it with the new period.
    auto_download_timer.Start(static_cast<int>(std::min<std::int64_t>(*plan.period_ms, INT_MAX)),
                              wxTIMER_CONTINUOUS);
}

void VADivaRuveraApp::stop_auto_timer() {
    if (auto_download_timer.IsRunning()) {
        auto_download_timer.Stop();
    }
}

void VADivaRuveraApp::_run_initial_check_on_start() {
    // Either condition is enough. With the service off and download_on_startup set, one check
    // still runs, with the automatic trigger, and the service stays off.
    if (auto_download_status_on() || app_config.settings.download_on_startup) {
        logger_->info("{}", _("Automatic trigger on startup: Initiating first check."));
        on_check_and_download(true);
    } else {
        logger_->debug("Auto-download on start option is disabled (and service is stopped).");
    }
}

void VADivaRuveraApp::show_notice(const Notice& notice) {
    show_message_box(notice.text, notice.caption, wxOK | icon_of(notice.kind), this);
}

void VADivaRuveraApp::check_ended(const CheckOutcome& outcome) {
    // The notices are shown in list order. A box is modal, so a toast or folder listed after it
    // waits until the user has closed it.
    for (const CheckNotice& n : check_notices(outcome)) {
        switch (n.kind) {
            case CheckNotice::Kind::box:
                show_notice(n.notice);
                break;
            case CheckNotice::Kind::toast: {
                const bool is_error = n.notice.kind == MessageKind::error;
                show_toast(n.notice.text, is_error ? 4000 : 3000, is_error);
                break;
            }
            case CheckNotice::Kind::open_folder:
                pellora::open_folder(n.folder.folder, n.folder.select);
                break;
        }
    }
}

// Blocks until the user has answered, then calls reply once, before returning.
void VADivaRuveraApp::ask_overwrite(const std::string& file_name,
                                    std::function<void(OverwriteAnswer)> reply) {
    wxMessageDialog dialog(
        this, wxs(tr("'{}' file already exists.\nDo you want to overwrite it?", file_name)),
        wxs(_("Overwrite Confirmation")), wxYES_NO | wxCANCEL | wxICON_QUESTION);
    // Only the labels change, not the ids: the button that reads Skip still returns wxID_NO, and
    // Overwrite returns wxID_YES.
    dialog.SetYesNoCancelLabels(wxs(_("Overwrite")), wxs(_("Skip")), wxs(_("Cancel")));
    const int answer = dialog.ShowModal();
    reply(answer == wxID_NO       ? OverwriteAnswer::skip
          : answer == wxID_CANCEL ? OverwriteAnswer::cancel
                                  : OverwriteAnswer::overwrite);
}

void VADivaRuveraApp::ask_trust_certificate(const std::string& address,
                                            std::function<void(bool)> reply) {
    const int answer = show_message_box(
        tr("The certificate of the device {address} has changed since it was first trusted. "
           "Trust the new certificate?",
           fmt::arg("address", address)),
        _("Certificate Changed"), wxYES_NO | wxICON_WARNING, this);
    // Only an explicit Yes trusts the new certificate; any other way out of the box replies false.
    reply(answer == wxID_YES);
}

void VADivaRuveraApp::show_progress(const std::string& text) {
    progress_label->SetLabel(wxs(text));
    // The panel is laid out only when the label appears or disappears. Going from empty text to "1
    // of 3" shows it and lays out once; going on to "2 of 3" only changes the text.
    if (progress_label->IsShown() != !text.empty()) {
        progress_label->Show(!text.empty());
        panel->Layout();
    }
}

void VADivaRuveraApp::check_finished() {
    _update_controls_state();
    // The session re-arms the timer next; the timer row may change size.
    panel->Layout();
}

void VADivaRuveraApp::open_last_download_folder() {
    const std::string last = session->checks().last_download_path();
    if (!last.empty()) {
        logger_->debug("Opening download folder from tray click: {}", last);
        // Its own folder: a subfolder template may have put it below the download folder.
        pellora::open_folder(pellora::path_to_utf8(pellora::utf8_to_path(last).parent_path()),
                             last);
    } else {
        logger_->debug("Last download path not available, opening download folder.");
        pellora::open_folder(download_folder_);
    }
}

// --- Automatic download ---

// Switches the automatic download service and brings everything that follows it in line: the
// stored setting, the controls, the timer and the notification server.
void VADivaRuveraApp::_set_auto_download_service(bool on) {
    // The session has to change first, because the next call takes the state from there and not
    // from the parameter.
    session->automatic().set_on(on);
    _apply_auto_download_state();
}

void VADivaRuveraApp::_apply_auto_download_state() {
    const bool on = session->automatic().is_on();
    // The session is the source and the setting its copy. It is assigned before the save is
    // scheduled so that the save carries the new state.
    app_config.settings.auto_download_status_on = on;
    _update_and_schedule_save();
    _update_auto_download_display();
    _update_controls_state();
    panel->Layout();
    _update_http_server_state(!on);
}

void VADivaRuveraApp::on_toggle_download(wxCommandEvent&) {
    const bool target = !auto_download_status_on();
    // The fields are checked only when switching on, so the service can be stopped even while they
    // are invalid. A refused start leaves everything as it was.
    if (target && !_validate_download_config()) {
        return;
    }
    _set_auto_download_service(target);
    const std::string text = target ? _("Auto Download Started") : _("Auto Download Stopped");
    logger_->info("{}", text);
    show_toast(text);
    // The first check runs at once instead of after a full timer period.
    if (target) {
        on_check_and_download(true);
    }
}

void VADivaRuveraApp::on_manual_download(wxCommandEvent&) {
    if (!_validate_download_config()) {
        return;
    }
    show_toast(_("Checking for documents..."));
    on_check_and_download(false);
}

void VADivaRuveraApp::on_auto_download_timer(wxTimerEvent&) {
    session->on_auto_timer();
    panel->Layout();
}

void VADivaRuveraApp::update_auto_download_timer() {
    session->automatic().rearm();
    panel->Layout();
}

void VADivaRuveraApp::_sync_auto_download_feature_state() {
    // Needs both the configuration switch and the user's setting. This only shows or hides the
    // button; a running service is stopped separately, in on_open_settings.
    start_btn->Show(app_config.config.show_auto_download_ui &&
                    app_config.settings.auto_download_enabled);
    panel->Layout();
}

}  // namespace pellora
