/*
 * Checks again what earlier downloads left behind, and tells in text or JSON and by the exit
 * status what is missing or changed. add_verify_command() binds the options before parsing;
 * afterwards run_verify_command() goes on only if the subcommand was given. run_verify() then
 * builds one request from the history, the configured actions and the options, and
 * verify_history() hands its items to a callback and returns the counts. Problems go to standard
 * output and notes to standard error, so a script can read the first alone.
 */
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/stop_requests.h"
#include "config/app_config.h"
#include "config/startup.h"
#include "download/history.h"
#include "download/verify.h"
#include "i18n/translation_v2.h"
#include "support/fs_util.h"

namespace pellora {

namespace fs = std::filesystem;

// Filled during parsing and read afterwards. CLI11 keeps a reference to `since`, so the object
// must stay at one address until parsing is done; `options` points at the caller's CheckOptions,
// which must outlive it.
struct VerifyCommand {
    CLI::App* app = nullptr;
    std::string since;  // YYYY-MM-DD or a full UTC time
    const CheckOptions* options = nullptr;
};

namespace {

// The configured actions, for the uploads' users; none when the file cannot be read (the
// uploads are then said as not checked).
std::vector<HandoffAction> configured_actions(const Logger& logger, std::string& problem) {
    // Failures end as text in `problem` and an empty list, not as an exception, so the saved files
    // are still verified when the configuration is broken.
    try {
        const std::string path = choose_config_path();
        if (const auto error = configuration_file_error(path)) {
            problem = *error;
            return {};
        }
        AppConfigManager manager(Config::APP_NAME, Config::CONFIG_FILE_NAME, logger, path);
        return manager.load_config().after_download;
    } catch (const std::exception& e) {
        problem = e.what();
        return {};
    }
}

nlohmann::ordered_json item_json(const VerifyItem& item) {
    nlohmann::ordered_json j = {{"state", verify_state_name(item.state)},
                                {"target", verify_target_name(item.target)},
                                {"place", item.place},
                                {"document_id", item.document_id},
                                {"file_name", item.file_name},
                                {"time_utc", item.time_utc}};
    if (!item.reason.empty()) {
        j["reason"] = item.reason;
    }
    if (item.expected_size) {
        j["expected_size"] = *item.expected_size;
    }
    // Tests whether a size is known, not whether it is nonzero: a known size of 0 is still
    // written, while an unknown one leaves the key out.
    if (item.actual_size) {
        j["actual_size"] = *item.actual_size;
    }
    if (!item.expected_sha256.empty()) {
        j["expected_sha256"] = item.expected_sha256;
    }
    if (!item.actual_sha256.empty()) {
        j["actual_sha256"] = item.actual_sha256;
    }
    return j;
}

const char* target_words(VerifyTarget target) {
    switch (target) {
        case VerifyTarget::document:
            return "saved";
        case VerifyTarget::archive_file:
            return "unpacked";
        case VerifyTarget::copy:
            return "copy";
        case VerifyTarget::upload:
            return "upload";
    }
    return "saved";
}

// "missing  copy  /srv/consume/scan.pdf  (scan.pdf of 2026-12-16T12:05:09Z): why"
std::string item_line(const VerifyItem& item) {
    std::string line =
        std::string(item.state == VerifyState::not_checked ? "not checked"
                                                           : verify_state_name(item.state)) +
        "  " + target_words(item.target) + "  " + item.place + "  (" + item.file_name + " of " +
        item.time_utc + ")";
    if (!item.reason.empty()) {
        line += ": " + item.reason;
    }
    return line;
}

int run_verify(const VerifyCommand& c, const Logger& logger) {
    const bool json = c.options->json;
    const bool quiet = c.options->quiet;
    VerifyRequest request;
    if (!c.since.empty()) {
        request.since_utc = since_option(c.since);
    }
    const fs::path file = history_file();
    const std::unique_ptr<History> history = read_history(file, logger);
    std::string config_problem;
    request.actions = configured_actions(logger, config_problem);
    // Goes to standard error even with --json, which leaves standard output a single JSON
    // document.
    if (!config_problem.empty() && !quiet) {
        std::cerr << tr("The configuration cannot be read ({}): uploads are not checked.",
                        config_problem)
                  << std::endl;
    }
    request.context.known_servers = known_servers_file();
    request.context.logger = logger;
    // One token is both `stop` and `finish`, so a signal that sets it asks for both at once; there
    // is no earlier stage that only lets a file finish.
    request.context.stop = std::make_shared<StopToken>();
    request.context.finish = request.context.stop;

    // Made an array at once because a default json value is null: with no problems the output must
    // read "problems": [].
    nlohmann::ordered_json listed = nlohmann::ordered_json::array();
    VerifySummary summary;
    if (history) {
        // The target is set before stop_requested() is asked, so a signal is either seen by that
        // test or finds the token to stop. It lives only for this block.
        const SignalTarget stop_on_signal(request.context.stop);
        if (!stop_requested()) {
            summary = verify_history(*history, request, [&](const VerifyItem& item) {
                if (item.state == VerifyState::intact || item.state == VerifyState::present) {
                    return;
                }
                if (json) {
                    listed.push_back(item_json(item));
                } else {
                    // Printed as soon as it is found, also with -q, since these lines are the
                    // result; the JSON objects wait for the end.
                    std::cout << item_line(item) << std::endl;
                }
            });
        }
    }
    // An interrupted run gives neither summary nor JSON, as its counts may cover only part of the
    // history; after SIGINT it returns 130. Lines already printed stay.
    if (summary.stopped || stop_requested()) {
        return signal_exit_status();
    }
    const int status = summary.problems() ? EXIT_FAILED : EXIT_OK;
    // Comes before the tests for -q and for a null history, so the JSON is printed in both cases;
    // with no history its counts are those of a default VerifySummary.
    if (json) {
        nlohmann::ordered_json out = {{"documents", summary.documents},
                                      {"intact", summary.intact},
                                      {"present", summary.present},
                                      {"missing", summary.missing},
                                      {"changed", summary.changed},
                                      {"not_checked", summary.not_checked},
                                      {"problems", listed}};
        std::cout << out.dump(2) << std::endl;
        return status;
    }
    if (quiet) {
        return status;
    }
    if (!history) {
        std::cerr << _("No download history yet.") << std::endl;
        return status;
    }
    // Two whole sentences, so each can be translated as it stands: a count of 1 takes the first, 0
    // or 2 the second.
    std::cerr << tr(summary.documents == 1
                        ? "Verified {documents} saved document: {intact} intact, {missing} "
                          "missing, {changed} changed, {not_checked} not checked, {present} "
                          "present only."
                        : "Verified {documents} saved documents: {intact} intact, {missing} "
                          "missing, {changed} changed, {not_checked} not checked, {present} "
                          "present only.",
                    fmt::arg("documents", summary.documents), fmt::arg("intact", summary.intact),
                    fmt::arg("missing", summary.missing), fmt::arg("changed", summary.changed),
                    fmt::arg("not_checked", summary.not_checked),
                    fmt::arg("present", summary.present))
              << std::endl;
    if (summary.present > 0) {
        std::cerr << _("Present only: an unpacked archive's files (and a file an action "
                       "replaced) have no recorded hash of their own, so only their presence was "
                       "checked.")
                  << std::endl;
    }
    return status;
}

}  // namespace

std::shared_ptr<VerifyCommand> add_verify_command(CLI::App& app, CheckOptions& o) {
    auto c = std::make_shared<VerifyCommand>();
    CLI::App* cmd = app.add_subcommand(
        "verify",
        "Check that the saved documents, their copies and uploads are still what arrived");
    cmd->add_option("--since", c->since,
                    "Only documents from this day (YYYY-MM-DD) or UTC time on");
    cmd->add_flag("--json", o.json, "Print a machine-readable result");
    cmd->footer(
        "Each saved file is hashed and compared with the SHA-256 the history holds; a WebDAV "
        "upload is compared by its size and a checksum the server offers. Exit status 1 when a "
        "file is missing or changed.");
    c->app = cmd;
    c->options = &o;
    return c;
}

// CLI::App converts to true once its subcommand has been parsed, so call this after parsing;
// std::nullopt tells the caller that `verify` was not given.
std::optional<int> run_verify_command(const VerifyCommand& c, const Logger& logger) {
    return *c.app ? std::optional<int>(run_verify(c, logger)) : std::nullopt;
}

}  // namespace pellora
