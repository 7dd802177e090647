#pragma once
// What a front end reports about the set-up: where the files are, where the PIN would come
// from, and whether the credential store, the device and the notification port answer. Each
// problem that would stop a check (or, with the notification server on, the service) is
// listed with what to do about it.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "device/device_certificate.h"
#include "device/known_devices.h"
#include "server/port_probe.h"
#include "support/platform/credential_store.h"

namespace pellora {

enum class PinSource { environment, credential_store, config_file, none, file };

// "environment", "credential_store", "config_file", "none", "file".
const char* pin_source_name(PinSource source);

struct SetupReportInputs {
    std::string config_path;
    // Why the file could not be read (it then holds the defaults), empty when it could.
    std::string config_problem;
    AppConfiguration config;
    // PELLORA_PIN, when it is set: it takes precedence over the stored PIN.
    std::optional<std::string> environment_pin;
    CredentialStore* store = nullptr;
    const KnownDevices* known_devices = nullptr;
    std::chrono::milliseconds device_timeout{5000};
};

struct SetupReport {
    std::string config_path;
    std::string config_problem;
    std::string log_file;  // empty when file logging is off
    std::string download_folder;
    std::string folder_problem;
    std::string device;
    std::string box;

    PinSource pin_source = PinSource::none;
    std::string pin_storage_method;
    std::string pin_account;  // the credential store's account for the device and box
    std::string pin_file;     // [connection] pin_file as resolved, when it is set

    // Where each after-download action's password or token comes from (never the secret).
    struct ActionSecret {
        std::size_t action = 0;  // its number, from 1
        std::string label;
        PinSource source = PinSource::none;  // file, config_file, credential_store or none
        std::string file;                    // the secret file as resolved
        std::string problem;
    };
    std::vector<ActionSecret> action_secrets;

    bool store_needed = false;  // the configured method reads the PIN from it
    bool store_answers = false;
    std::string store_error;  // the store's own words

    bool device_answers = false;
    std::string device_problem;
    std::optional<DeviceCertificate> certificate;
    std::optional<DeviceKeyStanding> key_standing;

    bool server_enabled = false;
    int port = 0;
    PortProbe port_probe;

    // The file's mistakes as the loader met them (the configuration's `problems`).
    std::vector<ConfigProblem> config_problems;
    // Each one line that says what is wrong and what to do; empty when a check could run. A
    // value or an after-download action that cannot be used is one.
    std::vector<std::string> problems;
    // What is said without stopping a check: a key the program does not know.
    std::vector<std::string> warnings;
    bool ok() const { return problems.empty(); }
};

// Looks at everything; blocks for at most the device's time-out plus the store's own.
SetupReport collect_setup_report(const SetupReportInputs& inputs);

// The log file as configured: a relative path lies in the per-user data folder.
std::string configured_log_file(const AppConfiguration& config);

}  // namespace pellora
