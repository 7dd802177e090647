#pragma once
// The configuration's keys by their "section.key" names, the rules a value must meet and the
// limits the settings dialog shares, for every front end that edits the file.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/pin_protection.h"
#include "support/logging_config.h"
#include "support/platform/credential_store.h"

namespace pellora {

// The ranges the settings dialog's controls allow; a value set any other way meets the same.
struct ConfigLimits {
    static constexpr int MIN_INTERVAL_MINUTES = Config::MIN_AUTO_DOWNLOAD_INTERVAL_MINUTES;
    static constexpr int MAX_INTERVAL_MINUTES = 600;
    // Below 1024 a port needs privileges the program does not ask for.
    static constexpr int MIN_PORT = 1024;
    static constexpr int MAX_PORT = 65535;
};

// One key of the file.
struct ConfigKey {
    std::string section;
    std::string name;
    ValueType type = ValueType::Text;
    // Never shown in the clear.
    bool secret = false;
    // Stored by its own command (the PIN, with its method and credential store), never set
    // as a plain value.
    bool own_command = false;
    // Kept in the file only, not in the model: read by start-up alone ([config] language).
    bool file_only = false;

    std::string qualified() const { return section + "." + name; }
};

// A name that is no key, or a bare name that several sections hold.
class UnknownConfigKey : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// A value that the key cannot hold; what() says why.
class InvalidConfigValue : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// Every key, in file order.
const std::vector<ConfigKey>& config_keys();

// Every key's "section.key" name, in file order.
std::vector<std::string> config_key_names();

// The key named "section.key", or by its bare name when only one section holds it. Throws
// UnknownConfigKey.
const ConfigKey& find_config_key(std::string_view name);

// The value `text` stands for (integers in decimal; booleans true/false, yes/no, on/off, 1/0;
// text trimmed), checked against the key's rules. Throws InvalidConfigValue.
ConfigValue parse_config_value(const ConfigKey& key, std::string_view text);

// Why the key cannot hold `value`, or empty when it can.
std::string config_value_problem(const ConfigKey& key, const ConfigValue& value);

// What loading a file holds against a value of the right type: a number out of its range or a
// text that is none of its choices (a choice in another case is taken, spelt as listed), or
// empty. The other rules (templates, folders) are the commands' and the dialog's.
std::string loaded_value_problem(const ConfigKey& key, ConfigValue& value);

// Parses and sets the value in the model. Throws InvalidConfigValue, also for a key that has
// its own command or lives in the file only.
void set_config_value(AppConfiguration& config, const ConfigKey& key, std::string_view text);

// set_config_value, and the stored secrets go along with the change: a new storage method
// moves the PIN and the actions' secrets (change_secret_storage: always made, what could not
// be moved listed in the result; finish_secret_storage_change once the file is saved); a new
// device or box (the store keeps a PIN for each pair) stores the PIN for the new pair, as the
// window does. Throws InvalidConfigValue, and CredentialStoreError when the store cannot be
// written for a new device or box (a PIN that cannot be read for it is left behind, with a
// warning in the log).
SecretStorageChange change_config_value(AppConfiguration& config, const ConfigKey& key,
                                        std::string_view text, CredentialStore& store,
                                        const Logger& logger);

// The value as a person reads it: text as it is, numbers in decimal, true/false; a secret as
// "********" (empty when unset).
std::string config_value_text(const ConfigKey& key, const ConfigValue& value);

// The value as a TOML value (text quoted and escaped), a secret masked as above.
std::string config_value_toml(const ConfigKey& key, const ConfigValue& value);

// Why `pin` cannot be a box's PIN (the window's rules: digits only, and with
// enforce_pin_validation at least MIN_PIN_LENGTH of them), or empty when it can.
std::string pin_problem(std::string_view pin, bool enforce_pin_validation);

}  // namespace pellora
