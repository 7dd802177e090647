/*
 * Carries out the commands that prepare a run: reading and changing the configuration file,
 * storing the PIN, trusting the device's key and reporting whether a check could run.
 * add_setup_commands binds the command line to one SetupCommands object, and run_setup_command
 * sends it to the handler of the parsed subcommand. Handlers that change the configuration load
 * it, change it in memory and save it before they report success. A refusal is thrown where it is
 * found and becomes one error line and an exit status in run_setup_command. pin set and status
 * share try_box, which lists the box once.
 */
#include "cli/setup_commands.h"

#include <algorithm>

#include "cli/cli_common.h"
#include "cli/stop_requests.h"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "config/config_keys.h"
#include "config/pin_protection.h"
#include "config/startup.h"
#include "config/toml_io.h"
#include "device/device_certificate.h"
#include "device/hp_device_api.h"
#include "device/known_devices.h"
#include "i18n/translation_v2.h"
#include "setup/setup_report.h"
#include "support/fs_util.h"
#include "support/platform/credential_store.h"
#include "support/platform/system.h"
#include "support/platform/terminal.h"
#include "support/utils.h"

namespace fs = std::filesystem;

namespace pellora {

namespace {

// Scripts see these numbers and the footers below promise them, so a value can be added but not
// renumbered. 3 comes from status alone, 4 from status and pin set; a PIN the device refuses
// during pin set gives 1.
constexpr int SETUP_OK = 0;
constexpr int SETUP_FAILED = 1;
constexpr int SETUP_USAGE = 2;
// status --device-check: the device refused the PIN, or has no such box.
constexpr int SETUP_WRONG_PIN = 3;
constexpr int SETUP_NO_BOX = 4;

// How long trust waits for the device's handshake; status probes for less.
constexpr auto TRUST_TIMEOUT = std::chrono::seconds(15);
constexpr auto STATUS_DEVICE_TIMEOUT = std::chrono::seconds(5);

// A command's refusal: one line on standard error and its exit status.
struct Refusal {
    // Not derived from std::exception, so the handlers for library failures let it pass and
    // run_setup_command catches it. main has no handler for it, so it must not be thrown outside
    // the functions called from there.
    int status;
    std::string message;
};

// noreturn lets callers end a branch with this call: key_or_refuse needs no return after it, and
// the switch in run_pin_set needs no break.
[[noreturn]] void refuse(int status, const std::string& message) {
    throw Refusal{status, message};
}

// The configuration file of this run and its model; a file that cannot be read stops the
// command (a save would otherwise write defaults the user never chose).
struct LoadedConfig {
    std::unique_ptr<AppConfigManager> manager;
    AppConfiguration config;
};

LoadedConfig load_config_or_refuse(const Logger& logger) {
    // The path is chosen once and given to the manager, so the file that was checked is the file
    // that is loaded and later saved.
    const std::string path = choose_config_path();
    if (const auto problem = configuration_file_error(path)) {
        refuse(SETUP_FAILED, *problem);
    }
    LoadedConfig loaded;
    loaded.manager = std::make_unique<AppConfigManager>(Config::APP_NAME, Config::CONFIG_FILE_NAME,
                                                        logger, path);
    loaded.config = loaded.manager->load_config();
    return loaded;
}

void save_or_refuse(LoadedConfig& loaded) {
    if (!loaded.manager->save_config(loaded.config)) {
        refuse(SETUP_FAILED, tr("the configuration could not be written to {} (-v shows why)",
                                loaded.manager->config_path()));
    }
}

std::string key_list() {
    return join(config_key_names(), ", ");
}

// A key the file holds without the model ([config] language): its value as start-up reads it,
// or nothing when it is not set.
std::optional<std::string> file_only_value(const LoadedConfig& loaded, const ConfigKey& key) {
    // config.language is the one file-only key known here. Another key marked file_only would come
    // back as nothing, and config show would call it not set, until it gets a branch of its own.
    if (key.qualified() != "config.language") {
        return std::nullopt;
    }
    return read_language_preference(loaded.manager->config_path());
}

// What one listing of the box said: it takes nothing (the documents stay for the next check,
// and the download history records what was offered).
struct BoxTry {
    enum class Answer { listed, wrong_pin, no_box, failed };
    // failed is the starting answer, so a refused call, an interruption or an unrecognised error
    // code needs no assignment.
    Answer answer = Answer::failed;
    std::string box_type;
    std::size_t documents = 0;
    std::string problem;  // the failure's own words, when not listed
};

// Starts one listing through a CheckService of its own, waits for it on a local loop and reduces
// the result to an answer the callers can switch on. A failed listing is reported in the BoxTry;
// storing, wording and exit status are left to run_pin_set and run_status.
BoxTry try_box(const AppConfiguration& config, const CheckInputs& inputs, const Logger& logger) {
    // The device's key is checked against the one trusted, but a key seen for the first time
    // is trusted by a check or by `trust`, not by this try: it pins into a copy.
    const fs::path known = fs::temp_directory_path() / ("pellora-try-" + new_uuid4());
    std::error_code ec;
    fs::copy_file(KnownDevices::default_path(), known, ec);
    // Deletes the copy on return and on an exception alike. It is declared before the service, and
    // locals are destroyed in reverse order, so the service that works on the copy is gone before
    // the file is removed.
    struct Removed {
        fs::path file;
        ~Removed() {
            std::error_code ignored;
            fs::remove(file, ignored);
        }
    } removed{known};
    CheckStores stores;
    stores.known_devices = std::make_shared<KnownDevices>(known);
    CliFront front(false);
    const SignalTarget wake_on_signal(front.loop);
    CheckService service(front.loop.dispatcher(), front, logger, {}, nullptr, std::move(stores));
    std::optional<ListingResult> listing;
    const CallStart started =
        service.list_box(inputs, config, [&](const ListingResult& r) { listing = r; });
    if (started) {
        front.loop.run_until([&] { return listing.has_value() || stop_requested(); });
    }
    service.shutdown(std::chrono::seconds(5));
    BoxTry t;
    // Two cases end here without a listing: the service refused to start the call and says why, or
    // the wait was stopped. The answer stays failed in both.
    if (!listing) {
        t.problem = started.refused ? started.refused->text : "interrupted";
        return t;
    }
    if (listing->ok) {
        t.answer = BoxTry::Answer::listed;
        t.box_type = listing->box_type;
        t.documents = listing->names.size();
        return t;
    }
    const Failure& f = *listing->failure;
    t.problem = f.text;
    // Both the kind and the code have to match: a device failure with 2010 or 2011 gives wrong_pin
    // and one with 2002 gives no_box. The same code from another kind of failure, or another
    // device code, stays failed and keeps the failure's own words.
    if (f.kind == FailureKind::device && (f.code == "2010" || f.code == "2011")) {
        t.answer = BoxTry::Answer::wrong_pin;
    } else if (f.kind == FailureKind::device && f.code == "2002") {
        t.answer = BoxTry::Answer::no_box;
    }
    return t;
}

const ConfigKey& key_or_refuse(const std::string& name) {
    try {
        return find_config_key(name);
    } catch (const UnknownConfigKey& e) {
        refuse(SETUP_USAGE, std::string(e.what()) + ". Keys: " + key_list());
    }
}

}  // namespace

// Holds the subcommands and the variables CLI11 writes into. It stands outside the unnamed
// namespace because main.cpp names the same type. key is bound by both config get and config set,
// and device by both pin set and trust; that works because only one of these commands is parsed in
// a run.
struct SetupCommands {
    CLI::App* config = nullptr;
    CLI::App* config_show = nullptr;
    CLI::App* config_get = nullptr;
    CLI::App* config_set = nullptr;
    CLI::App* pin = nullptr;
    CLI::App* pin_set = nullptr;
    CLI::App* trust = nullptr;
    CLI::App* status = nullptr;

    std::string key;
    std::string value;
    std::string device;
    std::string box;
    bool yes = false;
    bool json = false;
    bool device_check = false;  // status: list the box once with the PIN
    bool no_check = false;      // pin set: store the PIN without trying it
};

namespace {

int run_config_show(const Logger& logger) {
    const LoadedConfig loaded = load_config_or_refuse(logger);
    std::cout << "# " << loaded.manager->config_path() << "\n";
    std::string section;
    for (const ConfigKey& key : config_keys()) {
        // The header is printed when the section changes, so config_keys() has to keep a section's
        // keys together; a section that came back later would get a second header. The first
        // header has no blank line before it because section is still empty.
        if (key.section != section) {
            std::cout << (section.empty() ? "" : "\n") << "[" << key.section << "]\n";
            section = key.section;
        }
        // A file-only key has no place in the model, so it is read from the file separately and
        // must not reach the lookup in the model below.
        if (key.file_only) {
            if (const auto value = file_only_value(loaded, key)) {
                std::cout << key.name << " = " << config_value_toml(key, *value) << "\n";
            } else {
                std::cout << "# " << key.name << " is not set (the system's language decides)\n";
            }
            continue;
        }
        const ConfigValue value = loaded.config.section(key.section).at(key.name);
        std::cout << key.name << " = " << config_value_toml(key, value) << "\n";
    }
    // The after-download actions as they are read (change them in the file, the settings
    // dialog or with 'pellora-cli handoff'); what is wrong with them as comments.
    if (!loaded.config.after_download.empty()) {
        // An encrypted secret masked like the PIN.
        std::vector<HandoffAction> shown = loaded.config.after_download;
        // The mask goes into the copy only. Actions without an encrypted secret are left as they
        // are, so the output does not suggest a secret the file does not hold.
        for (HandoffAction& a : shown) {
            if (!a.secret_encrypted.empty()) {
                a.secret_encrypted = "********";
            }
        }
        TomlTable root;
        root["after_download"] = after_download_to_toml(shown);
        std::cout << "\n" << serialize_toml(TomlValue(std::move(root)));
    }
    for (const std::string& problem : loaded.config.after_download_problems) {
        std::cout << "# " << problem << "\n";
    }
    std::cout << std::flush;
    return SETUP_OK;
}

int run_config_get(const SetupCommands& c, const Logger& logger) {
    // The key is looked up before the file is loaded: an unknown key gives status 2 even if the
    // file cannot be read.
    const ConfigKey& key = key_or_refuse(c.key);
    const LoadedConfig loaded = load_config_or_refuse(logger);
    if (key.file_only) {
        // An unset key prints an empty line and still succeeds, so a script reads an empty value
        // rather than an error.
        std::cout << file_only_value(loaded, key).value_or("") << std::endl;
        return SETUP_OK;
    }
    std::cout << config_value_text(key, loaded.config.section(key.section).at(key.name))
              << std::endl;
    return SETUP_OK;
}

// A key of the file alone: checked, then written with the model in one save; the empty value
// removes it.
int run_set_file_only(const ConfigKey& key, const std::string& text, const Logger& logger) {
    std::string value;
    try {
        value = std::get<std::string>(parse_config_value(key, text));
    } catch (const InvalidConfigValue& e) {
        refuse(SETUP_USAGE, e.what());
    }
    LoadedConfig loaded = load_config_or_refuse(logger);
    // With config.language, the value ko is stored as ko, while an empty value becomes nullopt,
    // which takes the key out instead of writing an empty string.
    const std::optional<std::string> stored =
        value.empty() ? std::nullopt : std::optional<std::string>(value);
    if (!loaded.manager->save_config_with(loaded.config, key.section, key.name, stored)) {
        refuse(SETUP_FAILED, tr("the configuration could not be written to {} (-v shows why)",
                                loaded.manager->config_path()));
    }
    if (stored) {
        std::cout << key.qualified() << " = " << *stored << std::endl;
    } else {
        std::cout << tr("{} is not set", key.qualified()) << std::endl;
    }
    return SETUP_OK;
}

// One line for each secret a change of pin_storage_method moved or left to be entered again.
void print_secret_moves(const SecretStorageChange& change, bool in_file) {
    const std::string place =
        in_file ? _("now encrypted in the configuration file") : _("now in the credential store");
    if (change.method_changed && change.secrets.empty()) {
        std::cout << _("No PIN or action secret was stored, so none was moved.") << std::endl;
    }
    for (const SecretMove& m : change.secrets) {
        const std::string what = m.kind == SecretMove::Kind::pin
                                     ? tr("the PIN of {}", m.label)
                                     : tr("the secret of action {} ({})", m.action, m.label);
        if (m.moved) {
            std::cout << tr("Moved {}: {}.", what, place) << std::endl;
            continue;
        }
        // A secret that stayed behind is reported on standard error with the command that enters
        // it again, e.g. pellora-cli handoff secret 2 for action 2. It does not change the exit
        // status: run_config_set still returns 0.
        const std::string again = m.kind == SecretMove::Kind::pin
                                      ? std::string("pellora-cli pin set")
                                      : "pellora-cli handoff secret " + std::to_string(m.action);
        std::cerr << tr("Enter again {} ({}): {}", what, m.reason, again) << std::endl;
    }
}

// Checks the key, adjusts the value for the two keys that need it, then changes the model, saves
// the file and finishes the change of the secrets, in that order. A key with a command of its own
// and an unusable folder are refused before the configuration is loaded.
int run_config_set(const SetupCommands& c, const Logger& logger) {
    const ConfigKey& key = key_or_refuse(c.key);
    if (key.own_command) {
        refuse(SETUP_USAGE, tr("{} is not set here: store the PIN with 'pellora-cli pin set', "
                               "which reads it from standard input",
                               key.qualified()));
    }
    if (key.file_only) {
        return run_set_file_only(key, c.value, logger);
    }
    std::string value = c.value;
    if (key.qualified() == "connection.last_ip") {
        value = normalize_device_address(value);
    } else if (key.qualified() == "settings.download_folder" && !trim(value).empty()) {
        // A folder given relative to where the command runs; the programs replace one that
        // does not exist by the default at their start, so it is made now.
        std::error_code ec;
        // Run in /home/u/docs, the value ../Scans becomes /home/u/docs/../Scans here and
        // /home/u/Scans through lexically_normal below. An absolute path names the same folder
        // whatever directory the window or the service starts in.
        const fs::path folder = fs::absolute(utf8_to_path(std::string(trim(value))), ec);
        if (fs::exists(folder, ec) && !fs::is_directory(folder, ec)) {
            refuse(SETUP_USAGE,
                   "settings.download_folder names a file, not a folder: " + path_to_utf8(folder));
        }
        fs::create_directories(folder, ec);
        // Decided by the state of the folder and not by the return value of create_directories,
        // which is false for a folder that already existed.
        if (!fs::is_directory(folder, ec)) {
            refuse(SETUP_USAGE, "settings.download_folder cannot be created: " +
                                    path_to_utf8(folder) + (ec ? ": " + ec.message() : ""));
        }
        value = path_to_utf8(folder.lexically_normal());
    }
    LoadedConfig loaded = load_config_or_refuse(logger);
    const std::unique_ptr<CredentialStore> store = make_system_credential_store();
    SecretStorageChange moves;
    try {
        moves = change_config_value(loaded.config, key, value, *store, logger);
    } catch (const InvalidConfigValue& e) {
        refuse(SETUP_USAGE, e.what());
    } catch (const CredentialStoreError& e) {
        refuse(SETUP_FAILED, tr("the stored PIN cannot be kept for this change, so nothing was "
                                "changed: the credential store says: {}",
                                std::string(e.what())));
    }
    save_or_refuse(loaded);
    // Reached only after a successful save, since save_or_refuse leaves by an exception. Moved up,
    // it would finish the change of the secrets while the file could still name the old method.
    finish_secret_storage_change(moves, *store);
    std::cout << key.qualified() << " = "
              << config_value_text(key, loaded.config.section(key.section).at(key.name))
              << std::endl;
    print_secret_moves(moves, loaded.config.config.pin_storage_method == "config");
    return SETUP_OK;
}

// Works in the order ask, validate, try, store, save. The refusals before the store step leave
// whatever PIN was kept before, which is what the words "nothing was stored" in their messages
// rely on.
int run_pin_set(const SetupCommands& c, const Logger& logger) {
    LoadedConfig loaded = load_config_or_refuse(logger);
    AppConfiguration& config = loaded.config;
    const std::string device =
        c.device.empty() ? config.connection.last_ip : normalize_device_address(c.device);
    const std::string box(trim(c.box.empty() ? config.connection.last_box_name : c.box));
    const bool in_file = config.config.pin_storage_method == "config";
    // The credential store keeps a PIN under its device and box, so both are needed. The file
    // holds a single PIN and needs neither for storing, so that case passes here and is stopped
    // further down only if the PIN is to be tried.
    if (!in_file && (trim(device).empty() || box.empty())) {
        refuse(SETUP_USAGE,
               _("the PIN is stored for a device and box: set them first ('pellora-cli config "
                 "set connection.last_ip ADDR', 'pellora-cli config set connection.last_box_name "
                 "NAME') or give --device and --box"));
    }
    // The file keeps one PIN, [connection]'s: a [[watch]] box's would replace it.
    const bool other_watched_box =
        std::any_of(config.watches.begin(), config.watches.end(),
                    [&](const WatchConfig& w) {
                        return same_watched_box(normalize_device_address(w.device), w.box, device,
                                                box);
                    }) &&
        !same_watched_box(device, box, config.connection.last_ip, config.connection.last_box_name);
    // With [connection] on box scan01 and a [[watch]] table for scan02 on the same device, pin set
    // --box scan02 is refused under the file method, while scan01 passes even if it is watched as
    // well.
    if (in_file && other_watched_box) {
        refuse(SETUP_USAGE,
               tr("the configuration file keeps the PIN of [connection]'s box only; the PIN of "
                  "box '{box}' on {device} needs the credential store (pin_storage_method = "
                  "\"keyring\") or a pin_file in its [[watch]] table",
                  fmt::arg("box", box), fmt::arg("device", device)));
    }
    const std::optional<std::string> line = read_line_unechoed(
        tr("PIN for box '{box}' on {device}: ", fmt::arg("box", box), fmt::arg("device", device)));
    if (!line) {
        refuse(SETUP_USAGE, _("no PIN on standard input"));
    }
    const std::string pin(trim(*line));
    if (const std::string problem = pin_problem(pin, config.config.enforce_pin_validation);
        !problem.empty()) {
        refuse(SETUP_USAGE, tr("{}; nothing was stored", problem));
    }
    // Tried before it is kept: a wrong PIN stored would fail every check to come.
    if (!c.no_check) {
        // Only the file method can get here without a device or box; the credential store method
        // was refused above.
        if (trim(device).empty() || box.empty()) {
            refuse(SETUP_USAGE,
                   _("the PIN is tried on the box: set the device and box first or give "
                     "--device and --box (or store it untried with --no-check)"));
        }
        // The try runs on a copy, so that --device and --box do not get from here into the
        // configuration that is saved below.
        AppConfiguration tried = config;
        tried.connection.last_ip = device;
        tried.connection.last_box_name = box;
        const BoxTry t = try_box(tried, CheckInputs{device, box, pin}, logger);
        // Each answer but listed leaves through refuse, so without --no-check only a PIN that
        // opened the box goes on to be stored. A missing box gets status 4 and a refused PIN 1,
        // because 3 belongs to status --device-check.
        switch (t.answer) {
            case BoxTry::Answer::listed:
                break;
            case BoxTry::Answer::wrong_pin:
                refuse(SETUP_FAILED,
                       tr("the device refused this PIN for box '{box}' on {device}; nothing was "
                          "stored",
                          fmt::arg("box", box), fmt::arg("device", device)));
            case BoxTry::Answer::no_box:
                refuse(SETUP_NO_BOX,
                       tr("the device {device} has no box '{box}'; nothing was stored",
                          fmt::arg("device", device), fmt::arg("box", box)));
            case BoxTry::Answer::failed:
                refuse(SETUP_FAILED, tr("the PIN could not be tried: {}; nothing was stored "
                                        "(--no-check stores it untried)",
                                        t.problem));
        }
    }
    const PinStoreAction action = plan_pin_storage(config, device, box, pin);
    const std::unique_ptr<CredentialStore> store = make_system_credential_store();
    if (action.kind == PinStoreAction::Kind::write) {
        // Written here rather than through apply_pin_storage, which only logs a failure: the
        // user must see why the PIN was not stored.
        try {
            store->write(Config::APP_NAME, action.account, action.pin);
        } catch (const std::exception& e) {
            refuse(SETUP_FAILED,
                   tr("the credential store refused the PIN: {} (keep it encrypted in the "
                      "configuration file instead: 'pellora-cli config set "
                      "config.pin_storage_method config', then 'pellora-cli pin set' again)",
                      std::string(e.what())));
        }
    } else {
        apply_pin_storage(action, *store, logger);
    }
    // The credential store comes first and the file after it: when the store refuses the PIN, the
    // file is not written.
    save_or_refuse(loaded);
    if (in_file) {
        std::cout << tr("PIN stored encrypted in {}", loaded.manager->config_path()) << std::endl;
    } else {
        std::cout << tr("PIN stored in the credential store for box '{box}' on {device}",
                        fmt::arg("box", box), fmt::arg("device", device))
                  << std::endl;
    }
    if (!config.connection.pin_file.empty()) {
        std::cerr << tr("Note: connection.pin_file ({}) is set, and the command line reads the "
                        "PIN from that file instead.",
                        config.connection.pin_file)
                  << std::endl;
    }
    return SETUP_OK;
}

// Reads the device's certificate, compares its key with the recorded one and records it after
// consent. The trusted key is replaced only by the call to remember near the end, so each earlier
// way out leaves it as it was.
int run_trust(const SetupCommands& c, const Logger& logger) {
    std::string device = normalize_device_address(c.device);
    // The configuration is opened only when no device was given, so trust with an explicit address
    // works even if the file cannot be read.
    if (device.empty()) {
        const LoadedConfig loaded = load_config_or_refuse(logger);
        device = normalize_device_address(loaded.config.connection.last_ip);
    }
    if (device.empty()) {
        refuse(SETUP_USAGE, _("no device: give --device ADDR"));
    }
    // Decided before the device is contacted, so a script without --yes fails at once instead of
    // after a handshake that may take up to 15 seconds.
    if (!c.yes && !stdin_is_terminal()) {
        refuse(SETUP_USAGE,
               _("no terminal to ask on: run it again with --yes to trust the key the device "
                 "presents"));
    }
    DeviceCertificate certificate;
    try {
        certificate = read_device_certificate(device, TRUST_TIMEOUT);
    } catch (const std::exception& e) {
        refuse(SETUP_FAILED, e.what());
    }
    KnownDevices known(KnownDevices::default_path());
    DeviceKeyStanding standing{};
    std::optional<std::string> recorded;
    try {
        // Read before remember replaces it, for the message that names the old key. That message
        // dereferences recorded, so a standing of changed has to go with a recorded key.
        recorded = known.pinned_key(device);
        standing = device_key_standing(known, device, certificate.key_pin);
    } catch (const std::exception& e) {
        refuse(SETUP_FAILED, e.what());
    }
    std::cout << tr("Device {} presents:", device) << "\n"
              << "  subject:              " << certificate.subject << "\n"
              << "  certificate SHA-256:  " << certificate.fingerprint << "\n"
              << "  public key (pinned):  " << certificate.key_pin << std::endl;
    if (standing == DeviceKeyStanding::same) {
        std::cout << tr("This key is already trusted for {}.", device) << std::endl;
        return SETUP_OK;
    }
    if (standing == DeviceKeyStanding::changed) {
        std::cerr << tr("This is NOT the key trusted before ({}). Trust it only if the device's "
                        "certificate was replaced.",
                        *recorded)
                  << std::endl;
    } else {
        std::cerr << tr("No key is trusted for {} yet.", device) << std::endl;
    }
    // With --yes the left side is already false and the question is not asked. A no gives status
    // 1, so a script can tell it from a trusted key.
    if (!c.yes && !confirmed_on_terminal(tr("Trust this key for {} from now on? [y/N] ", device))) {
        std::cerr << _("Nothing changed.") << std::endl;
        return SETUP_FAILED;
    }
    try {
        known.remember(device, certificate.key_pin);
    } catch (const std::exception& e) {
        refuse(SETUP_FAILED, e.what());
    }
    logger->warn("The certificate key {} of device {} is trusted from now on.", certificate.key_pin,
                 device);
    std::cout << tr("Trusted: {} {} (in {})", device, certificate.key_pin,
                    path_to_utf8(known.file()))
              << std::endl;
    return SETUP_OK;
}

std::string pin_source_text(const SetupReport& r) {
    switch (r.pin_source) {
        case PinSource::environment:
            return _("PELLORA_PIN (the environment)");
        case PinSource::credential_store:
            return tr("the credential store (account {})", r.pin_account);
        case PinSource::config_file:
            return _("encrypted in the configuration file");
        case PinSource::file:
            return tr("the file {} (connection.pin_file)", r.pin_file);
        // Leaves the switch for the text below, which names where a PIN would have been kept: in
        // the file, or under the account in the credential store.
        case PinSource::none:
            break;
    }
    return r.pin_storage_method == "config"
               ? _("none (none in the configuration file)")
               : tr("none (nothing in the credential store for {})", r.pin_account);
}

// These names go into the JSON report, where scripts compare them; same is spelled trusted there.
// Without a standing the result is empty.
std::string key_standing_name(const std::optional<DeviceKeyStanding>& standing) {
    if (!standing) {
        return "";
    }
    switch (*standing) {
        case DeviceKeyStanding::not_recorded:
            return "not_recorded";
        case DeviceKeyStanding::same:
            return "trusted";
        case DeviceKeyStanding::changed:
            return "changed";
    }
    return "";
}

// A [[watch]] box's part of the report: the rows that are its own, and its problems that the
// configured box's report does not already say.
struct WatchedReport {
    SetupReport report;
    std::vector<std::string> problems;
};

// Builds each watched box's report by laying its values over a copy of the configured box's inputs
// and collecting again. The copy still points to the same credential store and known devices,
// which run_status owns and keeps alive during the call.
std::vector<WatchedReport> watched_reports(const SetupReportInputs& in, const SetupReport& own) {
    std::vector<WatchedReport> out;
    for (const WatchConfig& w : in.config.watches) {
        SetupReportInputs wi = in;
        // PELLORA_PIN is the configured box's; a watched box's PIN is stored for it.
        wi.environment_pin.reset();
        wi.config.connection.last_ip = normalize_device_address(w.device);
        wi.config.connection.last_box_name = w.box;
        wi.config.settings.download_folder = w.download_folder;
        // Its own pin_file, or none: [connection]'s file holds another box's PIN.
        wi.config.connection.pin_file = w.pin_file;
        // The PIN loaded for [connection] is kept only when the watch names the very same box. For
        // another box it could make the report show a PIN that belongs elsewhere.
        if (!same_watched_box(w.device, w.box, in.config.connection.last_ip,
                              in.config.connection.last_box_name)) {
            wi.config.connection.pin.clear();
        }
        WatchedReport r{collect_setup_report(wi), {}};
        // Problems are compared by their full text: one that both reports word alike is shown
        // once, without a box name, while one that differs in a single word, such as another path,
        // is added with its box and device in front.
        for (const std::string& p : r.report.problems) {
            if (std::find(own.problems.begin(), own.problems.end(), p) == own.problems.end()) {
                r.problems.push_back(tr("box '{box}' on {device}", fmt::arg("box", w.box),
                                        fmt::arg("device", r.report.device)) +
                                     ": " + p);
            }
        }
        out.push_back(std::move(r));
    }
    return out;
}

// A watched box is judged by its filtered list and not by its report's ok(), because a problem it
// shares with the configured box already stands in that box's report.
bool all_ok(const SetupReport& r, const std::vector<WatchedReport>& watched) {
    return r.ok() && std::all_of(watched.begin(), watched.end(),
                                 [](const WatchedReport& w) { return w.problems.empty(); });
}

void print_status_json(const SetupReport& r, const std::vector<WatchedReport>& watched,
                       const std::optional<BoxTry>& box_try) {
    // ordered_json keeps the keys in the order they are set, so the printed report follows this
    // function from top to bottom. Scripts read these names, so renaming one changes the command's
    // interface.
    nlohmann::ordered_json out;
    out["ok"] = all_ok(r, watched);
    out["config_file"] = r.config_path;
    out["config_error"] = r.config_problem;
    out["log_file"] = r.log_file;
    out["download_folder"] = {{"path", r.download_folder}, {"problem", r.folder_problem}};
    out["pin"] = {{"source", pin_source_name(r.pin_source)},
                  {"storage_method", r.pin_storage_method},
                  {"account", r.pin_account},
                  {"file", r.pin_file}};
    // Started as an array so that an empty list prints as [] and not as null; the same goes for
    // watches and config_problems.
    nlohmann::ordered_json secrets = nlohmann::ordered_json::array();
    for (const SetupReport::ActionSecret& s : r.action_secrets) {
        secrets.push_back({{"action", s.action},
                           {"label", s.label},
                           {"source", pin_source_name(s.source)},
                           {"file", s.file},
                           {"problem", s.problem}});
    }
    out["action_secrets"] = std::move(secrets);
    out["credential_store"] = {
        {"needed", r.store_needed}, {"answers", r.store_answers}, {"error", r.store_error}};
    nlohmann::ordered_json device{{"address", r.device},
                                  {"box", r.box},
                                  {"answers", r.device_answers},
                                  {"problem", r.device_problem}};
    // key, fingerprint and key_standing are left out, not printed empty, when no certificate was
    // read, so a reader of the report has to test for them.
    if (r.certificate) {
        device["key"] = r.certificate->key_pin;
        device["fingerprint"] = r.certificate->fingerprint;
        device["key_standing"] = key_standing_name(r.key_standing);
    }
    out["device"] = std::move(device);
    out["notification_server"] = {{"enabled", r.server_enabled},
                                  {"port", r.port},
                                  {"port_free", r.port_probe.free},
                                  {"problem", r.port_probe.problem}};
    std::vector<std::string> problems = r.problems;
    nlohmann::ordered_json boxes = nlohmann::ordered_json::array();
    for (const WatchedReport& w : watched) {
        const SetupReport& b = w.report;
        boxes.push_back(
            {{"device", b.device},
             {"box", b.box},
             {"download_folder", {{"path", b.download_folder}, {"problem", b.folder_problem}}},
             {"pin", {{"source", pin_source_name(b.pin_source)}, {"account", b.pin_account}}},
             {"answers", b.device_answers},
             {"problem", b.device_problem},
             {"problems", w.problems}});
        problems.insert(problems.end(), w.problems.begin(), w.problems.end());
    }
    out["watches"] = std::move(boxes);
    out["config_problems"] = nlohmann::ordered_json::array();
    for (const ConfigProblem& p : r.config_problems) {
        out["config_problems"].push_back(
            {{"kind", config_problem_kind_name(p.kind)}, {"key", p.key}, {"text", p.text}});
    }
    // Absent without --device-check, and also with it when the device did not answer or no box is
    // configured.
    if (box_try) {
        // Indexed by the enum's value: listed is 0, wrong_pin 1, no_box 2 and failed 3. A new
        // answer needs its name at the same position, or the index picks a wrong name or runs past
        // the array.
        static constexpr const char* ANSWERS[] = {"listed", "wrong_pin", "no_box", "failed"};
        out["device_check"] = {{"answer", ANSWERS[static_cast<int>(box_try->answer)]},
                               {"box_type", box_try->box_type},
                               {"documents", box_try->documents},
                               {"problem", box_try->problem}};
    }
    out["problems"] = problems;
    out["warnings"] = r.warnings;
    std::cout << out.dump(2) << std::endl;
}

// Columns a terminal gives `text`: two for the wide characters of Korean and other East Asian
// scripts, one for the rest.
std::size_t columns_of(std::string_view text) {
    std::size_t columns = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // Raised to at least 1, so the loop moves on even if a length of 0 is reported for a byte
        // that starts no sequence.
        const std::size_t n = std::max<std::size_t>(1, utf8_sequence_length(text, i));
        char32_t cp = lead;
        // A sequence cut off by the end of the text is not decoded: the lead byte stands in for
        // the character and, being below 0x1100, counts one column.
        if (n > 1 && i + n <= text.size()) {
            // The mask keeps the lead byte's payload bits: for three bytes, 0x7F >> 3 is 0x0F. The
            // Korean syllable U+D55C has the bytes ED 95 9C: 0xED gives 0x0D, adding 0x15 gives
            // 0x355 and adding 0x1C gives 0xD55C. That lies between 0xAC00 and 0xD7A3, so it
            // counts two columns.
            cp = lead & (0x7F >> n);
            for (std::size_t k = 1; k < n; ++k) {
                cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            }
        }
        const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                          (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                          (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6);
        columns += wide ? 2 : 1;
        i += n;
    }
    return columns;
}

void print_status_text(const SetupReport& r, const std::vector<WatchedReport>& watched,
                       const std::optional<BoxTry>& box_try) {
    // The labels translated, their values lined up behind the widest English one.
    const auto row = [](const char* label, const std::string& text, std::size_t indent = 0) {
        std::string line(indent, ' ');
        line += _(label);
        const std::size_t width = columns_of(line);
        // Values start at column 19. "Device:" takes 7 columns and gets 12 blanks, "Notification
        // port:" takes 18 and gets 1; a translated label of 19 or more still gets one blank, so it
        // does not run into its value. Counting bytes instead of columns would misplace the values
        // behind Korean labels.
        line.append(width < 19 ? 19 - width : 1, ' ');
        std::cout << line << text << "\n";
    };
    const std::string unusable = "  " + _("(unusable)");
    row("Configuration:", r.config_path + (r.config_problem.empty() ? "" : unusable));
    row("Log file:", r.log_file.empty() ? _("off") : r.log_file);
    row("Download folder:",
        r.download_folder + (r.folder_problem.empty() ? "" : "  (" + r.folder_problem + ")"));
    row("Device:", r.device.empty() ? _("not configured") : r.device);
    row("Scan box:", r.box.empty() ? _("not configured") : r.box);
    row("PIN from:", pin_source_text(r));
    for (const SetupReport::ActionSecret& s : r.action_secrets) {
        std::string from;
        switch (s.source) {
            case PinSource::file:
                from = tr("the file {}", s.file);
                break;
            case PinSource::config_file:
                from = _("encrypted in the configuration file");
                break;
            case PinSource::credential_store:
                from = _("the credential store");
                break;
            default:
                from = _("none");
                break;
        }
        row("Action secret:", std::to_string(s.action) + ". " + s.label + ": " + from +
                                  (s.problem.empty() ? "" : "  (" + s.problem + ")"));
    }
    row("Credential store:",
        (r.store_answers ? _("answers") : tr("does not answer: {}", r.store_error)) +
            (r.store_needed ? "" : "  " + _("(not used for the PIN)")));
    std::string device_state;
    if (r.device.empty()) {
        device_state = _("not configured");
    } else if (!r.device_answers) {
        device_state = tr("does not answer: {}", r.device_problem);
    } else {
        // Relies on the report carrying a certificate whenever device_answers is true; it is
        // dereferenced without a test.
        device_state = tr("answers, key {}", r.certificate->key_pin);
        if (r.key_standing == DeviceKeyStanding::same) {
            device_state += " " + _("(trusted)");
        } else if (r.key_standing == DeviceKeyStanding::not_recorded) {
            device_state += " " + _("(not trusted yet: the first check trusts it)");
        } else if (r.key_standing == DeviceKeyStanding::changed) {
            device_state += " " + _("(NOT the key trusted before)");
        }
    }
    row("Device answers:", device_state);
    row("Notification port:",
        std::to_string(r.port) + " " +
            (r.port_probe.free ? _("free") : tr("not free: {}", r.port_probe.problem)) +
            (r.server_enabled ? "" : "  " + _("(the notification server is off)")));
    for (const WatchedReport& w : watched) {
        const SetupReport& b = w.report;
        std::cout << tr("Watched box '{box}' on {device}:", fmt::arg("box", b.box),
                        fmt::arg("device", b.device))
                  << "\n";
        row("Download folder:",
            b.download_folder + (b.folder_problem.empty() ? "" : "  (" + b.folder_problem + ")"),
            2);
        row("PIN from:", pin_source_text(b), 2);
        row("Device answers:",
            b.device_answers ? _("answers") : tr("does not answer: {}", b.device_problem), 2);
    }
    // Only a successful listing gets a row; run_status has added the other answers to the
    // problems, which are printed further down.
    if (box_try && box_try->answer == BoxTry::Answer::listed) {
        row("Box listed:",
            box_try->box_type.empty()
                ? tr("a box, {} document(s) waiting", box_try->documents)
                : tr("{} box, {} document(s) waiting", box_try->box_type, box_try->documents));
    }
    // Standard output is flushed before the first line goes to standard error, so that on a
    // terminal the rows come before the warnings and problems.
    std::cout << std::flush;
    for (const std::string& warning : r.warnings) {
        std::cerr << tr("Warning: {}", warning) << std::endl;
    }
    if (all_ok(r, watched)) {
        std::cout << _("Ready: a check can run.") << std::endl;
        return;
    }
    for (const std::string& problem : r.problems) {
        std::cerr << tr("Problem: {}", problem) << std::endl;
    }
    for (const WatchedReport& w : watched) {
        for (const std::string& problem : w.problems) {
            std::cerr << tr("Problem: {}", problem) << std::endl;
        }
    }
}

// Collects the whole report first and prints it once at the end, so the text and the JSON come
// from the same findings. The exit status is worked out last, from the listing's answer if there
// was one and then from the problems.
int run_status(const SetupCommands& c, const Logger& logger) {
    SetupReportInputs in;
    in.config_path = choose_config_path();
    // Unlike the other commands, this one does not refuse an unreadable file: the problem goes
    // into the report, and the rest is examined with a default-constructed configuration.
    if (const auto problem = configuration_file_error(in.config_path)) {
        in.config_problem = *problem;
    } else {
        AppConfigManager manager(Config::APP_NAME, Config::CONFIG_FILE_NAME, logger,
                                 in.config_path);
        in.config = manager.load_config();
    }
    in.environment_pin = get_env("PELLORA_PIN");
    const std::unique_ptr<CredentialStore> store = make_system_credential_store();
    in.store = store.get();
    const KnownDevices known(KnownDevices::default_path());
    in.known_devices = &known;
    in.device_timeout = STATUS_DEVICE_TIMEOUT;
    in.config.connection.last_ip = normalize_device_address(in.config.connection.last_ip);
    SetupReport report = collect_setup_report(in);
    const std::vector<WatchedReport> watched = watched_reports(in, report);
    // The device is asked for the box once: whether the PIN and the box name are right.
    std::optional<BoxTry> box_try;
    // The listing sends the PIN, so it needs --device-check. It also waits for a report in which
    // the device answers, since an unreachable device would only cost a second wait, and for a box
    // name to list.
    if (c.device_check && report.device_answers && !report.box.empty()) {
        // An environment PIN that is set but empty counts as none, and the stored one is used.
        std::string pin = in.environment_pin.value_or("");
        if (pin.empty()) {
            pin = restore_pin(in.config, *store, logger).pin;
        }
        box_try = try_box(in.config, CheckInputs{report.device, report.box, pin}, logger);
        // The answer is put into words here, before either printer runs. failed says nothing about
        // the PIN or the box name, so it passes on the listing's own problem.
        switch (box_try->answer) {
            case BoxTry::Answer::listed:
                break;
            case BoxTry::Answer::wrong_pin:
                report.problems.push_back(
                    tr("PIN: the device refused the PIN for box '{}' (store the right one with: "
                       "pellora-cli pin set)",
                       report.box));
                break;
            case BoxTry::Answer::no_box:
                report.problems.push_back(
                    tr("Scan box: the device has no box '{}' (pellora-cli register, or "
                       "pellora-cli config set connection.last_box_name NAME)",
                       report.box));
                break;
            case BoxTry::Answer::failed:
                report.problems.push_back(tr("Box listing: {}", box_try->problem));
                break;
        }
    }
    if (c.json) {
        print_status_json(report, watched, box_try);
    } else {
        print_status_text(report, watched, box_try);
    }
    // Tested before the general result, so that a refused PIN or a missing box returns 3 or 4 and
    // not the plain 1.
    if (box_try && box_try->answer == BoxTry::Answer::wrong_pin) {
        return SETUP_WRONG_PIN;
    }
    if (box_try && box_try->answer == BoxTry::Answer::no_box) {
        return SETUP_NO_BOX;
    }
    return all_ok(report, watched) ? SETUP_OK : SETUP_FAILED;
}

}  // namespace

std::shared_ptr<SetupCommands> add_setup_commands(CLI::App& app) {
    // CLI11 binds the options to fields of this object by reference, so it has to outlive the
    // parse; main keeps the returned pointer through the run.
    auto c = std::make_shared<SetupCommands>();

    c->config =
        app.add_subcommand("config", "Show or change the configuration file the window uses too");
    c->config->require_subcommand(1);
    c->config->footer(
        "Keys are named section.key (a bare key when only one section has it). The PIN is set "
        "with 'pellora-cli pin set'. Exit status: 0 done, 1 the file cannot be read or written, "
        "2 an unknown key or a value the key cannot hold.");
    c->config_show = c->config->add_subcommand(
        "show",
        "Print every key and its value as TOML (the PIN and the notification token "
        "masked)");
    c->config_get = c->config->add_subcommand("get", "Print one key's value");
    c->config_get
        ->add_option("KEY", c->key, "The key, e.g. settings.auto_download_interval_minutes")
        ->required();
    c->config_set = c->config->add_subcommand(
        "set", "Check a value as the settings dialog does and save it into the file");
    c->config_set->add_option("KEY", c->key, "The key, e.g. connection.last_ip")->required();
    c->config_set->add_option("VALUE", c->value, "The new value (true/false for switches)")
        ->required();
    c->config_set->footer(
        "Examples:\n"
        "  pellora-cli config set connection.last_ip 192.0.2.10\n"
        "  pellora-cli config set connection.last_box_name scan01\n"
        "  pellora-cli config set settings.download_folder ~/Scans\n"
        "  pellora-cli config set settings.auto_download_interval_minutes 10\n"
        "  pellora-cli config set config.language ko   (the window's language from its next "
        "start; \"\" follows the system)\n"
        "  pellora-cli config set config.pin_storage_method config   (the PIN and the actions' "
        "secrets move into the file encrypted; what cannot be moved is named, to be entered "
        "again)\n"
        "  pellora-cli config set connection.pin_file pin   (the PIN read from that file, in "
        "$CREDENTIALS_DIRECTORY or beside the configuration)\n"
        "Exit status: 0 saved, 1 the file cannot be read or written, 2 refused.");

    c->pin = app.add_subcommand("pin", "Store the scan box's PIN");
    c->pin->require_subcommand(1);
    c->pin_set = c->pin->add_subcommand(
        "set",
        "Read the PIN from standard input (on a terminal: asked, not shown) and store it "
        "by the configured method");
    c->pin_set->add_option("--device", c->device, "Device address, else the configured one");
    c->pin_set->add_option("--box", c->box, "Scan box name, else the configured one");
    c->pin_set->add_flag("--no-check", c->no_check,
                         "Store the PIN without trying it on the box first");
    c->pin_set->footer(
        "The PIN goes into the system's credential store for the device and box, or encrypted "
        "into the configuration file when config.pin_storage_method is 'config'. It is never "
        "printed or logged.\n"
        "Example: printf '%s\\n' \"$PIN\" | pellora-cli pin set\n"
        "Unless --no-check, the PIN is tried first with one listing of the box, which takes "
        "nothing.\n"
        "Exit status: 0 stored, 1 the device refused the PIN or could not be asked, or the store "
        "or file refused it, 2 no PIN or not a valid one, 4 the device has no such box.");

    c->trust = app.add_subcommand(
        "trust",
        "Show the device's certificate key and trust it (e.g. after the printer's "
        "certificate was replaced)");
    c->trust->add_option("--device", c->device, "Device address, else the configured one");
    c->trust->add_flag("--yes", c->yes, "Trust the key without asking");
    c->trust->footer(
        "Asks on the terminal before a key is trusted; without a terminal, --yes is needed.\n"
        "Exit status: 0 trusted (or trusted already), 1 the device did not answer or the answer "
        "was no, 2 no terminal to ask and no --yes, or no device.");

    c->status =
        app.add_subcommand("status",
                           "Say where the configuration, log and downloads are and whether the "
                           "credential store, the device and the notification port answer");
    c->status->alias("doctor");
    c->status->add_flag(
        "--json", c->json,
        "Print a machine-readable report (its keys: JSON OUTPUT in pellora-cli(1))");
    c->status->add_flag("--device-check", c->device_check,
                        "Also list the box once with the PIN (it takes nothing): is the PIN right, "
                        "is there such a box?");
    c->status->footer(
        "The device gets a TLS handshake of at most 5 s and no request; the PIN is not sent "
        "unless --device-check.\n"
        "Exit status: 0 a check can run, 1 something it needs is missing (each listed with "
        "what to do), 3 the device refused the PIN, 4 the device has no such box "
        "(--device-check).");
    return c;
}

// Returns nothing when none of its subcommands was parsed, so main goes on to the next group of
// commands. Refusals end here; other exceptions pass to main, which prints them and picks the
// status.
std::optional<int> run_setup_command(SetupCommands& c, const Logger& logger) {
    try {
        // The inner subcommands are tested, not config or pin: their require_subcommand(1) makes
        // the parse fail for the bare parent.
        if (*c.config_show) {
            return run_config_show(logger);
        }
        if (*c.config_get) {
            return run_config_get(c, logger);
        }
        if (*c.config_set) {
            return run_config_set(c, logger);
        }
        if (*c.pin_set) {
            return run_pin_set(c, logger);
        }
        if (*c.trust) {
            return run_trust(c, logger);
        }
        if (*c.status) {
            return run_status(c, logger);
        }
    } catch (const Refusal& r) {
        std::cerr << "pellora-cli: " << r.message << std::endl;
        return r.status;
    }
    return std::nullopt;
}

}  // namespace pellora
