#include "app/background.h"

#include <mutex>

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

namespace {

struct KeptThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

std::mutex kept_mutex;
std::vector<KeptThread> kept_threads;

}  // namespace

void keep_until_exit(std::thread thread, std::shared_ptr<std::atomic<bool>> done) {
    std::lock_guard lock(kept_mutex);
    // Threads that have ended since are joined now, so the list stays short.
    std::erase_if(kept_threads, [](KeptThread& kept) {
        if (kept.done->load()) {
            kept.thread.join();
            return true;
        }
        return false;
    });
    kept_threads.push_back({std::move(thread), std::move(done)});
}

void join_background_threads() {
    std::vector<KeptThread> threads;
    {
        std::lock_guard lock(kept_mutex);
        threads.swap(kept_threads);
    }
    for (KeptThread& kept : threads) {
        kept.thread.join();
    }
}

void WorkerThread::start(VADivaRuveraApp* parent_window, Task task, Callback callback) {
    AliveToken alive = parent_window->alive_token();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([parent_window, alive, done, task = std::move(task),
                        callback = std::move(callback)]() mutable {
        struct MarkDone {
            std::atomic<bool>& flag;
            ~MarkDone() { flag = true; }
        } mark{*done};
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
    });
    // Not detached: the process waits for a running task before it ends.
    keep_until_exit(std::move(thread), std::move(done));
}

}  // namespace pellora
