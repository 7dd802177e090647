#pragma once

#include <memory>
#include <string>

#include <wx/menu.h>
#include <wx/taskbar.h>

class wxNotificationMessage;

namespace pellora {

class VADivaRuveraApp;

// The icon in the notification area while the tray option is on: a menu (show the window, open
// the download folder, exit), double-click to show the window, and the balloon whose click
// opens the last download's folder.
class MyTaskBarIcon : public wxTaskBarIcon {
  public:
    explicit MyTaskBarIcon(VADivaRuveraApp* frame);
    ~MyTaskBarIcon() override;

    // Information balloon for TRAY_BALLOON_TIMEOUT_MS. Tray balloons exist on Windows only;
    // elsewhere a desktop notification with the same title, text and time stands in, and its
    // click counts as the balloon's.
    void show_tray_message(const std::string& title, const std::string& message);

    // The context menu as the toolkit gets it; public so that tests can look at it.
    wxMenu* CreatePopupMenu() override;

    void on_show(wxCommandEvent& event);
    void on_open_download_folder_menu(wxCommandEvent& event);
    void on_exit(wxCommandEvent& event);
    void on_left_dclick(wxTaskBarIconEvent& event);
    void on_balloon_click();

    // Own ids rather than the stock ones: GTK gives a stock item its stock shortcut (Ctrl+O,
    // Ctrl+Q), which a tray menu never receives. Fixed ones rather than reserved ones: the menu
    // is deleted each time it closes, and on Windows its items free a reserved id with it.
    static constexpr int SHOW_WINDOW_ID = wxID_HIGHEST + 101;
    static constexpr int OPEN_DOWNLOAD_FOLDER_ID = wxID_HIGHEST + 102;
    static constexpr int EXIT_ID = wxID_HIGHEST + 103;
    // Balloons shown by this icon, for the once-per-installation rule's tests.
    int messages_shown = 0;

  private:
    VADivaRuveraApp* frame;
    std::unique_ptr<wxNotificationMessage> notification_;
};

}  // namespace pellora
