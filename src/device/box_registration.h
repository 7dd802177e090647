#pragma once

#include <string>

namespace pellora {

class DeviceRefusal;

// The user's message for a refused registration: the device's known codes get their own text,
// anything else "Other Error: {}".
std::string format_creation_error(const DeviceRefusal& refusal);

}  // namespace pellora
