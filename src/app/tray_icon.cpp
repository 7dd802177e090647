/*
 * Puts an icon in the notification area and turns clicks and menu choices into calls on the main
 * window. The constructor binds the handlers once, while CreatePopupMenu builds its menu anew on
 * each call; the fixed item ids tie the two together. Messages go out as a balloon on Windows and
 * as a desktop notification elsewhere, and a click on either one ends in on_balloon_click.
 */
#include "app/tray_icon.h"

#include <wx/notifmsg.h>

#include "app/main_window.h"
#include "app/message_box.h"
#include "config/config.h"
#include "i18n/translation_v2.h"
#include "support/logging_config.h"

namespace pellora {

MyTaskBarIcon::MyTaskBarIcon(VADivaRuveraApp* main_window) : frame(main_window) {
    SetIcon(loadIcon(), wxs(Config::APP_NAME));
    Bind(wxEVT_TASKBAR_LEFT_DCLICK, &MyTaskBarIcon::on_left_dclick, this);
#ifdef __WXMSW__
    Bind(wxEVT_TASKBAR_BALLOON_CLICK, [this](wxTaskBarIconEvent&) { on_balloon_click(); });
#endif
    Bind(wxEVT_MENU, &MyTaskBarIcon::on_show, this, SHOW_WINDOW_ID);
    Bind(wxEVT_MENU, &MyTaskBarIcon::on_open_download_folder_menu, this, OPEN_DOWNLOAD_FOLDER_ID);
    Bind(wxEVT_MENU, &MyTaskBarIcon::on_exit, this, EXIT_ID);
}

// The notification's click handler captures this object, so the notification is closed before the
// icon goes. On Windows notification_ stays null.
MyTaskBarIcon::~MyTaskBarIcon() {
    if (notification_) {
        notification_->Close();
    }
}

wxMenu* MyTaskBarIcon::CreatePopupMenu() {
    // The toolkit deletes the menu it gets, so this must be a new heap object each time, not a
    // kept member.
    auto* menu = new wxMenu();
    menu->Append(SHOW_WINDOW_ID, wxs(_("Show Window")));
    menu->AppendSeparator();
    menu->Append(OPEN_DOWNLOAD_FOLDER_ID, wxs(_("Open Download Folder")));
    menu->AppendSeparator();
    menu->Append(EXIT_ID, wxs(_("Exit")));
    return menu;
}

void MyTaskBarIcon::show_tray_message(const std::string& title, const std::string& message) {
    ++messages_shown;
#ifdef __WXMSW__
    ShowBalloon(wxs(title), wxs(message), Config::TRAY_BALLOON_TIMEOUT_MS, wxICON_INFORMATION);
#else
    notification_ = std::make_unique<wxNotificationMessage>(wxs(title), wxs(message), frame,
                                                            wxICON_INFORMATION);
    notification_->Bind(wxEVT_NOTIFICATION_MESSAGE_CLICK,
                        [this](wxCommandEvent&) { on_balloon_click(); });
    // Show takes whole seconds: 2500 ms would become 2, and a value below 1000 would become 0,
    // which wxWidgets reads as no timeout.
    notification_->Show(Config::TRAY_BALLOON_TIMEOUT_MS / 1000);
#endif
}

void MyTaskBarIcon::on_show(wxCommandEvent&) {
    frame->show_window();
}

// The lambda copies the window pointer instead of capturing this, so the deferred call does not
// need the icon to exist still.
void MyTaskBarIcon::on_open_download_folder_menu(wxCommandEvent&) {
    // After the menu has closed, on the GUI thread.
    frame->defer([window = frame] { window->on_open_download_folder(nullptr); });
}

void MyTaskBarIcon::on_exit(wxCommandEvent&) {
    frame->exit_app();
}

void MyTaskBarIcon::on_left_dclick(wxTaskBarIconEvent&) {
    frame->show_window();
}

void MyTaskBarIcon::on_balloon_click() {
    get_logger()->debug("Tray notification balloon clicked.");
    frame->open_last_download_folder();
}

}  // namespace pellora
