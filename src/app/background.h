#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "support/ui_dispatcher.h"

namespace pellora {

// Posts calls onto the GUI thread through the application's CallAfter.
class WxDispatcher final : public UiDispatcher {
  public:
    void post(std::function<void()> call) override;
};

// Waits (a few seconds at most) for the background threads before the process ends; false when
// some are still running, and the process must then end without running its destructors.
bool join_background_threads();

}  // namespace pellora
