/*
 * Lists the configured after-download actions, stores their secrets, tries one on a file and
 * retries failed ones. add_handoff_commands binds the options to the fields of one shared
 * HandoffCommands; once the command line is parsed, run_handoff_command picks the handler whose
 * subcommand was named. Each handler loads the configuration itself and gives up by throwing
 * Refused, which run_handoff_command turns into a message on standard error and an exit status.
 * Test and retry share print_results, which renders each result through handoff_json or
 * handoff_line.
 */
#include "cli/handoff_commands.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "config/pin_protection.h"
#include "config/startup.h"
#include "download/history.h"
#include "i18n/translation_v2.h"
#include "support/fs_util.h"
#include "support/platform/credential_store.h"
#include "support/platform/terminal.h"

namespace pellora {

namespace fs = std::filesystem;

// CLI11 writes the parsed values straight into these fields, so the object has to live from the
// registration until the command has run. Several subcommands share `number` and `json`; that
// works because exactly one of them can be named in a run.
struct HandoffCommands {
    CLI::App* list = nullptr;
    CLI::App* secret = nullptr;
    CLI::App* test = nullptr;
    CLI::App* retry = nullptr;
    // Counted from 1, as 'handoff list' prints it; the initial 0 is no valid action.
    int number = 0;
    // Stays empty when FILE is left out.
    std::string file;
    bool json = false;
};

namespace {

// USAGE is for a request that does not fit the configuration or lacks its input; FAILED is for
// work that was tried, or a configuration that was read, and went wrong.
constexpr int OK = 0;
constexpr int FAILED = 1;
constexpr int USAGE = 2;

// Thrown by value and not derived from std::exception, so a handler for std::exception does not
// swallow it; run_handoff_command is where it is caught.
struct Refused {
    int status;
    std::string message;
};

// The file is checked before the manager loads it, and both get the same path, so the problem
// reported belongs to the file that would have been used.
AppConfiguration load_or_refuse(const Logger& logger) {
    const std::string path = choose_config_path();
    if (const auto problem = configuration_file_error(path)) {
        throw Refused{FAILED, *problem};
    }
    AppConfigManager manager(Config::APP_NAME, Config::CONFIG_FILE_NAME, logger, path);
    return manager.load_config();
}

// The result refers into config.after_download: the configuration must outlive it, and the vector
// must not be resized while it is in use.
const HandoffAction& action_or_refuse(const AppConfiguration& config, int number) {
    if (config.after_download.empty()) {
        throw Refused{USAGE, _("no [[after_download]] actions are configured")};
    }
    // The test for less than 1 comes before the cast and also stops 0, whose index would wrap
    // around to a huge value. With three actions, 3 gives index 2, while 0 and 4 are refused with
    // "(1 to 3)".
    if (number < 1 || static_cast<std::size_t>(number) > config.after_download.size()) {
        throw Refused{USAGE,
                      tr("there is no action {} (1 to {})", number, config.after_download.size())};
    }
    return config.after_download[static_cast<std::size_t>(number) - 1];
}

// A skipped action counts as success; a single failed one makes the status FAILED. As text,
// failures go to standard error and the rest to standard output. As JSON everything goes to
// standard output in one array, which is "[]" when there are no results.
int print_results(const std::vector<HandoffResult>& results, bool json) {
    bool all_ok = true;
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const HandoffResult& r : results) {
        all_ok = all_ok && r.outcome != HandoffResult::Outcome::failed;
        if (json) {
            out.push_back(handoff_json(r));
        } else {
            (r.outcome == HandoffResult::Outcome::failed ? std::cerr : std::cout)
                << handoff_line(r) << std::endl;
        }
    }
    if (json) {
        std::cout << out.dump(2) << std::endl;
    }
    return all_ok ? OK : FAILED;
}

// Problems found while reading the actions go to standard error in both forms, so the JSON on
// standard output stays parseable. They also make the status FAILED although the list was printed;
// the "problems" of a single entry do not.
int run_list(const HandoffCommands& c, const Logger& logger) {
    const AppConfiguration config = load_or_refuse(logger);
    if (c.json) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (std::size_t i = 0; i < config.after_download.size(); ++i) {
            const HandoffAction& a = config.after_download[i];
            out.push_back({{"number", i + 1},
                           {"action", handoff_kind_name(a.kind)},
                           {"label", handoff_label(a)},
                           {"enabled", a.enabled},
                           {"problems", handoff_action_problems(a)}});
        }
        std::cout << out.dump(2) << std::endl;
    } else {
        for (std::size_t i = 0; i < config.after_download.size(); ++i) {
            const HandoffAction& a = config.after_download[i];
            std::cout << i + 1 << ". " << handoff_label(a) << (a.enabled ? "" : " " + _("(off)"))
                      << std::endl;
        }
        if (config.after_download.empty()) {
            std::cerr << _("No [[after_download]] actions are configured.") << std::endl;
        }
    }
    for (const std::string& p : config.after_download_problems) {
        std::cerr << p << std::endl;
    }
    return config.after_download_problems.empty() ? OK : FAILED;
}

// Loads the configuration itself instead of through load_or_refuse, because the same manager is
// needed later to write it back.
int run_secret(const HandoffCommands& c, const Logger& logger) {
    const std::string path = choose_config_path();
    if (const auto problem = configuration_file_error(path)) {
        throw Refused{FAILED, *problem};
    }
    AppConfigManager manager(Config::APP_NAME, Config::CONFIG_FILE_NAME, logger, path);
    AppConfiguration config = manager.load_config();
    // This is the same element that is handed to the store call below, and it is read again for
    // the closing messages, so after_download must keep its size in between.
    const HandoffAction& a = action_or_refuse(config, c.number);
    const std::string account = handoff_secret_account(a);
    // An empty account marks a kind of action without a secret; asking this before the prompt
    // spares the user typing one for nothing.
    if (account.empty()) {
        throw Refused{USAGE, tr("action {} ({}) needs no secret", c.number, handoff_label(a))};
    }
    const bool password = a.kind == HandoffKind::webdav;
    const std::optional<std::string> line =
        read_line_unechoed(password ? tr("Password for {}: ", handoff_label(a))
                                    : tr("Token for {}: ", handoff_label(a)));
    // End of input and an empty line are refused alike, so an empty secret cannot replace one
    // stored earlier.
    if (!line || line->empty()) {
        throw Refused{
            USAGE, password ? _("no password on standard input") : _("no token on standard input")};
    }
    const std::size_t index = static_cast<std::size_t>(c.number) - 1;
    // Only chooses the closing message; whether the configuration has to be written is told by
    // `save`.
    const bool in_file = config.config.pin_storage_method == "config";
    bool save = false;
    try {
        save = store_handoff_secret(config, config.after_download[index], *line,
                                    *make_system_credential_store());
    } catch (const CredentialStoreError& e) {
        // This failure has a way round, so the message spells it out with the same action number:
        // switch the storage method to "config", then store the secret again.
        throw Refused{FAILED,
                      tr("the credential store refused it: {} (keep it encrypted in the "
                         "configuration file instead: 'pellora-cli config set "
                         "config.pin_storage_method config', then 'pellora-cli handoff secret {}' "
                         "again)",
                         std::string(e.what()), c.number)};
    } catch (const std::exception& e) {
        throw Refused{FAILED, e.what()};
    }
    // With `save` false the file is not touched. With it true the change exists only in memory
    // until this write succeeds, so a failed write has to end the command before it reports
    // success.
    if (save && !manager.save_config(config)) {
        throw Refused{FAILED, tr("the configuration could not be written to {} (-v shows why)",
                                 manager.config_path())};
    }
    if (in_file) {
        std::cerr << tr("Stored encrypted in {} ({}) for {}.", manager.config_path(),
                        std::string(handoff_secret_encrypted_key(a.kind)), handoff_label(a))
                  << std::endl;
    } else {
        std::cerr << tr("Stored in the credential store for {}.", handoff_label(a)) << std::endl;
    }
    // A secret file takes precedence over what was just stored; without this note the user would
    // wonder why the new secret has no effect.
    if (!a.secret_file.empty()) {
        std::cerr << tr("Note: {} ({}) is set, and is read instead.",
                        std::string(handoff_secret_file_key(a.kind)), a.secret_file)
                  << std::endl;
    }
    return OK;
}

int run_test(const HandoffCommands& c, const Logger& logger) {
    const AppConfiguration config = load_or_refuse(logger);
    const HandoffAction& a = action_or_refuse(config, c.number);
    // An action with problems is not run at all; only the first problem is shown, while 'handoff
    // list --json' gives them all.
    if (const auto problems = handoff_action_problems(a); !problems.empty()) {
        throw Refused{USAGE, tr("action {}: {}", c.number, problems.front())};
    }
    // test_handoff takes the index counted from 0, and the box name and address of the last
    // connection, since no download is behind this run.
    const HandoffResult r =
        test_handoff(a, static_cast<std::size_t>(c.number) - 1, c.file,
                     config.connection.last_box_name, config.connection.last_ip, logger);
    // One result still goes through the array form, so --json has the same shape here as for
    // retry.
    return print_results({r}, c.json);
}

int run_retry(const HandoffCommands& c, const Logger& logger) {
    const AppConfiguration config = load_or_refuse(logger);
    const std::unique_ptr<History> history = History::open(history_file(), logger);
    // Without the history there is nothing to tell which actions failed, so a history that cannot
    // be opened ends the command.
    if (!history) {
        throw Refused{
            FAILED, tr("the download history cannot be opened: {}", path_to_utf8(history_file()))};
    }
    HandoffContext ctx{nullptr, known_servers_file(), logger, std::make_shared<StopToken>(),
                       nullptr};
    const std::vector<HandoffResult> results = retry_handoffs(
        config.after_download, static_cast<int>(config.settings.handoff_attempts), ctx, *history);
    // Only said in the text form; with --json the empty array already says it. Either way the
    // status is OK, as nothing failed.
    if (results.empty() && !c.json) {
        std::cerr << _("Nothing to retry.") << std::endl;
    }
    return print_results(results, c.json);
}

}  // namespace

// "detail" and "new_path" are left out when empty, so a reader of the JSON must treat them as
// optional. The ordered type keeps the keys in the order written here.
nlohmann::ordered_json handoff_json(const HandoffResult& r) {
    nlohmann::ordered_json out{{"path", r.path},
                               {"action", r.action},
                               {"outcome", handoff_outcome_name(r.outcome)},
                               {"text", r.text}};
    if (!r.detail.empty()) {
        out["detail"] = r.detail;
    }
    if (!r.new_path.empty()) {
        out["new_path"] = r.new_path;
    }
    return out;
}

// Shows only the file name of the path: "/scans/a.pdf" appears as "a.pdf". The named arguments let
// a translation put the parts in another order.
std::string handoff_line(const HandoffResult& r) {
    const std::string name = path_to_utf8(utf8_to_path(r.path).filename());
    switch (r.outcome) {
        case HandoffResult::Outcome::failed:
            return tr("After download: {action} failed for {name}: {reason}",
                      fmt::arg("action", r.action), fmt::arg("name", name),
                      fmt::arg("reason", r.text));
        case HandoffResult::Outcome::skipped:
            return tr("After download: {action} skipped {name}: {reason}",
                      fmt::arg("action", r.action), fmt::arg("name", name),
                      fmt::arg("reason", r.text));
        // Leaves the switch for the plain wording below, which also ends the function for every
        // path that has not returned yet.
        case HandoffResult::Outcome::done:
            break;
    }
    return tr("After download: {action} for {name}: {reason}", fmt::arg("action", r.action),
              fmt::arg("name", name), fmt::arg("reason", r.text));
}

// The options hold references into the returned object, so the caller has to keep it until parsing
// and running are over.
std::shared_ptr<HandoffCommands> add_handoff_commands(CLI::App& app) {
    auto c = std::make_shared<HandoffCommands>();
    CLI::App* handoff =
        app.add_subcommand("handoff", "The actions run after each download ([[after_download]])");
    handoff->require_subcommand(1);
    c->list = handoff->add_subcommand("list", "List the actions and what is wrong with them");
    c->list->add_flag("--json", c->json, "Print a machine-readable list");
    c->secret = handoff->add_subcommand(
        "secret",
        "Store an action's password or token (read from standard input) as "
        "config.pin_storage_method says: the credential store, or encrypted in the file");
    c->secret->add_option("NUMBER", c->number, "The action's number in 'handoff list'")->required();
    c->test = handoff->add_subcommand(
        "test", "Run one action on a copy of FILE (or a small sample PDF) and show the result");
    c->test->add_option("NUMBER", c->number, "The action's number in 'handoff list'")->required();
    c->test->add_option("FILE", c->file, "The file to try it on (a copy is used)");
    c->test->add_flag("--json", c->json, "Print a machine-readable result");
    c->retry = handoff->add_subcommand(
        "retry", "Run the failed actions again (each at most settings.handoff_attempts times)");
    c->retry->add_flag("--json", c->json, "Print a machine-readable result");
    return c;
}

// A CLI::App converts to true once it was named on the command line. With none of the four named
// the result is empty and the caller can try its other commands. Exceptions other than Refused
// pass through to the caller.
std::optional<int> run_handoff_command(HandoffCommands& c, const Logger& logger) {
    try {
        if (*c.list) {
            return run_list(c, logger);
        }
        if (*c.secret) {
            return run_secret(c, logger);
        }
        if (*c.test) {
            return run_test(c, logger);
        }
        if (*c.retry) {
            return run_retry(c, logger);
        }
    } catch (const Refused& r) {
        std::cerr << "pellora-cli: " << r.message << std::endl;
        return r.status;
    }
    return std::nullopt;
}

}  // namespace pellora
