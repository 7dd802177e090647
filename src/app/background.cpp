/*
 * Queues calls for the GUI thread, dropping them when no wxApp exists, and limits the wait for
 * threads.
 */
#include "app/background.h"

#include <wx/app.h>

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

}  // namespace pellora
