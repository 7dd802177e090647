/*
 * Prints the recorded downloads as text or JSON, or checks the history file for damage. The
 * options are parsed into a HistoryOptions, which run_history turns into a HistoryFilter; the
 * records then stream through one callback that prints each at once. The --json flag is kept
 * apart, in the CheckOptions the caller passes in. Records go to standard output and remarks to
 * standard error, so the JSON can be piped.
 */
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "config/startup.h"
#include "download/history.h"
#include "i18n/translation_v2.h"
#include "support/fs_util.h"

namespace pellora {

namespace fs = std::filesystem;

struct HistoryOptions {
    std::string since;  // YYYY-MM-DD or a full UTC time
    std::string box;
    bool failed = false;
    bool pending = false;
    std::int64_t limit = 0;  // 0: every match
    bool check = false;
};

// `options` points at the caller's CheckOptions, where --json is stored, so that object must live
// until the command has run.
struct HistoryCommand {
    CLI::App* app = nullptr;
    HistoryOptions filter;
    const CheckOptions* options = nullptr;
};

namespace {

// Reads the whole file and, when it is damaged, moves it aside as a check would.
int run_history_check(bool json, const Logger& logger) {
    const fs::path file = history_file();
    std::error_code ec;
    // The error_code form does not throw: a path that cannot be examined counts as no history. A
    // missing file is no damage, so the JSON reports it as sound and the status is success.
    if (file.empty() || !fs::exists(file, ec)) {
        if (json) {
            std::cout << nlohmann::ordered_json{{"file", path_to_utf8(file)}, {"sound", true}}.dump(
                             2)
                      << std::endl;
        } else {
            std::cerr << _("No download history yet.") << std::endl;
        }
        return EXIT_OK;
    }
    const std::unique_ptr<History> history = History::open(file, logger, HistoryCheck::full);
    // No history object means the check did not take place, which is different from damage found,
    // so it is thrown instead of being reported as "sound": false.
    if (!history) {
        throw std::runtime_error(
            tr("the download history {} cannot be checked now", path_to_utf8(file)));
    }
    // A path here means the opening found damage and moved the file there; an empty one means it
    // stayed in place.
    const bool sound = history->moved_aside().empty();
    if (json) {
        nlohmann::ordered_json out{{"file", path_to_utf8(file)}, {"sound", sound}};
        if (!sound) {
            out["moved_to"] = path_to_utf8(history->moved_aside());
        }
        std::cout << out.dump(2) << std::endl;
    } else if (sound) {
        std::cout << tr("The download history {} is sound.", path_to_utf8(file)) << std::endl;
    }
    // A damaged file was reported by the opening itself (where it went).
    return sound ? EXIT_OK : EXIT_FAILED;
}

// With --check the filter options play no part. Otherwise an absent history is an empty answer,
// not a failure: "[]" as JSON, a remark on standard error as text.
int run_history(const HistoryOptions& h, bool json, const Logger& logger) {
    if (h.check) {
        return run_history_check(json, logger);
    }
    HistoryFilter filter;
    if (!h.since.empty()) {
        filter.since_utc = since_option(h.since);
    }
    if (!h.box.empty()) {
        filter.box = h.box;
    }
    filter.failed_only = h.failed;
    filter.pending_only = h.pending;
    const fs::path file = history_file();
    const std::unique_ptr<History> history = read_history(file, logger);
    if (!history) {
        if (json) {
            std::cout << "[]" << std::endl;
        } else {
            std::cerr << _("No download history yet.") << std::endl;
        }
        return EXIT_OK;
    }
    // One more than asked for says whether the limit cut anything.
    if (h.limit > 0) {
        filter.limit = h.limit + 1;
    }
    std::int64_t shown = 0;
    bool cut = false;
    // Each record is printed as it is read: the memory used is the same at any size.
    if (json) {
        std::cout << '[';
    }
    const bool read = history->each(filter, [&](const HistoryEntry& e) {
        // With --limit 10 the filter asks for 11 records. The eleventh call finds `shown` at 10,
        // notes the cut and stops without printing; with exactly 10 matches that call does not
        // come and `cut` stays false.
        if (h.limit > 0 && shown == h.limit) {
            cut = true;
            return false;
        }
        ++shown;
        if (json) {
            nlohmann::ordered_json item = history_entry_json(e);
            nlohmann::ordered_json handoffs = nlohmann::ordered_json::array();
            for (const HandoffRecord& r : history->handoffs_of(e.id)) {
                handoffs.push_back({{"action", r.action},
                                    {"path", r.path},
                                    {"outcome", r.outcome},
                                    {"attempts", r.attempts},
                                    {"text", r.text},
                                    {"detail", r.detail}});
            }
            item["handoffs"] = std::move(handoffs);
            // Indented as an element of the array around it.
            std::string text = item.dump(2);
            // Puts two spaces after every line break, so "{\n  \"id\"" becomes "{\n    \"id\"".
            // The search resumes behind the break just handled, so it ends. Line breaks inside
            // values are escaped in the dump, so only the layout is changed.
            for (std::size_t at = text.find('\n'); at != std::string::npos;
                 at = text.find('\n', at + 1)) {
                text.insert(at + 1, "  ");
            }
            // The comma goes before an element because nobody knows yet whether another follows.
            // `shown` was already raised, so the first element sees 1 and gets none.
            std::cout << (shown > 1 ? ",\n  " : "\n  ") << text;
            return true;
        }
        std::string line =
            e.time_utc + "  " + history_outcome_name(e.outcome) + "  " + e.box + "  " + e.file_name;
        // A saved document shows the first of its paths; otherwise the first line of the failure
        // text is shown, if there is one. Without a line break find gives npos and substr takes
        // the whole text.
        if (e.outcome == HistoryOutcome::saved && !e.paths.empty()) {
            line += "  -> " + e.paths.front();
        } else if (!e.failure_text.empty()) {
            line += "  (" + e.failure_text.substr(0, e.failure_text.find('\n')) + ")";
        }
        // The number `fetch` takes.
        std::cout << line << "  #" << e.id << '\n';
        return true;
    });
    if (json) {
        // Closes the array before a read error is thrown below, so even a partial result is
        // complete JSON. Without records the two brackets meet as "[]".
        std::cout << (shown > 0 ? "\n]" : "]") << std::endl;
    } else {
        std::cout << std::flush;
    }
    if (!read) {
        throw std::runtime_error(
            tr("the download history {} could not be read to its end", path_to_utf8(file)));
    }
    // The total needs a second query with the limit taken off, on a copy so that `filter` keeps
    // its own. If the counting fails, the remark still says that there are more.
    if (cut) {
        HistoryFilter all = filter;
        all.limit.reset();
        if (const std::optional<std::int64_t> total = history->count(all)) {
            std::cerr << tr("Showing the newest {} of {} records.", shown, *total) << std::endl;
        } else {
            std::cerr << tr("Showing the newest {} records; there are more.", shown) << std::endl;
        }
    }
    return EXIT_OK;
}

}  // namespace

// The filter options are bound to the returned object and --json to `o`; both have to stay in
// place until the command line is parsed and the command has run.
std::shared_ptr<HistoryCommand> add_history_command(CLI::App& app, CheckOptions& o) {
    auto c = std::make_shared<HistoryCommand>();
    HistoryOptions& history_options = c->filter;
    CLI::App* history_cmd =
        app.add_subcommand("history", "Show the documents handled so far, newest first");
    history_cmd->add_option("--since", history_options.since,
                            "Only from this day (YYYY-MM-DD) or UTC time on");
    history_cmd->add_option("--box", history_options.box, "Only this scan box");
    history_cmd->add_flag("--failed", history_options.failed, "Only documents that failed");
    history_cmd->add_flag("--pending", history_options.pending,
                          "Only documents offered and not saved yet (the next check fetches them)");
    history_cmd
        ->add_option("--limit", history_options.limit,
                     "Only the newest N (said on standard error when there are more)")
        ->check([](const std::string& text) {
            // CLI11 takes an empty string from a check as acceptance and any other as the error
            // message. Refusing 0 here leaves that value to mean that no limit was given.
            std::int64_t n = 0;
            return CLI::detail::lexical_cast(text, n) && n > 0
                       ? std::string()
                       : "--limit takes a whole number of 1 or more, not '" + text + "'";
        });
    history_cmd->add_flag("--check", history_options.check,
                          "Read the whole history file for damage (a damaged one is moved aside, "
                          "as a check would)");
    history_cmd->add_flag("--json", o.json,
                          "Print a machine-readable result (its keys: JSON OUTPUT in "
                          "pellora-cli(1))");
    c->app = history_cmd;
    c->options = &o;
    return c;
}

std::optional<int> run_history_command(const HistoryCommand& c, const Logger& logger) {
    return *c.app ? std::optional<int>(run_history(c.filter, c.options->json, logger))
                  : std::nullopt;
}

}  // namespace pellora
