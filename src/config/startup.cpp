/*
 * Turns command-line switches and the configuration file into the state a run starts with. Logging
 * comes up first from a light, separate read of the file, so that the full load in
 * prepare_configuration has a logger to report to. That full load then corrects the settings step
 * by step, saving after each correction it wants to keep, and hands back the manager, the settings
 * and the values derived from them. The early readers share one lookup helper and treat a broken
 * file as a reason to use defaults, not to stop.
 */
#include "config/startup.h"

#include <filesystem>
#include <iostream>
#include <random>

#include <openssl/rand.h>

#include "config/toml_io.h"
#include "support/fs_util.h"
#include "support/platform/system.h"
#include "support/utils.h"

namespace fs = std::filesystem;

namespace pellora {

namespace {

// Absence at any level, be it the root, the table or the key, gives nullopt, so callers pick the
// default with value_or. A value of the wrong type throws instead, which means each caller needs a
// try block around it.
template <class T>
std::optional<T> find_value(const TomlValue& doc, const char* table, const char* key) {
    if (!doc.is_table()) {
        return std::nullopt;
    }
    const auto& root = doc.as_table();
    const auto t = root.find(table);
    if (t == root.end() || !t->second.is_table()) {
        return std::nullopt;
    }
    const auto& section = t->second.as_table();
    const auto v = section.find(key);
    if (v == section.end()) {
        return std::nullopt;
    }
    return toml::get<T>(v->second);  // throws for a value of another type
}

// A relative name such as "pellora.log" is placed in the program's data folder, so the log does
// not depend on the directory the process was started from. An absolute path comes back unchanged.
std::string absolute_log_path(const std::string& configured) {
    const fs::path path = utf8_to_path(configured);
    if (path.is_absolute()) {
        return configured;
    }
    return get_programdata_path(Config::APP_NAME, configured);
}

}  // namespace

std::string choose_config_path() {
    const std::string local = get_exe_adjacent_path(Config::CONFIG_FILE_NAME);
    // With an error code, exists() returns false instead of throwing, so a location that cannot be
    // checked counts as having no file.
    std::error_code ec;
    // A folder chosen for the run (a service's own) wins over a portable copy's file.
    if (!chosen_data_folder() && fs::exists(utf8_to_path(local), ec)) {
        return local;
    }
    return get_programdata_path(Config::APP_NAME, Config::CONFIG_FILE_NAME);
}

namespace {

// An absent `cli_console_level` means the window program, a present one the command line. Both
// take the same path through the file and the same fallback; they differ in the console options
// and in whether a failure is printed.
Logger load_logging(const std::optional<std::string>& cli_console_level) {
    // Applied last to the configured and to the fallback options alike, so the command line's
    // console level wins over the file's and its standard output stays free of log lines even when
    // the file cannot be used.
    const auto adapt = [&](LoggingOptions o) {
        if (cli_console_level) {
            o.console_on_stderr = true;
            o.console_log_level = *cli_console_level;
        }
        return o;
    };
    try {
        const std::string config_path = choose_config_path();
        if (fs::exists(utf8_to_path(config_path))) {
            const TomlValue doc =
                parse_toml(read_file_bytes(utf8_to_path(config_path)), config_path);
            LoggingOptions o;
            o.log_level = find_value<std::string>(doc, "config", "log_level").value_or("INFO");
            o.console_log_level =
                find_value<std::string>(doc, "config", "console_log_level").value_or("");
            o.file_log_level = find_value<std::string>(doc, "config", "log_level").value_or("");
            o.log_to_file = find_value<bool>(doc, "settings", "log_to_file").value_or(true);
            o.log_file_path = absolute_log_path(
                find_value<std::string>(doc, "config", "log_file_path").value_or("pellora.log"));
            // The cast comes before the multiplication so that the product is computed in 64 bits:
            // a setting of 5 gives 5242880 bytes.
            o.max_bytes = static_cast<std::uint64_t>(
                              find_value<std::int64_t>(doc, "config", "log_max_size_mb")
                                  .value_or(Config::DEFAULT_LOG_MAX_SIZE_MB)) *
                          1048576u;
            o.backup_count =
                static_cast<int>(find_value<std::int64_t>(doc, "config", "log_backup_count")
                                     .value_or(Config::DEFAULT_LOG_BACKUP_COUNT));
            return setup_app_logging(adapt(o));
        }
    } catch (const std::exception& e) {
        // A value of the wrong type fails with a message that quotes the file's line. The
        // command line says what is wrong with the file itself, once, where it matters.
        if (!cli_console_level) {
            std::cout << "Pre-loading logging failed: " << redact_toml_error(e.what()) << std::endl;
        }
    }
    // Reached when there is no file and also when anything in the block above threw. Options
    // already read are dropped as a whole, so a half-read file never mixes with the defaults.
    LoggingOptions fallback;
    try {
        fallback.log_file_path = get_programdata_path(Config::APP_NAME, "pellora.log");
    } catch (const std::exception&) {
        fallback.log_file_path = "pellora.log";
    }
    return setup_app_logging(adapt(fallback));
}

}  // namespace

Logger pre_load_logging() {
    return load_logging(std::nullopt);
}

Logger pre_load_cli_logging(const std::string& console_level) {
    return load_logging(console_level);
}

// Unlike load_logging, this swallows a wrong type or a syntax error silently, and the caller sees
// the same nullopt as for a key that is not set.
std::optional<std::string> read_language_preference(const std::string& config_path) {
    try {
        if (!fs::exists(utf8_to_path(config_path))) {
            get_logger()->debug("Configuration file not found at {}", config_path);
            return std::nullopt;
        }
        const TomlValue doc = parse_toml(read_file_bytes(utf8_to_path(config_path)), config_path);
        return find_value<std::string>(doc, "config", "language");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool has_startup_switch(int argc, const char* const* argv) {
    // Starts at 1 because argv[0] is the program's own name.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--startup") {
            return true;
        }
    }
    return false;
}

std::optional<std::string> command_line_answer(int argc, const char* const* argv) {
    // The first matching argument decides: "--help --version" prints the help. Unknown arguments
    // are passed over.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--version") {
            return std::string("pellora ") + PELLORA_VERSION + "\n";
        }
        if (arg == "--help" || arg == "-h") {
            return std::string(
                "Usage: pellora [--startup]\n"
                "Fetches scanned documents from a printer's scan box into a folder.\n"
                "\n"
                "  --startup   started with the system: stay in the tray when it is on\n"
                "  --version   print the version and exit\n"
                "  --help      print this help and exit\n"
                "\n"
                "Without a window: pellora-cli --help\n");
        }
    }
    return std::nullopt;
}

std::string new_uuid4() {
    unsigned char b[16];
    // RAND_bytes returns 1 only on success. On any other result the buffer is filled again in full
    // from random_device, so no byte is left uninitialised.
    if (RAND_bytes(b, sizeof b) != 1) {
        std::random_device rd;
        for (auto& x : b) {
            x = static_cast<unsigned char>(rd());
        }
    }
    // The high four bits are replaced and the low four stay random: 0xAB becomes 0x4B.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    // Two bits are fixed here and six stay random: 0xFF becomes 0xBF, so this digit is one of 8,
    // 9, a or b.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits: 32 digits and 4
        // hyphens.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out += '-';
        }
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0F];
    }
    return out;
}

PreparedConfiguration prepare_configuration(const std::string& config_path, const Logger& logger,
                                            MissingFolder missing) {
    PreparedConfiguration p;
    logger->debug("Getting app version...");
    Config::APP_VERSION = get_app_version_from_ini(logger);
    logger->debug("App version set.");

    logger->info("Loading config...");
    p.manager = std::make_unique<AppConfigManager>(Config::APP_NAME, Config::CONFIG_FILE_NAME,
                                                   logger, config_path);
    // A reference into the result, so each correction below lands in what is returned and in what
    // save_config receives.
    AppConfiguration& c = p.config;
    c = p.manager->load_config();
    // From here on the settings hold the absolute path, and the saves below are given that form
    // too.
    c.config.log_file_path = absolute_log_path(c.config.log_file_path);
    p.show_minimize_balloon = c.settings.show_minimize_balloon;
    logger->info("Config loaded.");

    sync_installer_options(c, *p.manager, logger);

    std::string folder = c.settings.download_folder;
    std::error_code ec;
    // Compares the paths as text after normalising, without touching the disk: "a/./b" equals
    // "a/b", but a link to the default folder does not count as the default.
    const bool is_default = utf8_to_path(folder).lexically_normal() ==
                            utf8_to_path(get_default_download_folder()).lexically_normal();
    // The error code makes a failing check count as "not there". When this branch is taken nothing
    // is created or saved, and the caller must look at folder_missing before using the folder.
    if (!folder.empty() && !is_default && missing == MissingFolder::keep &&
        !fs::is_directory(utf8_to_path(folder), ec)) {
        logger->error("The download folder '{}' does not exist; the setting is kept.", folder);
        p.folder_missing = true;
    } else {
        // With MissingFolder::keep this is still reached for an empty setting, for the default
        // folder and for one that exists. A default folder not yet made passes through here as
        // well: it is replaced by itself, saved, and created below.
        if (folder.empty() || !fs::is_directory(utf8_to_path(folder), ec)) {
            logger->warn("Download folder '{}' is invalid or does not exist. Reverting to default.",
                         folder);
            folder = get_default_download_folder();
            c.settings.download_folder = folder;
            p.manager->save_config(c);
        }
        fs::create_directories(utf8_to_path(folder));  // throws: construction cannot go on
    }
    p.download_folder = folder;

    // Saved at once so that the next run finds the same id instead of generating another.
    if (c.client.client_id.empty()) {
        c.client.client_id = new_uuid4();
        p.manager->save_config(c);
    }
    // Has to come before the user id lookup: with the option hidden in the window, a leftover
    // switch would otherwise go on replacing the box name.
    if (!c.config.show_sso_scan_box_name_ui && c.settings.enable_sso_scan_box_name) {
        c.settings.enable_sso_scan_box_name = false;
        p.manager->save_config(c);
    }
    logger->info("Checking for SSO...");
    if (c.settings.enable_sso_scan_box_name) {
        try {
            if (auto userid = get_userid_from_dremauth_inf(logger); userid && !userid->empty()) {
                // Changes the loaded settings without saving them here. An absent or empty id, or
                // an exception, leaves the box name as it was loaded.
                c.connection.last_box_name = *userid;
                logger->debug("Overrode last_box_name with userid from dremauth.inf: {}", *userid);
            }
        } catch (const std::exception& e) {
            logger->error("Failed to get userid from dremauth.inf: {}", e.what());
        }
    }
    logger->info("SSO check done.");

    p.auto_download_status_on = c.settings.auto_download_status_on;
    // Forces the run-time value alone; the setting in `c` keeps the user's choice for when the
    // option is shown again.
    if (!c.config.show_auto_download_ui) {
        p.auto_download_status_on = false;
        logger->debug("Auto download forced to False because show_auto_download_ui is False.");
    }
    return p;
}

}  // namespace pellora
