// Shows the program's windows one after another for scripts/screenshot, over the configuration
// of the home it runs in: the main window, the settings, the Download History (a few sample
// records are added to an empty one), the after-download actions and their editor. After each
// it prints "shown NAME" and waits for a line on standard input before the next.
#include <iostream>
#include <string>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/timer.h>

#include "app/background.h"
#include "app/handoff_dialogs.h"
#include "app/history_dialog.h"
#include "app/settings_dialog.h"
#include "config/startup.h"
#include "download/history.h"
#include "i18n/translation_v2.h"
#include "memory_credential_store.h"
#include "support/fs_util.h"
#include "support/logging_config.h"
#include "window_probe.h"

namespace {

using namespace pellora;

// Runs a nested event loop for about `ms` milliseconds, so that queued paint, show and deletion
// events are handled. The one-shot timer's handler is what ends the loop.
void settle(int ms) {
    wxEventLoop loop;
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { loop.Exit(); });
    timer.StartOnce(ms);
    loop.Run();
}

// The events must run before the line is printed: `getline` then blocks the thread that draws, and
// the window stays as it was last painted until the reader answers. `std::endl` flushes, so a
// script reading through a pipe sees the line at once. End of input releases the wait too, because
// the result of `getline` is not looked at.
void announce(wxWindow* shown, const char* name) {
    shown->Show();
    shown->Raise();
    settle(1500);
    std::cout << "shown " << name << std::endl;
    std::string line;
    std::getline(std::cin, line);
}

// Leaves a history with at least one record as it is; a limit of 1 is enough to tell. When the
// file gives nothing to read or holds no record, it goes on to open the file for writing and add
// the rows. If that fails, it returns quietly and the dialog is shown without samples.
void add_sample_history(const std::string& folder) {
    const auto file = history_file();
    std::string error;
    HistoryFilter newest;
    newest.limit = 1;
    if (const auto existing = History::read(file, get_logger(), error);
        existing && !existing->query(newest).empty()) {
        return;
    }
    auto db = History::open(file, get_logger());
    if (!db) {
        return;
    }
    const struct {
        const char* time;
        const char* name;
        HistoryOutcome outcome;
        std::int64_t size;
    } rows[] = {
        {"2026-12-01T09:00:00Z", "scan-0001.pdf", HistoryOutcome::saved, 183500},
        {"2026-12-01T09:00:05Z", "Invoice December.pdf", HistoryOutcome::saved, 92800},
        {"2026-12-02T14:31:10Z", "scan-0002.pdf", HistoryOutcome::failed, 0},
        {"2026-12-03T08:12:44Z", "Contract signed.pdf", HistoryOutcome::saved, 1250000},
    };
    for (const auto& r : rows) {
        HistoryEntry e;
        e.time_utc = r.time;
        e.device = "192.168.0.10";
        e.box = "scan01";
        e.trigger = "manual";
        e.file_name = r.name;
        e.outcome = r.outcome;
        // A saved record carries a path and a size, a failed one a failure text instead, so the 0
        // in the failed row's size column is never used.
        if (r.outcome == HistoryOutcome::saved) {
            e.paths = {folder + "/" + r.name};
            e.size = r.size;
        } else {
            e.failure_text = "Timed out: the device did not answer for 30 seconds.";
        }
        db->add(e);
    }
}

}  // namespace

// Starts the toolkit by hand because there is no main loop: each window gets its events from
// `settle`. The application object has to be set before `wxEntryStart`, which would otherwise make
// a default one of its own. The language is read from the configuration and set before any window
// is built.
int main(int argc, char** argv) {
    const std::string config = choose_config_path();
    init_locale(read_language_preference(config));
    wxApp::SetInstance(new wxApp());
    if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) {
        return 1;
    }
    {
        auto* window = new VADivaRuveraApp(nullptr, Config::APP_NAME, false, get_logger(), config,
                                           std::make_unique<test::MemoryCredentialStore>());
        announce(window, "main-window");
        test::WindowProbe probe(*window);
        {
            // Each dialog lives in its own block, so it is gone before the next one opens and
            // before its parent window is destroyed. It is shown without `ShowModal`, which would
            // not return to `announce`.
            SettingsDialog settings(window, probe.app_config());
            announce(&settings, "settings");
        }
        add_sample_history(probe.download_folder());
        {
            // As the settings open it: with "Download Again", here for the failed record.
            HistoryDialog history(
                window, history_file(), get_logger(),
                [](const HistoryEntry&, std::function<void(const CheckOutcome&)>) {});
            // With the four samples listed newest first, row 0 is "Contract signed.pdf" and row 1
            // the failed "scan-0002.pdf". In a history that already had records, this is simply
            // the second row.
            history.list_ctrl->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
            announce(&history, "history");
        }
        HandoffAction copy;
        copy.kind = HandoffKind::copy_to;
        copy.folder = probe.download_folder() + "/Archive";
        HandoffAction ocr;
        ocr.kind = HandoffKind::ocr;
        {
            HandoffListDialog list(window, {copy, ocr}, "scan01", "192.168.0.10");
            announce(&list, "after-download");
        }
        {
            HandoffEditDialog edit(window, copy);
            announce(&edit, "action-editor");
        }
        // `Destroy` only queues a top-level window for deletion, which happens when an event loop
        // is next idle. The short `settle` gives it that loop before the toolkit is taken down.
        window->Destroy();
        settle(200);
    }
    join_background_threads();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return 0;
}
