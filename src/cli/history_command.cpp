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
#include "support/fs_util.h"

namespace pellora {

namespace fs = std::filesystem;

struct HistoryOptions {
    std::string since;  // YYYY-MM-DD or a full UTC time
    std::string box;
    bool failed = false;
    bool pending = false;
};

struct HistoryCommand {
    CLI::App* app = nullptr;
    HistoryOptions filter;
    const CheckOptions* options = nullptr;
};

namespace {

int run_history(const HistoryOptions& h, bool json, const Logger& logger) {
    HistoryFilter filter;
    if (!h.since.empty()) {
        filter.since_utc = history_since(h.since);
        if (!filter.since_utc) {
            throw UsageError("--since takes YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ, not '" + h.since +
                             "'");
        }
    }
    if (!h.box.empty()) {
        filter.box = h.box;
    }
    filter.failed_only = h.failed;
    filter.pending_only = h.pending;
    const fs::path file = history_file();
    std::string error;
    const std::unique_ptr<History> history = History::read(file, logger, error);
    if (!error.empty()) {
        throw std::runtime_error("the download history " + path_to_utf8(file) +
                                 " cannot be read: " + error);
    }
    const std::vector<HistoryEntry> entries =
        history ? history->query(filter) : std::vector<HistoryEntry>{};
    if (json) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const HistoryEntry& e : entries) {
            nlohmann::ordered_json item = history_entry_json(e);
            nlohmann::ordered_json handoffs = nlohmann::ordered_json::array();
            for (const HandoffRecord& h : history->handoffs_of(e.id)) {
                handoffs.push_back({{"action", h.action},
                                    {"path", h.path},
                                    {"outcome", h.outcome},
                                    {"attempts", h.attempts},
                                    {"text", h.text},
                                    {"detail", h.detail}});
            }
            item["handoffs"] = std::move(handoffs);
            out.push_back(std::move(item));
        }
        std::cout << out.dump(2) << std::endl;
        return EXIT_OK;
    }
    if (!history) {
        std::cerr << "No download history yet." << std::endl;
        return EXIT_OK;
    }
    for (const HistoryEntry& e : entries) {
        std::string line =
            e.time_utc + "  " + history_outcome_name(e.outcome) + "  " + e.box + "  " + e.file_name;
        if (e.outcome == HistoryOutcome::saved && !e.paths.empty()) {
            line += "  -> " + e.paths.front();
        } else if (!e.failure_text.empty()) {
            line += "  (" + e.failure_text.substr(0, e.failure_text.find('\n')) + ")";
        }
        // The number `fetch` takes.
        std::cout << line << "  #" << e.id << std::endl;
    }
    return EXIT_OK;
}

}  // namespace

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
    history_cmd->add_flag("--json", o.json, "Print a machine-readable result");
    c->app = history_cmd;
    c->options = &o;
    return c;
}

std::optional<int> run_history_command(const HistoryCommand& c, const Logger& logger) {
    return *c.app ? std::optional<int>(run_history(c.filter, c.options->json, logger))
                  : std::nullopt;
}

}  // namespace pellora
