#pragma once

#include <string>

#include "support/logging_config.h"

namespace pellora {

// The per-user Run key that starts the program with the user's log-on.
inline constexpr const wchar_t* STARTUP_RUN_KEY =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The value data of the start-up entry: the executable's full path in double quotes (a path with
// blanks stays one argument), a blank and the switch that tells start-up Windows launched it.
inline std::string startup_command(const std::string& exe_path) {
    return "\"" + exe_path + "\" --startup";
}

// Writes (`enable`) or removes the value `app_name` in the per-user Run key. Every outcome is
// reported through `logger` only (when given); it never fails to its caller. Elsewhere than on
// Windows it only logs a warning.
void set_startup_key(const std::string& app_name, const std::string& command, bool enable,
                     const Logger& logger);

}  // namespace pellora
