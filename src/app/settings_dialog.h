#pragma once

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/scrolwin.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>

#include "app/history_dialog.h"
#include "config/config.h"

namespace pellora {

// The result record of the dialog (get_values), one field per key of the table.
struct SettingsValues {
    int interval = 0;
    bool open_folder = false;
    bool startup_download = false;
    bool use_tray = false;
    bool enable_sso = false;
    bool enable_server = false;
    bool enable_auto_download = false;
    int port = 0;
    bool enable_ip_filtering = false;
    bool log_to_file = false;
    bool notif_minimized = false;
    std::string file_name_template;
    std::string subfolder_template;
    bool unzip_archives = true;
    // The after-download actions, when the user changed them, and the secrets typed for them
    // (credential store account -> secret).
    bool after_download_changed = false;
    std::vector<HandoffAction> after_download;
    std::vector<std::pair<std::string, std::string>> handoff_secrets;
};

// The options of [settings] other than the connection values: general behaviour, automatic
// download with the notification server, and logging. The [config] interface flags decide which
// controls exist.
class SettingsDialog : public wxDialog {
  public:
    // The spin controls' ranges are the core's ConfigLimits, which the command line checks too.

    // Over the main window (parent) and its live configuration; writes nothing into it except
    // settings.show_immediate_download_warning (the warning's "Don't show this again").
    SettingsDialog(wxWindow* parent, AppConfiguration& app_config);

    // What the download history's "Download Again" runs; none: no such button.
    HistoryDialog::DownloadAgain download_again;

    SettingsValues get_values() const;

    void on_chk_tray(wxCommandEvent& event);
    void on_chk_auto_download(wxCommandEvent& event);
    void on_chk_server(wxCommandEvent& event);
    void _update_port_controls();
    void _prompt_tray_icon_if_needed();
    void _handle_export_logs_zip(wxCommandEvent& event);
    // The example under the templates, or what is wrong with them.
    void _update_name_example();
    // OK closes only with templates that can be used; otherwise it says why.
    void on_ok(wxCommandEvent& event);

    // Controls, public for the tests; null when their flag hides them / the group is absent.
    wxCheckBox* chk_open_folder = nullptr;
    wxCheckBox* chk_startup_download = nullptr;
    wxCheckBox* chk_tray = nullptr;
    wxCheckBox* chk_notif_minimized = nullptr;
    wxCheckBox* chk_sso = nullptr;
    wxCheckBox* chk_auto_download_enabled = nullptr;
    wxCheckBox* chk_server = nullptr;
    wxCheckBox* chk_ip_filter = nullptr;
    wxCheckBox* chk_log_to_file = nullptr;
    wxStaticText* interval_lbl = nullptr;
    wxStaticText* port_lbl = nullptr;
    wxSpinCtrl* interval_ctrl = nullptr;
    wxSpinCtrl* port_ctrl = nullptr;
    wxButton* btn_export_logs = nullptr;
    wxButton* btn_history = nullptr;
    wxButton* btn_after_download = nullptr;
    wxStaticText* watched_note_lbl = nullptr;  // only when the file has [[watch]] tables
    wxTextCtrl* file_name_ctrl = nullptr;
    wxTextCtrl* subfolder_ctrl = nullptr;
    wxStaticText* name_example_lbl = nullptr;
    wxCheckBox* chk_unzip = nullptr;

  private:
    struct AfterDownloadEdit {
        bool changed = false;
        std::vector<HandoffAction> actions;
        std::vector<std::pair<std::string, std::string>> secrets;
    } after_download_;
    void create_controls();
    // The dialog's size: its content's, but never beyond the display's working area (the
    // groups scroll then).
    void fit_to_display();
    // The two templates as typed, in a settings record for the core's checks.
    SettingsConfig typed_templates() const;
    bool auto_download_on() const;
    bool server_on() const;
    bool tray_on() const;

    AppConfiguration& app_config_;
    wxScrolledWindow* panel_ = nullptr;
    // The tray state while its box is hidden: the tray question may still switch it on, and
    // get_values reports it like the box would.
    bool hidden_tray_on_ = false;
};

}  // namespace pellora
