#pragma once

#include <functional>

namespace pellora {

// The one way background work returns to the GUI thread: posted calls run there, in order.
// The wx front end posts through CallAfter; tests and the command line drain a queue.
class UiDispatcher {
  public:
    virtual ~UiDispatcher() = default;
    virtual void post(std::function<void()> call) = 0;
};

}  // namespace pellora
