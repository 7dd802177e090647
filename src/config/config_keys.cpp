/*
 * Turns configuration text into checked values and back, working from two tables built on first
 * use: the list of keys, taken from a default model, and the rules that limit some of them. Text
 * from a front end is trimmed, parsed by the key's type, held against its rule and only then set
 * in the model. Values already read from a file enter at the rule check instead. A change that
 * affects where the PIN is kept is tried on a copy of the model, which replaces the caller's only
 * once the credential store has been dealt with. Going the other way, values become text with the
 * secrets masked.
 */
#include "config/config_keys.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "config/listen_address.h"
#include "config/name_rules.h"
#include "config/pin_protection.h"
#include "config/toml_io.h"
#include "i18n/translation_v2.h"
#include "support/fs_util.h"
#include "support/utils.h"

namespace pellora {

namespace {

// One fixed text for any secret that is set, so the output does not give away its length.
constexpr const char* SECRET_MASK = "********";

// What a key's value must meet beyond its type.
struct KeyRule {
    // The "section.key" name, compared as a whole with ConfigKey::qualified(); a misspelt one
    // would match no key and its rule would never apply.
    const char* key;
    std::int64_t min = std::numeric_limits<std::int64_t>::min();
    std::int64_t max = std::numeric_limits<std::int64_t>::max();
    std::vector<std::string> choices{};  // stored as listed; matched without case
    // Choices known only when asked (the languages installed beside the program).
    std::vector<std::string> (*choices_of)() = nullptr;
    // The empty text is no choice: it removes the key, and the program decides.
    bool empty_unsets = false;
    bool not_empty = false;
    bool absolute_path = false;
    bool no_blanks = false;
    // A rule of its own: why the text cannot be used, or nothing.
    std::optional<std::string> (*check)(std::string_view) = nullptr;
};

// The rules by key. A key without an entry is held to its type alone, and a field left out of an
// entry keeps a default that restricts nothing. Designated initializers must follow the order in
// which KeyRule declares its fields, so a new field has to be named at the matching place in the
// entries.
const std::vector<KeyRule>& key_rules() {
    static const std::vector<KeyRule> r = {
        {.key = "connection.last_ip", .no_blanks = true},
        {.key = "config.delay_between_files_seconds", .min = 0, .max = 3600},
        {.key = "config.max_download_retries", .min = 0, .max = 100},
        {.key = "config.download_retry_delay_seconds", .min = 0, .max = 3600},
        {.key = "config.temporary_override_interval_seconds", .min = 1, .max = 86400},
        {.key = "config.http_server_host", .not_empty = true, .no_blanks = true},
        {.key = "config.https_cert_file", .not_empty = true},
        {.key = "config.https_key_file", .not_empty = true},
        {.key = "config.http_server_max_queue_size", .min = 1, .max = 1000},
        {.key = "config.http_server_protocol", .choices = {"http", "https"}},
        // "config": encrypted in this file; "keyring": the system's credential store.
        {.key = "config.pin_storage_method", .choices = {"keyring", "config"}},
        {.key = "config.log_max_size_mb", .min = 1, .max = 1024},
        {.key = "config.log_backup_count", .min = 0, .max = 100},
        {.key = "config.log_file_path", .not_empty = true},
        {.key = "config.log_level", .choices = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"}},
        {.key = "config.ui_log_level",
         .choices = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"}},
        {.key = "config.temporary_interval_override_duration_seconds", .min = 1, .max = 86400},
        {.key = "config.language",
         .choices_of = [] { return available_languages(); },
         .empty_unsets = true},
        {.key = "settings.http_auth_token", .not_empty = true, .no_blanks = true},
        {.key = "settings.download_folder", .not_empty = true, .absolute_path = true},
        {.key = "settings.handoff_attempts", .min = 1, .max = 100},
        {.key = "settings.pending_attempts", .min = 1, .max = 1000},
        {.key = "settings.history_keep_days", .min = 0, .max = 36500},
        {.key = "settings.auto_download_interval_minutes",
         .min = ConfigLimits::MIN_INTERVAL_MINUTES,
         .max = ConfigLimits::MAX_INTERVAL_MINUTES},
        {.key = "settings.http_server_port",
         .min = ConfigLimits::MIN_PORT,
         .max = ConfigLimits::MAX_PORT},
        {.key = "settings.file_name_template", .check = file_name_template_problem},
        {.key = "settings.subfolder_template", .check = subfolder_template_problem},
        {.key = "settings.status_listen", .check = status_listen_problem},
    };
    return r;
}

// The function wins over the fixed list when a rule has both. It is called anew each time, so the
// answer is returned by value; an empty result means the key is not limited to choices.
std::vector<std::string> choices_of(const KeyRule& rule) {
    return rule.choices_of != nullptr ? rule.choices_of() : rule.choices;
}

// Returns null for a key without a rule, which callers must expect. The pointer stays good because
// the table is never changed after it is built.
const KeyRule* key_rule_of(const ConfigKey& key) {
    const std::string name = key.qualified();
    for (const KeyRule& r : key_rules()) {
        if (name == r.key) {
            return &r;
        }
    }
    return nullptr;
}

// Takes the whole text or nothing: "+15" gives 15, while "15s", "1.5", a lone "+" and the empty
// text give nothing.
std::optional<std::int64_t> parse_integer_text(std::string_view text) {
    std::int64_t value = 0;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    if (!text.empty() && text.front() == '+') {
        ++begin;  // from_chars takes no plus sign
    }
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    // A number too large for 64 bits comes back as an error in ec; trailing characters show only
    // in ptr stopping short of the end.
    if (ec != std::errc() || ptr != end || begin == end) {
        return std::nullopt;
    }
    return value;
}

// Compares in lower case, so "Yes" and "ON" count as true. Any other word gives nothing rather
// than false, which lets the caller refuse a typing mistake.
std::optional<bool> parse_boolean_text(std::string_view text) {
    const std::string t = ascii_lower(text);
    if (t == "true" || t == "yes" || t == "on" || t == "1") {
        return true;
    }
    if (t == "false" || t == "no" || t == "off" || t == "0") {
        return false;
    }
    return std::nullopt;
}

}  // namespace

// Built once from a default-constructed model, so a key added to a record's fields() appears here
// without further work. Callers may keep references and pointers to the entries, since the list
// does not change afterwards.
const std::vector<ConfigKey>& config_keys() {
    static const std::vector<ConfigKey> keys = [] {
        std::vector<ConfigKey> out;
        const AppConfiguration model;
        for (const std::string& section : AppConfiguration::section_names()) {
            const DictCompatMixin& record = model.section(section);
            for (const std::string& name : record.keys()) {
                // The type can be dereferenced unchecked because the name comes from the same
                // record's keys().
                ConfigKey key{section, name, *record.type_of(name)};
                const std::string q = key.qualified();
                // Marked by full name: a new secret key must be added here, or config_value_text
                // would show it in the clear.
                key.secret = q == "connection.pin" || q == "settings.http_auth_token";
                key.own_command = q == "connection.pin";
                out.push_back(std::move(key));
            }
            if (section == "config") {
                // The interface language: start-up reads it from the file; the model does not
                // hold it, so that a save never writes a language nobody chose.
                out.push_back(ConfigKey{.section = section,
                                        .name = "language",
                                        .type = ValueType::Text,
                                        .file_only = true});
            }
        }
        return out;
    }();
    return keys;
}

std::vector<std::string> config_key_names() {
    std::vector<std::string> names;
    for (const ConfigKey& key : config_keys()) {
        names.push_back(key.qualified());
    }
    return names;
}

// A full name returns at once, while bare matches are only gathered until the loop ends, because a
// second section may still hold the same name. The reference returned points into the list of
// config_keys() and outlives the call.
const ConfigKey& find_config_key(std::string_view name) {
    const std::string wanted(trim(name));
    std::vector<const ConfigKey*> bare;
    for (const ConfigKey& key : config_keys()) {
        if (key.qualified() == wanted) {
            return key;
        }
        if (key.name == wanted) {
            bare.push_back(&key);
        }
    }
    if (bare.size() == 1) {
        return *bare.front();
    }
    if (bare.size() > 1) {
        std::vector<std::string> names;
        for (const ConfigKey* key : bare) {
            names.push_back(key->qualified());
        }
        throw UnknownConfigKey("'" + wanted +
                               "' is in several sections; name one of: " + join(names, ", "));
    }
    throw UnknownConfigKey("unknown configuration key '" + wanted + "'");
}

// The checks run from type to rule, and the first one that fails gives the message. The value is
// never altered here.
std::string config_value_problem(const ConfigKey& key, const ConfigValue& value) {
    // Relies on ValueType listing its members in the order of ConfigValue's alternatives: text 0,
    // integer 1, boolean 2. Reordering either one alone would break this comparison.
    if (value.index() != static_cast<std::size_t>(key.type)) {
        return key.qualified() + " holds " + value_type_name(key.type) + " values";
    }
    const KeyRule* rule = key_rule_of(key);
    if (rule == nullptr) {
        return "";
    }
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
        // Both limits are allowed values: for settings.http_server_port 1024 and 65535 pass, and
        // 1023 is refused.
        if (*number < rule->min || *number > rule->max) {
            return fmt::format("{} must be from {} to {}, not {}", key.qualified(), rule->min,
                               rule->max, *number);
        }
        return "";
    }
    const auto* text = std::get_if<std::string>(&value);
    if (text == nullptr) {
        return "";
    }
    // Must come before the choices, where the empty text would be refused as not listed.
    if (rule->empty_unsets && text->empty()) {
        return "";
    }
    // The match is exact, case included: "info" for config.log_level is refused here.
    // parse_config_value and loaded_value_problem therefore put the listed spelling in place
    // before they rely on this check.
    if (const std::vector<std::string> choices = choices_of(*rule);
        !choices.empty() && std::find(choices.begin(), choices.end(), *text) == choices.end()) {
        return key.qualified() + " must be one of " + join(choices, ", ") +
               (rule->empty_unsets ? " (or empty to unset it)" : "") + ", not '" + *text + "'";
    }
    if (rule->not_empty && text->empty()) {
        return key.qualified() + " cannot be empty";
    }
    if (rule->no_blanks &&
        std::any_of(text->begin(), text->end(), [](char c) { return c == ' ' || c == '\t'; })) {
        return key.qualified() + " cannot contain blanks";
    }
    if (rule->absolute_path && !text->empty() && !utf8_to_path(*text).is_absolute()) {
        return key.qualified() + " must be an absolute path, not '" + *text + "'";
    }
    // The rule's own function words the whole message; the key's name is not put in front of it as
    // in the messages above.
    if (rule->check != nullptr) {
        if (auto problem = rule->check(*text)) {
            return *problem;
        }
    }
    return "";
}

// May rewrite `value`, so the caller has to use it after the call and not the one it read. A value
// of the wrong type gives an empty answer too: the type has to be checked separately.
std::string loaded_value_problem(const ConfigKey& key, ConfigValue& value) {
    const KeyRule* rule = key_rule_of(key);
    if (rule == nullptr || value.index() != static_cast<std::size_t>(key.type)) {
        return "";
    }
    // A number has no rule besides its range, so the full check adds nothing more here.
    if (std::holds_alternative<std::int64_t>(value)) {
        return config_value_problem(key, value);
    }
    auto* text = std::get_if<std::string>(&value);
    const std::vector<std::string> choices = choices_of(*rule);
    if (text == nullptr || choices.empty() || (rule->empty_unsets && text->empty())) {
        return "";
    }
    // With config.log_level, "warning" from the file becomes "WARNING" and is accepted.
    for (const std::string& choice : choices) {
        if (ascii_lower(choice) == ascii_lower(*text)) {
            *text = choice;
            return "";
        }
    }
    // No choice matched even without case, so this produces the message that lists them.
    return config_value_problem(key, value);
}

// Parsing settles the type and the spelling, then config_value_problem decides on the rules. For
// config.max_download_retries " 7 " gives 7, "seven" fails in the parsing and "101" fails in the
// range check.
ConfigValue parse_config_value(const ConfigKey& key, std::string_view text) {
    const std::string_view t = trim(text);
    ConfigValue value;
    switch (key.type) {
        case ValueType::Integer: {
            const auto number = parse_integer_text(t);
            if (!number) {
                throw InvalidConfigValue(key.qualified() + " takes a whole number, not '" +
                                         std::string(t) + "'");
            }
            value = *number;
            break;
        }
        case ValueType::Boolean: {
            const auto flag = parse_boolean_text(t);
            if (!flag) {
                throw InvalidConfigValue(key.qualified() + " takes true or false, not '" +
                                         std::string(t) + "'");
            }
            value = *flag;
            break;
        }
        case ValueType::Text: {
            std::string s(t);
            // A choice is stored as the table spells it, whatever the case typed.
            if (const KeyRule* rule = key_rule_of(key)) {
                for (const std::string& choice : choices_of(*rule)) {
                    if (ascii_lower(choice) == ascii_lower(s)) {
                        s = choice;
                    }
                }
            }
            value = std::move(s);
            break;
        }
    }
    // The one place where ranges and text rules are applied to typed input; the branches above
    // only make sure the text can be read as the key's type.
    if (const std::string problem = config_value_problem(key, value); !problem.empty()) {
        throw InvalidConfigValue(problem);
    }
    return value;
}

// The text is parsed before the record is touched, so a refused value leaves the model and its
// problem list as they were.
void set_config_value(AppConfiguration& config, const ConfigKey& key, std::string_view text) {
    if (key.own_command) {
        throw InvalidConfigValue(key.qualified() + " is stored by its own command");
    }
    if (key.file_only) {
        throw InvalidConfigValue(key.qualified() + " is kept in the file, not in the model");
    }
    config.section(key.section).set(key.name, parse_config_value(key, text));
    // Set now: whatever the file held there before is replaced by this value.
    std::erase_if(config.problems,
                  [&](const ConfigProblem& p) { return p.key == key.qualified(); });
}

SecretStorageChange change_config_value(AppConfiguration& config, const ConfigKey& key,
                                        std::string_view text, CredentialStore& store,
                                        const Logger& logger) {
    // The new value is tried on a copy, so an exception from the parsing or from the store leaves
    // the caller's model unchanged.
    AppConfiguration next = config;
    set_config_value(next, key, text);
    if (key.qualified() == "config.pin_storage_method") {
        // Always possible: what cannot be moved is said, to be entered again.
        AppConfiguration changed = config;
        // Starts from a copy that still holds the old method and passes the new one beside it;
        // `next`, which already has the new method, serves only to supply the checked spelling.
        SecretStorageChange change =
            change_secret_storage(changed, next.config.pin_storage_method, store);
        config = std::move(changed);
        return change;
    }
    const bool in_file = config.config.pin_storage_method == "config";
    // These four are references into `config` and `next`, so neither model may be assigned or
    // moved from until the PIN has been dealt with.
    const std::string& address = config.connection.last_ip;
    const std::string& box = config.connection.last_box_name;
    const std::string& new_address = next.connection.last_ip;
    const std::string& new_box = next.connection.last_box_name;
    // The store keeps a PIN per device and box: like the window, a new device or box takes the
    // PIN entered for the old ones.
    const bool account_changed =
        !in_file && pin_account_name(address, box) != pin_account_name(new_address, new_box);
    if (!account_changed) {
        config = std::move(next);
        return {};
    }
    std::string pin;
    // The account name "-" is not looked up. The PIN then stays empty, as it does when the store
    // has no entry, and nothing is written for the new pair.
    if (const std::string account = pin_account_name(address, box); account != "-") {
        try {
            pin = store.read(Config::APP_NAME, account).value_or("");
        } catch (const CredentialStoreError& e) {
            // Only the reading is forgiven: the change goes on without the PIN. The warning names
            // the accounts and never the PIN itself.
            logger->warn("The PIN of {} could not be read to keep it for {}: {}", account,
                         pin_account_name(new_address, new_box), e.what());
        }
    }
    if (!pin.empty()) {
        // The plan is made against the changed model, and only a `write` answer leads to an action
        // here. The entry of the old account is not removed.
        const PinStoreAction action = plan_pin_storage(next, new_address, new_box, pin);
        if (action.kind == PinStoreAction::Kind::write) {
            store.write(Config::APP_NAME, action.account, action.pin);
        }
    }
    // Comes after the write on purpose: if the store throws, the model still names the old device
    // and box, whose PIN is still stored.
    config = std::move(next);
    return {};
}

// The secret check comes first, so no secret reaches the plain conversion below. An empty secret
// is shown as empty, which tells an unset one from a set one.
std::string config_value_text(const ConfigKey& key, const ConfigValue& value) {
    if (key.secret) {
        const auto* text = std::get_if<std::string>(&value);
        return text != nullptr && text->empty() ? "" : SECRET_MASK;
    }
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                return v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return std::to_string(v);
            } else {
                return v;
            }
        },
        value);
}

// A secret is quoted even in its masked form. Integers and booleans need no quoting, since their
// plain text, such as 5055 or true, is already valid TOML.
std::string config_value_toml(const ConfigKey& key, const ConfigValue& value) {
    if (key.secret || std::holds_alternative<std::string>(value)) {
        return toml_basic_string(config_value_text(key, value));
    }
    return config_value_text(key, value);
}

// The digit check comes before the length, so size() counts digits. "12" is accepted without
// enforcement and refused with it, as MIN_PIN_LENGTH is 4; an empty PIN is refused either way.
std::string pin_problem(std::string_view pin, bool enforce_pin_validation) {
    if (pin.empty()) {
        return "the PIN is empty";
    }
    if (!is_ascii_digits(pin)) {
        return "a PIN has digits only";
    }
    if (enforce_pin_validation && pin.size() < static_cast<std::size_t>(Config::MIN_PIN_LENGTH)) {
        return fmt::format("the PIN must be at least {} digits long", Config::MIN_PIN_LENGTH);
    }
    return "";
}

}  // namespace pellora
