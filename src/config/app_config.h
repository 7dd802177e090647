#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "config/config.h"
#include "support/logging_config.h"

namespace pellora {

// Chooses the configuration file of the run, loads it into the model and merges the model back
// into it on save.
class AppConfigManager {
  public:
    // The explicit path when given; else the file beside the executable when it exists; else
    // the file in the per-user data folder (created if missing; throws when it cannot be).
    AppConfigManager(std::string app_name, std::string config_file_name, Logger logger,
                     std::string explicit_config_path = "");

    const std::string& config_path() const { return config_path_; }
    const std::string& app_name() const { return app_name_; }

    // The file's model, or the defaults when the file is missing (then it is created) or
    // unusable (then it is left untouched). Never throws.
    AppConfiguration load_config();

    // Merges the model into the file: existing tables and keys keep their places and values the
    // model does not know survive; new keys and tables are appended. The file is replaced
    // atomically and is readable by its owner only. A file that cannot be parsed is never
    // overwritten. Failures are logged; returns whether the file was written.
    bool save_config(const AppConfiguration& config);

    // save_config, and in the same write sets `section`.`key` to `value`, or removes it when
    // `value` is nothing: a key of the file the model does not hold ([config] language, which
    // only start-up reads).
    bool save_config_with(const AppConfiguration& config, const std::string& section,
                          const std::string& key, const std::optional<std::string>& value);

  private:
    std::string app_name_;
    Logger logger_;
    std::string config_path_;
};

// For callers that must not go on with defaults: why the file at `path` cannot be used, as
// "configuration error in FILE at line N: what" (without "at line N" when the parser names no
// line), or nothing when it can be used or does not exist yet. Never quotes the file's text.
std::optional<std::string> configuration_file_error(const std::string& path);

// The version text of appinfo.ini in the resource folder, or "Unknown".
std::string get_app_version_from_ini(const Logger& logger);

// Applies and deletes "install_options.ini" in the configuration file's folder: `immediate` "1"
// switches the real-time features on, a `port` from 1024 to 65535 sets the notification port.
// Saves at once when an option was applied. Returns whether the model changed.
bool sync_installer_options(AppConfiguration& config, AppConfigManager& manager,
                            const Logger& logger);

// The user ID from the desktop agent's sign-on file (PROGRAMDATA\qtaagent\pols\dremauth.inf,
// UTF-16), or nothing when it is missing or unreadable.
std::optional<std::string> get_userid_from_dremauth_inf(const Logger& logger);

}  // namespace pellora
