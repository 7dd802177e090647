/*
 * Keeps the current stop token per thread; a scope saves the previous token and puts it back, so
 * scopes must end in reverse order on the thread that opened them.
 */
#include "support/stop_token.h"

#include <utility>

namespace pellora {

namespace {
thread_local StopTokenPtr current_token;
}

StopScope::StopScope(StopTokenPtr token) : previous_(std::move(current_token)) {
    current_token = std::move(token);
}

StopScope::~StopScope() {
    current_token = std::move(previous_);
}

bool stop_requested_on_this_thread() {
    return current_token && current_token->stop_requested();
}

StopTokenPtr stop_token_of_this_thread() {
    return current_token;
}

}  // namespace pellora
