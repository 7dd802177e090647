#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <wx/event.h>
#include <wx/weakref.h>
#include <wx/window.h>
#include <nlohmann/json.hpp>

#include "download/download_types.h"
#include "support/ui_dispatcher.h"

namespace pellora {

// Task result record: "status" ("success"/"error"), "error", and what the task returned.
using TaskResult = nlohmann::ordered_json;

// Posts calls onto the GUI thread through the application's CallAfter.
class WxDispatcher final : public UiDispatcher {
  public:
    void post(std::function<void()> call) override;
};

// A download batch ended (posted by the download worker).
class DownloadCompleteEvent : public wxEvent {
  public:
    DownloadCompleteEvent(std::vector<DownloadedFile> successful, std::vector<std::string> failed,
                          bool is_automatic, int check_number);
    wxEvent* Clone() const override { return new DownloadCompleteEvent(*this); }

    std::vector<DownloadedFile> successful;
    std::vector<std::string> failed;
    bool is_automatic;
    int check_number;  // the check this batch belongs to
};

// The device did not know the box of a manual check.
class ScanBoxNotFoundEvent : public wxEvent {
  public:
    explicit ScanBoxNotFoundEvent(std::string box_name);
    wxEvent* Clone() const override { return new ScanBoxNotFoundEvent(*this); }

    std::string box_name;
};

wxDECLARE_EVENT(EVT_DOWNLOAD_COMPLETE, DownloadCompleteEvent);
wxDECLARE_EVENT(EVT_SCAN_BOX_NOT_FOUND, ScanBoxNotFoundEvent);

class VADivaRuveraApp;

// Cleared (on the GUI thread) when a window is destroyed; shared with work that outlives it, so
// a late result can tell whether its window still exists without touching wx off the GUI thread.
using AliveToken = std::shared_ptr<std::atomic<bool>>;

// Runs a task on its own thread and queues the callback with its result on the GUI thread,
// exactly once; a failure becomes {"status": "error", "error": message}. A result whose window
// is gone by then is dropped.
class WorkerThread {
  public:
    using Task = std::function<TaskResult()>;
    using Callback = std::function<void(const TaskResult&)>;

    // Starts at once; the caller keeps no handle. Without a callback the result goes to the
    // window's handle_workerthread_result.
    static void start(VADivaRuveraApp* parent_window, Task task, Callback callback = {});
};

// Threads that must end before the process does. A thread still running when its window
// closes is handed over here (with the flag it sets when it ends) instead of being left
// detached; main joins them after the event loop.
void keep_until_exit(std::thread thread, std::shared_ptr<std::atomic<bool>> done);
void join_background_threads();

}  // namespace pellora
