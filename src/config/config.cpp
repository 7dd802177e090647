#include "config/config.h"

#include "config/toml_io.h"

#include <stdexcept>

#include "config/config_keys.h"
#include "support/logging_config.h"
#include "support/utils.h"

namespace pellora {

const char* config_problem_kind_name(ConfigProblem::Kind kind) {
    switch (kind) {
        case ConfigProblem::Kind::unknown_key:
            return "unknown_key";
        case ConfigProblem::Kind::bad_value:
            return "bad_value";
        case ConfigProblem::Kind::action:
            return "action";
        case ConfigProblem::Kind::watch:
            return "watch";
    }
    return "unknown_key";
}

const char* value_type_name(ValueType type) {
    switch (type) {
        case ValueType::Text:
            return "text";
        case ValueType::Integer:
            return "integer";
        case ValueType::Boolean:
            return "boolean";
    }
    // Reached only by a number outside the enumerators, which a cast from a variant index could
    // yield; without it such a call would run off the end of the function.
    return "value";
}

// at() throws for an undeclared name, so declares() is asked first. A declared key that holds an
// empty text returns that empty text, not the default, and the default's type is not checked
// against anything.
ConfigValue DictCompatMixin::get(std::string_view name, const ConfigValue& default_value) const {
    return declares(name) ? at(name) : default_value;
}

const std::vector<FieldDef<ConnectionConfig>>& ConnectionConfig::fields() {
    using R = ConnectionConfig;
    static const std::vector<FieldDef<R>> f = {
        {"last_ip", &R::last_ip},
        {"last_box_name", &R::last_box_name},
        {"pin", &R::pin},
        {"pin_file", &R::pin_file},
    };
    return f;
}

// A member left out of this list keeps its default but is neither loaded nor saved, and
// config_keys() does not offer it. Renaming an entry orphans the value in existing files unless a
// migration is added for it.
const std::vector<FieldDef<UIConfig>>& UIConfig::fields() {
    using R = UIConfig;
    static const std::vector<FieldDef<R>> f = {
        {"delay_between_files_seconds", &R::delay_between_files_seconds},
        {"max_download_retries", &R::max_download_retries},
        {"download_retry_delay_seconds", &R::download_retry_delay_seconds},
        {"show_tray_ui", &R::show_tray_ui},
        {"show_auto_download_ui", &R::show_auto_download_ui},
        {"show_sso_scan_box_name_ui", &R::show_sso_scan_box_name_ui},
        {"show_scan_notification_server_ui", &R::show_scan_notification_server_ui},
        {"show_download_on_startup_ui", &R::show_download_on_startup_ui},
        {"show_device_search_ui", &R::show_device_search_ui},
        {"temporary_override_interval_seconds", &R::temporary_override_interval_seconds},
        {"http_server_host", &R::http_server_host},
        {"https_cert_file", &R::https_cert_file},
        {"https_key_file", &R::https_key_file},
        {"http_server_max_queue_size", &R::http_server_max_queue_size},
        {"http_server_protocol", &R::http_server_protocol},
        {"enable_notification_server_auth", &R::enable_notification_server_auth},
        {"pin_storage_method", &R::pin_storage_method},
        {"enforce_pin_validation", &R::enforce_pin_validation},
        {"log_max_size_mb", &R::log_max_size_mb},
        {"log_backup_count", &R::log_backup_count},
        {"log_file_path", &R::log_file_path},
        {"log_level", &R::log_level},
        {"ui_log_level", &R::ui_log_level},
        {"show_about_ui", &R::show_about_ui},
        {"show_settings_ui", &R::show_settings_ui},
        {"temporary_interval_override_duration_seconds",
         &R::temporary_interval_override_duration_seconds},
    };
    return f;
}

const std::vector<FieldDef<ClientConfig>>& ClientConfig::fields() {
    using R = ClientConfig;
    static const std::vector<FieldDef<R>> f = {
        {"client_id", &R::client_id},
    };
    return f;
}

// The folder is computed at run time, so it is set here and not by a default in the class. A file
// without the key keeps this value, because from_dict overwrites only the keys it finds.
SettingsConfig::SettingsConfig() : download_folder(get_default_download_folder()) {}

const std::vector<FieldDef<SettingsConfig>>& SettingsConfig::fields() {
    using R = SettingsConfig;
    static const std::vector<FieldDef<R>> f = {
        {"http_auth_token", &R::http_auth_token},
        {"use_tray_icon", &R::use_tray_icon},
        {"download_folder", &R::download_folder},
        {"download_on_startup", &R::download_on_startup},
        {"auto_download_status_on", &R::auto_download_status_on},
        {"auto_download_enabled", &R::auto_download_enabled},
        {"auto_download_interval_minutes", &R::auto_download_interval_minutes},
        {"open_download_folder_on_complete", &R::open_download_folder_on_complete},
        {"enable_sso_scan_box_name", &R::enable_sso_scan_box_name},
        {"enable_scan_notification_server", &R::enable_scan_notification_server},
        {"enable_notification_server_ip_filtering", &R::enable_notification_server_ip_filtering},
        {"http_server_port", &R::http_server_port},
        {"show_minimize_balloon", &R::show_minimize_balloon},
        {"show_notifications_while_minimized", &R::show_notifications_while_minimized},
        {"show_immediate_download_warning", &R::show_immediate_download_warning},
        {"log_to_file", &R::log_to_file},
        {"lock_input_during_run", &R::lock_input_during_run},
        {"file_name_template", &R::file_name_template},
        {"subfolder_template", &R::subfolder_template},
        {"unzip_archives", &R::unzip_archives},
        {"handoff_attempts", &R::handoff_attempts},
        {"pending_attempts", &R::pending_attempts},
        {"history_keep_days", &R::history_keep_days},
        {"status_listen", &R::status_listen},
    };
    return f;
}

// These names must match the ones section() accepts: from_dict, to_dict and config_keys() pass
// each of them to it, and a name it does not know would throw.
const std::vector<std::string>& AppConfiguration::section_names() {
    static const std::vector<std::string> names = {"connection", "config", "client", "settings"};
    return names;
}

DictCompatMixin& AppConfiguration::section(std::string_view name) {
    // as_const selects the const overload; without it the call would recurse endlessly. Casting
    // the const away is allowed because this overload runs only on a model that is not const.
    return const_cast<DictCompatMixin&>(std::as_const(*this).section(name));
}

const DictCompatMixin& AppConfiguration::section(std::string_view name) const {
    if (name == "connection") {
        return connection;
    }
    if (name == "config") {
        return config;
    }
    if (name == "client") {
        return client;
    }
    if (name == "settings") {
        return settings;
    }
    throw std::out_of_range("unknown configuration section '" + std::string(name) + "'");
}

namespace {

// Old key names taken over when the new one is absent; the first listed wins.
struct Migration {
    const char* old_key;
    const char* new_key;
};
constexpr Migration CONFIG_MIGRATIONS[] = {
    {"show_periodic_download_ui", "show_auto_download_ui"},
};
constexpr Migration SETTINGS_MIGRATIONS[] = {
    {"enable_periodic_download", "auto_download_status_on"},
    {"auto_download_on", "auto_download_status_on"},
    {"enable_periodic_download_feature", "auto_download_enabled"},
    {"periodic_download_interval_minutes", "auto_download_interval_minutes"},
};

// Tables of the file besides the four of the model, read by their own readers.
constexpr const char* OTHER_TABLES[] = {"after_download", "watch"};

// Works through the list in order, and an old key counts only while the new one is absent. With
// enable_periodic_download = true and auto_download_on = false, the first entry creates
// auto_download_status_on = true and the second then finds it present and does nothing.
template <std::size_t N>
void migrate(TomlTable& table, const Migration (&migrations)[N]) {
    for (const auto& m : migrations) {
        const auto old_it = table.find(m.old_key);
        if (old_it != table.end() && table.find(m.new_key) == table.end()) {
            // Copied out before the insertion, which can invalidate old_it, depending on the table
            // type.
            const TomlValue value = old_it->second;
            table[m.new_key] = value;
        }
    }
}

// Converts nothing across types: the text "5" for an integer key or the number 1 for a boolean key
// gives nullopt, and the caller keeps the default.
std::optional<ConfigValue> to_config_value(const TomlValue& v, ValueType type) {
    switch (type) {
        case ValueType::Text:
            if (v.is_string()) {
                return ConfigValue{v.as_string().str};
            }
            break;
        case ValueType::Integer:
            if (v.is_integer()) {
                return ConfigValue{static_cast<std::int64_t>(v.as_integer())};
            }
            break;
        case ValueType::Boolean:
            if (v.is_boolean()) {
                return ConfigValue{v.as_boolean()};
            }
            break;
    }
    return std::nullopt;
}

// Keys the file may hold that the model does not: old names taken over, the PIN's old keys
// (dropped at the next save), the language start-up reads.
bool known_outside_the_model(const std::string& section, const std::string& key) {
    const auto old_name = [&](const auto& migrations) {
        for (const Migration& m : migrations) {
            if (key == m.old_key) {
                return true;
            }
        }
        return false;
    };
    if (section == "config") {
        return old_name(CONFIG_MIGRATIONS);
    }
    if (section == "settings") {
        return old_name(SETTINGS_MIGRATIONS);
    }
    return section == "connection" && (key == "last_box_pin" || key == "encrypted_pin");
}

// "unknown key settings.x — did you mean y?": the nearest key of the same table, else of
// another one by its full name.
std::string unknown_key_text(const std::string& section, const std::string& key) {
    std::vector<std::string> same;
    std::vector<std::string> other;
    std::vector<std::string> other_qualified;
    for (const ConfigKey& k : config_keys()) {
        if (k.section == section) {
            same.push_back(k.name);
        } else {
            other.push_back(k.name);
            other_qualified.push_back(k.qualified());
        }
    }
    std::string text = "unknown key " + section + "." + escape_control_chars(key);
    if (const auto closest = nearest_name(key, same)) {
        return text + " — did you mean " + *closest + "?";
    }
    if (const auto closest = nearest_name(key, other)) {
        const auto at = std::find(other.begin(), other.end(), *closest) - other.begin();
        return text + " — did you mean " + other_qualified[static_cast<std::size_t>(at)] + "?";
    }
    return text + " (ignored)";
}

const char* type_words(ValueType type) {
    switch (type) {
        case ValueType::Text:
            return "text";
        case ValueType::Integer:
            return "a whole number";
        case ValueType::Boolean:
            return "true or false";
    }
    return "a value";
}

const char* toml_words(const TomlValue& v) {
    switch (v.type()) {
        case toml::value_t::string:
            return "text";
        case toml::value_t::integer:
            return "a whole number";
        case toml::value_t::boolean:
            return "true or false";
        case toml::value_t::floating:
            return "a decimal number";
        case toml::value_t::array:
            return "a list";
        case toml::value_t::table:
            return "a table";
        default:
            return "a date or time";
    }
}

// "; 5055 is used instead": the default the model keeps, never a secret's.
std::string used_instead(const ConfigKey& key, const DictCompatMixin& record) {
    if (key.secret) {
        return "; its default is used instead";
    }
    const ConfigValue value = record.at(key.name);
    const std::string text = config_value_toml(key, value);
    return "; " + text + " is used instead";
}

void fill_record(DictCompatMixin& record, const std::string& section, const TomlTable& table,
                 std::vector<ConfigProblem>& problems) {
    for (const auto& [key, value] : table) {
        const auto type = record.type_of(key);
        const std::string qualified = section + "." + key;
        if (!type) {
            // Not part of the model; a save keeps it in the file.
            if (!known_outside_the_model(section, key) && qualified != "config.language") {
                problems.push_back(
                    {ConfigProblem::Kind::unknown_key, qualified, unknown_key_text(section, key)});
            }
            continue;
        }
        const ConfigKey& declared = find_config_key(qualified);
        auto converted = to_config_value(value, *type);
        if (!converted) {
            get_logger()->warn(
                "Configuration key [{}] {} should be a {}, found a TOML {}; using its default.",
                section, key, value_type_name(*type), toml::stringize(value.type()));
            problems.push_back({ConfigProblem::Kind::bad_value, qualified,
                                qualified + " takes " + type_words(*type) + ", not " +
                                    toml_words(value) + used_instead(declared, record)});
            continue;
        }
        if (const std::string problem = loaded_value_problem(declared, *converted);
            !problem.empty()) {
            get_logger()->warn("Configuration key [{}] {}: {}; using its default.", section, key,
                               problem);
            problems.push_back({ConfigProblem::Kind::bad_value, qualified,
                                problem + used_instead(declared, record)});
            continue;
        }
        record.set(key, *converted);
    }
}

TomlValue config_value_to_toml(const ConfigValue& v) {
    return std::visit([](const auto& x) { return TomlValue(x); }, v);
}

}  // namespace

AppConfiguration AppConfiguration::from_dict(const TomlValue& document) {
    if (!document.is_table()) {
        throw std::runtime_error("the configuration document is not a table");
    }
    const TomlTable& root = document.as_table();
    AppConfiguration model;
    for (const auto& name : section_names()) {
        const auto it = root.find(name);
        if (it == root.end()) {
            continue;
        }
        if (!it->second.is_table()) {
            throw std::runtime_error("'" + name + "' must be a table, found a TOML " +
                                     toml::stringize(it->second.type()));
        }
        TomlTable table = it->second.as_table();
        if (name == "config") {
            migrate(table, CONFIG_MIGRATIONS);
        } else if (name == "settings") {
            migrate(table, SETTINGS_MIGRATIONS);
        }
        fill_record(model.section(name), name, table, model.problems);
    }
    for (const auto& [name, value] : root) {
        if (std::find(section_names().begin(), section_names().end(), name) !=
                section_names().end() ||
            std::find(std::begin(OTHER_TABLES), std::end(OTHER_TABLES), name) !=
                std::end(OTHER_TABLES)) {
            continue;
        }
        std::vector<std::string> tables(section_names());
        tables.insert(tables.end(), std::begin(OTHER_TABLES), std::end(OTHER_TABLES));
        std::string text = "unknown table or key " + escape_control_chars(name);
        if (const auto closest = nearest_name(name, tables)) {
            text += " — did you mean " + *closest + "?";
        } else {
            text += " (ignored)";
        }
        model.problems.push_back({ConfigProblem::Kind::unknown_key, name, text});
    }
    AfterDownload after = read_after_download(document);
    model.after_download = std::move(after.actions);
    model.after_download_problems = std::move(after.problems);
    for (const std::string& problem : model.after_download_problems) {
        model.problems.push_back(
            {ConfigProblem::Kind::action, problem.substr(0, problem.find(':')), problem});
    }
    Watches watches = read_watches(document, model.after_download);
    model.watches = std::move(watches.watches);
    model.watch_problems = std::move(watches.problems);
    for (const std::string& problem : model.watch_problems) {
        model.problems.push_back(
            {ConfigProblem::Kind::watch, problem.substr(0, problem.find(':')), problem});
    }
    return model;
}

// Covers the four section records only; the after_download list is not part of the result.
TomlValue AppConfiguration::to_dict() const {
    TomlTable root;
    for (const auto& name : section_names()) {
        const DictCompatMixin& record = section(name);
        TomlTable table;
        for (const auto& key : record.keys()) {
            table[key] = config_value_to_toml(record.at(key));
        }
        root[name] = TomlValue(std::move(table));
    }
    return TomlValue(std::move(root));
}

}  // namespace pellora
