// Shows Pellora's windows one after the other, as they are, for screenshots: the main window,
// the settings dialog, the download history and the after-download actions with the editor of
// one, in the language the configuration names. Each window, once drawn, is announced on
// standard output as "NAME X Y WIDTH HEIGHT" (its place on the screen); the next comes when a
// line arrives on standard input. scripts/screenshot drives it under Xvfb, and under Wine.
//
//   pellora_window_shots CONFIG.toml HISTORY.sqlite3
#include <wx/app.h>
#include <wx/init.h>
#include <wx/timer.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "app/background.h"
#include "app/handoff_dialogs.h"
#include "app/history_dialog.h"
#include "app/main_window.h"
#include "app/settings_dialog.h"
#include "config/startup.h"
#include "download/history.h"
#include "i18n/translation_v2.h"
#include "memory_credential_store.h"
#include "support/fs_util.h"
#include "support/logging_config.h"
#include "support/platform/system.h"
#include "window_probe.h"

namespace pellora {
namespace {

// A few documents as a week of scanning leaves them, one of them failed.
void fill_history(const std::string& file) {
    const std::unique_ptr<History> history = History::open(utf8_to_path(file), get_logger());
    if (!history) {
        return;
    }
    struct Sample {
        const char* time;
        const char* name;
        std::int64_t size;
        bool failed;
    };
    const Sample samples[] = {
        {"2026-12-28T09:14:02Z", "Invoice-2026-118.pdf", 182'344, false},
        {"2026-12-29T16:40:51Z", "Contract signed.pdf", 1'204'118, false},
        {"2026-12-30T08:02:37Z", "Receipts December.zip", 3'518'002, false},
        {"2026-12-30T11:27:09Z", "Scan 0031.jpg", 0, true},
        {"2026-12-31T07:55:13Z", "Delivery note 4471.pdf", 96'512, false},
    };
    for (const Sample& s : samples) {
        HistoryEntry e;
        e.time_utc = s.time;
        e.device = "192.168.0.10";
        e.box = "scan01";
        e.trigger = "automatic";
        e.file_name = s.name;
        if (s.failed) {
            e.outcome = HistoryOutcome::failed;
            e.failure_kind = "network";
            e.failure_text = "Timed out: the device at 192.168.0.10 did not answer for 30 seconds.";
        } else {
            e.outcome = HistoryOutcome::saved;
            e.paths = {(is_windows() ? "C:\\Users\\alex\\Documents\\Scans\\"
                                     : "/home/alex/Documents/Scans/") +
                       std::string(s.name)};
            e.size = s.size;
        }
        history->add(e);
    }
}

// Waits until `window` has been drawn, tells where it is and waits for the screenshot.
void announce(const char* name, wxWindow* window) {
    window->Raise();
    window->Refresh();
    window->Update();
    const wxDateTime until = wxDateTime::UNow() + wxTimeSpan::Milliseconds(1500);
    while (wxDateTime::UNow() < until) {
        wxTheApp->Yield(true);
        wxMilliSleep(20);
    }
    const wxRect r = window->GetScreenRect();
    std::cout << name << ' ' << r.x << ' ' << r.y << ' ' << r.width << ' ' << r.height << std::endl;
    std::string line;
    std::getline(std::cin, line);
}

int show_all(const std::string& config_path, const std::string& history_path) {
    fill_history(history_path);
    auto* window = new VADivaRuveraApp(nullptr, "Pellora", false, get_logger(), config_path,
                                       std::make_unique<test::MemoryCredentialStore>());
    window->Show();
    announce("main-window", window);

    auto* settings = new SettingsDialog(window, test::WindowProbe(*window).app_config());
    settings->Show();
    announce("settings", settings);
    settings->Destroy();

    auto* history = new HistoryDialog(window, utf8_to_path(history_path), get_logger());
    history->Show();
    announce("history", history);
    history->Destroy();

    HandoffAction copy;
    copy.name = "Archive";
    copy.kind = HandoffKind::copy_to;
    copy.folder =
        is_windows() ? "C:\\Users\\alex\\Documents\\Archive" : "/home/alex/Documents/Archive";
    HandoffAction ocr;
    ocr.name = "Searchable PDF";
    ocr.kind = HandoffKind::ocr;
    auto* actions = new HandoffListDialog(window, {copy, ocr}, "scan01", "192.168.0.10");
    actions->Show();
    announce("actions", actions);

    auto* editor = new HandoffEditDialog(actions, copy);
    editor->Show();
    announce("action-editor", editor);
    editor->Destroy();
    actions->Destroy();

    window->exit_app();
    for (int i = 0; i < 100 && wxTheApp->GetTopWindow() != nullptr; ++i) {
        wxTheApp->Yield(true);
        wxMilliSleep(20);
    }
    return 0;
}

}  // namespace
}  // namespace pellora

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: pellora_window_shots CONFIG.toml HISTORY.sqlite3" << std::endl;
        return 2;
    }
    const std::string config_path = argv[1];
    const std::string history_path = argv[2];
    pellora::set_root_level(pellora::LogLevel::off);
    pellora::init_locale(pellora::read_language_preference(config_path));
    wxApp::SetInstance(new wxApp());
    int wx_argc = 1;  // the toolkit takes no arguments of ours
    if (!wxEntryStart(wx_argc, argv) || !wxTheApp->CallOnInit()) {
        return 1;
    }
    const int rc = pellora::show_all(config_path, history_path);
    pellora::join_background_threads();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return rc;
}
