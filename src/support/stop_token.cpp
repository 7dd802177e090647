#include "support/stop_token.h"

#include <utility>

namespace pellora {

namespace {
// The innermost scope of this thread. A plain pointer: a thread-local with a destructor is
// destroyed at the thread's end after MinGW's emulated thread storage may already be freed.
thread_local const StopScope* current_scope = nullptr;
}  // namespace

StopScope::StopScope(StopTokenPtr token) : token_(std::move(token)), previous_(current_scope) {
    current_scope = this;
}

StopScope::~StopScope() {
    current_scope = previous_;
}

bool stop_requested_on_this_thread() {
    return current_scope != nullptr && current_scope->token_ &&
           current_scope->token_->stop_requested();
}

StopTokenPtr stop_token_of_this_thread() {
    return current_scope != nullptr ? current_scope->token_ : nullptr;
}

}  // namespace pellora
