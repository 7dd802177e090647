#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <wx/event.h>
#include <wx/window.h>
#include <nlohmann/json_fwd.hpp>

#include "support/ui_dispatcher.h"

namespace pellora {

// Task result record: "status" ("success"/"error"), "error", and what the task returned.
using TaskResult = nlohmann::ordered_json;

// Posts calls onto the GUI thread through the application's CallAfter.
class WxDispatcher final : public UiDispatcher {
  public:
    void post(std::function<void()> call) override;
};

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

// Waits (a few seconds at most) for the background threads before the process ends; false when
// some are still running, and the process must then end without running its destructors.
bool join_background_threads();

}  // namespace pellora
