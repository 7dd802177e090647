#pragma once

#include <optional>
#include <string>

#include "config/app_config.h"
#include "support/logging_config.h"

namespace pellora {

// The configuration file of this run: beside the executable when one is there, else in the
// per-user data folder (whether or not it exists yet).
std::string choose_config_path();

// Brings logging up from the configuration file before anything else runs; without a usable
// file, logs to the console only at INFO.
Logger pre_load_logging();
// The same for the command line: the console on standard error, at `console_level` ("WARNING"
// unless asked for more), the file as configured.
Logger pre_load_cli_logging(const std::string& console_level);

// [config] language from the file, or nothing (absent key, missing or unreadable file).
std::optional<std::string> read_language_preference(const std::string& config_path);

// "--startup" anywhere among the arguments, exactly.
bool has_startup_switch(int argc, const char* const* argv);

// What the window program prints for "--version" or "--help" (then it ends without a
// window), or nothing when neither is among the arguments.
std::optional<std::string> command_line_answer(int argc, const char* const* argv);

// What the main window's construction decides before it builds any control: the loaded and
// corrected configuration and the run-time values derived from it.
struct PreparedConfiguration {
    std::unique_ptr<AppConfigManager> manager;
    AppConfiguration config;
    std::string download_folder;
    // The configured folder is not there (with MissingFolder::keep): `download_folder` names it
    // and the caller decides.
    bool folder_missing = false;
    bool show_minimize_balloon = true;
    bool auto_download_status_on = false;
};

// What start-up does with a configured download folder that is not there.
enum class MissingFolder {
    // The window's rule: the default folder instead, and the file says so.
    use_default,
    // The command line's: the setting and the file stay as they are, nothing is created (a
    // share not mounted yet must not turn into another folder); the caller is told.
    keep,
};

// Construction steps that need no window, in order: version, load, log path fix-up,
// installer options, download folder check (created; throws when it cannot be), client id,
// SSO switch and user id, automatic-download state. An empty folder setting, or the default
// folder, is made in either case.
PreparedConfiguration prepare_configuration(const std::string& config_path, const Logger& logger,
                                            MissingFolder missing = MissingFolder::use_default);

// A random version-4 UUID in its 36-character text form.
std::string new_uuid4();

}  // namespace pellora
