/*
 * Shows the configuration as a dialog of titled groups and returns the edited state through
 * get_values for the caller to apply. create_controls leaves out the controls that the UI flags
 * hide; their pointers stay null, and the readers fall back to the stored setting, or to
 * hidden_tray_on_ for the tray. The check box handlers pass through _update_port_controls, which
 * enables dependent controls to match the boxes they hang on. Edits stay in the controls and in
 * after_download_ until get_values is called; the one field written straight to app_config_ is the
 * flag for the firewall warning. OK closes the dialog once the two name templates have no
 * problems.
 */
#include "app/settings_dialog.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <vector>

#include <wx/control.h>
#include <wx/display.h>
#include <wx/filedlg.h>
#include <wx/gbsizer.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "app/dialogs.h"
#include "app/handoff_dialogs.h"
#include "app/history_dialog.h"
#include "app/message_box.h"
#include "config/config_keys.h"
#include "download/name_template.h"
#include "i18n/translation_v2.h"
#include "support/fs_util.h"
#include "support/log_export.h"
#include "support/logging_config.h"
#include "support/platform/system.h"

namespace fs = std::filesystem;

namespace pellora {

namespace {

// A stored number as the dialog's int; far-out values saturate rather than wrap.
int to_int(std::int64_t value) {
    // The clamp works in 64 bits, before the cast: with a 32-bit int, 5000000000 becomes
    // 2147483647.
    return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(),
                                                     std::numeric_limits<int>::max()));
}

// Adds a box across both columns and moves `row` on by one, so successive calls stack downwards.
// `label` and `tooltip` are the untranslated texts, looked up here; a null tooltip means none.
// `indent` is the left border and shows that a box depends on one above it.
wxCheckBox* add_check_box(wxWindow* parent, wxGridBagSizer* grid, int& row, const char* label,
                          const char* tooltip, bool value, int indent = 0) {
    auto* box = new wxCheckBox(parent, wxID_ANY, wxs(_(label)));
    if (tooltip != nullptr) {
        box->SetToolTip(wxs(_(tooltip)));
    }
    box->SetValue(value);
    grid->Add(box, wxGBPosition(row++, 0), wxGBSpan(1, 2), indent > 0 ? wxLEFT : 0, indent);
    return box;
}

// A spin control that opens on `stored` brought into [min, max]: a value written into the file by
// hand cannot be shown otherwise, and what the control shows is what OK would save.
wxSpinCtrl* add_spin_row(wxWindow* parent, wxGridBagSizer* grid, int& row, const char* label,
                         const char* tooltip, int indent, int min, int max, std::int64_t stored,
                         wxStaticText*& label_out) {
    label_out = new wxStaticText(parent, wxID_ANY, wxs(_(label)));
    grid->Add(label_out, wxGBPosition(row, 0), wxDefaultSpan, wxLEFT | wxALIGN_CENTER_VERTICAL,
              indent);
    // With limits 1 and 60, a stored 90 opens as 60 and a stored 0 as 1. The limits are ints
    // themselves, so to_int cannot change the clamped value.
    const int value = to_int(std::clamp<std::int64_t>(stored, min, max));
    auto* spin = new wxSpinCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                wxSP_ARROW_KEYS, min, max, value);
    spin->SetToolTip(wxs(_(tooltip)));
    // The label and the spin control share a row, so `row` moves on here and not where the label
    // was added.
    grid->Add(spin, wxGBPosition(row++, 1), wxDefaultSpan, wxEXPAND);
    return spin;
}

// One titled group: a static box around a two-column grid.
struct Group {
    wxStaticBox* box;
    wxGridBagSizer* grid;
};

// Appends a group to `page` and returns both halves the caller needs: the box as parent window for
// the controls, the grid as the sizer that places them.
Group add_group(wxWindow* panel, wxSizer* page, const char* title) {
    // "Logs & Support": a bare "&" would mark a mnemonic and vanish from the title.
    auto* sizer =
        new wxStaticBoxSizer(wxVERTICAL, panel, wxControl::EscapeMnemonics(wxs(_(title))));
    auto* grid = new wxGridBagSizer(5, 5);
    sizer->Add(grid, 0, wxALL | wxEXPAND, 5);
    page->Add(sizer, 0, wxALL | wxEXPAND, 10);
    return {sizer->GetStaticBox(), grid};
}

// The name example's wrapping width.
constexpr int EXAMPLE_WIDTH_DIP = 400;

// The height of `lines` lines of the label's font plus a small margin: with a character height of
// 16 and no scaling, two lines need 34 pixels.
int example_height(wxWindow* label, int lines) {
    return label->GetCharHeight() * lines + label->FromDIP(2);
}

// Lets the second column take the group's spare width, so the spin controls end flush right.
void finish_grid(wxGridBagSizer* grid) {
    grid->AddGrowableCol(1);
}

}  // namespace

// The order matters: create_controls makes what fit_to_display measures, centring needs the final
// size, and _update_port_controls reads the finished check boxes to set which controls start out
// enabled.
SettingsDialog::SettingsDialog(wxWindow* parent, AppConfiguration& app_config)
    : wxDialog(parent, wxID_ANY, wxs(_("Settings")), wxDefaultPosition, wxSize(450, 580)),
      app_config_(app_config) {
    // The hand-off dialog works from this list, so its edits stay out of app_config_ until the
    // caller applies get_values.
    after_download_.actions = app_config.after_download;
    create_controls();
    fit_to_display();
    CentreOnParent();
    _update_port_controls();
}

// Makes the controls group by group from the stored settings. `row` counts the rows of the current
// group's grid and goes back to 0 for the next group. A control whose UI flag is off is not
// created, so code that uses it later must test its pointer for null.
void SettingsDialog::create_controls() {
    const SettingsConfig& s = app_config_.settings;
    const UIConfig& ui = app_config_.config;

    // The groups scroll inside when the screen is lower than they are; OK and Cancel stay below.
    auto* panel = new wxScrolledWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                       wxVSCROLL | wxTAB_TRAVERSAL);
    // A horizontal rate of 0 leaves vertical scrolling alone, in steps of 10 DIP.
    panel->SetScrollRate(0, FromDIP(10));
    panel_ = panel;
    auto* page = new wxBoxSizer(wxVERTICAL);

    Group general = add_group(panel, page, "General");
    int row = 0;
    chk_open_folder = add_check_box(
        general.box, general.grid, row, "Open download folder on completion",
        "After download is complete, automatically opens the folder where it was saved.",
        s.open_download_folder_on_complete);
    // With the flag off the pointer stays null and get_values returns the stored setting, so an
    // option the user cannot see keeps its value.
    if (ui.show_download_on_startup_ui) {
        chk_startup_download = add_check_box(
            general.box, general.grid, row, "Download On Program Start Up",
            "When the program starts, it automatically begins downloading new documents.",
            s.download_on_startup);
    }
    if (ui.show_tray_ui) {
        // Only on Windows does the option also register the start with the user's log-on.
        chk_tray = is_windows()
                       ? add_check_box(general.box, general.grid, row,
                                       "Use Tray Icon (starts automatically with Windows)",
                                       "Minimizes the application to the system tray when "
                                       "closed, and starts automatically when Windows starts.",
                                       s.use_tray_icon)
                       : add_check_box(general.box, general.grid, row, "Use Tray Icon",
                                       "Minimizes the application to the system tray when closed.",
                                       s.use_tray_icon);
        chk_tray->Bind(wxEVT_CHECKBOX, &SettingsDialog::on_chk_tray, this);
        chk_notif_minimized =
            add_check_box(general.box, general.grid, row, "Show notifications while minimized",
                          nullptr, s.show_notifications_while_minimized, 20);
    } else {
        // Without a check box the tray state needs a place of its own, because
        // _prompt_tray_icon_if_needed can still switch it on.
        hidden_tray_on_ = s.use_tray_icon;
    }
    if (ui.show_sso_scan_box_name_ui) {
        chk_sso = add_check_box(general.box, general.grid, row, "Enable SSO for Scan Box Name",
                                "Uses the agent's user ID as the scan box name.",
                                s.enable_sso_scan_box_name);
    }
    finish_grid(general.grid);

    Group names = add_group(panel, page, "File Names");
    row = 0;
    // Adds a label and a text field in one row. The grid, the parent box and `row` are captured by
    // reference, so the lambda is of use only inside this function.
    const auto add_text_row = [&](const char* label, const char* tooltip,
                                  const std::string& value) {
        auto* lbl = new wxStaticText(names.box, wxID_ANY, wxs(_(label)));
        auto* text = new wxTextCtrl(names.box, wxID_ANY, wxs(value));
        text->SetToolTip(wxs(_(tooltip)));
        // Bound once the stored text is in place: the handler reads both template fields and
        // writes the example label, which do not all exist yet while the first field is being
        // made.
        text->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { _update_name_example(); });
        names.grid->Add(lbl, wxGBPosition(row, 0), wxDefaultSpan, wxALIGN_CENTER_VERTICAL);
        names.grid->Add(text, wxGBPosition(row++, 1), wxDefaultSpan, wxEXPAND);
        return text;
    };
    file_name_ctrl = add_text_row(
        "File name:",
        "Fields: {name} {stem} {ext} {box} {device} {seq}, {date} and {time} with an optional "
        "format such as {date:%Y-%m-%d}. {name} keeps the device's name.",
        s.file_name_template);
    subfolder_ctrl =
        add_text_row("Subfolder:",
                     "Folders inside the download folder, e.g. {box}/{date:%Y}/{date:%m}; "
                     "empty saves into the download folder itself.",
                     s.subfolder_template);
    // Room for two lines from the start, and a size of its own that its text never changes: an
    // example or a problem typed into being must not resize the dialog under the user's hands.
    name_example_lbl = new wxStaticText(names.box, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                        wxDefaultSize, wxST_NO_AUTORESIZE);
    name_example_lbl->SetMinSize(
        wxSize(FromDIP(EXAMPLE_WIDTH_DIP), example_height(name_example_lbl, 2)));
    names.grid->Add(name_example_lbl, wxGBPosition(row++, 0), wxGBSpan(1, 2), wxEXPAND);
    chk_unzip = add_check_box(names.box, names.grid, row, "Unpack ZIP archives",
                              "Unpacks a downloaded ZIP archive into a folder of its own and "
                              "deletes the archive.",
                              s.unzip_archives);
    btn_after_download = new wxButton(names.box, wxID_ANY, wxs(_("After Download...")));
    btn_after_download->SetToolTip(
        wxs(_("What happens to each saved document: a command, OCR, "
              "a copy or move, an upload.")));
    btn_after_download->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        // Opens on the list as last accepted here, so a second visit shows the edits of the first.
        HandoffListDialog dialog(this, after_download_.actions,
                                 app_config_.connection.last_box_name,
                                 app_config_.connection.last_ip);
        if (dialog.ShowModal() == wxID_OK) {
            // Set on OK even when the list comes back the same; Cancel leaves the list, the flag
            // and the secrets as they were.
            after_download_.changed = true;
            after_download_.actions = dialog.actions();
            for (const auto& secret : dialog.secrets()) {
                // Added to those of earlier visits rather than replacing them, so secrets entered
                // before the dialog was opened again are kept.
                after_download_.secrets.push_back(secret);
            }
        }
    });
    auto* after_row = new wxBoxSizer(wxHORIZONTAL);
    after_row->Add(btn_after_download, 1, wxEXPAND);
    names.grid->Add(after_row, wxGBPosition(row++, 0), wxGBSpan(1, 2), wxEXPAND);
    finish_grid(names.grid);
    // Called at this point because both template fields and the label now exist; it fills in the
    // first example.
    _update_name_example();

    // Without this group the interval, the server and the port controls are all missing, and their
    // stored values are used.
    if (ui.show_auto_download_ui) {
        Group auto_group = add_group(panel, page, "Auto Download");
        row = 0;
        chk_auto_download_enabled =
            add_check_box(auto_group.box, auto_group.grid, row, "Enable Automatic Download",
                          "Periodically checks for new documents and downloads them "
                          "automatically. This feature only works while the program is running.",
                          s.auto_download_enabled);
        chk_auto_download_enabled->Bind(wxEVT_CHECKBOX, &SettingsDialog::on_chk_auto_download,
                                        this);
        // The indents mirror the rules in _update_port_controls: 20 for what needs automatic
        // download, 40 for what needs the notification server as well.
        interval_ctrl = add_spin_row(
            auto_group.box, auto_group.grid, row, "Download/Sync Interval (min, min. value):",
            "Sets the minimum time interval in minutes between automatic downloads.", 20,
            ConfigLimits::MIN_INTERVAL_MINUTES, ConfigLimits::MAX_INTERVAL_MINUTES,
            s.auto_download_interval_minutes, interval_lbl);
        // Nested in the automatic download group, so hiding that group hides these rows too,
        // whatever their own flag says.
        if (ui.show_scan_notification_server_ui) {
            chk_server = add_check_box(
                auto_group.box, auto_group.grid, row, "Use scan completion notification",
                "Enables a local server to receive scan completion notifications.",
                s.enable_scan_notification_server, 20);
            chk_server->Bind(wxEVT_CHECKBOX, &SettingsDialog::on_chk_server, this);
            port_ctrl = add_spin_row(
                auto_group.box, auto_group.grid, row, "Local Notification Server Port:",
                "Sets the port for the local server to receive scan notifications.", 40,
                ConfigLimits::MIN_PORT, ConfigLimits::MAX_PORT, s.http_server_port, port_lbl);
            chk_ip_filter = add_check_box(
                auto_group.box, auto_group.grid, row, "Enable Notification Server IP Filtering",
                "Only allow notifications from the registered printer IP.",
                s.enable_notification_server_ip_filtering, 40);
        }
        finish_grid(auto_group.grid);
    }

    // The [[watch]] boxes are the command line's: shown here, edited in the file.
    if (!app_config_.watches.empty()) {
        Group watched = add_group(panel, page, "Watched Boxes");
        row = 0;
        // A few lines only: an office may watch hundreds, and the dialog must fit the screen.
        constexpr std::size_t SHOWN = 5;
        const auto& boxes = app_config_.watches;
        for (std::size_t i = 0; i < std::min(boxes.size(), SHOWN); ++i) {
            const WatchConfig& w = boxes[i];
            // Box names and folders are free text: without the escaping, a folder called "R&D"
            // would lose its "&" to a mnemonic.
            auto* line = new wxStaticText(
                watched.box, wxID_ANY,
                wxControl::EscapeMnemonics(
                    wxs(tr("'{box}' on {device}: {folder}", fmt::arg("box", w.box),
                           fmt::arg("device", w.device), fmt::arg("folder", w.download_folder)))));
            watched.grid->Add(line, wxGBPosition(row++, 0), wxGBSpan(1, 2));
        }
        // With 8 watched boxes, five are listed and this line says "... and 3 more".
        if (boxes.size() > SHOWN) {
            auto* more = new wxStaticText(
                watched.box, wxID_ANY,
                wxs(tr("... and {count} more (pellora-cli status lists every box).",
                       fmt::arg("count", boxes.size() - SHOWN))));
            watched.grid->Add(more, wxGBPosition(row++, 0), wxGBSpan(1, 2));
        }
        watched_note_lbl = new wxStaticText(watched.box, wxID_ANY,
                                            wxs(_("These boxes are served by pellora-cli watch.")));
        watched.grid->Add(watched_note_lbl, wxGBPosition(row++, 0), wxGBSpan(1, 2));
        finish_grid(watched.grid);
    }

    Group logs = add_group(panel, page, "Logs & Support");
    row = 0;
    chk_log_to_file =
        add_check_box(logs.box, logs.grid, row, "Enable File Logging",
                      "Logging changes will take effect after restart.", s.log_to_file);
    btn_export_logs = new wxButton(logs.box, wxID_ANY, wxs(_("Export Logs as ZIP...")));
    btn_export_logs->Bind(wxEVT_BUTTON, &SettingsDialog::_handle_export_logs_zip, this);
    // A row sizer of its own carries the left indent of 20, while the button fills the rest of
    // both columns.
    auto* export_row = new wxBoxSizer(wxHORIZONTAL);
    export_row->Add(btn_export_logs, 1, wxLEFT | wxEXPAND, 20);
    logs.grid->Add(export_row, wxGBPosition(row++, 0), wxGBSpan(1, 2), wxEXPAND);
    btn_history = new wxButton(logs.box, wxID_ANY, wxs(_("Download History...")));
    btn_history->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        HistoryDialog dialog(this, history_file(), get_logger(), download_again);
        dialog.ShowModal();
    });
    auto* history_row = new wxBoxSizer(wxHORIZONTAL);
    history_row->Add(btn_history, 1, wxLEFT | wxEXPAND, 20);
    logs.grid->Add(history_row, wxGBPosition(row++, 0), wxGBSpan(1, 2), wxEXPAND);
    finish_grid(logs.grid);

    // Set when the groups are complete; fit_to_display then measures the panel through this sizer.
    panel->SetSizer(page);

    auto* buttons = new wxStdDialogButtonSizer();
    auto* ok = new wxButton(this, wxID_OK, wxs(_("OK")));
    ok->SetDefault();
    // Bound to the button itself, so on_ok runs before the event reaches the dialog's own handling
    // of wxID_OK and can stop it there.
    ok->Bind(wxEVT_BUTTON, &SettingsDialog::on_ok, this);
    buttons->AddButton(ok);
    buttons->AddButton(new wxButton(this, wxID_CANCEL, wxs(_("Cancel"))));
    buttons->Realize();

    auto* top = new wxBoxSizer(wxVERTICAL);
    // The panel has the proportion 1 and takes up any change in height; the button row keeps its
    // own height and stays visible.
    top->Add(panel, 1, wxEXPAND);
    top->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 10);
    SetSizer(top);
}

// Sizes the dialog in two passes: first as large as the whole content asks for, then cut to the
// display's working area, with the panel's minimum lowered so that it can scroll.
void SettingsDialog::fit_to_display() {
    // The whole content's size first, then no more than the display's working area (the
    // taskbar's side left out), with room for the scroll bar when the height was cut.
    panel_->SetMinSize(wxDefaultSize);
    // A scrolled window asks for little room by itself. The full content size as its minimum makes
    // Fit below count every group.
    panel_->SetMinSize(panel_->GetBestVirtualSize());
    Fit();
    // The parent's display is asked for, because the dialog itself has not been placed yet;
    // without a parent it has to answer for itself.
    const int display = wxDisplay::GetFromWindow(GetParent() != nullptr ? GetParent() : this);
    // A window that is on no display gives wxNOT_FOUND; the first display stands in for it.
    const wxRect area =
        wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea();
    wxSize size = GetSize();
    // Content 900 high on an area of 700 becomes 700 high and wider by one scroll bar, which would
    // otherwise cover part of the groups.
    if (size.y > area.height) {
        size.y = area.height;
        size.x += wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this);
    }
    size.x = std::min(size.x, area.width);
    // Replaces the full-content minimum set above; left in place, it would keep the sizer from
    // making the panel lower than its content.
    panel_->SetMinSize(wxSize(-1, FromDIP(120)));
    // The minimum is capped by the size just worked out, so that on a very small display it does
    // not push the dialog beyond the working area.
    SetMinSize(wxSize(std::min(size.x, FromDIP(300)), std::min(size.y, FromDIP(240))));
    SetSize(size);
    // Sets the scroll range from the content's size, now that the panel's visible size may be
    // smaller.
    panel_->FitInside();
    Layout();
}

// The state as it stands in the dialog: the check box where there is one, else the stored setting.
bool SettingsDialog::auto_download_on() const {
    return chk_auto_download_enabled != nullptr ? chk_auto_download_enabled->GetValue()
                                                : app_config_.settings.auto_download_enabled;
}

// Tells of the server option alone. It can be true while automatic download is off, so
// _update_port_controls combines the two.
bool SettingsDialog::server_on() const {
    return chk_server != nullptr ? chk_server->GetValue()
                                 : app_config_.settings.enable_scan_notification_server;
}

// Falls back to hidden_tray_on_ and not to the stored setting, so that a yes to the tray question
// counts even where the box is hidden.
bool SettingsDialog::tray_on() const {
    return chk_tray != nullptr ? chk_tray->GetValue() : hidden_tray_on_;
}

// The template check takes a whole SettingsConfig. The two templates are filled in from the fields
// and the rest keeps its defaults, so the result is no picture of the dialog's other settings.
SettingsConfig SettingsDialog::typed_templates() const {
    SettingsConfig typed;
    typed.file_name_template = file_name_ctrl->GetValue().utf8_string();
    typed.subfolder_template = subfolder_ctrl->GetValue().utf8_string();
    return typed;
}

// Runs on each change to either template. It shows the first problem in red, or else an example
// name, then fits the label's height to the wrapped text.
void SettingsDialog::_update_name_example() {
    const SettingsConfig typed = typed_templates();
    const std::vector<std::string> problems = template_problems(typed);
    if (!problems.empty()) {
        // There is room for one problem here; on_ok lists them all.
        name_example_lbl->SetLabel(wxs(problems.front()));
        name_example_lbl->SetForegroundColour(*wxRED);
    } else {
        const ConnectionConfig& c = app_config_.connection;
        // The example uses the last box and device where they are known, so it resembles the names
        // to come; before a first connection "box" and "printer" take their place.
        const NameFields sample{"scan.pdf", c.last_box_name.empty() ? "box" : c.last_box_name,
                                c.last_ip.empty() ? "printer" : c.last_ip, std::time(nullptr), 1};
        name_example_lbl->SetLabel(
            wxs(tr("Example: {}",
                   name_example(typed.file_name_template, typed.subfolder_template, sample))));
        // The null colour takes back the red of an earlier problem and returns the label to its
        // default colour.
        name_example_lbl->SetForegroundColour(wxNullColour);
    }
    // The label's own width, not the dialog's client width, which is not known yet while the
    // controls are first made.
    name_example_lbl->Wrap(FromDIP(EXAMPLE_WIDTH_DIP));
    // A problem longer than the two lines kept for it makes the groups taller, inside the
    // scrolled area: the dialog itself keeps its size.
    const int lines = static_cast<int>(name_example_lbl->GetLabel().Freq('\n')) + 1;
    // Counted after Wrap, which breaks long text by inserting newlines: two of them make three
    // lines. Anything shorter still gets the height of two.
    const int height = example_height(name_example_lbl, std::max(2, lines));
    // Most keystrokes leave the height as it was, and the groups are then not laid out again.
    if (height != name_example_lbl->GetMinSize().y) {
        name_example_lbl->SetMinSize(wxSize(FromDIP(EXAMPLE_WIDTH_DIP), height));
        if (panel_ != nullptr) {
            // The scroll range has to follow the new height before the groups are moved, or the
            // lowest ones could not be scrolled to.
            panel_->FitInside();
            panel_->Layout();
        }
    }
    name_example_lbl->Refresh();
}

void SettingsDialog::on_ok(wxCommandEvent& event) {
    // Returning without Skip ends the event here, so the dialog stays open with the typed text
    // still in its fields.
    if (const auto problems = template_problems(typed_templates()); !problems.empty()) {
        show_message_box(join(problems, "\n\n"), _("Error"), wxOK | wxICON_ERROR, this);
        return;
    }
    event.Skip();  // the dialog's own OK handling closes it
}

// Collects the state of the dialog without changing the configuration. For a control that was not
// created the stored value goes back unchanged, so applying the result leaves hidden options as
// they were.
SettingsValues SettingsDialog::get_values() const {
    const SettingsConfig& s = app_config_.settings;
    SettingsValues v;
    // A visible control gives a value within its limits. The stored value used otherwise is fitted
    // to an int but not to those limits.
    v.interval = interval_ctrl != nullptr ? interval_ctrl->GetValue()
                                          : to_int(s.auto_download_interval_minutes);
    v.open_folder = chk_open_folder->GetValue();
    v.startup_download =
        chk_startup_download != nullptr ? chk_startup_download->GetValue() : s.download_on_startup;
    v.use_tray = tray_on();
    v.enable_sso = chk_sso != nullptr ? chk_sso->GetValue() : s.enable_sso_scan_box_name;
    // Disabled controls still count: with automatic download switched off, the server box, the
    // port and the filter report what they show.
    v.enable_server = server_on();
    v.enable_auto_download = auto_download_on();
    v.port = port_ctrl != nullptr ? port_ctrl->GetValue() : to_int(s.http_server_port);
    v.enable_ip_filtering = chk_ip_filter != nullptr ? chk_ip_filter->GetValue()
                                                     : s.enable_notification_server_ip_filtering;
    v.log_to_file = chk_log_to_file->GetValue();
    v.notif_minimized = chk_notif_minimized != nullptr ? chk_notif_minimized->GetValue()
                                                       : s.show_notifications_while_minimized;
    v.file_name_template = file_name_ctrl->GetValue().utf8_string();
    v.subfolder_template = subfolder_ctrl->GetValue().utf8_string();
    v.unzip_archives = chk_unzip->GetValue();
    // Goes with the list and the secrets, and tells the caller whether the hand-off dialog was
    // accepted at least once.
    v.after_download_changed = after_download_.changed;
    v.after_download = after_download_.actions;
    v.handoff_secrets = after_download_.secrets;
    return v;
}

// Enables controls on two levels: the interval and the server box follow automatic download, the
// port and the IP filter need the server as well. With automatic download on and the server off,
// the interval can be edited and the port cannot. Values are left alone, so switching back on
// brings the earlier choice back.
void SettingsDialog::_update_port_controls() {
    const bool auto_on = auto_download_on();
    const bool port_on = auto_on && server_on();
    // The list names wxWindow* because the controls are of different classes; those hidden by the
    // UI flags are null and skipped.
    for (wxWindow* control :
         std::initializer_list<wxWindow*>{interval_ctrl, interval_lbl, chk_server}) {
        if (control != nullptr) {
            control->Enable(auto_on);
        }
    }
    for (wxWindow* control : std::initializer_list<wxWindow*>{port_ctrl, port_lbl, chk_ip_filter}) {
        if (control != nullptr) {
            control->Enable(port_on);
        }
    }
    if (chk_notif_minimized != nullptr) {
        chk_notif_minimized->Enable(tray_on());
    }
}

void SettingsDialog::on_chk_tray(wxCommandEvent& event) {
    _update_port_controls();
    event.Skip();
}

// Asks about the tray when the box has just been ticked; clearing it only updates the dependent
// controls.
void SettingsDialog::on_chk_auto_download(wxCommandEvent& event) {
    _update_port_controls();
    if (chk_auto_download_enabled->GetValue()) {
        _prompt_tray_icon_if_needed();
    }
    event.Skip();
}

// Ticking the box leads through the firewall warning and then the tray question. Turning the
// warning down undoes the tick and leaves the tray question out.
void SettingsDialog::on_chk_server(wxCommandEvent& event) {
    _update_port_controls();
    if (chk_server->GetValue()) {
        if (app_config_.settings.show_immediate_download_warning) {
            WarningDialog warning(this, _("Scan Completion Notification Warning"),
                                  _("To ensure smooth operation of the scan completion "
                                    "notification feature, you may need to configure Windows "
                                    "Firewall settings and add exceptions to your antivirus "
                                    "program."));
            if (warning.ShowModal() != wxID_OK) {
                // SetValue sends no check box event, so the dependent controls must be updated by
                // hand after it.
                chk_server->SetValue(false);
                _update_port_controls();
                event.Skip();
                return;
            }
            // Reached after OK alone: a "don't show again" ticked before cancelling the warning is
            // not kept.
            if (warning.get_dont_show_again()) {
                // Straight into the live configuration: the user's answer to the warning stands
                // even when these settings are cancelled, and the next save writes it.
                app_config_.settings.show_immediate_download_warning = false;
            }
        }
        _prompt_tray_icon_if_needed();
    }
    event.Skip();
}

// Offers the tray icon to a user who has just switched on something that needs the program
// running. After a yes tray_on is true, so later calls return at once; after a no the question
// comes again the next time.
void SettingsDialog::_prompt_tray_icon_if_needed() {
    if (tray_on()) {
        return;
    }
    const int answer = show_message_box(
        _("Automatic download works best when the application runs in the background using the "
          "tray icon. Do you want to enable the tray icon?"),
        _("Enable Tray Icon?"), wxYES_NO | wxICON_QUESTION, this);
    if (answer != wxID_YES) {
        return;
    }
    if (chk_tray != nullptr) {
        chk_tray->SetValue(true);
    } else {
        // With the box hidden, the flag carries the answer to get_values through tray_on.
        hidden_tray_on_ = true;
    }
    // SetValue raised no event, so the box for notifications while minimized is enabled here.
    _update_port_controls();
}

// Lists the log files twice: once to find out whether an export makes sense before asking for a
// path, and again just before writing. Listing and writing may both throw, so each stands in a try
// block that ends in show_failure.
void SettingsDialog::_handle_export_logs_zip(wxCommandEvent& /*event*/) {
    const fs::path log_file = utf8_to_path(app_config_.config.log_file_path);
    auto show_not_found = [this] {
        show_message_box(_("Log directory not found."), _("Error"), wxOK | wxICON_ERROR, this);
    };
    auto show_failure = [this](const std::string& reason) {
        get_logger()->error("Failed to export logs: {}", reason);
        show_message_box(tr("Failed to export logs:\n{e}", fmt::arg("e", reason)), _("Error"),
                         wxOK | wxICON_ERROR, this);
    };

    try {
        const std::optional<std::vector<fs::path>> files = collect_log_files(log_file);
        // No list at all is reported as a missing directory, an empty list as nothing to export.
        // With logging off, both end in the message below that says so. The stored setting
        // decides, not the check box, since a change to logging waits for a restart.
        if (!files && app_config_.settings.log_to_file) {
            show_not_found();
            return;
        }
        // Said before a path is asked for: with nothing to export there is nothing to save.
        if (!files || files->empty()) {
            show_message_box(app_config_.settings.log_to_file
                                 ? _("There are no log files to export.")
                                 : _("File logging is turned off, so there are no log files "
                                     "to export."),
                             _("Error"), wxOK | wxICON_ERROR, this);
            return;
        }
    } catch (const std::exception& e) {
        show_failure(e.what());
        return;
    }

    // The filter stays English: the catalogue has no entry for it.
    wxFileDialog dialog(this, wxs(_("Save Logs Export")), wxEmptyString,
                        wxs(suggested_log_archive_name(std::time(nullptr))),
                        "ZIP files (*.zip)|*.zip", wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    // Cancelling the save dialog ends the export without a message; nothing has been written by
    // then.
    if (dialog.ShowModal() != wxID_OK) {
        return;
    }
    // Kept as UTF-8 because the same string becomes the archive's path and appears in the closing
    // message.
    const std::string zip_path = utf8(dialog.GetPath());

    try {
        // Listed again: the log may have rotated while the save dialog was open.
        const std::optional<std::vector<fs::path>> files = collect_log_files(log_file);
        if (!files) {
            show_not_found();
            return;
        }
        write_log_archive(utf8_to_path(zip_path), *files);
    } catch (const std::exception& e) {
        show_failure(e.what());
        return;
    }
    // Reached only when write_log_archive returned without throwing.
    show_message_box(tr("Logs exported successfully to:\n{path}", fmt::arg("path", zip_path)),
                     _("Success"), wxOK | wxICON_INFORMATION, this);
}

}  // namespace pellora
