#include "app/main_window.h"

#include <algorithm>
#include <climits>
#include <filesystem>

#include <wx/app.h>
#include <wx/artprov.h>
#include <wx/dirdlg.h>
#include <wx/gbsizer.h>
#include <wx/image.h>
#include <wx/msgdlg.h>
#include <wx/tooltip.h>

#include "app/dialogs.h"
#include "app/digit_validator.h"
#include "app/message_box.h"
#include "app/native_controls.h"
#include "app/printer_search_dialog.h"
#include "app/program_art.h"
#include "app/toast.h"
#include "config/pin_protection.h"
#include "config/startup.h"
#include "download/file_names.h"
#include "download/name_template.h"
#include "i18n/translation_v2.h"
#include "server/auth_token.h"
#include "support/fs_util.h"
#include "support/platform/file_manager.h"
#include "support/utils.h"

namespace fs = std::filesystem;

namespace pellora {

namespace {

// Runs its call once, when it fires, and deletes itself.
class OneShot : public wxTimer {
  public:
    // Must be created with new, since Notify deletes the object. Nobody keeps a pointer to it, so
    // a started call cannot be cancelled; the call has to check for itself whether it is still
    // wanted.
    explicit OneShot(std::function<void()> call) : call_(std::move(call)) {}
    void Notify() override {
        // The call runs before the delete because it is a member of this object; nothing may touch
        // the timer after the delete.
        call_();
        delete this;
    }

  private:
    std::function<void()> call_;
};

// An image on a button; without the image the button keeps working without it. On a labelled
// button image and label sit together.
void set_image(wxButton* button, const wxBitmapBundle& image, bool margins) {
    if (button->GetLabel().empty()) {
        button->SetBitmap(image);
        return;
    }
    set_image_beside_label(button, image);
    if (margins && toolkit_pairs_image_and_label()) {
        button->SetBitmapMargins(8, 0);
    }
}

void set_art(wxButton* button, const wxArtID& id, int size, bool margins = true) {
    set_image(button, wxArtProvider::GetBitmapBundle(id, wxART_BUTTON, wxSize(size, size)),
              margins);
}

// The stock art where the toolkit draws it, else the program's own image of the same thing.
void set_art(wxButton* button, const wxArtID& id, ProgramArt own, bool margins = true) {
    if (toolkit_draws_button_glyphs()) {
        set_art(button, id, 16, margins);
    } else {
        set_image(button, program_art(own), margins);
    }
}

// A header button: its emoji label where the toolkit draws it, else the program's own image.
wxButton* glyph_button(wxWindow* parent, const char* glyph, ProgramArt own) {
    const bool glyphs = toolkit_draws_button_glyphs();
    // Exact fit: GTK's padding would otherwise leave a 32-pixel button no room for its label.
    auto* button = new wxButton(parent, wxID_ANY, glyphs ? wxString::FromUTF8(glyph) : wxString(),
                                wxDefaultPosition, parent->FromDIP(wxSize(32, 32)), wxBU_EXACTFIT);
    if (!glyphs) {
        set_image(button, program_art(own), false);
    }
    return button;
}

// A path in a one-line field, scrolled to its end: the end names the folder, where the start
// is the same for most of them.
void show_path_end(wxTextCtrl* field, const wxString& path) {
    field->ChangeValue(path);
    field->SetInsertionPointEnd();
    field->ShowPosition(field->GetLastPosition());
}

}  // namespace

VADivaRuveraApp::VADivaRuveraApp(wxWindow* parent, const std::string& title, bool from_startup,
                                 Logger logger, const std::string& config_file,
                                 std::unique_ptr<CredentialStore> credential_store)
    : wxFrame(parent, wxID_ANY, wxs(title)),
      config_path(config_file),
      started_from_startup(from_startup),
      http_request_timer(this),
      config_save_timer(this),
      auto_download_timer(this),
      logger_(std::move(logger)),
      credential_store_(credential_store ? std::move(credential_store)
                                         : make_system_credential_store()),
      pin_saver_(std::make_unique<PinSaver>(credential_store_, logger_)) {
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) {
        wxInitAllImageHandlers();
    }
    logger_->debug("Main window construction started.");

    PreparedConfiguration prepared = prepare_configuration(config_path, logger_);
    config_manager = std::move(prepared.manager);
    app_config = std::move(prepared.config);
    download_folder_ = prepared.download_folder;
    show_minimize_balloon = prepared.show_minimize_balloon;
    Session::Options options;
    options.credentials = credential_store_;
    options.server_logger = get_logger("http_server");
    session = std::make_unique<Session>(*this, dispatcher, app_config,
                                        prepared.auto_download_status_on, logger_, options);
    // Temporary files of transfers cut short by a crash or power loss; the folder may be on a
    // slow share, so it is swept off the GUI thread.
    background_threads().start([folder = download_folder_, logger = logger_] {
        remove_stale_partial_files(folder, std::chrono::hours(24), logger);
    });

    logger_->debug("Creating UI...");
    _create_ui();
    logger_->debug("UI created.");
    logger_->debug("Binding events...");
    _bind_events();
    logger_->debug("Events bound.");
    logger_->debug("Applying config to UI...");
    _apply_config_to_ui();
    logger_->debug("Config applied to UI.");

    _sync_auto_download_feature_state();
    _update_controls_state();

    panel->Fit();
    // In the display's own pixels (FromDIP), and never below what the controls need at its
    // scale: at 150 % a size of 96 DPI would cut the rows off.
    const wxSize least = ClientToWindowSize(panel->GetBestSize());
    SetMinSize(wxSize(std::max(FromDIP(400), least.x), std::max(FromDIP(400), least.y)));
    SetSize(wxSize(std::max(FromDIP(480), least.x), std::max(FromDIP(400), least.y)));
    Centre();

    // Started with "--startup" and the tray option, the window would live in the tray; until a
    // tray icon exists to bring it back from, it shows, so the program is never out of reach.
    // The tray icon hides it once it exists.
    Show();
    Bind(wxEVT_CLOSE_WINDOW, &VADivaRuveraApp::on_close_window, this);

    logger_->debug("Scheduling startup key sync.");
    defer([this] { sync_startup_key(); }, std::chrono::milliseconds(Config::STARTUP_SYNC_DELAY_MS));
    logger_->debug("Startup key sync scheduled.");

    _ensure_auth_token_exists();

    logger_->info("{}", _("Scheduling timer updates."));
    // In this order, once the window is fully built.
    defer([this] { update_auto_download_timer(); });
    defer([this] { _run_initial_check_on_start(); });
    defer([this] { update_tray_icon_state(); });
    defer([this] { _update_http_server_state(); });
    // Templates the file holds that cannot be used: said once; the checks use the defaults.
    if (const auto problems = template_problems(app_config.settings); !problems.empty()) {
        logger_->error("{}", join(problems, " "));
        defer([this, problems] {
            show_message_box(join(problems, "\n\n"), _("Error"), wxOK | wxICON_ERROR, this);
        });
    }
    logger_->info("{}", _("Timer updates scheduled."));
    logger_->debug("Main window construction finished.");
}

VADivaRuveraApp::~VADivaRuveraApp() {
    owner_.end();
    session->shutdown(std::chrono::seconds(2));
    if (wx_log_handler) {
        remove_root_sink(wx_log_handler);
    }
    // The controls go first, while the timers and the state their handlers use still exist
    // (a field losing the focus during destruction still sends its event).
    DestroyChildren();
}

void VADivaRuveraApp::defer(std::function<void()> call, std::chrono::milliseconds delay) {
    std::function<void()> guarded = owner_.bind(std::move(call));
    if (delay <= std::chrono::milliseconds::zero()) {
        // Queued on the application, not on this frame: from another thread the frame may be
        // destroyed while the call waits.
        dispatcher->post(std::move(guarded));
        return;
    }
    const int ms = static_cast<int>(std::min<std::int64_t>(delay.count(), INT_MAX));
    auto start = [guarded = std::move(guarded), ms] { (new OneShot(guarded))->StartOnce(ms); };
    if (wxThread::IsMain()) {
        start();
    } else {
        dispatcher->post(std::move(start));  // a timer starts on the GUI thread only
    }
}

void VADivaRuveraApp::_create_ui() {
    panel = new wxPanel(this);
    main_sizer = new wxBoxSizer(wxVERTICAL);

    // Header
    auto* header = new wxBoxSizer(wxHORIZONTAL);
    auto* title = new wxStaticText(panel, wxID_ANY, Config::APP_NAME);
    set_font(title, 14, true);
    header->Add(title, 0, wxLEFT | wxALIGN_CENTER_VERTICAL, 15);
    auto* version = new wxStaticText(panel, wxID_ANY, wxs("v" + Config::APP_VERSION));
    set_font(version, 9);
    version->SetForegroundColour(wxColour(120, 120, 120));
    header->Add(version, 0, wxALIGN_BOTTOM | wxLEFT | wxBOTTOM, 5);
    header->AddStretchSpacer();
    settings_btn = glyph_button(panel, "\u2699\uFE0F", ProgramArt::Settings);
    settings_btn->SetToolTip(wxs(_("Settings")));
    header->Add(settings_btn, 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, 5);
    about_btn = glyph_button(panel, "\u2139\uFE0F", ProgramArt::About);
    about_btn->SetToolTip(wxs(_("Information")));
    header->Add(about_btn, 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, 15);
    main_sizer->Add(header, 0, wxEXPAND | wxTOP | wxBOTTOM, 10);

    // Input form
    auto* form = new wxGridBagSizer(10, 10);
    auto label = [&](const char* text, int row) {
        auto* l = new wxStaticText(panel, wxID_ANY, wxs(_(text)));
        form->Add(l, wxGBPosition(row, 0), wxDefaultSpan, wxALIGN_CENTER_VERTICAL);
        return l;
    };
    lbl_ip = label("Device (IP/Hostname):", 0);
    auto* ip_row = new wxBoxSizer(wxHORIZONTAL);
    ip_text_ctrl = new wxTextCtrl(panel, wxID_ANY);
    ip_text_ctrl->SetHint(wxs(_("ip_placeholder", "Enter the device IP or hostname.")));
    ip_text_ctrl->SetToolTip(wxs(_("Enter the IP address or hostname of the device.")));
    ip_row->Add(ip_text_ctrl, 1, wxALIGN_CENTER_VERTICAL);
    if (app_config.config.show_device_search_ui) {
        search_printer_btn = new wxButton(panel, wxID_ANY, wxs(_("Search")));
        search_printer_btn->SetToolTip(wxs(_("Search devices")));
        set_art(search_printer_btn, wxART_FIND, ProgramArt::Search);
        ip_row->Add(search_printer_btn, 0, wxLEFT | wxALIGN_CENTER_VERTICAL, 5);
    }
    form->Add(ip_row, wxGBPosition(0, 1), wxDefaultSpan, wxEXPAND);

    lbl_box_name = label("Scan Box Name:", 1);
    scan_box_name_text_ctrl = new wxTextCtrl(panel, wxID_ANY);
    scan_box_name_text_ctrl->SetHint(
        wxs(_("scan_box_name_placeholder", "Enter the scan box name.")));
    scan_box_name_text_ctrl->SetToolTip(
        wxs(_("Enter the name of the Scan Box on the device.") + "\n" +
            _("Note: Delete Scan Box is managed on the device panel, or contact your "
              "administrator.")));
    form->Add(scan_box_name_text_ctrl, wxGBPosition(1, 1), wxDefaultSpan, wxEXPAND);

    lbl_pin = label("PIN:", 2);
    auto* pin_row = new wxBoxSizer(wxHORIZONTAL);
    pin_text_ctrl = new wxTextCtrl(panel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                                   wxTE_PASSWORD, DigitOnlyValidator());
    pin_text_ctrl->SetHint(wxs(app_config.config.enforce_pin_validation
                                   ? _("PIN (Numeric):")
                                   : _("PIN (Numeric, if needed)")));
    auto* pin_tip =
        new wxToolTip(wxs(_("Enter the PIN code for the Scan Box.") + "\n" +
                          _("Note: PIN changes are managed on the device panel, or contact your "
                            "administrator.")));
#ifdef __WXMSW__
    wxToolTip::SetMaxWidth(300);  // a Windows-only setting of wx
#endif
    pin_text_ctrl->SetToolTip(pin_tip);
    pin_row->Add(pin_text_ctrl, 1, wxALIGN_CENTER_VERTICAL);
    register_box_btn = new wxButton(panel, wxID_ANY, wxs(_("Register")));
    register_box_btn->SetToolTip(wxs(_("Register a new Scan Box on the device.")));
    set_art(register_box_btn, wxART_ADD_BOOKMARK, 16);
    pin_row->Add(register_box_btn, 0, wxLEFT | wxALIGN_CENTER_VERTICAL, 5);
    form->Add(pin_row, wxGBPosition(2, 1), wxDefaultSpan, wxEXPAND);

    lbl_folder = label("Download Folder:", 3);
    auto* folder_row = new wxBoxSizer(wxHORIZONTAL);
    download_folder_text =
        new wxTextCtrl(panel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
    show_path_end(download_folder_text, wxs(download_folder_));
    // Laid out again (a wider window, the first layout), the field keeps its end in view.
    download_folder_text->Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        event.Skip();
        defer([this] {
            download_folder_text->ShowPosition(download_folder_text->GetLastPosition());
        });
    });
    download_folder_text->SetToolTip(wxs(_("Currently selected folder for downloaded files.")));
    folder_row->Add(download_folder_text, 1, wxALIGN_CENTER_VERTICAL);
    change_folder_button = new wxButton(panel, wxID_ANY, "...", wxDefaultPosition,
                                        FromDIP(wxSize(32, -1)), wxBU_EXACTFIT);
    change_folder_button->SetToolTip(wxs(_("Change the download folder.")));
    folder_row->Add(change_folder_button, 0, wxLEFT | wxALIGN_CENTER_VERTICAL, 5);
    open_download_folder_button = new wxButton(panel, wxID_ANY, "", wxDefaultPosition,
                                               FromDIP(wxSize(32, -1)), wxBU_EXACTFIT);
    set_art(open_download_folder_button, wxART_FOLDER_OPEN, ProgramArt::FolderOpen, false);
    open_download_folder_button->SetToolTip(wxs(_("Open the download folder in File Explorer.")));
    folder_row->Add(open_download_folder_button, 0, wxLEFT | wxALIGN_CENTER_VERTICAL, 5);
    form->Add(folder_row, wxGBPosition(3, 1), wxDefaultSpan, wxEXPAND);
    form->AddGrowableCol(1);
    main_sizer->Add(form, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 15);

    // Actions
    auto* actions = new wxBoxSizer(wxHORIZONTAL);
    start_btn = new wxButton(panel, wxID_ANY, wxs(_("Start Auto Download")), wxDefaultPosition,
                             FromDIP(wxSize(-1, 45)));
    start_btn->SetToolTip(wxs(_("Enable or disable automatic download.")));
    set_art(start_btn, wxART_GO_FORWARD, 24, false);
    manual_btn = new wxButton(panel, wxID_ANY, wxs(_("Download Now")), wxDefaultPosition,
                              FromDIP(wxSize(-1, 45)));
    manual_btn->SetToolTip(wxs(_("Immediately check and download documents now.")));
    set_art(manual_btn, wxART_REDO, 24, false);
    for (wxButton* b : {start_btn, manual_btn}) {
        set_font(b, 0, true);
    }
    actions->Add(start_btn, 1, wxEXPAND | wxRIGHT, 10);
    actions->Add(manual_btn, 1, wxEXPAND);
    main_sizer->Add(actions, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 15);

    // Status
    auto* status = new wxBoxSizer(wxHORIZONTAL);
    status_led = new wxStaticText(panel, wxID_ANY, wxString::FromUTF8("\u25CF"));
    set_font(status_led, 14);
    status_led->SetForegroundColour(wxColour(255, 0, 0));
    status->Add(status_led, 0, wxLEFT | wxALIGN_CENTER_VERTICAL, 15);
    status_label = new wxStaticText(panel, wxID_ANY, wxs(_("Auto Download: Stopped")));
    status_label->SetForegroundColour(wxColour(128, 128, 128));
    status->Add(status_label, 0, wxLEFT | wxALIGN_CENTER_VERTICAL, 5);
    activity_indicator = new wxActivityIndicator(panel);
    status->Add(activity_indicator, 0, wxLEFT | wxALIGN_CENTER_VERTICAL, 10);
    activity_indicator->Hide();
    progress_label = new wxStaticText(panel, wxID_ANY, "");
    status->Add(progress_label, 1, wxLEFT | wxALIGN_CENTER_VERTICAL, 10);
    progress_label->Hide();
    main_sizer->Add(status, 0, wxEXPAND | wxBOTTOM, 5);

    // Log view
    log_ctrl = new WrappingTextView(panel, wxID_ANY);
    log_ctrl->SetBackgroundColour(wxColour(30, 30, 30));
    log_ctrl->SetDefaultStyle(wxTextAttr(wxColour(230, 230, 230), wxColour(30, 30, 30)));
    log_ctrl->SetMinSize(FromDIP(wxSize(-1, 150)));
    main_sizer->Add(log_ctrl, 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 15);

    panel->SetSizer(main_sizer);
    _attach_log_view();
}

void VADivaRuveraApp::_attach_log_view() {
    wx_log_handler = std::make_shared<WxLogHandler>(
        log_ctrl, std::make_shared<OwnerBoundDispatcher>(dispatcher, owner_));
    const LogLevel ui_level = ui_sink_level(app_config.config.ui_log_level);
    if (ui_level < root_level()) {
        set_root_level(ui_level);
    }
    wx_log_handler->set_level(ui_level);
    add_root_sink(wx_log_handler);
    logger_->info("{}", _("Application started."));
}

void VADivaRuveraApp::_bind_events() {
    settings_btn->Bind(wxEVT_BUTTON, &VADivaRuveraApp::on_open_settings, this);
    about_btn->Bind(wxEVT_BUTTON, &VADivaRuveraApp::on_open_about, this);
    if (search_printer_btn != nullptr) {
        search_printer_btn->Bind(wxEVT_BUTTON, &VADivaRuveraApp::on_search_printer, this);
    }
    register_box_btn->Bind(wxEVT_BUTTON, &VADivaRuveraApp::on_create_box, this);
    start_btn->Bind(wxEVT_BUTTON, &VADivaRuveraApp::on_toggle_download, this);
    manual_btn->Bind(wxEVT_BUTTON, &VADivaRuveraApp::on_manual_download, this);
    change_folder_button->Bind(wxEVT_BUTTON, &VADivaRuveraApp::on_change_folder, this);
    open_download_folder_button->Bind(wxEVT_BUTTON,
                                      [this](wxCommandEvent& e) { on_open_download_folder(&e); });
    // The fields are taken over when they lose the focus, not on each keystroke, so a half-typed
    // address or PIN is not stored while the user is still typing.
    for (wxTextCtrl* field : {ip_text_ctrl, scan_box_name_text_ctrl, pin_text_ctrl}) {
        field->Bind(wxEVT_KILL_FOCUS, &VADivaRuveraApp::on_config_change, this);
    }
    // All three timers send their events to this frame; the timer's id is what leads each event to
    // its own handler. Without the id, every handler would match every timer.
    Bind(
        wxEVT_TIMER, [this](wxTimerEvent& e) { on_save_config_timer(&e); },
        config_save_timer.GetId());
    Bind(wxEVT_TIMER, &VADivaRuveraApp::on_auto_download_timer, this, auto_download_timer.GetId());
    Bind(wxEVT_TIMER, &VADivaRuveraApp::on_http_request_timer, this, http_request_timer.GetId());
}

void VADivaRuveraApp::_apply_config_to_ui() {
    ip_text_ctrl->ChangeValue(wxs(app_config.connection.last_ip));
    scan_box_name_text_ctrl->ChangeValue(wxs(app_config.connection.last_box_name));
    const PinRestoreResult restored = restore_pin(app_config, *credential_store_, logger_);
    pin_text_ctrl->ChangeValue(wxs(restored.pin));
    if (!restored.store_error) {
        pin_saver_->assume_stored(app_config, app_config.connection.last_ip,
                                  app_config.connection.last_box_name, restored.pin);
    }
    if (restored.store_error) {
        show_message_box(tpl_format(_("Could not load PIN from system credential store:\n{e}"),
                                    fmt::arg("e", *restored.store_error)),
                         _("Keyring Error"), wxOK | wxICON_ERROR, this);
    }
    show_path_end(download_folder_text, wxs(download_folder_));

    settings_btn->Show(app_config.config.show_settings_ui);
    about_btn->Show(app_config.config.show_about_ui);
    start_btn->Show(app_config.config.show_auto_download_ui &&
                    app_config.settings.auto_download_enabled);
    _update_auto_download_display();
}

// The Start/Stop label and the status lamp follow the service state.
void VADivaRuveraApp::_update_auto_download_display() {
    if (app_config.config.show_auto_download_ui) {
        if (auto_download_status_on()) {
            start_btn->SetLabel(wxs(_("Stop Auto Download")));
            refit_image_beside_label(start_btn);
            status_led->SetForegroundColour(wxColour(0, 255, 0));
            status_label->SetLabel(wxs(_("Auto Download: Running")));
            status_label->SetForegroundColour(wxNullColour);
            status_led->Show();
            status_label->Show();
        } else {
            start_btn->SetLabel(wxs(_("Start Auto Download")));
            refit_image_beside_label(start_btn);
            status_led->SetForegroundColour(wxColour(255, 0, 0));
            status_label->SetLabel(wxs(_("Auto Download: Stopped")));
            status_label->SetForegroundColour(wxColour(128, 128, 128));
            status_led->Hide();
            status_label->Hide();
        }
    } else {
        status_led->Hide();
        status_label->Hide();
    }
    status_led->Refresh();
    panel->Layout();
}

void VADivaRuveraApp::_update_controls_state() {
    _update_controls_state_for(session->checks().busy());
}

// Locks the inputs while a check runs or auto-download is on: with auto-download on and no check
// running, they stay locked. It can be called repeatedly, as it sets every state afresh.
void VADivaRuveraApp::_update_controls_state_for(bool busy) {
    const bool locked = busy || auto_download_status_on();
    // The start button is left out of the list, since it is the way to stop a running
    // auto-download and so to end the lock.
    for (wxWindow* w : std::initializer_list<wxWindow*>{
             ip_text_ctrl, scan_box_name_text_ctrl, pin_text_ctrl, change_folder_button,
             search_printer_btn, register_box_btn, manual_btn}) {
        if (w != nullptr) {
            w->Enable(!locked);
        }
    }
    settings_btn->Enable();
    const std::string lock_tip =
        auto_download_status_on()
            ? _("Settings are locked while auto-download is active. Stop it to change.")
            : "";
    for (wxStaticText* l : {lbl_ip, lbl_box_name, lbl_pin, lbl_folder}) {
        l->SetToolTip(wxs(lock_tip));
    }
    // Writes the same label as _update_auto_download_display. Whichever runs last wins, so the
    // "Settings Locked" text stays only if this method is called second.
    if (auto_download_status_on()) {
        status_label->SetLabel(
            wxs(_("Auto Download: Running") + " (" + _("Settings Locked") + ")"));
        status_label->SetForegroundColour(wxColour(0, 128, 0));
    } else {
        status_label->SetLabel(wxs(_("Auto Download: Stopped")));
        status_label->SetForegroundColour(wxColour(128, 128, 128));
    }
    // Acts only on a change of state, so repeated calls neither restart the animation nor lay the
    // panel out again.
    if (busy && !activity_indicator->IsRunning()) {
        activity_indicator->Show();
        activity_indicator->Start();
        panel->Layout();
    } else if (!busy && activity_indicator->IsRunning()) {
        activity_indicator->Stop();
        activity_indicator->Hide();
        panel->Layout();
    }
}

void VADivaRuveraApp::on_config_change(wxFocusEvent& event) {
    if (!owner_.ended()) {
        _update_and_schedule_save();
    }
    event.Skip();
}

void VADivaRuveraApp::_update_and_schedule_save() {
    app_config.connection.last_ip = trimmed_value(ip_text_ctrl);
    app_config.connection.last_box_name = trimmed_value(scan_box_name_text_ctrl);
    pin_saver_->save(app_config, app_config.connection.last_ip, app_config.connection.last_box_name,
                     trimmed_value(pin_text_ctrl));
    app_config.settings.download_folder = download_folder_;
    is_config_dirty = true;
    config_save_timer.StartOnce(Config::CONFIG_SAVE_DEBOUNCE_MS);
}

void VADivaRuveraApp::on_save_config_timer(wxTimerEvent* /*event*/) {
    if (is_config_dirty) {
        logger_->debug("Debounced save: writing config to disk.");
        config_manager->save_config(app_config);
        is_config_dirty = false;
        pin_saver_->flush();  // the pair the file now records
    }
}

void VADivaRuveraApp::on_change_folder(wxCommandEvent&) {
    wxDirDialog dialog(this, wxs(_("Select Download Folder")), wxs(download_folder_),
                       wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
    if (dialog.ShowModal() == wxID_OK) {
        download_folder_ = utf8(dialog.GetPath());
        show_path_end(download_folder_text, wxs(download_folder_));
        _update_and_schedule_save();
    }
}

void VADivaRuveraApp::on_open_download_folder(wxCommandEvent*) {
    pellora::open_folder(download_folder_);
}

// May be called from any thread: off the GUI thread it queues itself with a copy of the text and
// returns.
void VADivaRuveraApp::show_toast(const std::string& text, int timeout, bool is_error) {
    if (!wxThread::IsMain()) {
        defer([this, text, timeout, is_error] { show_toast(text, timeout, is_error); });
        return;
    }
    // With the setting off, a toast appears only while the window is shown and not minimized. The
    // early return also leaves out the refresh below.
    if (!app_config.settings.show_notifications_while_minimized && (!IsShown() || IsIconized())) {
        return;
    }
    try {
        new ToastPopup(this, text, timeout, is_error);
    } catch (const std::exception& e) {
        logger_->debug("Failed to show toast: {}", e.what());
    }
    status_label->Refresh();
    _update_controls_state();
    main_sizer->Layout();
    panel->Layout();
    panel->Refresh();
}

std::string VADivaRuveraApp::_ensure_auth_token_exists() {
    return ensure_auth_token_exists(app_config, *config_manager, logger_);
}

// The order matters: a hidden window is shown before it is restored, and only then raised, because
// raising does nothing useful for a window that is not on the screen.
void VADivaRuveraApp::show_window() {
    if (!IsShown()) {
        Show();
    }
    if (IsIconized()) {
        Iconize(false);
    }
    Raise();
#ifdef __WXGTK__
    // wxGTK crashes asking for attention in the same turn as it shows a hidden window; once
    // the window is mapped it is safe.
    defer([this] { RequestUserAttention(); });
#else
    RequestUserAttention();
#endif
}

void VADivaRuveraApp::on_close_window(wxCloseEvent& event) {
    logger_->debug("on_close_window called.");
    if (!event.CanVeto()) {
        logger_->info("Close event cannot be vetoed. Exiting.");
        exit_app();
        return;
    }
    if (tray_icon_usable() && app_config.settings.use_tray_icon) {
        _minimize_to_tray();
        event.Veto();
        return;
    }
    // Here the window really closes (no tray, or none to hide in): a running service is
    // stopped only when the user says so.
    const bool server_running = session->notifications().is_running();
    if (auto_download_status_on() || server_running) {
        if (show_message_box(_("Auto-download is active. Are you sure you want to exit?"),
                             _("Confirm Exit"), wxYES_NO | wxICON_QUESTION | wxCENTRE,
                             this) != wxID_YES) {
            event.Veto();
            return;
        }
    }
    logger_->info("Exiting application.");
    exit_app();
}

// Asks nothing and vetoes nothing, so the session end is not held up by a dialog; exit_app still
// writes pending settings.
void VADivaRuveraApp::on_query_end_session(wxCloseEvent& event) {
    logger_->debug("on_query_end_session called. System is shutting down.");
    exit_app();
    event.Skip();
}

void VADivaRuveraApp::exit_app() {
    if (exiting_) {
        return;
    }
    exiting_ = true;
    // Gone from the screen at once, whatever the rest of the exit waits for.
    Hide();
    logger_->debug("Exiting application...");
    release_for_exit(std::chrono::seconds(2));
    owner_.end();
    Destroy();
    if (wxTheApp != nullptr) {
        wxTheApp->ExitMainLoop();
    }
}

void VADivaRuveraApp::release_for_exit(std::chrono::seconds wait) {
    if (config_save_timer.IsRunning()) {
        config_save_timer.Stop();
    }
    if (is_config_dirty) {
        logger_->info("Saving config on exit.");
        config_manager->save_config(app_config);
        is_config_dirty = false;
    }
    _stop_http_server();
    search_stop_->request_stop();
    // Stops a transfer or listing in progress and waits for it.
    if (!session->shutdown(wait)) {
        logger_->warn("Background work is still ending; the program exits without it.");
    }
    if (auto_download_timer.IsRunning()) {
        auto_download_timer.Stop();
    }
    _remove_tray_icon();
}

// --- Printer search ---

void VADivaRuveraApp::on_search_printer(wxCommandEvent&) {
    PrinterSearchDialog dialog(this);
    // The search may outlive the dialog (Cancel) and even the window; its result then goes
    // nowhere.
    PrinterSearchDialog* target = &dialog;
    start_printer_search(dispatcher, search_stop_, printer_search,
                         dialog.owner().bind([target](const std::vector<PrinterRecord>& printers) {
                             target->show_found(printers);
                         }),
                         dialog.owner().bind([target](const std::vector<PrinterRecord>& printers) {
                             target->update_printers(printers);
                         }));
    if (dialog.ShowModal() != wxID_OK) {
        return;
    }
    const std::optional<std::string> address = dialog.get_selected_address();
    if (address && !address->empty()) {
        ip_text_ctrl->SetValue(wxs(*address));
        _update_and_schedule_save();
    }
}

// --- Scan-notification server (the control lives in the core) ---

void VADivaRuveraApp::_update_http_server_state(bool force_sync) {
    session->update_notifications(force_sync);
}

void VADivaRuveraApp::_stop_http_server() {
    session->notifications().stop();
}

void VADivaRuveraApp::on_http_request_timer(wxTimerEvent&) {
    session->on_queue_timer();
}

// The timer repeats until stop_queue_timer is called, and each tick hands the service's busy state
// to the notification server. The period must fit an int in milliseconds.
void VADivaRuveraApp::start_queue_timer(std::chrono::milliseconds period) {
    http_request_timer.Start(static_cast<int>(period.count()));
}

void VADivaRuveraApp::stop_queue_timer() {
    if (http_request_timer.IsRunning()) {
        http_request_timer.Stop();
    }
}

void VADivaRuveraApp::show_server_error(const Notice& notice) {
    // Queued: the box must not hold up the start that failed, nor the check it schedules.
    defer([this, notice] { show_notice(notice); });
}

}  // namespace pellora
