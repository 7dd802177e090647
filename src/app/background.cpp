#include "app/background.h"

#include <wx/app.h>

#include "app/main_window.h"

namespace pellora {

wxDEFINE_EVENT(EVT_DOWNLOAD_COMPLETE, DownloadCompleteEvent);
wxDEFINE_EVENT(EVT_SCAN_BOX_NOT_FOUND, ScanBoxNotFoundEvent);

void WxDispatcher::post(std::function<void()> call) {
    if (wxTheApp != nullptr) {
        wxTheApp->CallAfter(std::move(call));
    }
}

DownloadCompleteEvent::DownloadCompleteEvent(std::vector<DownloadedFile> successful_files,
                                             std::vector<std::string> failed_files, bool automatic,
                                             int check)
    : wxEvent(wxID_ANY, EVT_DOWNLOAD_COMPLETE),
      successful(std::move(successful_files)),
      failed(std::move(failed_files)),
      is_automatic(automatic),
      check_number(check) {}

ScanBoxNotFoundEvent::ScanBoxNotFoundEvent(std::string name)
    : wxEvent(wxID_ANY, EVT_SCAN_BOX_NOT_FOUND), box_name(std::move(name)) {}

void WorkerThread::start(VADivaRuveraApp* parent_window, Task task, Callback callback) {
    AliveToken alive = parent_window->alive_token();
    std::thread([parent_window, alive, task = std::move(task),
                 callback = std::move(callback)]() mutable {
        TaskResult result;
        try {
            result = task();
        } catch (const std::exception& e) {
            result = TaskResult::object();
            result["status"] = "error";
            result["error"] = e.what();
        }
        if (wxTheApp == nullptr) {
            return;
        }
        wxTheApp->CallAfter([parent_window, alive, callback, result] {
            if (!alive->load()) {
                return;  // the window is gone
            }
            if (callback) {
                callback(result);
            } else {
                parent_window->handle_workerthread_result(result);
            }
        });
    }).detach();
}

}  // namespace pellora
