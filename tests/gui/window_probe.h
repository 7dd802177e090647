/*
 * Lets a test read, set and call what the main window keeps private, by forwarding each call to
 * the window it refers to. A test writes `probe(window)` wherever it needs access; the object made
 * there holds one reference and no state, so each use sees the window as it is at that moment.
 * References and pointers obtained through it lead into the window or its session and must not be
 * used once the window is deleted.
 */
#pragma once
// The window tests' one way into the main window's private controls and state: each accessor
// gives the member of the same name (by reference, so a test may also set it) or calls the
// method of the same name.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/main_window.h"

namespace pellora::test {

// Reaches private members only because the main window grants this class access, so a new accessor
// belongs here and not in a test.
class WindowProbe {
  public:
    // Refers to the window without owning it; the window must outlive the probe.
    explicit WindowProbe(VADivaRuveraApp& window) : w_(window) {}

    // Controls
    wxButton*& settings_btn() { return w_.settings_btn; }
    wxButton*& about_btn() { return w_.about_btn; }
    wxStaticText*& lbl_ip() { return w_.lbl_ip; }
    wxTextCtrl*& ip_text_ctrl() { return w_.ip_text_ctrl; }
    wxButton*& search_printer_btn() { return w_.search_printer_btn; }
    wxTextCtrl*& scan_box_name_text_ctrl() { return w_.scan_box_name_text_ctrl; }
    wxTextCtrl*& pin_text_ctrl() { return w_.pin_text_ctrl; }
    wxButton*& register_box_btn() { return w_.register_box_btn; }
    wxButton*& change_folder_button() { return w_.change_folder_button; }
    wxTextCtrl*& download_folder_text() { return w_.download_folder_text; }
    wxButton*& open_download_folder_button() { return w_.open_download_folder_button; }
    wxButton*& start_btn() { return w_.start_btn; }
    wxButton*& manual_btn() { return w_.manual_btn; }
    wxStaticText*& status_led() { return w_.status_led; }
    wxStaticText*& status_label() { return w_.status_label; }
    wxActivityIndicator*& activity_indicator() { return w_.activity_indicator; }
    wxTextCtrl*& log_ctrl() { return w_.log_ctrl; }
    // The pointer is null while there is no icon, so check it before use and fetch it again after
    // the setting changes.
    MyTaskBarIcon*& tray_icon() { return w_.tray_icon; }

    // State
    AppConfiguration& app_config() { return w_.app_config; }
    std::string& download_folder() { return w_.download_folder_; }
    bool& is_config_dirty() { return w_.is_config_dirty; }
    // This accessor and the next two return addresses of objects held by the session, so they are
    // not null but need an existing session.
    CheckService* service() { return &w_.session->checks(); }
    AutoDownload* auto_download() { return &w_.session->automatic(); }
    NotificationServerControl* notification_server() { return &w_.session->notifications(); }
    wxTimer& auto_download_timer() { return w_.auto_download_timer; }
    PrinterSearch& printer_search() { return w_.printer_search; }
    const OwnerBound& owner() const { return w_.owner(); }
    // Returned by value: a test can read this state but not set it, and changes it through
    // `on_toggle_download` or the automatic download object.
    bool auto_download_status_on() const { return w_.auto_download_status_on(); }

    // Methods
    void _apply_config_to_ui() { w_._apply_config_to_ui(); }
    void _update_controls_state_for(bool busy) { w_._update_controls_state_for(busy); }
    void _update_and_schedule_save() { w_._update_and_schedule_save(); }
    void update_tray_icon_state() { w_.update_tray_icon_state(); }
    void on_toggle_download(wxCommandEvent& event) { w_.on_toggle_download(event); }
    void download_again(const HistoryEntry& entry, std::function<void(const CheckOutcome&)> done) {
        w_.download_again(entry, std::move(done));
    }
    // These defaults are the probe's own. All three arguments are passed on, so any defaults of
    // the window's method have no effect here; the same goes for `show_toast`.
    void on_check_and_download(bool is_automatic, const std::string& box_name_override = "",
                               bool is_server_triggered = false) {
        w_.on_check_and_download(is_automatic, box_name_override, is_server_triggered);
    }
    void show_toast(const std::string& text, int timeout = 3000, bool is_error = false) {
        w_.show_toast(text, timeout, is_error);
    }
    bool wait_for_pin_store(std::chrono::milliseconds timeout) {
        return w_.wait_for_pin_store(timeout);
    }

  private:
    VADivaRuveraApp& w_;
};

// Dereferences the pointer, so `window` must not be null. It is `inline` because several test
// files include this header.
inline WindowProbe probe(VADivaRuveraApp* window) {
    return WindowProbe(*window);
}

}  // namespace pellora::test
