// The main window's settings: the settings dialog's result applied, the tray icon and the
// Windows start-up entry.
#include <algorithm>

#include "app/dialogs.h"
#include "app/main_window.h"
#include "app/message_box.h"
#include "app/settings_dialog.h"
#include "config/pin_protection.h"
#include "i18n/translation_v2.h"
#include "support/platform/startup_key.h"

namespace pellora {

// Copies the dialog's values into app_config, writes them once, and only then updates the tray
// icon, start-up entry, timer and server, which work from app_config. Moving one of those steps
// above the copying would apply the old settings.
void VADivaRuveraApp::on_open_settings(wxCommandEvent&) {
    SettingsDialog dialog(this, app_config);
    // While the dialog is open its values have not been copied yet, so a fetch started from here
    // runs with the settings as they were before OK.
    dialog.download_again = [this](const HistoryEntry& entry,
                                   std::function<void(const CheckOutcome&)> done) {
        download_again(entry, std::move(done));
    };
    if (dialog.ShowModal() != wxID_OK) {
        return;  // nothing changes but the warning flag the dialog may have cleared
    }
    const SettingsValues values = dialog.get_values();
    SettingsConfig& s = app_config.settings;
    s.auto_download_interval_minutes = values.interval;
    s.open_download_folder_on_complete = values.open_folder;
    s.download_on_startup = values.startup_download;
    s.use_tray_icon = values.use_tray;
    s.enable_sso_scan_box_name = values.enable_sso;
    s.enable_scan_notification_server = values.enable_server;
    s.enable_notification_server_ip_filtering = values.enable_ip_filtering;
    s.http_server_port = values.port;
    s.show_notifications_while_minimized = values.notif_minimized;
    s.file_name_template = values.file_name_template;
    s.subfolder_template = values.subfolder_template;
    s.unzip_archives = values.unzip_archives;
    // An unchanged list is left alone, and the edited flag is only ever raised here, not cleared.
    // This has to come before the secrets below, which are matched against the new list.
    if (values.after_download_changed) {
        app_config.after_download = values.after_download;
        app_config.after_download_edited = true;
    }
    for (const auto& [account, secret] : values.handoff_secrets) {
        // Kept as the PIN is (pin_storage_method): in the store, or encrypted in the file.
        const auto action = std::find_if(
            app_config.after_download.begin(), app_config.after_download.end(),
            [&account](const HandoffAction& a) { return handoff_secret_account(a) == account; });
        // The try sits inside the loop, so one refused secret is reported and the remaining ones,
        // and the settings themselves, are still stored.
        try {
            if (action != app_config.after_download.end()) {
                store_handoff_secret(app_config, *action, secret, *credential_store_);
            } else {
                // No action in the list uses this account, so there is none to keep the secret
                // with and it goes straight to the credential store.
                credential_store_->write(Config::APP_NAME, account, secret);
            }
        } catch (const std::exception& e) {
            logger_->error("The credential store refused the secret for {}: {}", account, e.what());
            show_message_box(tr("The credential store refused the secret: {}", e.what()),
                             _("Error"), wxOK | wxICON_ERROR, this);
        }
    }
    // s refers to app_config itself, so the old value must be taken before the next line
    // overwrites it; the comparison further down needs both.
    const bool was_enabled = s.auto_download_enabled;
    s.auto_download_enabled = values.enable_auto_download;
    if (values.log_to_file != s.log_to_file) {
        s.log_to_file = values.log_to_file;
        show_toast(_("Logging changes will take effect after restart."), 5000);
    }

    // One write now, not a second one from the debounced save.
    _update_and_schedule_save();
    config_manager->save_config(app_config);
    // Must follow _update_and_schedule_save, which would otherwise mark the configuration dirty
    // and start the timer again after this.
    is_config_dirty = false;
    config_save_timer.Stop();

    update_tray_icon_state();
    sync_startup_key();
    update_auto_download_timer();
    _sync_auto_download_feature_state();
    // on_toggle_download flips the current state, so the service is looked at first: if the
    // feature was just enabled while the service already runs, a toggle would stop it. Starting
    // also checks the fields, so the feature can end up enabled with the service still off.
    if (s.auto_download_enabled != was_enabled) {
        wxCommandEvent none;
        if (s.auto_download_enabled && !auto_download_status_on()) {
            logger_->info(
                "Automatic download feature enabled in settings. Starting active service.");
            on_toggle_download(none);
        } else if (!s.auto_download_enabled && auto_download_status_on()) {
            logger_->info(
                "Automatic download feature disabled in settings. Stopping active service.");
            on_toggle_download(none);
        }
    }
    // A server that is to run starts again, so a new port or filter takes effect now.
    _update_http_server_state();
}

void VADivaRuveraApp::on_open_about(wxCommandEvent&) {
    AboutDialog dialog(this);
    dialog.ShowModal();
}

bool VADivaRuveraApp::tray_icon_usable() const {
    return tray_icon != nullptr && wxTaskBarIcon::IsAvailable();
}

// Acts only where the setting and the icon disagree, so calling it again with nothing changed
// neither creates a second icon nor removes one.
void VADivaRuveraApp::update_tray_icon_state() {
    if (app_config.settings.use_tray_icon && tray_icon == nullptr) {
        logger_->debug("Creating tray icon.");
        tray_icon = new MyTaskBarIcon(this);
        // A start by Windows ("--startup") lives in the tray; the window showed until the icon
        // was there to bring it back from.
        if (started_from_startup && !startup_tray_applied_ && tray_icon_usable()) {
            Hide();
        }
    } else if (!app_config.settings.use_tray_icon && tray_icon != nullptr) {
        logger_->debug("Destroying tray icon.");
        _remove_tray_icon();
    }
    // Set on the first call even if no icon was made. Otherwise, in a run started by Windows,
    // switching the tray icon on later in the settings would hide the window under the user.
    startup_tray_applied_ = true;
}

void VADivaRuveraApp::_remove_tray_icon() {
    if (tray_icon == nullptr) {
        return;
    }
    try {
        tray_icon->RemoveIcon();
        tray_icon->Destroy();
    } catch (const std::exception& e) {
        logger_->error("Failed to clean up tray icon: {}", e.what());
    }
    // Cleared after a failure too, so update_tray_icon_state can create a new icon later.
    // Destroy() disposes of the object, so the old pointer must not be used again.
    tray_icon = nullptr;
}

// Call it only while a tray icon exists: the balloon is shown through it, and the hidden window is
// brought back from it.
void VADivaRuveraApp::_minimize_to_tray() {
    logger_->info("Minimizing to tray.");
    if (show_minimize_balloon) {
        tray_icon->show_tray_message(
            _("Minimized to Tray"),
            _("The application is still running in the background. Double-click the tray icon "
              "to restore."));
        // Once per installation, not once per run.
        show_minimize_balloon = false;
        app_config.settings.show_minimize_balloon = false;
        config_manager->save_config(app_config);
    }
    Hide();
    // A save still waiting for its timer is done now, so hiding the window leaves no change
    // unwritten in the meantime.
    if (is_config_dirty) {
        on_save_config_timer();
    }
}

void VADivaRuveraApp::sync_startup_key() {
    // The namespace has to be named: inside the class the plain name finds this method, which
    // takes no arguments, and hides the free function.
    pellora::sync_startup_key(Config::APP_NAME, startup_executable,
                              app_config.settings.use_tray_icon, logger_);
}

}  // namespace pellora
