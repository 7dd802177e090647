/*
 * Gathers a set-up report by examining the folder, the PIN, the secrets of after-download actions,
 * the device, the notification port and the status listener in turn. collect_setup_report first
 * copies plain configuration values into one SetupReport, then hands that same object to the
 * look_at_ helpers, some of which read the values copied before. A helper records its raw findings
 * in the report's fields and, where a finding stands in the way of a check, also appends a line
 * with the remedy to `problems`, which is what ok() tests. Expected failures of the store, the
 * secret files and the device are caught and turned into text, so one of them does not keep the
 * later parts from being examined.
 */
#include "setup/setup_report.h"

#include <filesystem>

#include "config/config_keys.h"
#include "config/listen_address.h"
#include "config/pin_protection.h"
#include "download/transfer.h"
#include "i18n/translation_v2.h"
#include "support/errors.h"
#include "support/fs_util.h"
#include "support/utils.h"

namespace fs = std::filesystem;

namespace pellora {

// The switch has no default, so a compiler can point out an enumerator added without a name here.
// The return after it covers a value outside the enumerators.
const char* pin_source_name(PinSource source) {
    switch (source) {
        case PinSource::environment:
            return "environment";
        case PinSource::credential_store:
            return "credential_store";
        case PinSource::config_file:
            return "config_file";
        case PinSource::none:
            return "none";
        case PinSource::file:
            return "file";
    }
    return "none";
}

std::string configured_log_file(const AppConfiguration& config) {
    const std::string& configured = config.config.log_file_path;
    // An empty setting is not absolute either, so it too goes through get_programdata_path.
    if (utf8_to_path(configured).is_absolute()) {
        return configured;
    }
    return get_programdata_path(Config::APP_NAME, configured);
}

namespace {

void look_at_folder(SetupReport& r) {
    std::error_code ec;
    const fs::path folder = utf8_to_path(r.download_folder);
    // Emptiness is tested first so that an unset folder gets its own message instead of being
    // reported as missing. The file-system queries below take `ec` and so do not throw; an error
    // in fs::exists counts as "does not exist".
    if (r.download_folder.empty()) {
        r.folder_problem = _("no download folder is set");
    } else if (!fs::exists(folder, ec)) {
        // The default folder is made at the start; another one may be a share not mounted yet,
        // which the command line will not replace.
        if (folder.lexically_normal() !=
            utf8_to_path(get_default_download_folder()).lexically_normal()) {
            // The comparison with the default is by text only: "/d/./x" equals "/d/x", but a link
            // that leads to the default folder counts as another folder.
            r.folder_problem = missing_folder_text(r.download_folder);
        } else if (const auto problem = folder_write_problem(path_to_utf8(folder.parent_path()))) {
            // The default folder does not exist yet, so the write test goes to its parent, where
            // it would have to be created.
            r.folder_problem = *problem;
        }
    } else if (!fs::is_directory(folder, ec)) {
        r.folder_problem = tr("{} is not a folder", r.download_folder);
    } else if (const auto problem = folder_write_problem(r.download_folder)) {
        r.folder_problem = *problem;
    }
    if (!r.folder_problem.empty()) {
        // folder_problem keeps the bare reason for display; only the line in `problems` carries
        // the remedy.
        r.problems.push_back(
            tr("Download folder: {} (set another with: pellora-cli config set "
               "settings.download_folder DIR)",
               r.folder_problem));
    }
}

// Settles the PIN's source by precedence: a non-empty environment PIN, then the PIN file, then the
// configuration file if the method is "config", then the store. The first branch that applies
// decides, so with the method "config" a PIN lying in the store is not counted even when the
// configuration holds none.
void look_at_pin(SetupReport& r, const SetupReportInputs& in) {
    const AppConfiguration& c = in.config;
    r.pin_storage_method = c.config.pin_storage_method;
    r.pin_account = pin_account_name(c.connection.last_ip, c.connection.last_box_name);
    const bool in_file = c.config.pin_storage_method == "config";
    r.store_needed = !in_file && !in.environment_pin;

    // The store is asked in any case: whether it answers matters as soon as it is chosen.
    std::optional<std::string> stored;
    if (in.store != nullptr) {
        try {
            stored = in.store->read(Config::APP_NAME, r.pin_account);
            // Set once read() has returned, so a store that answers "nothing stored" still counts
            // as answering; only an exception leaves this false.
            r.store_answers = true;
        } catch (const std::exception& e) {
            r.store_error = e.what();
        }
    } else {
        r.store_error = "no credential store";
    }

    const fs::path config_folder = utf8_to_path(in.config_path).parent_path();
    if (!c.connection.pin_file.empty()) {
        r.pin_file = path_to_utf8(resolve_secret_file(c.connection.pin_file, config_folder));
    }
    if (in.environment_pin && !in.environment_pin->empty()) {
        r.pin_source = PinSource::environment;
    } else if (!r.pin_file.empty()) {
        r.pin_source = PinSource::file;
        // A PIN file takes the store's place, so a silent store must not be listed as a problem
        // below.
        r.store_needed = false;
        try {
            // Only whether this throws matters; the content is dropped and never enters the
            // report. After a failure pin_source stays `file`, so the "none stored" line is not
            // added on top.
            read_secret_file(utf8_to_path(r.pin_file));
        } catch (const SecretFileError& e) {
            r.problems.push_back(tr("PIN: connection.pin_file: {}", std::string(e.what())));
        }
    } else if (in_file) {
        // An empty result from decrypt counts as no PIN.
        r.pin_source = decrypt(c.connection.pin).empty() ? PinSource::none : PinSource::config_file;
    } else if (stored && !stored->empty()) {
        r.pin_source = PinSource::credential_store;
    }

    // With the method "config" and no store, store_error is filled but nothing is listed here,
    // because store_needed is false.
    if (r.store_needed && !r.store_answers) {
        r.problems.push_back(
            tr("Credential store: {} (start a Secret Service such as gnome-keyring, or keep the "
               "PIN in the file: pellora-cli config set config.pin_storage_method config)",
               r.store_error));
    }
    // A needed store that does not answer can lead to both lines: the one above and this one.
    if (r.pin_source == PinSource::none && c.config.enforce_pin_validation) {
        r.problems.push_back(
            tr("PIN: none stored for {} (store it with: pellora-cli pin set)", r.pin_account));
    }
}

// Each upload's secret as the action will read it: its file, encrypted in the table, or the
// credential store.
void look_at_action_secrets(SetupReport& r, const SetupReportInputs& in) {
    const fs::path config_folder = utf8_to_path(in.config_path).parent_path();
    for (std::size_t i = 0; i < in.config.after_download.size(); ++i) {
        const HandoffAction& a = in.config.after_download[i];
        const std::string account = handoff_secret_account(a);
        if (account.empty()) {
            continue;
        }
        SetupReport::ActionSecret s;
        // Counts the position in the whole table, including actions skipped above. If the first
        // action has no secret account and the second has one, the only entry gets number 2, which
        // is the number the suggested command needs.
        s.action = i + 1;
        s.label = handoff_label(a);
        const std::string what = a.kind == HandoffKind::webdav ? "password" : "token";
        if (!a.secret_file.empty()) {
            s.source = PinSource::file;
            s.file = path_to_utf8(resolve_secret_file(a.secret_file, config_folder));
            try {
                read_secret_file(utf8_to_path(s.file));
            } catch (const SecretFileError& e) {
                s.problem = std::string(handoff_secret_file_key(a.kind)) + ": " + e.what();
            }
        } else if (!a.secret_encrypted.empty()) {
            s.source = PinSource::config_file;
            if (decrypt(a.secret_encrypted).empty()) {
                s.problem = "the " + what + " in the configuration file cannot be decrypted";
            }
        } else if (in.store != nullptr) {
            try {
                const auto stored = in.store->read(Config::APP_NAME, account);
                s.source =
                    stored && !stored->empty() ? PinSource::credential_store : PinSource::none;
            } catch (const std::exception& e) {
                s.problem = std::string("the credential store: ") + e.what();
            }
            // A throwing store also leaves the source at `none`; testing `problem` keeps its
            // message from being overwritten.
            if (s.source == PinSource::none && s.problem.empty()) {
                s.problem = "no " + what + " is stored";
            }
        }
        // A disabled action keeps its problem in its own entry but does not make ok() false.
        if (!s.problem.empty() && a.enabled) {
            r.problems.push_back(
                tr("After download #{action} ({label}): {problem} (pellora-cli handoff secret "
                   "{action}, or {key})",
                   fmt::arg("action", s.action), fmt::arg("label", s.label),
                   fmt::arg("problem", s.problem),
                   fmt::arg("key", std::string(handoff_secret_file_key(a.kind)))));
        }
        r.action_secrets.push_back(std::move(s));
    }
}

// Works in stages, and each early return leaves the later fields at their defaults: an empty
// key_standing means the key was not compared, not that it was accepted.
void look_at_device(SetupReport& r, const SetupReportInputs& in) {
    if (r.device.empty()) {
        r.device_problem = _("no device is configured");
        r.problems.push_back(
            _("Device: no device is configured (pellora-cli config set connection.last_ip ADDR)"));
        return;
    }
    try {
        r.certificate = read_device_certificate(r.device, in.device_timeout);
        r.device_answers = true;
    } catch (const std::exception& e) {
        r.device_problem = e.what();
        r.problems.push_back(tr("Device: {}", r.device_problem));
        return;
    }
    if (in.known_devices == nullptr) {
        return;
    }
    try {
        // The certificate was set above, since a failed read has already returned, so
        // dereferencing the optional is valid here.
        r.key_standing = device_key_standing(*in.known_devices, r.device, r.certificate->key_pin);
    } catch (const std::exception& e) {
        r.problems.push_back(tr("Known devices: {}", std::string(e.what())));
        return;
    }
    // Other standings are only recorded in key_standing; a changed key alone is listed as a
    // problem.
    if (r.key_standing == DeviceKeyStanding::changed) {
        r.problems.push_back(
            tr("Device: its certificate's key is not the one trusted before (if the device's "
               "certificate was replaced: pellora-cli trust --device {})",
               r.device));
    }
}

void look_at_port(SetupReport& r, const SetupReportInputs& in) {
    r.server_enabled = in.config.settings.enable_scan_notification_server;
    r.port = static_cast<int>(in.config.settings.http_server_port);
    // Probed even with the server off, so the report can show the port's state; a port in use
    // becomes a problem only when the server is enabled.
    r.port_probe = probe_notification_port(r.port);
    if (r.server_enabled && !r.port_probe.free) {
        r.problems.push_back(
            tr("Notification port {}: {} (choose another: pellora-cli config set "
               "settings.http_server_port PORT)",
               r.port, r.port_probe.problem));
    }
}

}  // namespace

SetupReport collect_setup_report(const SetupReportInputs& in) {
    SetupReport r;
    const AppConfiguration& c = in.config;
    r.config_path = in.config_path;
    r.config_problem = in.config_problem;
    if (!r.config_problem.empty()) {
        r.problems.push_back(tr("Configuration: {}", r.config_problem));
    }
    r.config_problems = c.problems;
    for (const ConfigProblem& p : c.problems) {
        // An unknown key goes to `warnings` and leaves ok() true; every other kind of mistake
        // makes it false.
        if (p.kind == ConfigProblem::Kind::unknown_key) {
            r.warnings.push_back(tr("Configuration: {}", p.text));
        } else {
            r.problems.push_back(tr("Configuration: {}", p.text));
        }
    }
    r.log_file = c.settings.log_to_file ? configured_log_file(c) : "";
    r.download_folder = c.settings.download_folder;
    // Must be filled before look_at_device runs, which takes the address from the report and not
    // from the configuration.
    r.device = std::string(trim(c.connection.last_ip));
    r.box = std::string(trim(c.connection.last_box_name));
    look_at_folder(r);
    if (r.box.empty()) {
        r.problems.push_back(
            _("Scan box: none is configured (pellora-cli config set connection.last_box_name "
              "NAME)"));
    }
    look_at_pin(r, in);
    look_at_action_secrets(r, in);
    look_at_device(r, in);
    look_at_port(r, in);
    if (const auto problem = status_listen_problem(c.settings.status_listen)) {
        r.problems.push_back(
            tr("Status listener: {} (pellora-cli config set "
               "settings.status_listen 127.0.0.1:9155, or \"\" for none)",
               *problem));
    }
    return r;
}

}  // namespace pellora
