#pragma once

#include <filesystem>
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

// A development run: the executable lies in a CMake build tree (CMakeCache.txt in its folder or
// the folder above, as in build/bin/), not where the installer or a copy put it. Such a run
// must never point the user's log-on at a build folder.
bool is_development_build(const std::filesystem::path& exe);

// Brings the start-up entry `app_name` in line with `enable` for the executable `exe`: written
// with its quoted path and "--startup", or removed. Does nothing elsewhere than on Windows, and
// nothing for a development run (logged at debug).
void sync_startup_key(const std::string& app_name, const std::filesystem::path& exe, bool enable,
                      const Logger& logger);

}  // namespace pellora
