#include "support/ui_dispatcher.h"

namespace pellora {

void QueueDispatcher::post(std::function<void()> call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

bool QueueDispatcher::run_one() {
    std::function<void()> call;
    {
        std::lock_guard lock(mutex_);
        if (calls_.empty()) {
            return false;
        }
        call = std::move(calls_.front());
        calls_.pop_front();
    }
    call();  // outside the lock: the call may post again
    return true;
}

}  // namespace pellora
