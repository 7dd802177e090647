#include "app/background.h"

#include <wx/app.h>
#include <nlohmann/json.hpp>

#include "app/main_window.h"
#include "support/background_threads.h"

namespace pellora {

void WxDispatcher::post(std::function<void()> call) {
    if (wxTheApp != nullptr) {
        wxTheApp->CallAfter(std::move(call));
    }
}

bool join_background_threads() {
    return background_threads().wait_for(std::chrono::seconds(3));
}

void WorkerThread::start(VADivaRuveraApp* parent_window, Task task, Callback callback) {
    AliveToken alive = parent_window->alive_token();
    std::shared_ptr<UiDispatcher> dispatcher = parent_window->dispatcher;
    // Kept, not detached: exit waits for a running task (with a deadline).
    background_threads().start([parent_window, alive, dispatcher, task = std::move(task),
                                callback = std::move(callback)]() {
        TaskResult result;
        try {
            result = task();
        } catch (const std::exception& e) {
            result = TaskResult::object();
            result["status"] = "error";
            result["error"] = e.what();
        }
        dispatcher->post([parent_window, alive, callback, result] {
            if (!alive->load()) {
                return;  // the window is gone
            }
            if (callback) {
                callback(result);
            } else {
                parent_window->handle_workerthread_result(result);
            }
        });
    });
}

}  // namespace pellora
