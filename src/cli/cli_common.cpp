/*
 * Turns command-line options and the configuration file into the settings, folder and PIN a
 * command runs with, and words its results for people and for JSON. prepare does the main work: it
 * loads the configuration, lays the options and then a matching [[watch]] table over it, settles
 * the folder, and looks up the PIN once the address and box are known. Wrong input is thrown as
 * UsageError, while a missing download folder or an unreadable history is a runtime_error. The
 * rest reads history and PINs, asks for confirmation, and builds output texts that several
 * commands can share.
 */
#include "cli/cli_common.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli/handoff_commands.h"
#include "config/pin_protection.h"
#include "device/hp_device_api.h"
#include "download/history.h"
#include "download/name_template.h"
#include "download/transfer.h"
#include "i18n/translation_v2.h"
#include "support/fs_util.h"
#include "support/platform/credential_store.h"
#include "support/platform/system.h"
#include "support/utils.h"

namespace pellora {
namespace {

namespace fs = std::filesystem;

// Takes the first source that applies: standard input, PELLORA_PIN, the PIN file, then whatever
// restore_pin finds. A chosen source is not passed over for being empty: with --pin-stdin and a
// blank first line the PIN is empty, and the check in prepare judges it. pin_file is filled in
// only when the file is the source.
std::string read_pin(const CheckOptions& o, const AppConfiguration& config,
                     const std::string& config_path, std::filesystem::path& pin_file,
                     const Logger& logger) {
    if (o.pin_stdin) {
        std::string pin;
        std::getline(std::cin, pin);
        return std::string(trim(pin));
    }
    // An environment variable, never an argument: arguments show in every process listing.
    if (const auto env = get_env("PELLORA_PIN")) {
        return *env;
    }
    // A file given wins over a stored PIN: the way a service manager hands secrets over.
    if (!config.connection.pin_file.empty()) {
        pin_file = resolve_secret_file(config.connection.pin_file,
                                       utf8_to_path(config_path).parent_path());
        try {
            return std::string(trim(read_secret_file(pin_file)));
        } catch (const SecretFileError& e) {
            // Stops here instead of going on to the credential store, where an older PIN could
            // hide the broken file setting.
            throw UsageError(tr("connection.pin_file: {}", std::string(e.what())));
        }
    }
    std::unique_ptr<CredentialStore> store = make_system_credential_store();
    const PinRestoreResult restored = restore_pin(config, *store, logger);
    if (restored.store_error) {
        // Said without -v: without it the check fails for a reason the user cannot see.
        std::cerr << "pellora-cli: "
                  << tr("the credential store cannot be read: {} (give the PIN with --pin-stdin "
                        "or PELLORA_PIN)",
                        *restored.store_error)
                  << std::endl;
    }
    // A store error does not end the command by itself; the PIN goes back as it is and prepare
    // decides whether the run can do without one.
    return restored.pin;
}

}  // namespace

// CLI11 writes into the fields of o while parsing, so o must live until then. Without folder there
// is no --folder option, and unless o.folder is set elsewhere, prepare uses the configured or the
// watched box's folder.
void add_check_inputs(CLI::App* cmd, CheckOptions& o, bool folder) {
    cmd->add_option("--device", o.device,
                    "Device address (IP or host name), else the configured one");
    cmd->add_option("--box", o.box, "Scan box name, else the configured one");
    if (folder) {
        cmd->add_option("--folder", o.folder, "Download folder, else the configured one");
    }
    cmd->add_flag("--pin-stdin", o.pin_stdin,
                  "Read the PIN from the first line of standard input (else PELLORA_PIN, else "
                  "the credential store)");
    cmd->add_flag("--json", o.json,
                  "Print a machine-readable result (its keys: JSON OUTPUT in pellora-cli(1))");
}

// History::read reports trouble through error; it becomes an exception here, so a caller gets a
// history back only when reading it went well.
std::unique_ptr<History> read_history(const std::filesystem::path& file, const Logger& logger) {
    std::string error;
    std::unique_ptr<History> history = History::read(file, logger, error);
    if (!error.empty()) {
        throw std::runtime_error(
            tr("the download history {} cannot be read: {}", path_to_utf8(file), error));
    }
    return history;
}

// Returns the form that history_since made of the text, not the text as typed.
std::string since_option(const std::string& text) {
    const std::optional<std::string> since = history_since(text);
    if (!since) {
        throw UsageError(tr("--since takes YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ, not '{}'", text));
    }
    return *since;
}

// A pin_file in the table takes the place of the stored PIN altogether: if it cannot be read, the
// error names the box and device, and no stored PIN is tried. Without one, the lookup goes through
// stored_box_pin.
std::string watched_box_pin(const AppConfiguration& config, const WatchConfig& watch,
                            const Logger& logger) {
    const std::string device = normalize_device_address(watch.device);
    if (watch.pin_file.empty()) {
        return stored_box_pin(config, device, watch.box, logger);
    }
    const auto file =
        resolve_secret_file(watch.pin_file, utf8_to_path(choose_config_path()).parent_path());
    try {
        return std::string(trim(read_secret_file(file)));
    } catch (const SecretFileError& e) {
        throw UsageError(tr("box '{box}' on {device} ([[watch]]): pin_file: {problem}",
                            fmt::arg("box", watch.box), fmt::arg("device", device),
                            fmt::arg("problem", std::string(e.what()))));
    }
}

// Looks where pin_storage_method says the PIN is kept. An empty result can mean that no PIN is
// stored for this box or that the store could not be read; the second case is logged and printed
// but not thrown, so the caller goes on.
std::string stored_box_pin(const AppConfiguration& config, const std::string& device,
                           const std::string& box, const Logger& logger) {
    // For a different device or box the answer is empty, so that the configured box's PIN is not
    // used for another one.
    if (config.config.pin_storage_method == "config") {
        // The file holds one PIN, the configured box's.
        return same_watched_box(device, box, config.connection.last_ip,
                                config.connection.last_box_name)
                   ? decrypt(config.connection.pin)
                   : std::string();
    }
    try {
        return make_system_credential_store()
            ->read(Config::APP_NAME, pin_account_name(device, box))
            .value_or("");
    } catch (const std::exception& e) {
        logger->error("Failed to load PIN from keyring: {}", e.what());
        std::cerr << "pellora-cli: "
                  << tr("the credential store cannot be read: {}", std::string(e.what()))
                  << std::endl;
        return "";
    }
}

// With inputs_optional, a missing or unusable address, box or PIN is noted in inputs_problem
// instead of thrown; the other errors still end the command. The steps build on each other: the
// overrides decide which [[watch]] table matches, the table may change the PIN file, and only then
// is the PIN read.
Prepared prepare(const CheckOptions& o, const Logger& logger, bool inputs_optional) {
    const std::string config_path = choose_config_path();
    // The window starts with defaults on a broken file; a command would then act on settings
    // the user did not give, so it stops and says where the file is wrong.
    if (const auto problem = configuration_file_error(config_path)) {
        throw UsageError(*problem);
    }
    // A folder that is not there (a share not mounted yet) stays the setting and stops the
    // command, unless it downloads elsewhere this time.
    Prepared p{prepare_configuration(config_path, logger, MissingFolder::keep), {}, {}, {}, {}, {}};
    // Every mistake of the file, at every start, before anything else is said.
    say_config_problems(p.prepared.config);
    if (p.prepared.folder_missing && o.folder.empty()) {
        throw std::runtime_error(missing_folder_text(p.prepared.download_folder));
    }
    // Copied before the overrides, so that the values from the file stay available next to those
    // of this run.
    p.as_stored = p.prepared.config;
    AppConfiguration& config = p.prepared.config;
    // The overrides count for this run only; the PIN is looked up for the address and box used.
    if (!o.device.empty()) {
        // Normalised like the devices of the [[watch]] tables, so that the comparison below sees
        // both in the same form.
        config.connection.last_ip = normalize_device_address(o.device);
    }
    if (!o.box.empty()) {
        config.connection.last_box_name = o.box;
    }
    // A [[watch]] box named by --box alone is on its table's device; a [[watch]] box is checked
    // into its own folder, with its own templates and actions.
    const WatchConfig* watched = nullptr;
    if (!o.box.empty() && o.device.empty()) {
        // Box names may repeat across devices, so the matches are counted. With one table named
        // "scans", --box scans switches to that table's device; with two, the configured device
        // stays, because the name alone does not tell which is meant.
        int named = 0;
        for (const WatchConfig& w : config.watches) {
            if (w.box == std::string(trim(o.box))) {
                ++named;
                watched = &w;
            }
        }
        // The configured box's own name also keeps the configured device, even if a table on
        // another device uses that name.
        const bool own =
            std::string(trim(p.as_stored.connection.last_box_name)) == std::string(trim(o.box));
        if (named == 1 && !own) {
            config.connection.last_ip = normalize_device_address(watched->device);
        }
    }
    // The search starts again, now by device and box together, since the match by name may be on
    // another device. It also covers runs without --box whose configured box has a table. If
    // several tables match, the last one counts.
    watched = nullptr;
    for (const WatchConfig& w : config.watches) {
        if (same_watched_box(normalize_device_address(w.device), w.box, config.connection.last_ip,
                             config.connection.last_box_name)) {
            watched = &w;
        }
    }
    p.folder = p.prepared.download_folder;
    if (watched != nullptr) {
        // value_or falls back only when the table does not set the template; one set to empty text
        // is kept as it is.
        config.settings.file_name_template =
            watched->file_name_template.value_or(config.settings.file_name_template);
        config.settings.subfolder_template =
            watched->subfolder_template.value_or(config.settings.subfolder_template);
        config.after_download = actions_for_watch(*watched, config.after_download);
        // read_pin below takes the file from here, so the table's file replaces the configured
        // one, while --pin-stdin and PELLORA_PIN still come first.
        if (!watched->pin_file.empty()) {
            config.connection.pin_file = watched->pin_file;
        }
        std::error_code ec;
        p.folder = path_to_utf8(fs::absolute(utf8_to_path(watched->download_folder), ec));
    }
    // Comes after the table's templates are in place, so the templates this run will use are the
    // ones checked.
    if (const auto problems = template_problems(config.settings); !problems.empty()) {
        throw UsageError(join(problems, " "));
    }
    // Handled last, so that --folder wins over the configured folder and over that of a [[watch]]
    // table.
    if (!o.folder.empty()) {
        std::error_code ec;
        // An existing file is told apart first, because create_directories would fail on it too
        // and the message would then blame the creation.
        if (fs::exists(utf8_to_path(o.folder), ec) &&
            !fs::is_directory(utf8_to_path(o.folder), ec)) {
            throw UsageError(tr("--folder names a file, not a folder: {}", o.folder));
        }
        fs::create_directories(utf8_to_path(o.folder), ec);
        // Success is judged by looking at the folder again: create_directories also returns false
        // when the folder was already there.
        if (!fs::is_directory(utf8_to_path(o.folder), ec)) {
            throw UsageError(tr("Download folder cannot be created: {}", o.folder));
        }
        p.folder = path_to_utf8(fs::absolute(utf8_to_path(o.folder)));
    }
    // Uses the overridden address and box, and read_pin sees the same changed configuration, so
    // the PIN belongs to the box of this run.
    p.inputs = CheckInputs{config.connection.last_ip, config.connection.last_box_name,
                           read_pin(o, config, config_path, p.pin_file, logger)};
    if (const auto problem =
            validate_check_inputs(p.inputs, config.config.enforce_pin_validation)) {
        const std::string text =
            missing_inputs_text(p.inputs, config.config.enforce_pin_validation, *problem);
        if (!inputs_optional) {
            throw UsageError(text);
        }
        // The inputs stay in p as far as they are known, and the caller decides what it can do
        // with them.
        p.inputs_problem = text;
    }
    return p;
}

// Names each blank input, not just the first: without address and box, both sentences are joined
// by "; ". A blank PIN is named only when enforce_pin asks for one.
std::string missing_inputs_text(const CheckInputs& inputs, bool enforce_pin,
                                const InputProblem& problem) {
    // The core's text names the window's fields; the command line names its options and keys.
    std::vector<std::string> missing;
    if (trim(inputs.device_ip).empty()) {
        missing.push_back(
            _("a device address is required (give --device, or set it with: pellora-cli config "
              "set connection.last_ip ADDRESS)"));
    }
    if (trim(inputs.box_name).empty()) {
        missing.push_back(
            _("a scan box name is required (give --box, or set it with: pellora-cli config set "
              "connection.last_box_name NAME)"));
    }
    if (enforce_pin && trim(inputs.pin).empty()) {
        missing.push_back(
            _("a PIN is required (give it with --pin-stdin or PELLORA_PIN, or store it with: "
              "pellora-cli pin set)"));
    }
    // Else the PIN is too short, which the core says without the window's words.
    return missing.empty() ? problem.message : join(missing, "; ");
}

void say_config_problems(const AppConfiguration& config) {
    for (const ConfigProblem& problem : config.problems) {
        std::cerr << "pellora-cli: " << problem.text << std::endl;
    }
}

// Looks only at problems of kind action; other mistakes in the file are printed but do not count
// here. A run whose documents were all saved still ends with a failure status when this is true.
bool has_unusable_action(const AppConfiguration& config) {
    return std::any_of(config.problems.begin(), config.problems.end(), [](const ConfigProblem& p) {
        return p.kind == ConfigProblem::Kind::action;
    });
}

// Codes are compared as text, and only for failures of kind device, so the same digits in another
// kind of failure get no advice. For 2002 the text is replaced; in the other cases handled here
// the original text stays and the advice follows it. Other failures pass through unchanged.
std::string with_remedy(const Failure& failure, const std::string& box) {
    if (failure.kind == FailureKind::device && failure.code == "2002") {
        // The device has no such box (2002); the core's text sends the user to the window's button.
        return tr(
            "the box '{box}' does not exist on the device — register it with: pellora-cli "
            "register --box {box}",
            fmt::arg("box", box));
    }
    if (failure.kind == FailureKind::device && (failure.code == "2010" || failure.code == "2011")) {
        return failure.text + " " +
               _("Give the PIN with --pin-stdin or PELLORA_PIN, or store it with 'pellora-cli pin "
                 "set'.");
    }
    if (failure.kind == FailureKind::certificate_changed) {
        return failure.text + " " +
               _("If the device's certificate was replaced on purpose, trust the new one with "
                 "'pellora-cli trust --device ADDRESS'.");
    }
    return failure.text;
}

// files is left out when empty, so a reader of the JSON must treat that key as optional.
nlohmann::ordered_json saved_json(const SavedDocument& d) {
    nlohmann::ordered_json entry{{"name", d.name}, {"path", d.path}};
    if (!d.files.empty()) {
        entry["files"] = d.files;
    }
    return entry;
}

// name and code appear only when there is something to put in them; kind and reason are there for
// each failure.
nlohmann::ordered_json failure_json(const std::string& name, const Failure& failure) {
    nlohmann::ordered_json entry;
    if (!name.empty()) {
        entry["name"] = name;
    }
    entry["kind"] = failure_kind_name(failure.kind);
    if (!failure.code.empty()) {
        entry["code"] = failure.code;
    }
    entry["reason"] = failure.text;
    return entry;
}

// The callbacks keep a reference to term, so it must outlive their use by the front; run_one
// declares it before the front for that order of destruction. Results of after-download actions
// arrive together in the final report, not one by one.
void show_as_it_happens(CliFront& front, const Terminal& term) {
    front.on_saved = [&term](int, const SavedDocument& d) { term.result(tr("Saved {}", d.path)); };
    front.on_failed = [&term](int, const FailedFile& f) { term.failure(failed_file_line(f)); };
    front.on_message = [&term](const std::string& text) { term.failure(text); };
    front.on_report = [&term](const CheckOutcome& report) {
        for (const HandoffResult& h : report.handoffs) {
            if (h.outcome == HandoffResult::Outcome::failed) {
                term.failure(handoff_line(h));
            } else {
                term.note(handoff_line(h));
            }
        }
        // A box a watch may not download from is said once, as it ends.
        if (report.failure && !refused_as_busy(report) &&
            report.status != CheckStatus::box_not_allowed) {
            // Reached only for a report that carries a failure and was not refused as busy. The
            // box comes from the report, so a command suggested in the text names the box that was
            // checked.
            term.failure(with_remedy(*report.failure, report.box));
        }
    };
}

std::string failed_file_line(const FailedFile& f) {
    // A document left out (not tried) is no failure of its own.
    return f.failure.kind == FailureKind::skipped ? tr("Not downloaded: {}", failed_entry_text(f))
                                                  : tr("Failed: {}", failed_entry_text(f));
}

// The question goes to standard error, so standard output stays free for results. Only "y" or
// "yes" agrees, in upper or lower case; an empty line or the end of input counts as no.
bool confirmed_on_terminal(const std::string& question) {
    std::cerr << question << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) {
        // No answer was typed to end the question's line, so a line break is written here.
        std::cerr << std::endl;
        return false;
    }
    const std::string a = ascii_lower(trim(answer));
    return a == "y" || a == "yes";
}

}  // namespace pellora
