#include "config/app_config.h"

#include <algorithm>
#include <stdexcept>

#include "config/ini_reader.h"
#include "config/toml_io.h"
#include "support/fs_util.h"
#include "support/platform/files.h"
#include "support/platform/system.h"
#include "support/utils.h"

namespace fs = std::filesystem;

namespace pellora {

namespace {

// Keys of earlier versions that held the PIN; the model never writes them back.
constexpr const char* RETIRED_CONNECTION_KEYS[] = {"last_box_pin", "encrypted_pin"};

// typeid looks through the reference, so this names the type actually thrown and not
// std::exception.
std::string failure_details(const std::exception& e) {
    return std::string("Error type: ") + typeid(e).name() + "\nReason: " + e.what();
}

// The port's number when `text` is ASCII digits (any number of leading zeros) from 1024 to
// 65535. The zeros go first and at most five digits are read, so no text overflows.
std::optional<int> installer_port_number(std::string_view text) {
    if (!is_ascii_digits(text)) {
        return std::nullopt;
    }
    // A text of zeros only has no other digit, so find_first_not_of gives npos and the minimum
    // turns that into an empty view; the number stays 0 and fails the range check. "0008080"
    // becomes "8080" and is accepted.
    const std::string_view digits = text.substr(std::min(text.find_first_not_of('0'), text.size()));
    if (digits.size() > 5) {
        return std::nullopt;
    }
    int number = 0;
    for (const char c : digits) {
        number = number * 10 + (c - '0');
    }
    // Five digits can still be too large: "70000" gets this far and is refused here.
    if (number < 1024 || number > 65535) {
        return std::nullopt;
    }
    return number;
}

// The path is handed to the parser as the source name for its messages.
TomlValue read_toml_file(const fs::path& path) {
    return parse_toml(read_file_bytes(path), path_to_utf8(path));
}

void write_config_file(const fs::path& path, const TomlValue& document) {
    // Owner-only: the file holds the notification token and may hold the PIN cipher text.
    write_file_atomic(path, serialize_toml(document), true);
}

// Each action's encrypted secret into its own table of the file (the model's actions are the
// file's tables in order); nothing else of them changes.
void write_action_secrets(TomlTable& root, const std::vector<HandoffAction>& actions) {
    const auto it = root.find("after_download");
    if (it == root.end() || !it->second.is_array()) {
        return;
    }
    auto& tables = root["after_download"].as_array();
    for (std::size_t i = 0; i < tables.size() && i < actions.size(); ++i) {
        const char* key = handoff_secret_encrypted_key(actions[i].kind);
        if (!tables[i].is_table() || *key == '\0') {
            continue;
        }
        TomlTable& table = tables[i].as_table();
        if (actions[i].secret_encrypted.empty()) {
            table.erase(key);
        } else {
            table[key] = actions[i].secret_encrypted;
        }
    }
}

TomlValue merge_into(TomlValue existing, const TomlValue& model, const AppConfiguration& config) {
    if (!existing.is_table()) {
        existing = TomlValue(TomlTable{});
    }
    TomlTable& root = existing.as_table();
    const AppConfiguration fresh;  // the defaults an unusable value is compared with
    for (const auto& name : AppConfiguration::section_names()) {
        const TomlTable& model_table = model.as_table().at(name).as_table();
        auto it = root.find(name);
        if (it == root.end()) {
            root[name] = TomlValue(model_table);
            continue;
        }
        if (!it->second.is_table()) {
            // Writing here would replace the user's other tables with defaults, since the load
            // fell back to them: leave the file as it is.
            throw std::runtime_error("'" + name + "' in the existing file is not a table");
        }
        TomlTable& table = root[name].as_table();
        const DictCompatMixin& defaults = fresh.section(name);
        for (const auto& [key, value] : model_table) {
            // A value the file holds that could not be used stays as the user wrote it, unless
            // it was changed since: the default in its place would hide the mistake.
            const std::string qualified = name + "." + key;
            const bool unusable = std::any_of(
                config.problems.begin(), config.problems.end(), [&](const ConfigProblem& p) {
                    return p.kind == ConfigProblem::Kind::bad_value && p.key == qualified;
                });
            if (unusable && table.find(key) != table.end() &&
                config.section(name).at(key) == defaults.at(key)) {
                continue;
            }
            table[key] = value;
        }
    }
    TomlTable& connection = root["connection"].as_table();
    for (const char* key : RETIRED_CONNECTION_KEYS) {
        connection.erase(key);
    }
    if (config.after_download_edited) {
        if (config.after_download.empty()) {
            root.erase("after_download");
        } else {
            root["after_download"] = after_download_to_toml(config.after_download);
        }
    } else if (config.after_download_secrets_edited) {
        write_action_secrets(root, config.after_download);
    }
    return existing;
}

}  // namespace

// Picks the path in order: the explicit one, a file beside the executable if it exists, then the
// one in the user's profile. The first and last are not checked for existence, since load_config
// creates a missing file.
AppConfigManager::AppConfigManager(std::string app_name, std::string config_file_name,
                                   Logger logger, std::string explicit_config_path)
    : app_name_(std::move(app_name)), logger_(std::move(logger)) {
    if (!explicit_config_path.empty()) {
        config_path_ = std::move(explicit_config_path);
        logger_->info("Process using explicit configuration file: {}", config_path_);
        return;
    }
    const std::string local = get_exe_adjacent_path(config_file_name);
    std::error_code ec;
    // With the error code, a failed lookup counts as a missing file instead of throwing.
    if (fs::exists(utf8_to_path(local), ec)) {
        config_path_ = local;
        logger_->info("Process using local configuration file: {}", config_path_);
        return;
    }
    config_path_ = get_programdata_path(app_name_, config_file_name);
    logger_->info("Process using user-profile configuration file: {}", config_path_);
}

// Loads the file as load_config does, but reports the problem in one text and neither creates nor
// changes anything. A missing file is no error, as defaults would apply.
std::optional<std::string> configuration_file_error(const std::string& path) {
    const fs::path file = utf8_to_path(path);
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        return std::nullopt;
    }
    try {
        AppConfiguration::from_dict(read_toml_file(file));
        return std::nullopt;
    } catch (const std::exception& e) {
        // The redacted message: "[error] what", " --> file", " line N[: remark]", ...
        const std::string message = redact_toml_error(e.what());
        std::string what;
        std::string line;
        for (std::string_view rest = message; !rest.empty();) {
            const std::size_t end = std::min(rest.find('\n'), rest.size());
            const std::string_view text = trim(rest.substr(0, end));
            // The last line may have no newline; the minimum keeps the step within the view.
            rest.remove_prefix(std::min(end + 1, rest.size()));
            if (what.empty() && text.starts_with("[error]")) {
                what = std::string(trim(text.substr(7)));
                // "toml::parse_key_value_pair: missing ...": the parser's function says nothing.
                if (what.starts_with("toml::") && what.find(": ") != std::string::npos) {
                    what.erase(0, what.find(": ") + 2);
                }
            } else if (line.empty() && text.starts_with("line ")) {
                // Only the first such line counts, since line is filled from then on.
                const std::string_view number_and_remark = text.substr(5);
                const std::size_t colon = number_and_remark.find(':');
                line = std::string(number_and_remark.substr(0, colon));
                if (colon != std::string_view::npos) {
                    what += (what.empty() ? "" : ", ") +
                            std::string(trim(number_and_remark.substr(colon + 1)));
                }
            }
        }
        if (what.empty()) {
            // Not the parser's layout (invalid UTF-8, nesting, a table of the wrong kind): the
            // message names the file itself first.
            what = message;
            if (const std::string prefix = path_to_utf8(file) + ": "; what.starts_with(prefix)) {
                what.erase(0, prefix.size());
            }
        }
        return "configuration error in " + path + (line.empty() ? "" : " at line " + line) + ": " +
               what;
    }
}

// Always returns a usable configuration. A missing file is created with defaults, and failing to
// write it is only logged. A file that cannot be read is not overwritten here; the defaults serve
// for this run.
AppConfiguration AppConfigManager::load_config() {
    const fs::path path = utf8_to_path(config_path_);
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        logger_->info("Configuration file not found at {}. Creating with default values.",
                      config_path_);
        AppConfiguration defaults;
        try {
            write_config_file(path, defaults.to_dict());
        } catch (const std::exception& e) {
            logger_->error("Failed to create default configuration file: {}", e.what());
        }
        return defaults;
    }
    try {
        AppConfiguration config = AppConfiguration::from_dict(read_toml_file(path));
        // Files written before the owner-only rule may be readable by others.
        restrict_to_owner(path);
        return config;
    } catch (const std::exception& e) {
        // Reading values may fail with the library's own message, which quotes the line.
        logger_->error("Failed to load configuration: {}", redact_toml_error(e.what()));
        return AppConfiguration{};
    }
}

bool AppConfigManager::save_config(const AppConfiguration& config) {
    return save_config_with(config, "", "", std::nullopt);
}

bool AppConfigManager::save_config_with(const AppConfiguration& config, const std::string& section,
                                        const std::string& key,
                                        const std::optional<std::string>& value) {
    const fs::path path = utf8_to_path(config_path_);
    try {
        TomlValue existing{TomlTable{}};
        std::error_code ec;
        if (fs::exists(path, ec)) {
            existing = read_toml_file(path);
        }
        TomlValue merged = merge_into(std::move(existing), config.to_dict(), config);
        if (!section.empty()) {
            // The model's tables are in the document now, so a table of the model is a table.
            TomlTable& root = merged.as_table();
            if (root.find(section) == root.end()) {
                root[section] = TomlValue(TomlTable{});
            }
            if (!root[section].is_table()) {
                throw std::runtime_error("'" + section + "' in the existing file is not a table");
            }
            TomlTable& table = root[section].as_table();
            if (value) {
                table[key] = TomlValue(*value);
            } else {
                table.erase(key);
            }
        }
        write_config_file(path, merged);
        logger_->debug("Configuration successfully saved to {}.", config_path_);
        return true;
    } catch (const std::exception& e) {
        logger_->error("Failed to save configuration: {}", redact_toml_error(e.what()));
        return false;
    }
}

// A missing file, a missing key and a read error all give "Unknown"; only the read error is
// logged.
std::string get_app_version_from_ini(const Logger& logger) {
    const fs::path path = utf8_to_path(get_resource_path(Config::APP_INFO_INI));
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return "Unknown";
    }
    try {
        const IniDocument ini = read_ini_file(path, IniEncoding::Utf8);
        return ini.get("Version", "Version").value_or("Unknown");
    } catch (const std::exception& e) {
        logger->error("Failed to read app version from {}: {}", path_to_utf8(path), e.what());
        return "Unknown";
    }
}

// Applies the options file lying beside the configuration, then deletes it. Returns whether any
// option was taken over, so the caller can tell that config was modified.
bool sync_installer_options(AppConfiguration& config, AppConfigManager& manager,
                            const Logger& logger) {
    const fs::path path = utf8_to_path(manager.config_path()).parent_path() / "install_options.ini";
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return false;
    }
    logger->debug("Found installer options file at {}. Processing...", path_to_utf8(path));
    bool changed = false;
    try {
        const IniDocument ini = read_ini_file(path, IniEncoding::SystemDefault);
        if (ini.has_section("InstallOptions")) {
            // Only the exact value "1" switches these on; any other value or a missing key leaves
            // the current settings alone.
            if (ini.get("InstallOptions", "immediate") == "1") {
                logger->debug(
                    "Enabling real-time download and associated background features based on "
                    "installer option.");
                config.settings.enable_scan_notification_server = true;
                config.settings.auto_download_status_on = true;
                config.settings.use_tray_icon = true;
                changed = true;
            }
            const std::string port(trim(ini.get("InstallOptions", "port").value_or("")));
            // A missing or unusable port, such as "80", keeps the configured one.
            if (const std::optional<int> number = installer_port_number(port)) {
                logger->debug("Setting HTTP server port to {} based on installer option.", port);
                config.settings.http_server_port = *number;
                changed = true;
            }
            if (changed) {
                manager.save_config(config);
            }
        }
        // Removed even when no option applied. If it stayed, the next call would apply the options
        // again over whatever the user had changed since.
        fs::remove(path);
        logger->debug("Successfully applied and removed temporary install_options.ini.");
    } catch (const std::exception& e) {
        log_with_details(logger, LogLevel::err,
                         std::string("Failed to sync installer options from file: ") + e.what(),
                         failure_details(e));
    }
    return changed;
}

// Returns nothing, with a warning or error logged, when the variable, the file, the section or the
// key is missing or the read fails.
std::optional<std::string> get_userid_from_dremauth_inf(const Logger& logger) {
    const auto programdata = get_env("PROGRAMDATA");
    if (!programdata || programdata->empty()) {
        logger->warn("PROGRAMDATA environment variable not found.");
        return std::nullopt;
    }
    const fs::path path = utf8_to_path(*programdata) / "qtaagent" / "pols" / "dremauth.inf";
    try {
        // This overload throws on a failed lookup, which the handler below reports as a read error
        // and not as a missing file.
        if (!fs::exists(path)) {
            logger->warn("dremauth.inf not found at {}", path_to_utf8(path));
            return std::nullopt;
        }
        const IniDocument ini = read_ini_file(path, IniEncoding::Utf16);
        if (auto userid = ini.get("latest", "userid")) {
            logger->debug("Successfully read userid from dremauth.inf: {}", *userid);
            return userid;
        }
        logger->warn("'latest' section or 'userid' not found in dremauth.inf.");
    } catch (const std::exception& e) {
        log_with_details(logger, LogLevel::err,
                         std::string("Error reading dremauth.inf: ") + e.what(),
                         failure_details(e));
    }
    return std::nullopt;
}

}  // namespace pellora
