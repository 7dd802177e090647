/*
 * Runs one check of a scan box, or one repeated download from the history, and reports how it
 * went. Both commands go through run_one and differ in the service call they hand it. The add
 * functions register the options before parsing; the run functions come after it and return
 * nothing when their subcommand was not used. run_one prepares the settings, starts the service,
 * runs the event loop until the check ends or a stop is requested, and shuts the service down
 * before it prints the result and picks the exit status.
 */
#include <algorithm>
#include <cstdint>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/handoff_commands.h"
#include "cli/stop_requests.h"
#include "i18n/translation_v2.h"

namespace pellora {

struct CheckCommand {
    CLI::App* app = nullptr;
    // Points at the caller's options, which must outlive this record.
    const CheckOptions* options = nullptr;
};

struct FetchCommand {
    CLI::App* app = nullptr;
    const CheckOptions* options = nullptr;
    // 0 means that no number was given, since the option accepts positive numbers only.
    std::int64_t id = 0;
    bool all_pending = false;
};

namespace {

// The lists are created even when they stay empty, so a program reading the result finds the same
// four keys after each run, in this order.
nlohmann::ordered_json result_json(const CliFront& front) {
    nlohmann::ordered_json out;
    out["saved"] = nlohmann::ordered_json::array();
    for (const SavedDocument& d : front.saved) {
        out["saved"].push_back(saved_json(d));
    }
    out["failed"] = nlohmann::ordered_json::array();
    for (const FailedFile& f : front.failed) {
        out["failed"].push_back(failure_json(f.name, f.failure));
    }
    out["handoffs"] = nlohmann::ordered_json::array();
    for (const HandoffResult& h : front.handoffs) {
        out["handoffs"].push_back(handoff_json(h));
    }
    out["errors"] = front.errors;
    // Messages have no key of their own; they follow the errors in the same list.
    for (const std::string& m : front.messages) {
        out["errors"].push_back(m);
    }
    return out;
}

// Of the handoffs only the outcome failed counts against the run; a message counts as much as an
// error.
bool all_went_well(const CliFront& front) {
    return front.failed.empty() && front.errors.empty() && front.messages.empty() &&
           std::none_of(front.handoffs.begin(), front.handoffs.end(), [](const HandoffResult& h) {
               return h.outcome == HandoffResult::Outcome::failed;
           });
}

using Start = std::function<CheckService::StartResult(CheckService&, const Prepared&)>;

// One check of the box, or one fetch from the history, printed as it goes and summed up.
int run_one(const CheckOptions& o, const Logger& logger, const Start& start) {
    Prepared p = prepare(o, logger);
    const Terminal term(terminal_style(o.quiet, false, o.json));
    CliFront front(term.style().progress);
    if (!o.json) {
        show_as_it_happens(front, term);
    }
    const SignalTarget wake_on_signal(front.loop);
    CheckService service(front.loop.dispatcher(), front, logger);
    const auto started = start(service, p);
    bool cut_short = false;
    // A check that was not started would not raise checks_finished, so there is nothing to wait
    // for; what the front has collected by then is reported below.
    if (started == CheckService::StartResult::started) {
        front.loop.run_until([&] { return front.checks_finished > 0 || stop_requested(); });
        // Taken before the current file is finished: a signal that arrives after the check has
        // ended no longer changes the exit status. If the stop came first, the status stays the
        // signal's even when the check still ends in finish_current_file.
        cut_short = stop_requested();
        finish_current_file(front, service, term);
    }
    // Cut short before the check could end: what it left undone is not listed otherwise.
    const bool interrupted = stop_requested() && front.checks_finished == 0;
    // What is still running stops now and leaves no partial file behind.
    service.shutdown(std::chrono::seconds(5));
    // Added before the JSON is built, so that it is listed there and all_went_well turns false.
    // This text stays untranslated, unlike the one for the terminal.
    if (interrupted) {
        front.errors.emplace_back("Interrupted.");
    }
    if (o.json) {
        std::cout << result_json(front).dump(2) << std::endl;
    } else {
        if (interrupted) {
            term.failure(_("Interrupted."));
        }
        if (!front.saved.empty()) {
            // Only when nothing went wrong: after a failure, this line would contradict the
            // messages already shown.
            term.summary(tr("{} saved in {}", front.saved.size(), p.folder));
        } else if (all_went_well(front)) {
            term.summary(_("No new documents."));
        }
    }
    if (cut_short) {
        return signal_exit_status();
    }
    // An action that cannot run was said at the start; the documents are saved all the same,
    // but what the user asked to happen to them did not.
    return all_went_well(front) && !has_unusable_action(p.prepared.config) ? EXIT_OK : EXIT_FAILED;
}

int run_check(const CheckOptions& o, const Logger& logger) {
    return run_one(o, logger, [](CheckService& service, const Prepared& p) {
        return service.start_check(p.inputs, CheckTrigger::command, p.prepared.config, p.folder);
    });
}

int run_fetch(const FetchCommand& c, const Logger& logger) {
    // Equal sides mean neither or both were given: number 7 with the flag is true == true, and no
    // number without the flag is false == false.
    if ((c.id > 0) == c.all_pending) {
        throw UsageError(_("fetch takes a record's number (see `history`) or --all-pending"));
    }
    // Stays empty with --all-pending, so start_fetch then gets no numbers.
    std::vector<std::int64_t> ids;
    if (c.id > 0) {
        ids.push_back(c.id);
    }
    return run_one(*c.options, logger, [&ids](CheckService& service, const Prepared& p) {
        return service.start_fetch(p.inputs, p.prepared.config, p.folder, ids);
    });
}

}  // namespace

std::shared_ptr<CheckCommand> add_check_command(CLI::App& app, CheckOptions& o) {
    auto c = std::make_shared<CheckCommand>();
    c->app = app.add_subcommand("check", "Download the box's new documents once");
    add_check_inputs(c->app, o, true);
    c->app->footer(
        "Exit status: 0 each document saved (or nothing new), 1 a document, the device or an "
        "after-download action failed, 2 a usage or configuration error, 130 or 143 cut short by "
        "SIGINT or SIGTERM.");
    c->options = &o;
    return c;
}

std::optional<int> run_check_command(const CheckCommand& c, const Logger& logger) {
    return *c.app ? std::optional<int>(run_check(*c.options, logger)) : std::nullopt;
}

std::shared_ptr<FetchCommand> add_fetch_command(CLI::App& app, CheckOptions& o) {
    // On the heap and made before the options, because CLI11 keeps references to id and
    // all_pending and writes to them while parsing. The record must therefore still exist when the
    // command line is parsed.
    auto c = std::make_shared<FetchCommand>();
    c->app = app.add_subcommand(
        "fetch", "Download again a pending or failed document of the history, or all pending ones");
    c->app->add_option("ID", c->id, "The record's number, as `history` shows it (#12)")
        ->check(CLI::PositiveNumber);
    c->app->add_flag("--all-pending", c->all_pending,
                     "Every document of the box offered and not saved yet");
    add_check_inputs(c->app, o, true);
    c->options = &o;
    return c;
}

std::optional<int> run_fetch_command(const FetchCommand& c, const Logger& logger) {
    // An App converts to true once its subcommand has been parsed; nullopt tells the caller that
    // the command was a different one.
    return *c.app ? std::optional<int>(run_fetch(c, logger)) : std::nullopt;
}

}  // namespace pellora
