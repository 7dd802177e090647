#pragma once

#include <cstdint>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>
#include "config/handoff_config.h"
#include "config/watch_config.h"

#include "config/toml_fwd.h"
#include "support/program_name.h"

namespace pellora {

// Application-wide constants. Only APP_VERSION changes, once, at start-up.
struct Config {
    // Names and files
    static constexpr const char* APP_NAME = PROGRAM_NAME;
    static constexpr const char* APP_VENDOR = "Pellora Project";
    static inline std::string APP_VERSION = "0.0.1";
    static constexpr const char* CONFIG_FILE_NAME = "Pellora_config.toml";
    static constexpr const char* APP_INFO_INI = "appinfo.ini";
    static constexpr const char* ICON_FILE = "icon.ico";

    // Timings and limits
    static constexpr int STARTUP_SYNC_DELAY_MS = 500;
    static constexpr int CONFIG_SAVE_DEBOUNCE_MS = 2000;
    static constexpr int HTTP_QUEUE_CHECK_INTERVAL_MS = 1000;
    static constexpr int TRAY_BALLOON_TIMEOUT_MS = 10000;
    static constexpr int MAX_JITTER_SECONDS = 10;
    static constexpr int MIN_AUTO_DOWNLOAD_INTERVAL_MINUTES = 1;
    static constexpr int MIN_PIN_LENGTH = 4;
    static constexpr int HTTP_AUTH_TOKEN_LENGTH = 32;
    static constexpr const char* DEFAULT_HTTP_AUTH_TOKEN = "set_a_real_value_first";

    // Key text of the PIN cipher where no machine identity can be read (a build setting).
    static constexpr const char* FALLBACK_ENCRYPTION_KEY = PELLORA_FALLBACK_ENCRYPTION_KEY;

    // Defaults of configuration keys
    static constexpr std::int64_t DEFAULT_DELAY_BETWEEN_FILES_SECONDS = 2;
    static constexpr std::int64_t DEFAULT_MAX_DOWNLOAD_RETRIES = 3;
    static constexpr std::int64_t DEFAULT_DOWNLOAD_RETRY_DELAY_SECONDS = 5;
    static constexpr bool DEFAULT_SHOW_TRAY_UI = true;
    static constexpr bool DEFAULT_SHOW_AUTO_DOWNLOAD_UI = true;
    static constexpr bool DEFAULT_SHOW_SSO_SCAN_BOX_NAME_UI = false;
    static constexpr bool DEFAULT_SHOW_SCAN_NOTIFICATION_SERVER_UI = true;
    static constexpr bool DEFAULT_SHOW_DOWNLOAD_ON_STARTUP_UI = false;
    static constexpr bool DEFAULT_SHOW_DEVICE_SEARCH_UI = true;
    static constexpr std::int64_t DEFAULT_TEMPORARY_OVERRIDE_INTERVAL_SECONDS = 30;
    static constexpr const char* DEFAULT_HTTP_SERVER_HOST = "0.0.0.0";
    static constexpr const char* DEFAULT_HTTPS_CERT_FILE = "cert.pem";
    static constexpr const char* DEFAULT_HTTPS_KEY_FILE = "key.pem";
    static constexpr std::int64_t DEFAULT_HTTP_SERVER_MAX_QUEUE_SIZE = 10;
    static constexpr const char* DEFAULT_HTTP_SERVER_PROTOCOL = "https";
    static constexpr bool DEFAULT_ENABLE_NOTIFICATION_SERVER_AUTH = true;
    static constexpr const char* PIN_STORAGE_METHOD = "keyring";
    static constexpr bool DEFAULT_ENFORCE_PIN_VALIDATION = false;
    static constexpr std::int64_t DEFAULT_LOG_MAX_SIZE_MB = 1;
    static constexpr std::int64_t DEFAULT_LOG_BACKUP_COUNT = 5;
    static constexpr bool DEFAULT_SHOW_ABOUT_UI = true;
    static constexpr bool DEFAULT_SHOW_SETTINGS_UI = true;
    static constexpr std::int64_t DEFAULT_TEMPORARY_INTERVAL_OVERRIDE_DURATION_SECONDS = 300;
    static constexpr bool DEFAULT_USE_TRAY_ICON = false;
    static constexpr bool DEFAULT_DOWNLOAD_ON_START = false;
    static constexpr bool DEFAULT_AUTO_DOWNLOAD_STATUS_ON = false;
    static constexpr bool DEFAULT_AUTO_DOWNLOAD_ENABLED = false;
    static constexpr std::int64_t DEFAULT_AUTO_DOWNLOAD_INTERVAL_MINUTES = 5;
    static constexpr bool DEFAULT_OPEN_DOWNLOAD_FOLDER_ON_COMPLETE = true;
    static constexpr bool DEFAULT_ENABLE_SSO_SCAN_BOX_NAME = false;
    static constexpr bool DEFAULT_ENABLE_SCAN_NOTIFICATION_SERVER = false;
    static constexpr bool DEFAULT_ENABLE_NOTIFICATION_SERVER_IP_FILTERING = true;
    static constexpr std::int64_t DEFAULT_HTTP_SERVER_PORT = 5055;
    static constexpr bool DEFAULT_SHOW_MINIMIZE_BALLOON = true;
    static constexpr bool DEFAULT_SHOW_NOTIFICATIONS_WHILE_MINIMIZED = false;
    static constexpr bool DEFAULT_SHOW_IMMEDIATE_DOWNLOAD_WARNING = true;
};

// The value of one configuration key: text, integer or boolean.
using ConfigValue = std::variant<std::string, std::int64_t, bool>;

enum class ValueType { Text, Integer, Boolean };

const char* value_type_name(ValueType type);

// Access to a section record's keys by name.
class DictCompatMixin {
  public:
    virtual ~DictCompatMixin() = default;

    // The declared key names in declaration order.
    virtual std::vector<std::string> keys() const = 0;
    // The declared type of a key, or nothing for a name the record does not declare.
    virtual std::optional<ValueType> type_of(std::string_view name) const = 0;
    // The value of a declared key; throws std::out_of_range for an undeclared name.
    virtual ConfigValue at(std::string_view name) const = 0;
    // Sets a declared key; throws std::out_of_range for an undeclared name and
    // std::invalid_argument for a value of another type.
    virtual void set(std::string_view name, const ConfigValue& value) = 0;

    bool declares(std::string_view name) const { return type_of(name).has_value(); }
    ConfigValue operator[](std::string_view name) const { return at(name); }
    // The value of a declared key; `default_value` only for an undeclared name.
    ConfigValue get(std::string_view name, const ConfigValue& default_value = std::string{}) const;
};

// One declared key of a record: its name and the member that holds it.
template <class Record>
struct FieldDef {
    const char* name;
    std::variant<std::string Record::*, std::int64_t Record::*, bool Record::*> member;
};

// Implements the by-name access from a record's table of FieldDefs.
template <class Record>
class RecordBase : public DictCompatMixin {
  public:
    std::vector<std::string> keys() const override {
        std::vector<std::string> out;
        for (const auto& f : Record::fields()) {
            out.emplace_back(f.name);
        }
        return out;
    }
    std::optional<ValueType> type_of(std::string_view name) const override {
        if (const auto* f = find(name)) {
            return static_cast<ValueType>(f->member.index());
        }
        return std::nullopt;
    }
    ConfigValue at(std::string_view name) const override {
        const auto* f = require(name);
        const auto& self = static_cast<const Record&>(*this);
        return std::visit([&](auto m) -> ConfigValue { return self.*m; }, f->member);
    }
    void set(std::string_view name, const ConfigValue& value) override {
        const auto* f = require(name);
        if (value.index() != f->member.index()) {
            throw std::invalid_argument("key '" + std::string(name) + "' holds a " +
                                        value_type_name(static_cast<ValueType>(f->member.index())));
        }
        auto& self = static_cast<Record&>(*this);
        std::visit(
            [&](auto m) {
                using T = std::remove_reference_t<decltype(self.*m)>;
                self.*m = std::get<T>(value);
            },
            f->member);
    }

  private:
    static const FieldDef<Record>* find(std::string_view name) {
        for (const auto& f : Record::fields()) {
            if (name == f.name) {
                return &f;
            }
        }
        return nullptr;
    }
    static const FieldDef<Record>* require(std::string_view name) {
        const auto* f = find(name);
        if (f == nullptr) {
            throw std::out_of_range("undeclared configuration key '" + std::string(name) + "'");
        }
        return f;
    }
};

// [connection]
struct ConnectionConfig : RecordBase<ConnectionConfig> {
    std::string last_ip;
    std::string last_box_name;
    std::string pin;
    // A file the command line reads the PIN from at each check, winning over the stored one
    // (resolve_secret_file: a relative path in $CREDENTIALS_DIRECTORY or beside this file).
    std::string pin_file;

    static const std::vector<FieldDef<ConnectionConfig>>& fields();
};

// [config]
struct UIConfig : RecordBase<UIConfig> {
    std::int64_t delay_between_files_seconds = Config::DEFAULT_DELAY_BETWEEN_FILES_SECONDS;
    std::int64_t max_download_retries = Config::DEFAULT_MAX_DOWNLOAD_RETRIES;
    std::int64_t download_retry_delay_seconds = Config::DEFAULT_DOWNLOAD_RETRY_DELAY_SECONDS;
    bool show_tray_ui = Config::DEFAULT_SHOW_TRAY_UI;
    bool show_auto_download_ui = Config::DEFAULT_SHOW_AUTO_DOWNLOAD_UI;
    bool show_sso_scan_box_name_ui = Config::DEFAULT_SHOW_SSO_SCAN_BOX_NAME_UI;
    bool show_scan_notification_server_ui = Config::DEFAULT_SHOW_SCAN_NOTIFICATION_SERVER_UI;
    bool show_download_on_startup_ui = Config::DEFAULT_SHOW_DOWNLOAD_ON_STARTUP_UI;
    bool show_device_search_ui = Config::DEFAULT_SHOW_DEVICE_SEARCH_UI;
    std::int64_t temporary_override_interval_seconds =
        Config::DEFAULT_TEMPORARY_OVERRIDE_INTERVAL_SECONDS;
    std::string http_server_host = Config::DEFAULT_HTTP_SERVER_HOST;
    std::string https_cert_file = Config::DEFAULT_HTTPS_CERT_FILE;
    std::string https_key_file = Config::DEFAULT_HTTPS_KEY_FILE;
    std::int64_t http_server_max_queue_size = Config::DEFAULT_HTTP_SERVER_MAX_QUEUE_SIZE;
    std::string http_server_protocol = Config::DEFAULT_HTTP_SERVER_PROTOCOL;
    bool enable_notification_server_auth = Config::DEFAULT_ENABLE_NOTIFICATION_SERVER_AUTH;
    std::string pin_storage_method = Config::PIN_STORAGE_METHOD;
    bool enforce_pin_validation = Config::DEFAULT_ENFORCE_PIN_VALIDATION;
    std::int64_t log_max_size_mb = Config::DEFAULT_LOG_MAX_SIZE_MB;
    std::int64_t log_backup_count = Config::DEFAULT_LOG_BACKUP_COUNT;
    std::string log_file_path = "pellora.log";
    std::string log_level = "DEBUG";
    std::string ui_log_level = "INFO";
    bool show_about_ui = Config::DEFAULT_SHOW_ABOUT_UI;
    bool show_settings_ui = Config::DEFAULT_SHOW_SETTINGS_UI;
    std::int64_t temporary_interval_override_duration_seconds =
        Config::DEFAULT_TEMPORARY_INTERVAL_OVERRIDE_DURATION_SECONDS;

    static const std::vector<FieldDef<UIConfig>>& fields();
};

// [client]
struct ClientConfig : RecordBase<ClientConfig> {
    std::string client_id;

    static const std::vector<FieldDef<ClientConfig>>& fields();
};

// [settings]
struct SettingsConfig : RecordBase<SettingsConfig> {
    SettingsConfig();

    std::string http_auth_token;
    bool use_tray_icon = Config::DEFAULT_USE_TRAY_ICON;
    std::string download_folder;  // the user's Downloads folder, computed at creation
    bool download_on_startup = Config::DEFAULT_DOWNLOAD_ON_START;
    bool auto_download_status_on = Config::DEFAULT_AUTO_DOWNLOAD_STATUS_ON;
    bool auto_download_enabled = Config::DEFAULT_AUTO_DOWNLOAD_ENABLED;
    std::int64_t auto_download_interval_minutes = Config::DEFAULT_AUTO_DOWNLOAD_INTERVAL_MINUTES;
    bool open_download_folder_on_complete = Config::DEFAULT_OPEN_DOWNLOAD_FOLDER_ON_COMPLETE;
    bool enable_sso_scan_box_name = Config::DEFAULT_ENABLE_SSO_SCAN_BOX_NAME;
    bool enable_scan_notification_server = Config::DEFAULT_ENABLE_SCAN_NOTIFICATION_SERVER;
    bool enable_notification_server_ip_filtering =
        Config::DEFAULT_ENABLE_NOTIFICATION_SERVER_IP_FILTERING;
    std::int64_t http_server_port = Config::DEFAULT_HTTP_SERVER_PORT;
    bool show_minimize_balloon = Config::DEFAULT_SHOW_MINIMIZE_BALLOON;
    bool show_notifications_while_minimized = Config::DEFAULT_SHOW_NOTIFICATIONS_WHILE_MINIMIZED;
    bool show_immediate_download_warning = Config::DEFAULT_SHOW_IMMEDIATE_DOWNLOAD_WARNING;
    bool log_to_file = true;
    bool lock_input_during_run = true;
    // How saved documents are named and placed (see download/name_template.h).
    std::string file_name_template = "{name}";
    std::string subfolder_template;
    bool unzip_archives = true;
    // How many times a failed after-download action is tried before it is left to the user.
    std::int64_t handoff_attempts = 3;
    // How many checks try a document the device offered before it is left failed for the user.
    std::int64_t pending_attempts = 10;
    // How many days the download history keeps the records that are over; 0 keeps all.
    std::int64_t history_keep_days = 365;
    // Where `pellora-cli watch` serves /healthz and /metrics ("127.0.0.1:9155"); empty: not at all.
    std::string status_listen;

    static const std::vector<FieldDef<SettingsConfig>>& fields();
};

// One mistake of the configuration file as the loader met it; the file is used all the same
// (the key ignored, the value's default, the action kept and never run).
struct ConfigProblem {
    enum class Kind {
        unknown_key,  // not a key of its table (said with the nearest known one)
        bad_value,    // of the wrong type or out of range: what is used instead is said
        action,       // an [[after_download]] table that cannot be run as written
        watch,        // a [[watch]] table that cannot be watched (it is left out)
    };
    Kind kind = Kind::unknown_key;
    std::string key;   // "settings.http_server_port", "after_download #2"
    std::string text;  // one line, as the command line says it
};

// "unknown_key", "bad_value", "action", "watch".
const char* config_problem_kind_name(ConfigProblem::Kind kind);

// The whole configuration: the four file tables in file order.
struct AppConfiguration {
    ConnectionConfig connection;
    UIConfig config;
    ClientConfig client;
    SettingsConfig settings;
    // The `[[after_download]]` actions, in file order, and what is wrong in the file's. The file
    // keeps its own tables unless a front end changed the list (`after_download_edited`).
    std::vector<HandoffAction> after_download;
    std::vector<std::string> after_download_problems;
    bool after_download_edited = false;
    // Only the actions' encrypted secrets changed: a save writes those keys into the file's own
    // tables and leaves the rest of them as they are.
    bool after_download_secrets_edited = false;
    // The `[[watch]]` tables: boxes watched besides [connection]'s, and what is wrong in the
    // file's. No front end edits them yet: the file keeps its own tables.
    std::vector<WatchConfig> watches;
    std::vector<std::string> watch_problems;
    // Every mistake the loader met in the file, in the order read: the front ends say them.
    // The after-download problems are among them; whatever else reads the file adds its own.
    std::vector<ConfigProblem> problems;

    // The table names in record order.
    static const std::vector<std::string>& section_names();

    // A section record by its table name; throws std::out_of_range for any other name.
    DictCompatMixin& section(std::string_view name);
    const DictCompatMixin& section(std::string_view name) const;

    // Builds the model from a parsed document: missing tables and keys take their defaults,
    // undeclared keys are dropped, old key names are taken over. A declared key holding a value
    // of another type, or one out of its range, is logged and keeps its default. Each of these
    // and each undeclared key is a `problems` entry. Throws std::runtime_error when the
    // document is not a table or one of the four names holds something other than a table.
    static AppConfiguration from_dict(const TomlValue& document);

    // The whole model as a document: four tables, every declared key in declaration order.
    TomlValue to_dict() const;
};

}  // namespace pellora
