#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace pellora {

// The user's message for a failed registration result (a device reply or a task's failure
// record): the device's known codes get their own text, anything else "Other Error: {}".
std::string format_creation_error(const nlohmann::ordered_json& result);

}  // namespace pellora
